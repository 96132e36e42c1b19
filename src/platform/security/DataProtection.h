// crypt32's data protection: bytes sealed so that only the same user can open them again.
// A blob is AES-256-GCM under a random key of the user's own, kept in a 0600 file under the
// platform root; the user's SID and the optional entropy are bound into its tag, so another
// user's blob (or a changed one) does not open. Machine-scope blobs (CRYPTPROTECT_LOCAL_MACHINE)
// are sealed under one machine key, a 0600 file of root's under the platform root, and bound to
// no user: any process that can read that key (root alone) opens them.
#pragma once
#include "platform/rt/WinTypes.h"

namespace win {

struct DATA_BLOB {
    DWORD cbData;
    BYTE* pbData;
};
using CRYPT_INTEGER_BLOB = DATA_BLOB;

struct CRYPTPROTECT_PROMPTSTRUCT {
    DWORD cbSize;
    DWORD dwPromptFlags;
    HWND hwndApp;
    LPCWSTR szPrompt;
};

constexpr DWORD CRYPTPROTECT_UI_FORBIDDEN = 0x1;
constexpr DWORD CRYPTPROTECT_LOCAL_MACHINE = 0x4;
constexpr DWORD CRYPTPROTECT_AUDIT = 0x10;
constexpr DWORD CRYPTPROTECT_VERIFY_PROTECTION = 0x40;

// The output buffer (and the description) are LocalAlloc'd; free them with LocalFree.
// No prompt is ever shown. A caller that is not root gets ERROR_ACCESS_DENIED for the machine
// scope. Null input or output: ERROR_INVALID_PARAMETER.
BOOL CryptProtectData(DATA_BLOB* dataIn, LPCWSTR description, DATA_BLOB* optionalEntropy, PVOID reserved,
                      CRYPTPROTECT_PROMPTSTRUCT* prompt, DWORD flags, DATA_BLOB* dataOut);
// ERROR_INVALID_DATA for a blob that is not ours in form; NTE_BAD_KEY_STATE when it does
// not open with the caller's key (another user's, other entropy, or damaged), or with the
// machine's key for a machine-scope blob (the flag is not needed: the blob says its scope).
BOOL CryptUnprotectData(DATA_BLOB* dataIn, LPWSTR* description, DATA_BLOB* optionalEntropy, PVOID reserved,
                        CRYPTPROTECT_PROMPTSTRUCT* prompt, DWORD flags, DATA_BLOB* dataOut);

}  // namespace win
