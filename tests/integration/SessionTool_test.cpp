// build/bin/tsession: sign-in, lock, unlock and sign-out as the session table shows them, and
// only for root.
#include "platform/session/Wts.h"
#include "support/OtherAccount.h"
#include "support/PeerProcess.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <string>
#include <vector>

using namespace win;

namespace {

class SessionTool : public kes::test::TempRoot {
protected:
    // Runs the tool as a separate process and returns its exit status. The null output pointer
    // means the tests judge it by that status and by the session table alone.
    static int Run(const std::vector<std::string>& arguments) {
        std::vector<std::string> argv = {KES_TSESSION_TOOL};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return kes::test::RunProgram(argv, nullptr);
    }
};

TEST_F(SessionTool, TheFirstSessionIsTheConsoleAndEachStepChangesTheTable) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root may change the session table";
    ASSERT_EQ(Run({"logon", "2", "nobody"}), 0);
    // This is a copy of the table, so it has to be fetched again after each run of the tool to
    // show what that run changed.
    detail::SessionTable table = test::Sessions();
    ASSERT_NE(table.Find(2), nullptr);
    EXPECT_EQ(table.console, 2u);
    EXPECT_EQ(table.Find(2)->station, u"Console");
    EXPECT_EQ(table.Find(2)->user, u"nobody");
    EXPECT_FALSE(table.Find(2)->domain.empty());  // this computer's name
    EXPECT_TRUE(table.Find(2)->signedOn);
    EXPECT_NE(table.Find(2)->lastInput, 0u);  // the sign-in is input

    // A second session is a remote one, with the domain given.
    ASSERT_EQ(Run({"logon", "3", "daemon", "CORP"}), 0);
    table = test::Sessions();
    ASSERT_NE(table.Find(3), nullptr);
    // The station name carries the session number: logon 3 gives RDP-Tcp#3. The console stays with
    // session 2, the first to sign in.
    EXPECT_EQ(table.Find(3)->station, u"RDP-Tcp#3");
    EXPECT_EQ(table.Find(3)->domain, u"CORP");
    EXPECT_EQ(table.console, 2u);

    ASSERT_EQ(Run({"lock", "2"}), 0);
    EXPECT_TRUE(test::Sessions().Find(2)->locked);
    ASSERT_EQ(Run({"unlock", "2"}), 0);
    EXPECT_FALSE(test::Sessions().Find(2)->locked);
    ASSERT_EQ(Run({"logoff", "2"}), 0);
    // Signing out keeps the entry in the table and only clears signedOn, so Find(2) still has
    // something to return.
    EXPECT_FALSE(test::Sessions().Find(2)->signedOn);
}

TEST_F(SessionTool, WrongWordsAndOtherAccountsChangeNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
    // Status 2 is expected for malformed arguments, such as a missing account or the ids x2 and
    // -1. Status 1 is expected for well-formed ids that have no session, such as 9.
    struct Case {
        std::vector<std::string> arguments;
        int status;
    } cases[] = {
        {{}, 2}, {{"logon", "2"}, 2}, {{"logon", "x2", "nobody"}, 2}, {{"lock", "-1"}, 2},
        {{"reboot", "2"}, 1},  // no session 2 yet
        {{"lock", "9"}, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Run(c.arguments), c.status) << (c.arguments.empty() ? "" : c.arguments[0]);
    }
    EXPECT_TRUE(test::Sessions().sessions.empty());

    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // Opens the way to the session folder for the other account first, so that a closed path is
    // not what makes the next run fail.
    kes::test::OpenPathToOtherAccounts(RootPath() + "/session");
    // The same arguments give 0 for root in the test above, so only the account differs here.
    EXPECT_EQ(kes::test::RunAsAccount(nobody->pw_uid, [] { return Run({"logon", "2", "nobody"}); }), 1);
    EXPECT_TRUE(test::Sessions().sessions.empty());
}

}  // namespace
