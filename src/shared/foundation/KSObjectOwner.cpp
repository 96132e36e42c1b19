/*
 * Compares the owner SID of a kernel object with an expected SID, or with the user of the current
 * process token, and can report the owner as text. KSIsOwnedByCurrentUser finds the user's SID and
 * leaves the comparison to KSIsOwnedBy; failures on either path answer false.
 */
#include "shared/foundation/KSObjectOwner.h"

#include "platform/rt/Memory.h"
#include "platform/rt/WinError.h"
#include "platform/security/AccessControl.h"
#include "platform/security/Account.h"
#include "platform/security/Security.h"
#include "platform/text/Text.h"

#include <string>
#include <vector>

using namespace win;

bool KSIsOwnedBy(HANDLE object, PSID expected, std::u16string* owner) {
    PSID sid = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    const DWORD result =
        GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &sid, nullptr, nullptr, nullptr, &sd);
    if (result != ERROR_SUCCESS || !sid) {
        if (sd) LocalFree(sd);
        if (owner) *owner = u"unknown, error " + Utf8ToUtf16(std::to_string(result));
        return false;
    }
    if (owner) {
        LPWSTR text = nullptr;
        *owner = ConvertSidToStringSidW(sid, &text) && text ? text : u"?";
        if (text) LocalFree(text);
    }
    const bool same = expected && EqualSid(sid, expected) != FALSE;
    // The owner SID points into this descriptor, so it is freed after the text and the comparison
    // are done.
    LocalFree(sd);
    return same;
}

bool KSIsOwnedByCurrentUser(HANDLE object, std::u16string* owner) {
    // The token's user; when the token cannot be read the owner is still reported, and not ours.
    std::vector<BYTE> user;
    HANDLE token = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        DWORD size = 0;
        // The first call just learns the size needed.
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        user.resize(size ? size : 1);
        if (!GetTokenInformation(token, TokenUser, user.data(), size, &size)) user.clear();
        CloseHandle(token);
    }
    // Points into the user buffer, which must outlive the comparison.
    PSID self = user.empty() ? nullptr : reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
    return KSIsOwnedBy(object, self, owner);
}
