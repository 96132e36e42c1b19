/*
 * Packs a user name and password into one flat buffer and takes it apart again, and turns text
 * into a marked hex string sealed by CryptProtectData and back. The two pairs of calls share no
 * data. Text results leave through Answer, which sets the caller's count to the size needed
 * whether or not the copy fits, so a call with a null buffer learns the size for the next one.
 * BlobOf decides what counts as protected text, both for CredIsProtectedW and for CredUnprotectW.
 */
#include "platform/security/Credentials.h"

#include "platform/rt/Memory.h"
#include "platform/rt/WinError.h"
#include "platform/security/DataProtection.h"

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

namespace win {
namespace {

// Process-wide and read on each pack call; atomic, so one thread may flip it while another packs.
std::atomic<bool> g_failPacking{false};
constexpr char16_t kMarker[] = u"@@KCP";
// The marker without its terminator: the array itself holds six units.
constexpr std::size_t kMarkerChars = 5;

// Stops at the count or at the first null, whichever comes first, so a count that includes the
// terminator gives the same text as one that does not.
std::u16string TextOf(const WCHAR* text, DWORD chars) {
    std::u16string out;
    for (DWORD i = 0; i < chars && text[i]; ++i) out += text[i];
    return out;
}

// The volatile pointer keeps the compiler from dropping the writes as dead stores. The text is
// cleared last because the loop needs its size.
void Wipe(std::u16string& text) {
    volatile char16_t* p = text.data();
    for (std::size_t i = 0; i < text.size(); ++i) p[i] = 0;
    text.clear();
}

// Copies the text with its terminator when it fits; else the needed size and the error.
BOOL Answer(const std::u16string& text, LPWSTR out, DWORD* maxChars) {
    // Counts the terminator: "daemon" needs 7.
    const DWORD needed = static_cast<DWORD>(text.size() + 1);
    if (!out || *maxChars < needed) {
        *maxChars = needed;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(out, text.c_str(), needed * sizeof(WCHAR));
    *maxChars = needed;
    return TRUE;
}

// Looks at the marker only, not at the digits after it, so CredProtectW also refuses text that
// merely starts like protected text. The bare marker does not count.
bool IsOurs(const std::u16string& text) {
    return text.size() > kMarkerChars && text.compare(0, kMarkerChars, kMarker) == 0;
}

// Upper case only, matching the digits CredProtectW writes; a lower-case digit makes the whole
// text unprotected.
int Hex(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

// The blob the protected text carries; false when it is not one.
bool BlobOf(const std::u16string& text, std::vector<BYTE>& blob) {
    // Refusing an odd number of digits here keeps text[i + 1] in range below.
    if (!IsOurs(text) || (text.size() - kMarkerChars) % 2) return false;
    for (std::size_t i = kMarkerChars; i < text.size(); i += 2) {
        const int high = Hex(text[i]);
        const int low = Hex(text[i + 1]);
        if (high < 0 || low < 0) return false;
        blob.push_back(static_cast<BYTE>(high << 4 | low));
    }
    return true;
}

}  // namespace

BOOL CredPackAuthenticationBufferW(DWORD flags, LPWSTR userName, LPWSTR password, BYTE* packed, DWORD* packedSize) {
    // A null packed buffer is not an error here: it asks for the size.
    if (flags != 0 || !userName || !password || !packedSize) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Comes before the size answer, so even a size query fails while the switch is on.
    if (g_failPacking) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    // Lengths are in bytes without terminators: "CORP\daemon" (11 units) and a password of 10
    // units give 22 and 20, so 16 + 22 + 20 = 58 are needed.
    const DWORD userBytes = static_cast<DWORD>(std::char_traits<WCHAR>::length(userName) * sizeof(WCHAR));
    const DWORD passwordBytes = static_cast<DWORD>(std::char_traits<WCHAR>::length(password) * sizeof(WCHAR));
    const DWORD needed = KES_CRED_PACK_HEADER + userBytes + passwordBytes;
    if (!packed || *packedSize < needed) {
        *packedSize = needed;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    const DWORD header[4] = {KES_CRED_PACK_MAGIC, userBytes, passwordBytes, 0};
    std::memcpy(packed, header, sizeof header);
    std::memcpy(packed + KES_CRED_PACK_HEADER, userName, userBytes);
    std::memcpy(packed + KES_CRED_PACK_HEADER + userBytes, password, passwordBytes);
    *packedSize = needed;
    return TRUE;
}

BOOL CredUnPackAuthenticationBufferW(DWORD flags, PVOID packed, DWORD packedSize, LPWSTR userName, DWORD* maxUserName,
                                     LPWSTR domainName, DWORD* maxDomainName, LPWSTR password, DWORD* maxPassword) {
    DWORD header[4] = {};
    if (flags != 0 || !packed || packedSize < KES_CRED_PACK_HEADER || !maxUserName || !maxPassword) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::memcpy(header, packed, sizeof header);
    // Odd byte counts cannot be whole UTF-16 units. The sum is made in 64 bits because the lengths
    // come from the buffer: 16 + 0xFFFFFFF0 would wrap to 0 in 32 bits and pass. Extra bytes after
    // the password are accepted.
    if (header[0] != KES_CRED_PACK_MAGIC || header[1] % 2 || header[2] % 2 ||
        static_cast<std::uint64_t>(KES_CRED_PACK_HEADER) + header[1] + header[2] > packedSize) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    const auto* bytes = static_cast<const BYTE*>(packed) + KES_CRED_PACK_HEADER;
    std::u16string user(header[1] / 2, u'\0');
    std::memcpy(user.data(), bytes, header[1]);
    std::u16string secret(header[2] / 2, u'\0');
    std::memcpy(secret.data(), bytes + header[1], header[2]);
    std::u16string domain;
    // Without a domain count the name stays whole, backslash included. With one but no backslash,
    // the domain comes back empty.
    if (maxDomainName) {
        if (const auto slash = user.find(u'\\'); slash != std::u16string::npos) {
            domain = user.substr(0, slash);
            user.erase(0, slash + 1);
        }
    }
    bool fits = Answer(user, userName, maxUserName);
    // Answer stands left of && so that it runs even after an earlier text did not fit; one call
    // thus reports all the sizes. Texts that did fit have been written even when the result is
    // FALSE.
    if (maxDomainName) fits = Answer(domain, domainName, maxDomainName) && fits;
    fits = Answer(secret, password, maxPassword) && fits;
    Wipe(secret);
    if (!fits) SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return fits ? TRUE : FALSE;
}

BOOL CredProtectW(BOOL asSelf, LPWSTR credentials, DWORD credentialsChars, LPWSTR protectedCredentials,
                  DWORD* maxChars, CRED_PROTECTION_TYPE* protectionType) {
    if (asSelf) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    if (!credentials || !maxChars) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::u16string text = TextOf(credentials, credentialsChars);
    if (IsOurs(text)) {
        Wipe(text);
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The size is in bytes and leaves out the terminator; empty text is sealed too, with size 0.
    DATA_BLOB in{static_cast<DWORD>(text.size() * sizeof(WCHAR)), reinterpret_cast<BYTE*>(text.data())};
    DATA_BLOB out{};
    const BOOL sealed = CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr,
                                         CRYPTPROTECT_UI_FORBIDDEN | CRYPTPROTECT_LOCAL_MACHINE, &out);
    // Kept at once, so that nothing done before the return can replace the reason for the failure.
    const DWORD error = GetLastError();
    Wipe(text);
    if (!sealed) {
        SetLastError(error);
        return FALSE;
    }
    static const char16_t kDigits[] = u"0123456789ABCDEF";
    std::u16string result(kMarker);
    // Two digits per byte: 7 characters are 14 bytes, sealed with a 4-byte length and 32 bytes of
    // overhead into 50, so the text has 5 + 100 = 105 characters.
    for (DWORD i = 0; i < out.cbData; ++i) {
        result += kDigits[out.pbData[i] >> 4];
        result += kDigits[out.pbData[i] & 0xF];
    }
    LocalFree(out.pbData);
    // A short buffer throws this blob away. The next call seals afresh under a new nonce, but the
    // length depends only on the text's length, so the size reported still holds.
    if (!Answer(result, protectedCredentials, maxChars)) return FALSE;
    if (protectionType) *protectionType = CredForSystemProtection;
    return TRUE;
}

BOOL CredIsProtectedW(LPWSTR credentials, CRED_PROTECTION_TYPE* protectionType) {
    if (!credentials || !protectionType) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Checks the form alone and opens nothing: a damaged blob still written in valid hex counts as
    // protected.
    std::vector<BYTE> blob;
    *protectionType = BlobOf(credentials, blob) ? CredForSystemProtection : CredUnprotected;
    return TRUE;
}

BOOL CredUnprotectW(BOOL asSelf, LPWSTR protectedCredentials, DWORD protectedChars, LPWSTR credentials,
                    DWORD* maxChars) {
    if (asSelf) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    if (!protectedCredentials || !maxChars) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::vector<BYTE> blob;
    if (!BlobOf(TextOf(protectedCredentials, protectedChars), blob)) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    DATA_BLOB in{static_cast<DWORD>(blob.size()), blob.data()};
    DATA_BLOB out{};
    // Every failure to open becomes ERROR_INVALID_DATA, whatever CryptUnprotectData reported. An
    // odd byte count cannot be UTF-16 text, so it is refused after opening.
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out) ||
        out.cbData % 2) {
        if (out.pbData) LocalFree(out.pbData);
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    std::u16string text(out.cbData / 2, u'\0');
    std::memcpy(text.data(), out.pbData, out.cbData);
    std::memset(out.pbData, 0, out.cbData);
    LocalFree(out.pbData);
    const BOOL done = Answer(text, credentials, maxChars);
    Wipe(text);
    return done;
}

void test::FailCredentialPacking(bool fail) { g_failPacking = fail; }

}  // namespace win
