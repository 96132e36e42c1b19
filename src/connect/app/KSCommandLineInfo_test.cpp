// The client's command line: the options into the shared record, the lines that are refused
// and what the log says of them.
#include "connect/app/KSCommandLineInfo.h"

#include "platform/text/Text.h"
#include "platform/mfc/app/WinApp.h"
#include "platform/ui/dialogs/Dialog.h"
#include "platform/ui/window/ModalTest.h"
#include "support/CapturedLog.h"
#include "support/HeadlessWindows.h"
#include "support/WaitUntil.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

namespace {

// Hands the arguments to the parser as the framework does: flags without their '-' or '/'.
void Parse(CKSCommandLineInfo& info, const std::vector<std::u16string>& args) {
    // An empty argument is tested before its first character is read and goes in as a bare value.
    // For a lone "-" the pointer moves on to the terminator, which passes an empty flag name.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::u16string& arg = args[i];
        const bool flag = !arg.empty() && (arg[0] == u'-' || arg[0] == u'/');
        info.ParseParam(arg.c_str() + (flag ? 1 : 0), flag, i + 1 == args.size());
    }
}

// Reads up to the first terminator, so the comparisons also depend on the field being terminated.
std::u16string Text(const win::WCHAR* field) { return field; }

class CommandLine : public kes::test::TempRoot {};

// Every case starts from a fresh parser and compares nearly the whole record, so a value that
// lands in a neighbouring field shows up as well as a missing one.
TEST_F(CommandLine, OptionsFillTheRecord) {
    struct Case {
        std::vector<std::u16string> args;
        std::u16string address, user, password, domain, machine, file;
        std::uint16_t port;
        bool anyMachine;
    };
    // The rows mix '-' with '/', upper with lower case and full names with aliases. The two "*"
    // rows belong together: the second shows that a later name takes back the any-machine flag.
    const Case cases[] = {
        {{u"-address", u"10.1.2.3:8443"}, u"10.1.2.3", u"", u"", u"", u"", u"", 8443, false},
        {{u"/CB", u"broker.corp"}, u"broker.corp", u"", u"", u"", u"", u"", 443, false},
        {{u"-u", u"CORP\\user1", u"-p", u"s3cret"}, u"", u"user1", u"s3cret", u"CORP", u"", u"", 443, false},
        {{u"-username", u"anna", u"-d", u"EU", u"-Password", u"x"}, u"", u"anna", u"x", u"EU", u"", u"", 443, false},
        {{u"-m", u"*"}, u"", u"", u"", u"", u"", u"", 443, true},
        {{u"-m", u"*", u"-machine", u"Desk 7"}, u"", u"", u"", u"", u"Desk 7", u"", 443, false},
        {{u"Z:\\Users\\Me\\Office.KSC"}, u"", u"", u"", u"", u"", u"z:\\users\\me\\office.ksc", 443, false},
        {{u"-user"}, u"", u"", u"", u"", u"", u"", 443, false},  // a value left pending is ignored
    };
    for (const Case& c : cases) {
        CKSCommandLineInfo info;
        Parse(info, c.args);
        const std::string name = win::Utf16ToUtf8(c.args[0]);
        EXPECT_TRUE(info.IsValid()) << name;
        EXPECT_EQ(Text(info.m_params.m_address), c.address) << name;
        EXPECT_EQ(info.m_params.m_port, c.port) << name;
        EXPECT_EQ(Text(info.m_params.m_userName), c.user) << name;
        EXPECT_EQ(Text(info.m_params.m_password), c.password) << name;
        EXPECT_EQ(Text(info.m_params.m_domain), c.domain) << name;
        EXPECT_EQ(Text(info.m_params.m_machine), c.machine) << name;
        EXPECT_EQ(info.m_params.m_anyMachine, c.anyMachine) << name;
        EXPECT_EQ(Text(info.m_params.m_connectionFile), c.file) << name;
    }
}

// The first half gives the valueless flags on one line to show that they add up; the second half
// takes one refused line per row.
TEST_F(CommandLine, FlagsAndRefusedLines) {
    CKSCommandLineInfo flags;
    Parse(flags, {u"-exit", u"-LOGOUT", u"/ca", u"-np", u"-shell", u"-cu", u"-?"});
    EXPECT_TRUE(flags.IsValid());
    EXPECT_TRUE(flags.m_params.m_exit && flags.m_params.m_logout && flags.m_params.m_closeAll &&
                flags.m_params.m_noPrompt);
    EXPECT_TRUE(flags.m_shellMode && flags.m_clearUser && flags.m_showHelp);

    struct Case {
        std::vector<std::u16string> args;
        std::u16string offending;
    };
    // The long path has 3 + 260 + 4 = 267 characters, more than the 259 that fit beside the
    // terminator. It contains ".ksc", so its length alone is what refuses it.
    const Case refused[] = {
        {{u"-bogus"}, u"bogus"},
        {{u"-user", u"-pwd", u"x"}, u"user"},  // a flag while a value is pending
        {{u"notes.txt"}, u"notes.txt"},
        {{u"Z:\\" + std::u16string(260, u'a') + u".ksc"}, u"Z:\\" + std::u16string(260, u'a') + u".ksc"},
        {{u"-bogus", u"-exit"}, u"bogus"},  // nothing counts after the line went wrong
    };
    for (const Case& c : refused) {
        CKSCommandLineInfo info;
        Parse(info, c.args);
        EXPECT_FALSE(info.IsValid()) << win::Utf16ToUtf8(c.args[0]);
        // The offender comes back as it was typed, without its '-' or '/'. For "-user -pwd x" that
        // is "user", the option left without a value, not "pwd".
        EXPECT_EQ(std::u16string(info.GetPendingOption().GetString()), c.offending);
        // Matters for the last row, where "-exit" follows the bad option and must not be acted on.
        EXPECT_FALSE(info.m_params.m_exit);
        EXPECT_EQ(info.m_params.m_connectionFile[0], 0);
    }
}

