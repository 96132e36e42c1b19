// The user-settings block that carries a signed-on user's name, domain and password from the
// credential provider to the client: its layout, its DES-CBC protection and the block key.
//
// The block key is never built in: it is read from the protected file
// $KESTROVA_ROOT/secrets/user-settings-key (owner-only, mode 0600), eight upper-case hexadecimal
// characters, made with a random value by the first program that needs it.
#pragma once
#include "platform/rt/WinTypes.h"
#include "shared/foundation/KSString.h"

#include <cstddef>
#include <string>

constexpr std::size_t KS_USER_SETTINGS_BLOCK_SIZE = 2305;
constexpr std::size_t KS_USER_SETTINGS_RECORD_SIZE = 1152;
constexpr std::size_t KS_USER_SETTINGS_KEY_SIZE = 8;
constexpr const win::WCHAR* KS_USER_SETTINGS_SECTION = u"Global\\KESTROVA_USER_MEMORY_BLOCK";
constexpr const win::WCHAR* KS_USER_SETTINGS_VALUE = u"UserSettings";

// The record before encryption; bytes the texts do not cover are zero.
struct KSUserSettingsRecord {
    win::WCHAR user[256];      // at most 255 characters and the terminator
    win::WCHAR domain[256];
    win::WCHAR password[64];   // at most 63 characters and the terminator
};
static_assert(sizeof(KSUserSettingsRecord) == KS_USER_SETTINGS_RECORD_SIZE);

struct KSUserSettingsBlock {
    win::BYTE active;                                  // 1 when user, domain and password were given
    win::BYTE record[KS_USER_SETTINGS_RECORD_SIZE];    // KSUserSettingsRecord, encrypted
    win::BYTE unused[KS_USER_SETTINGS_RECORD_SIZE];    // zero
};
static_assert(sizeof(KSUserSettingsBlock) == KS_USER_SETTINGS_BLOCK_SIZE);
static_assert(offsetof(KSUserSettingsBlock, record) == 1);

// The Linux path of the key file under the current platform root.
std::string KSGetUserSettingsKeyPath();
// The block key (8 ASCII characters): read from the key file, which is made first when it does
// not exist. False with a reason when it cannot be made, is readable by others or malformed.
bool KSGetUserSettingsKey(std::string& key, CKSString& errorText);

// DES-CBC, all-zero IV, no padding, over whole 8-byte blocks (size a multiple of 8); the
// 8 bytes of the key are the DES key. False when the cipher is not available.
bool KSDesCbcEncrypt(const win::BYTE* key, const win::BYTE* in, win::BYTE* out, std::size_t size);
bool KSDesCbcDecrypt(const win::BYTE* key, const win::BYTE* in, win::BYTE* out, std::size_t size);

// Builds the record (null texts give empty fields, longer texts are cut to their fields).
void KSBuildUserSettingsRecord(KSUserSettingsRecord& record, const win::WCHAR* user, const win::WCHAR* domain,
                               const win::WCHAR* password);
// Wipes memory that held a secret so that the compiler keeps the stores.
void KSWipe(void* data, std::size_t size);
