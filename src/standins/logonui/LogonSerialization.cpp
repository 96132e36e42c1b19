/*
 * Turns the buffer a credential provider hands over into an account name, a domain and a clear
 * password. UnpackSerialization checks the package, picks one of two decoders by the first four
 * bytes, and then passes the decoded password through Unprotect. The decoders may leave the output
 * half filled when they fail, so UnpackSerialization wipes it on failure and the caller gets
 * either a usable account or empty texts.
 */
#include "standins/logonui/LogonSerialization.h"

#include "platform/security/Credentials.h"
#include "platform/security/Lsa.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

using namespace win;

namespace logonui {
namespace {

// The writes go through a volatile pointer so that the compiler can't drop them as dead stores.
// clear() alone would only reset the length and leave the characters in memory. Just the current
// size() characters are overwritten, so call this before anything shortens the string.
void WipeText(std::u16string& text) {
    volatile char16_t* p = text.data();
    for (std::size_t i = 0; i < text.size(); ++i) p[i] = 0;
    text.clear();
}

// One counted text of the packed message: its offset and length must lie in the buffer.
bool TextAt(const BYTE* buffer, ULONG size, const UNICODE_STRING& counted, std::u16string& out) {
    const auto offset = reinterpret_cast<std::uintptr_t>(counted.Buffer);
    // The offset is compared with size first so that size - offset can't wrap. With size 100 and
    // offset 90, a length of 10 passes and 12 is refused. An odd length can't be whole characters.
    if (counted.Length % sizeof(WCHAR) != 0 || offset > size || counted.Length > size - offset) return false;
    out.resize(counted.Length / sizeof(WCHAR));
    if (counted.Length) std::memcpy(out.data(), buffer + offset, counted.Length);
    return true;
}

bool UnpackKerberos(const BYTE* buffer, ULONG size, LogonCredentials& out) {
    KERB_INTERACTIVE_UNLOCK_LOGON logon;
    if (size < sizeof logon) return false;
    // The type comes from another process: compared as the raw 32-bit value first, since an
    // enum may not be loaded from a value outside its own.
    std::uint32_t type = 0;
    std::memcpy(&type, buffer + offsetof(KERB_INTERACTIVE_UNLOCK_LOGON, Logon.MessageType), sizeof type);
    if (type != KerbInteractiveLogon && type != KerbWorkstationUnlockLogon) return false;
    // Copied into a local because a byte buffer need not be aligned for the structure.
    std::memcpy(&logon, buffer, sizeof logon);
    return TextAt(buffer, size, logon.Logon.LogonDomainName, out.domain) &&
           TextAt(buffer, size, logon.Logon.UserName, out.user) && TextAt(buffer, size, logon.Logon.Password, out.password);
}

bool UnpackCredentials(const BYTE* buffer, ULONG size, LogonCredentials& out) {
    DWORD userChars = 0, domainChars = 0, passwordChars = 0;
    PVOID packed = const_cast<BYTE*>(buffer);
    // With no output buffers this call is meant to fail and only report the three lengths needed.
    CredUnPackAuthenticationBufferW(0, packed, size, nullptr, &userChars, nullptr, &domainChars, nullptr, &passwordChars);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || userChars == 0) return false;
    // A domain length of zero still gets one character, so the second call has a real buffer to
    // end the text in. The counts are then reset to the sizes really allocated.
    std::u16string user(userChars, u'\0'), domain(domainChars ? domainChars : 1, u'\0'), password(passwordChars + 1, u'\0');
    domainChars = static_cast<DWORD>(domain.size());
    passwordChars = static_cast<DWORD>(password.size());
    const BOOL ok = CredUnPackAuthenticationBufferW(0, packed, size, user.data(), &userChars, domain.data(), &domainChars,
                                                    password.data(), &passwordChars);
    if (ok) {
        // Assigning from c_str() stops at the first null, which keeps the terminator and unused
        // room out of the result.
        out.user.assign(user.c_str());
        out.domain.assign(domain.c_str());
        out.password.assign(password.c_str());
    }
    WipeText(password);
    return ok;
}

// The password as the provider protected it for the system account, opened again.
bool Unprotect(std::u16string& password) {
    CRED_PROTECTION_TYPE type = CredUnprotected;
    // An empty or unprotected password is left as it is and counts as success.
    if (password.empty() || !CredIsProtectedW(password.data(), &type) || type == CredUnprotected) return true;
    DWORD chars = 0;
    CredUnprotectW(FALSE, password.data(), static_cast<DWORD>(password.size() + 1), nullptr, &chars);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return false;
    std::u16string clear(chars, u'\0');
    if (!CredUnprotectW(FALSE, password.data(), static_cast<DWORD>(password.size() + 1), clear.data(), &chars)) {
        WipeText(clear);
        return false;
    }
    WipeText(password);
    password.assign(clear.c_str());
    WipeText(clear);
    return true;
}

}  // namespace

void LogonCredentials::Wipe() {
    WipeText(password);
    user.clear();
    domain.clear();
}

bool UnpackSerialization(const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION& serialization, LogonCredentials& out) {
    // Wiping comes before the checks, so a reused object can't keep an earlier logon's values
    // after a refusal.
    out.Wipe();
    const BYTE* buffer = serialization.rgbSerialization;
    const ULONG size = serialization.cbSerialization;
    if (!buffer || serialization.ulAuthenticationPackage != KES_NEGOTIATE_PACKAGE_ID) return false;
    DWORD magic = 0;
    if (size >= sizeof magic) std::memcpy(&magic, buffer, sizeof magic);
    const bool unpacked = magic == KES_CRED_PACK_MAGIC ? UnpackCredentials(buffer, size, out) : UnpackKerberos(buffer, size, out);
    // Unprotect runs only once unpacking gave a user name. An empty domain or password is
    // accepted.
    if (!unpacked || out.user.empty() || !Unprotect(out.password)) {
        out.Wipe();
        return false;
    }
    return true;
}

}  // namespace logonui
