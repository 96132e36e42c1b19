/*
 * Finds a local Linux account by name and describes it as an Identity, trying the name as given
 * and then in lower case.
 */
#include "platform/security/UserToken.h"

#include "platform/text/Text.h"

#include <pwd.h>

#include <cctype>
#include <vector>

namespace win::detail {

bool AccountIdentity(const std::u16string& name, Identity& who) {
    std::string narrow = Utf16ToUtf8(name);
    if (narrow.empty()) return false;
    std::vector<char> buffer(16384);
    for (int attempt = 0; attempt < 2; ++attempt) {
        passwd pw;
        passwd* found = nullptr;
        if (::getpwnam_r(narrow.c_str(), &pw, buffer.data(), buffer.size(), &found) == 0 && found) {
            // Starts from an empty identity so that nothing of the caller's earlier value remains;
            // on failure it is left untouched.
            who = Identity{};
            who.uid = found->pw_uid;
            // Uid 0 takes the name SYSTEM and the administrator and local system flags, whatever
            // its Linux name is.
            who.userName = found->pw_uid == 0 ? u"SYSTEM" : Utf8ToUtf16(found->pw_name);
            who.userSid = SidForUid(found->pw_uid);
            who.administrator = found->pw_uid == 0;
            who.localSystem = found->pw_uid == 0;
            return true;
        }
        // Windows names ignore case; Linux names are mostly lower case.
        for (char& c : narrow) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return false;
}

}  // namespace win::detail
