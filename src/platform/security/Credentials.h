// credui's credential packing and advapi32's credential protection, for credential providers.
//
// Packed layout (ours; flags 0 only), little-endian:
//   offset 0  DWORD  0x4250434B ("KCPB")
//   offset 4  DWORD  bytes of the user name
//   offset 8  DWORD  bytes of the password
//   offset 12 DWORD  0
//   offset 16        the user name, then the password, UTF-16 without terminators
// Protected text: "@@KCP" followed by the upper-case hex of a machine-scope data-protection blob
// (CryptProtectData for LocalSystem), so only root opens it.
#pragma once
#include "platform/rt/WinTypes.h"

namespace win {

constexpr DWORD KES_CRED_PACK_MAGIC = 0x4250434B;
constexpr DWORD KES_CRED_PACK_HEADER = 16;

// ERROR_INSUFFICIENT_BUFFER and the size for a null or short buffer; ERROR_INVALID_PARAMETER for
// other flags or missing texts; ERROR_NOT_SUPPORTED while a test makes packing fail.
BOOL CredPackAuthenticationBufferW(DWORD flags, LPWSTR userName, LPWSTR password, BYTE* packed, DWORD* packedSize);
// Sizes in characters with the terminator, each answered with what it needs (then
// ERROR_INSUFFICIENT_BUFFER). With a domain buffer a "domain\user" name is split at its first
// backslash. The password comes back as it was packed.
BOOL CredUnPackAuthenticationBufferW(DWORD flags, PVOID packed, DWORD packedSize, LPWSTR userName, DWORD* maxUserName,
                                     LPWSTR domainName, DWORD* maxDomainName, LPWSTR password, DWORD* maxPassword);

enum CRED_PROTECTION_TYPE {
    CredUnprotected = 0,
    CredUserProtection = 1,
    CredTrustedProtection = 2,
    CredForSystemProtection = 3,
};

// Not as self only (asSelf TRUE: ERROR_NOT_SUPPORTED); root only (ERROR_ACCESS_DENIED). The
// sizes count characters with the terminator; a null or short output gives
// ERROR_INSUFFICIENT_BUFFER and the size. Protecting protected text gives ERROR_INVALID_PARAMETER.
BOOL CredProtectW(BOOL asSelf, LPWSTR credentials, DWORD credentialsChars, LPWSTR protectedCredentials,
                  DWORD* maxChars, CRED_PROTECTION_TYPE* protectionType);
// TRUE with CredForSystemProtection for text of ours, CredUnprotected for any other.
BOOL CredIsProtectedW(LPWSTR credentials, CRED_PROTECTION_TYPE* protectionType);
// The text back; ERROR_INVALID_DATA for text that is not protected or does not open.
BOOL CredUnprotectW(BOOL asSelf, LPWSTR protectedCredentials, DWORD protectedChars, LPWSTR credentials,
                    DWORD* maxChars);

namespace test {
// Makes CredPackAuthenticationBufferW fail (ERROR_NOT_SUPPORTED) until called with false.
void FailCredentialPacking(bool fail);
}  // namespace test

}  // namespace win
