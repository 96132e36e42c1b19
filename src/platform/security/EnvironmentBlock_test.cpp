/*
 * Creates environment blocks for a user token and parses them back into a map to check their order
 * and contents. BlockOf goes from account name to identity, token and block; the test then
 * compares an inherited environment with a bare one and tries a null token.
 */
#include "platform/security/EnvironmentBlock.h"

#include "platform/file/Path.h"
#include "platform/rt/Root.h"
#include "platform/security/UserToken.h"
#include "platform/sync/Handle.h"
#include "platform/text/Text.h"
#include "support/ScopedEnv.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <map>

using namespace win;

namespace {

class EnvironmentBlocks : public kes::test::TempRoot {
protected:
    // The block of a token of `name` in session 3, as a map.
    static std::map<std::u16string, std::u16string> BlockOf(const std::u16string& name, BOOL inherit) {
        detail::Identity who;
        EXPECT_TRUE(detail::AccountIdentity(name, who));
        HANDLE token = detail::NewUserToken(who, 3);
        LPVOID block = nullptr;
        EXPECT_TRUE(CreateEnvironmentBlock(&block, token, inherit));
        // The token can be closed before the block is parsed, since the block is an allocation of
        // its own.
        CloseHandle(token);
        std::map<std::u16string, std::u16string> out;
        std::u16string previous;
        // Steps over each string and its terminator, so "A=1" advances 4 units; the empty string
        // at the end stops the loop.
        for (const WCHAR* p = static_cast<const WCHAR*>(block); p && *p; p += std::char_traits<WCHAR>::length(p) + 1) {
            const std::u16string entry(p);
            EXPECT_LT(_wcsicmp(previous.c_str(), entry.c_str()), 0) << "sorted without case";
            previous = entry;
            out[entry.substr(0, entry.find(u'='))] = entry.substr(entry.find(u'=') + 1);
        }
        // The map holds copies, so it stays usable after the block is freed.
        DestroyEnvironmentBlock(block);
        return out;
    }
};

// Three variables are planted first: one that must vanish, one that must be replaced and one that
// must be carried over.
TEST_F(EnvironmentBlocks, HoldTheUsersOwnVariablesInTheTokensSession) {
    kes::test::ScopedEnv service("KESTROVA_SERVICE_NAME", "KestrovaAgent");
    kes::test::ScopedEnv home("HOME", "/root");
    kes::test::ScopedEnv kept("KES_MACHINE_SETTING", "kept");
    auto env = BlockOf(u"nobody", TRUE);
    EXPECT_EQ(env[u"USERNAME"], u"nobody");
    EXPECT_EQ(env[u"USER"], u"nobody");
    EXPECT_EQ(env[u"USERPROFILE"], u"C:\\Users\\nobody");
    EXPECT_EQ(env[u"HOME"], Utf8ToUtf16(ToLinuxPath(u"C:\\Users\\nobody")));
    EXPECT_EQ(env[u"TEMP"], u"C:\\Users\\nobody\\AppData\\Local\\Temp");
    EXPECT_EQ(env[u"APPDATA"], u"C:\\Users\\nobody\\AppData\\Roaming");
    EXPECT_EQ(env[u"KESTROVA_SESSION_ID"], u"3");
    EXPECT_EQ(env[u"KESTROVA_ROOT"], Utf8ToUtf16(PlatformRoot()));
    EXPECT_EQ(env[u"KES_MACHINE_SETTING"], u"kept");
    // Absence is tested with count because indexing a map would insert the name.
    EXPECT_EQ(env.count(u"KESTROVA_SERVICE_NAME"), 0u);

    auto bare = BlockOf(u"nobody", FALSE);
    EXPECT_EQ(bare.count(u"KES_MACHINE_SETTING"), 0u);
    EXPECT_EQ(bare[u"PATH"], u"/usr/local/bin:/usr/bin:/bin");
    EXPECT_EQ(bare[u"KESTROVA_SESSION_ID"], u"3");

    LPVOID block = nullptr;
    EXPECT_FALSE(CreateEnvironmentBlock(&block, nullptr, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace
