// Protects a password (or any bytes) for the current Windows user with the data-protection
// API and writes the protected bytes as upper-case hexadecimal text.
#pragma once
#include "platform/rt/WinTypes.h"
#include "shared/foundation/KSString.h"

class CKSDataProtector {
public:
    // The password (null counts as empty) and its terminator in a zeroed 512-byte block,
    // protected with the description "psw". A password of more than 255 characters does not
    // fit the block and is refused. On failure the text is left as it was.
    static bool ProtectPassword(const win::WCHAR* password, CKSString& hexText, win::DWORD flags);
    // Decodes the hex text (at most 4096 characters; longer is refused) and unprotects it;
    // the result ends at the first terminator within the bytes returned, or at their end.
    // On failure the result is emptied.
    static bool UnprotectString(const char* hexText, CKSString& result, win::DWORD flags);

    // Exactly the given bytes, with the description "data".
    static bool ProtectData(const win::BYTE* data, win::DWORD size, win::DWORD flags, CKSString& hexText);
    // The bytes in a new buffer (free it with win::LocalFree) and their count; either output
    // may be null, and nothing is copied when the buffer is not asked for.
    static bool UnprotectData(const char* hexText, win::DWORD flags, win::BYTE** data, win::DWORD* size);
};