TEST_F(CommandLine, LongValuesAreCutToTheirFieldAndTheRecordHasItsLayout) {
    CKSCommandLineInfo info;
    // 100 characters go to a field of 64 and 300 to a field of 256. The trailing "-exit" shows
    // that a cut value leaves the line valid and the parsing running.
    Parse(info, {u"-xyloc_iuid", std::u16string(100, u'7'), u"-domain", std::u16string(300, u'D'), u"-exit"});
    ASSERT_TRUE(info.IsValid());
    EXPECT_EQ(Text(info.m_params.m_xyLocIuid), std::u16string(63, u'7'));
    EXPECT_EQ(Text(info.m_params.m_domain), std::u16string(255, u'D'));

    // The bytes a second instance writes: port at 1024, the flags at the end.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&info.m_params);
    // The port is stored low byte first: 443 is 0x01BB, so 0xBB is at 1024 and 0x01 at 1025.
    // Packing lets the next field start right behind it at 1026.
    EXPECT_EQ(bytes[1024] | bytes[1025] << 8, 443);
    EXPECT_EQ(bytes[1026], '7');
    // The 63 kept characters take 126 bytes, which puts the terminator at 1152, the last character
    // of the field before m_userName begins at 1154.
    EXPECT_EQ(bytes[1026 + 2 * 63], 0);
    EXPECT_EQ(bytes[2178], 'D');
    EXPECT_EQ(bytes[3724], 1);  // exit
    // The bytes for logout and the reserved one stay zero, so "-exit" set its own byte alone.
    EXPECT_EQ(bytes[3723], 0);
    EXPECT_EQ(bytes[3727], 0);
}

// Covers three parsers: one given no arguments, one given a password and one given only a user.
TEST_F(CommandLine, LogShowsNoPasswordOnlyWhetherOneWasGiven) {
    kes::test::CapturedLog log;
    CKSCommandLineInfo none;
    none.LogParams();
    EXPECT_NE(log.Take().find("CMD: there are no arguments"), std::string::npos);

    CKSCommandLineInfo info;
    Parse(info, {u"-u", u"CORP\\user1", u"-p", u"s3cret", u"-address", u"10.0.0.5:8443", u"-usb_address", u"10.0.0.9"});
    info.LogParams();
    const std::string text = log.Take();
    // Searches the whole captured text, so a password leaking through any of the lines would be
    // found, not just one in the pwd field.
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_NE(text.find("CMD: user(user1), pwd(***), domain(CORP)"), std::string::npos) << text;
    EXPECT_NE(text.find("CMD: address(10.0.0.5), port(8443)"), std::string::npos) << text;
    EXPECT_NE(text.find("CMD: showhelp(0), shell(0), logout(0), exit(0), closeall(0), clearuser(0)"),
              std::string::npos);
    EXPECT_NE(text.find("CMD: usb_address: 10.0.0.9"), std::string::npos);

    CKSCommandLineInfo noPassword;
    Parse(noPassword, {u"-u", u"anna"});
    noPassword.LogParams();
    const std::string second = log.Take();
    EXPECT_NE(second.find("pwd(<none>)"), std::string::npos);
    // The USB address has a line only when it was given, unlike the machine and the iuid, which
    // are logged even when empty.
    EXPECT_EQ(second.find("usb_address"), std::string::npos);
}

class CommandLineUsage : public kes::test::HeadlessWindows {};

TEST_F(CommandLineUsage, UsageBoxNamesTheOptionsAndAnErrorComesFirst) {
    // Must exist before the box opens, since ShowUsage takes the caption from the application's
    // name.
    mfc::CWinApp app(u"Kestrova Connect");
    struct Case {
        const char16_t* error;
        const char16_t* start;
    };
    const Case cases[] = {{nullptr, u"Usage: KestrovaConnect.exe [-address"},
                          {u"bogus", u"Error: bogus\n\nUsage: KestrovaConnect.exe"}};
    for (const Case& c : cases) {
        std::atomic<bool> done{false};
        // ShowUsage does not return until its box is closed, so it runs on a second thread while
        // this one finds the box, reads it and presses OK.
        std::thread worker([&] {
            CKSCommandLineInfo info;
            info.ShowUsage(c.error);
            done = true;
        });
        win::HWND box = win::test::WaitForModal(60000);
        ASSERT_NE(box, nullptr);
        auto facts = win::test::ReadModal(box);
        ASSERT_TRUE(facts);
        EXPECT_EQ(facts->caption, u"Kestrova Connect");
        // rfind with position 0 can match only at the start, so a result of 0 means the text
        // begins with the expected words.
        EXPECT_EQ(facts->text.rfind(c.start, 0), 0u);
        EXPECT_NE(facts->text.find(u"help or ?"), std::u16string::npos);
        EXPECT_TRUE(win::test::PressButton(box, win::IDOK));
        // The flag is set after ShowUsage returns, which proves that OK closed the box; the join
        // then has only the thread's end to wait for.
        ASSERT_TRUE(kes::test::WaitUntil([&] { return done.load(); }, std::chrono::seconds(60)));
        worker.join();
    }
}

}  // namespace
