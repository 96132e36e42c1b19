/*
 * Puts an account into the remote desktop group and gives it a random password that is handed out
 * only in protected form. The password is generated, protected and only then set on the account,
 * and the plain text is wiped on the way out. The caller learns of a failed password step through
 * an empty protected text and the log. Random bytes from OpenSSL decide both the length and the
 * characters.
 */
#include "agent/core/RemoteDesktopUsers.h"

#include "agent/rpc/RpcRequest.h"
#include "platform/sysinfo/Accounts.h"
#include "platform/rt/WinError.h"
#include "platform/security/DataProtection.h"
#include "shared/foundation/KSDataProtector.h"
#include "shared/logging/Log.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdint>
#include <string>

using namespace win;

namespace {

constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789^@!*$#<>:;?[]{}\\/\"'+-=&%,.()";
// Without the terminating null, which leaves 90 characters to draw from.
constexpr unsigned kAlphabetSize = sizeof kAlphabet - 1;

// A value below the bound, without the bias of a plain remainder.
bool RandomBelow(unsigned bound, unsigned& value) {
    // Bytes from the limit up are drawn again, so each remainder is equally likely. For 90 the
    // limit is 256 - 76 = 180; for the 5 lengths from 12 to 16 it is 255. The bound must lie
    // between 1 and 256: above that the limit is 0 and no byte passes.
    const unsigned limit = 256 - 256 % bound;
    for (int tries = 0; tries < 1000; ++tries) {
        unsigned char byte = 0;
        if (RAND_bytes(&byte, 1) != 1) return false;
        if (byte < limit) {
            value = byte % bound;
            return true;
        }
    }
    return false;
}

void Wipe(CKSString& text) {
    CKSStringData* data = text.GetData();
    // Only a buffer with a single holder is overwritten, since clearing a shared one would change
    // the other holders' text.
    if (data->refs == 1 && data->length > 0) OPENSSL_cleanse(data->data(), static_cast<std::size_t>(data->length) * sizeof(WCHAR));
    text = u"";
}

}  // namespace

bool GenerateAccountPassword(int minimum, int maximum, CKSString& password) {
    if (minimum < 0) minimum = 0;
    if (maximum < minimum) maximum = minimum;
    unsigned extra = 0;
    if (maximum > minimum && !RandomBelow(static_cast<unsigned>(maximum - minimum + 1), extra)) {
        password = u"";
        return false;
    }
    const int length = minimum + static_cast<int>(extra);
    Wipe(password);
    WCHAR* chars = password.GetBuffer(length);
    for (int i = 0; i < length; ++i) {
        unsigned index = 0;
        if (!RandomBelow(kAlphabetSize, index)) {
            OPENSSL_cleanse(chars, static_cast<std::size_t>(length) * sizeof(WCHAR));
            password.ReleaseBuffer(0);
            return false;
        }
        chars[i] = static_cast<WCHAR>(kAlphabet[index]);
    }
    password.ReleaseBuffer(length);
    return true;
}

void AddUserToRemoteDesktopUsers(const WCHAR* user, CKSString& protectedPassword) {
    const std::u16string shown = kes::Log::Obfuscate(EscapeLogText(user));
    LOCALGROUP_MEMBERS_INFO_3 member{};
    member.lgrmi3_domainandname = const_cast<LPWSTR>(user);
    const NET_API_STATUS added =
        NetLocalGroupAddMembers(nullptr, KS_REMOTE_DESKTOP_USERS, 3, reinterpret_cast<LPBYTE>(&member), 1);
    if (added == NERR_Success)
        kes::Log::Trc(u"Successfully added user({}) to group({})", shown, KS_REMOTE_DESKTOP_USERS);
    else if (added != ERROR_MEMBER_IN_ALIAS)
        kes::Log::Err(u"Unable to add user({}) to group({}), error {}", shown, KS_REMOTE_DESKTOP_USERS,
                      static_cast<int>(added));

    CKSString password;
    protectedPassword = u"";
    if (!GenerateAccountPassword(12, 16, password)) {
        kes::Log::Err(u"Unable to generate a password");
        return;
    }
    // Protecting comes before setting: if it fails, the account keeps its old password instead of
    // one nobody can recover.
    if (!CKSDataProtector::ProtectPassword(password, protectedPassword, CRYPTPROTECT_UI_FORBIDDEN)) {
        // Read first, as the calls that follow may change the last error.
        const DWORD error = GetLastError();
        Wipe(password);
        protectedPassword = u"";
        kes::Log::Err(u"Unable to encrypt the password, error {}", static_cast<int>(error));
        return;
    }
    USER_INFO_1003 info{};
    info.usri1003_password = password.GetBuffer(0);
    const NET_API_STATUS set = NetUserSetInfo(nullptr, user, 1003, reinterpret_cast<LPBYTE>(&info), nullptr);
    password.ReleaseBuffer();
    Wipe(password);
    if (set != NERR_Success) {
        // The account did not take this password, so its protected text must not reach the caller.
        protectedPassword = u"";
        kes::Log::Err(u"Unable to change user({}) password, error {}", shown, static_cast<int>(set));
        return;
    }
    kes::Log::Trc(u"Changed user({}) password", shown);
}
