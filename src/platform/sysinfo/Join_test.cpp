// The stand-ins a domain join uses: the pending computer name, the join itself, the policy
// refresh and the system texts of their failures. Each records and never changes the machine.
#include "platform/sysinfo/Join.h"

#include "platform/security/Identity.h"
#include "platform/sysinfo/ComputerName.h"
#include "platform/sysinfo/Policy.h"
#include "platform/text/FormatMessage.h"
#include "platform/text/Text.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace win;

namespace {

// Each test gets its own temporary root from the base class, so the logs it reads back hold its
// own calls.
class JoinStandIns : public kes::test::TempRoot {
protected:
    // The join script and password are process-wide, so they are cleared here, where GoogleTest
    // also arrives after a failed ASSERT; a leftover result would otherwise answer a join in the
    // next test.
    void TearDown() override {
        test::InjectComputerNameErrors({});
        test::ScriptJoinResults({});
        test::SetDomainAccountPassword(std::nullopt);
        test::InjectPolicyRefreshErrors({});
        kes::test::TempRoot::TearDown();
    }
    // The check is an EXPECT because a GoogleTest ASSERT returns void and cannot be used in a
    // function that returns a value.
    static std::u16string ActiveName() {
        WCHAR name[512];
        DWORD size = 512;
        EXPECT_TRUE(GetComputerNameExW(ComputerNamePhysicalDnsHostname, name, &size));
        return name;
    }
};

// Accepted names must show up as pending without touching the active name, and refused ones must
// leave the pending name as it was.
TEST_F(JoinStandIns, ANewNameIsPendingWhileTheActiveNameStays) {
    const std::u16string active = ActiveName();
    EXPECT_EQ(test::PendingComputerName(), u"");

    // The table covers the accepted format, two refused formats, null, empty, a dot, a space, and
    // both sides of the length limit: 63 characters pass, 64 do not. An accepted name has to come
    // last, since the check after the loop expects it to be pending.
    struct Case {
        COMPUTER_NAME_FORMAT format;
        const WCHAR* name;
        DWORD error;  // 0: accepted
    } const cases[] = {
        {ComputerNamePhysicalDnsHostname, u"desk-0042", 0},
        {ComputerNameDnsHostname, u"desk-0043", ERROR_INVALID_PARAMETER},
        {ComputerNamePhysicalNetBIOS, u"DESK0043", ERROR_INVALID_PARAMETER},
        {ComputerNamePhysicalDnsHostname, nullptr, ERROR_INVALID_PARAMETER},
        {ComputerNamePhysicalDnsHostname, u"", ERROR_INVALID_PARAMETER},
        {ComputerNamePhysicalDnsHostname, u"desk.corp", ERROR_INVALID_PARAMETER},
        {ComputerNamePhysicalDnsHostname, u"desk 1", ERROR_INVALID_PARAMETER},
        {ComputerNamePhysicalDnsHostname, u"a123456789b123456789c123456789d123456789e123456789f123456789abcd",
         ERROR_INVALID_PARAMETER},  // 64 characters
        {ComputerNamePhysicalDnsHostname, u"a123456789b123456789c123456789d123456789e123456789f123456789abc", 0},
    };
    for (const Case& c : cases) {
        // Sets a value that no case expects, so an error code left by the case before cannot pass
        // for this one's.
        SetLastError(12345);
        EXPECT_EQ(SetComputerNameExW(c.format, c.name) != FALSE, c.error == 0) << Utf16ToUtf8(c.name ? c.name : u"");
        if (c.error) {
            EXPECT_EQ(GetLastError(), c.error) << Utf16ToUtf8(c.name ? c.name : u"");
        }
    }
    // The last accepted name is the pending one; the machine answers its old name until a restart.
    EXPECT_EQ(test::PendingComputerName(), u"a123456789b123456789c123456789d123456789e123456789f123456789abc");
    EXPECT_EQ(ActiveName(), active);

    // An injected error serves one call: the first attempt fails with it and the same call then
    // succeeds.
    test::InjectComputerNameErrors({ERROR_ACCESS_DENIED});
    EXPECT_FALSE(SetComputerNameExW(ComputerNamePhysicalDnsHostname, u"desk-0044"));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(SetComputerNameExW(ComputerNamePhysicalDnsHostname, u"desk-0044"));
    EXPECT_EQ(test::PendingComputerName(), u"desk-0044");

    // From here to the end of the test the process acts as a user who is not an administrator; the
    // refused name must not replace desk-0044.
    test::ScopedIdentity user(test::MakeIdentity(u"frank", 1006, false));
    EXPECT_FALSE(SetComputerNameExW(ComputerNamePhysicalDnsHostname, u"desk-0045"));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(test::PendingComputerName(), u"desk-0044");
}

// Makes eight calls that end in different ways, then checks them in the same order in the log. The
// order matters, because the script and the password set on the way affect the calls after them.
TEST_F(JoinStandIns, JoinsAreRecordedWithoutThePasswordAndAnswerTheScript) {
    const DWORD options = NETSETUP_JOIN_DOMAIN | NETSETUP_ACCT_CREATE | NETSETUP_DOMAIN_JOIN_IF_JOINED |
                          NETSETUP_JOIN_DC_ACCOUNT | NETSETUP_IGNORE_UNSUPPORTED_FLAGS;
    // Pins the combined bits, 0x1 + 0x2 + 0x20 + 0x200 + 0x10000000, since the records below are
    // compared with the plain number.
    ASSERT_EQ(options, 0x10000223u);
    EXPECT_EQ(NetJoinDomain(nullptr, u"corp.example.com", nullptr, u"joiner@corp.example.com", u"S3cret!pw", options),
              NERR_Success);
    // The next two calls use up both results. The three refused calls after them fail before the
    // script is asked, and the last join finds it empty and answers 0.
    test::ScriptJoinResults({NERR_UserExists, 0});
    EXPECT_EQ(NetJoinDomain(nullptr, u"corp.example.com", u"OU=Desks,DC=corp", u"joiner", u"S3cret!pw", options),
              NERR_UserExists);
    // An empty server counts as this machine, and the empty unit must be recorded as empty rather
    // than null. Clearing NETSETUP_ACCT_CREATE turns 0x10000223 into 0x10000221.
    EXPECT_EQ(NetJoinDomain(u"", u"corp.example.com", u"", u"joiner", u"S3cret!pw", options & ~NETSETUP_ACCT_CREATE),
              NERR_Success);
    EXPECT_EQ(NetJoinDomain(u"\\\\elsewhere", u"corp.example.com", nullptr, nullptr, nullptr, options),
              ERROR_BAD_NETPATH);
    EXPECT_EQ(NetJoinDomain(nullptr, nullptr, nullptr, u"joiner", u"S3cret!pw", options), ERROR_INVALID_PARAMETER);
    {
        // The block limits the identity to this one call; the joins after it need an administrator
        // again to get as far as the password check.
        test::ScopedIdentity user(test::MakeIdentity(u"frank", 1006, false));
        EXPECT_EQ(NetJoinDomain(nullptr, u"corp.example.com", nullptr, u"joiner", u"S3cret!pw", options),
                  ERROR_ACCESS_DENIED);
    }
    // The domain's own check of the account's password.
    test::SetDomainAccountPassword(u"S3cret!pw");
    EXPECT_EQ(NetJoinDomain(nullptr, u"corp.example.com", nullptr, u"joiner", u"wrong", options), ERROR_LOGON_FAILURE);
    EXPECT_EQ(NetJoinDomain(nullptr, u"corp.example.com", nullptr, u"joiner", u"S3cret!pw", options), NERR_Success);

    const std::vector<detail::JoinRecord> records = test::JoinRecords();
    // This is an ASSERT because the lines below index the records up to 7.
    ASSERT_EQ(records.size(), 8u);
    EXPECT_FALSE(records[0].server.has_value());
    EXPECT_EQ(records[0].domain, u"corp.example.com");
    EXPECT_FALSE(records[0].accountOU.has_value());
    // Comparing an optional with a text also fails when it is empty, so no separate has_value
    // check is needed.
    EXPECT_EQ(records[0].account, u"joiner@corp.example.com");
    EXPECT_EQ(records[0].options, 0x10000223u);
    EXPECT_EQ(records[1].accountOU, u"OU=Desks,DC=corp");
    EXPECT_EQ(records[1].result, NERR_UserExists);
    EXPECT_EQ(records[2].server, u"");
    EXPECT_EQ(records[2].accountOU, u"");
    EXPECT_EQ(records[2].options, 0x10000221u);
    EXPECT_EQ(records[2].result, 0u);
    EXPECT_EQ(records[3].server, u"\\\\elsewhere");
    EXPECT_FALSE(records[3].account.has_value());
    // One result per call in call order: 0 for the unscripted join, the two scripted ones, the
    // three refusals, the wrong password and the final success.
    const std::vector<NET_API_STATUS> results = {0, NERR_UserExists, 0, ERROR_BAD_NETPATH, ERROR_INVALID_PARAMETER,
                                                 ERROR_ACCESS_DENIED, ERROR_LOGON_FAILURE, 0};
    for (std::size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i].result, results[i]) << i;

    // The file is read raw because JoinRecord has no password field, so the parsed records could
    // not show a password that had reached the log.
    const std::string file = RootPath() + "/sysinfo/netjoin.log";
    std::FILE* f = std::fopen(file.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::string raw(4096, '\0');
    // Shrinks the text to the bytes really read, so the searches below do not run over the zero
    // padding.
    raw.resize(std::fread(raw.data(), 1, raw.size(), f));
    std::fclose(f);
    // Both the accepted password and the refused one are looked for; the shared start "S3cret" is
    // enough to find the first.
    EXPECT_EQ(raw.find("S3cret"), std::string::npos);
    EXPECT_EQ(raw.find("wrong"), std::string::npos);
}

// Four refreshes: one succeeds, one takes the injected error, one is refused for lack of rights
// and one succeeds for the user policy. The refused and failed ones must be recorded as well.
TEST_F(JoinStandIns, PolicyRefreshesAreRecordedAndCanFail) {
    EXPECT_TRUE(RefreshPolicyEx(TRUE, RP_FORCE));
    test::InjectPolicyRefreshErrors({ERROR_NOT_READY});
    EXPECT_FALSE(RefreshPolicyEx(TRUE, RP_FORCE));
    EXPECT_EQ(GetLastError(), ERROR_NOT_READY);
    {
        // The same user is refused the machine policy but allowed the user policy, so it is the
        // first argument that decides whether an administrator is needed.
        test::ScopedIdentity user(test::MakeIdentity(u"frank", 1006, false));
        EXPECT_FALSE(RefreshPolicyEx(TRUE, RP_FORCE));
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        EXPECT_TRUE(RefreshPolicyEx(FALSE, 0));  // a user refreshes the user policy
    }
    const auto records = test::PolicyRefreshRecords();
    ASSERT_EQ(records.size(), 4u);
    EXPECT_TRUE(records[0].machine);
    EXPECT_EQ(records[0].options, RP_FORCE);
    EXPECT_EQ(records[0].result, 0u);
    EXPECT_EQ(records[1].result, ERROR_NOT_READY);
    EXPECT_EQ(records[2].result, ERROR_ACCESS_DENIED);
    EXPECT_FALSE(records[3].machine);
    EXPECT_EQ(records[3].result, 0u);
}

// Looks up the message texts by code, for ERROR codes and NERR codes alike, with the system as the
// source.
TEST_F(JoinStandIns, TheSystemHasTheTextsOfJoinFailures) {
    struct Case {
        DWORD code;
        const char16_t* text;
    } const cases[] = {
        {ERROR_LOGON_FAILURE, u"The user name or password is incorrect.\r\n"},
        {ERROR_ACCOUNT_LOCKED_OUT, u"The referenced account is currently locked out and may not be logged on to.\r\n"},
        {NERR_UserExists, u"The account already exists.\r\n"},
        {NERR_SetupAlreadyJoined, u"This computer is already joined to a domain.\r\n"},
    };
    for (const Case& c : cases) {
        // A fresh zeroed buffer for each case means a failed look-up compares as empty text, not
        // as the message of the case before.
        WCHAR buffer[256] = {};
        // FormatMessageW returns the number of characters stored, and 0 on failure. No arguments
        // are passed, so inserts are left unexpanded.
        EXPECT_GT(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, c.code, 0x0400,
                                 buffer, 256, nullptr),
                  0u)
            << c.code;
        // The comparison is exact and includes the closing line break that is part of each text.
        EXPECT_EQ(std::u16string(buffer), c.text) << c.code;
    }
}

}  // namespace
