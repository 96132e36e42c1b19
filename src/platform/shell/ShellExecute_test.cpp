/*
 * Runs ShellExecuteW against small shell scripts in a temporary root, so no real program or opener
 * is started. The fixture points the opener at a script that writes its arguments to a record
 * file. From that file a test learns whether the opener ran and exactly what it was given. The
 * opener, the forced answer and the recording switch outlive a single test, so the teardown puts
 * them back.
 */
#include "platform/shell/ShellExecute.h"

#include "platform/file/Path.h"
#include "support/TempRoot.h"
#include "support/WaitUntil.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>

namespace kes::test {
namespace {

using namespace win;
namespace fs = std::filesystem;

std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteScript(const std::string& path, const std::string& body) {
    // The temporary stream closes at the end of its statement. That matters because Linux refuses
    // to run a file that is still open for writing.
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all);
}

class ShellExecuteTest : public TempRoot {
protected:
    void SetUp() override {
        TempRoot::SetUp();
        // Set before the scripts are written, because the path becomes part of the opener's text.
        m_record = RootPath() + "/opened.txt";
        // The opener writes each argument on a line of its own, then ends with the code asked for.
        WriteScript(RootPath() + "/opener", "printf '%s\\n' \"$@\" > '" + m_record + "'\nexit ${OPENER_EXIT:-0}\n");
        WriteScript(RootPath() + "/opener3", "exit 3\n");
        win::test::SetShellOpener(RootPath() + "/opener");
    }
    void TearDown() override {
        win::test::SetShellOpener("");
        win::test::SetShellExecuteAnswer(std::nullopt);
        win::test::RecordShellExecute(false);
        TempRoot::TearDown();
    }
    static INT_PTR Open(const char16_t* file, const char16_t* verb = u"open", const char16_t* params = nullptr) {
        return reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, verb, file, params, nullptr, 1));
    }

    std::string m_record;
};

TEST_F(ShellExecuteTest, OpensUrlsAndDocumentsThroughTheOpenerAsOneArgument) {
    fs::create_directories(ToLinuxPath(u"C:\\docs"));
    std::ofstream(ToLinuxPath(u"C:\\docs\\Report.pdf")) << "%PDF";
    const std::string pwned = RootPath() + "/pwned";
    // A space, both kinds of quote, a semicolon and a command substitution, which are the
    // characters a shell would act on. If one ever saw this URL, touch would create the pwned file
    // checked after the loop; splitting at the space would give the opener more than one argument.
    const std::u16string url = u"https://example.com/a b?x='1'&y=\"2\";$(touch " +
                               std::u16string(pwned.begin(), pwned.end()) + u")";
    struct Case {
        const char* name;
        std::u16string file;
        const char16_t* verb;
        INT_PTR answer;          // 0: above 32
        std::string argument;    // what the opener got; empty: it did not run
    } cases[] = {
        {"a URL", url, u"open", 0, std::string(url.begin(), url.end())},
        {"no verb", u"mailto:help@example.com", nullptr, 0, "mailto:help@example.com"},
        {"a document, any case", u"c:\\DOCS\\report.pdf", u"open", 0, ToLinuxPath(u"C:\\docs\\Report.pdf")},
        {"a folder", u"C:\\docs", u"open", 0, ToLinuxPath(u"C:\\docs")},
        {"a missing document", u"C:\\docs\\missing.pdf", u"open", SE_ERR_FNF, ""},
        {"the touch keyboard", u"C:\\Program Files\\Common Files\\Microsoft Shared\\ink\\TabTip.exe", u"open",
         SE_ERR_FNF, ""},
        {"another verb", u"C:\\docs\\Report.pdf", u"print", SE_ERR_NOASSOC, ""},
    };
    for (const Case& c : cases) {
        // A record left by the previous case would pass for this one's. Removing a file that is
        // not there is no error, so cases that never ran the opener need no special care.
        fs::remove(m_record);
        INT_PTR r = Open(c.file.c_str(), c.verb);
        if (c.answer) EXPECT_EQ(r, c.answer) << c.name;
        else EXPECT_GT(r, 32) << c.name;
        // The script ends each argument with a newline, so one argument reads back as itself plus
        // a single line end. The record is read without waiting, so the opener must have finished
        // by the time ShellExecuteW returns.
        if (c.argument.empty()) EXPECT_FALSE(fs::exists(m_record)) << c.name;
        else EXPECT_EQ(ReadAll(m_record), c.argument + "\n") << c.name;
    }
    EXPECT_FALSE(fs::exists(pwned)) << "the URL went through a shell";

    win::test::SetShellOpener(RootPath() + "/opener3");
    EXPECT_EQ(Open(u"https://example.com"), SE_ERR_NOASSOC) << "an opener that found nothing to open with";
    win::test::SetShellOpener(RootPath() + "/no-such-opener");
    EXPECT_EQ(Open(u"https://example.com"), SE_ERR_NOASSOC) << "no opener";
}

TEST_F(ShellExecuteTest, StartsProgramsWithTheirParameters) {
    const std::string out = RootPath() + "/tool-args.txt";
    // The script is named "tool" while the call asks for "tool.exe", so the program has to be
    // found without its extension. The arguments go to a ".part" file that is then renamed, so the
    // awaited file is complete as soon as it exists.
    WriteScript(ToLinuxPath(u"C:\\tools") + "/tool",
                "printf '%s\\n' \"$@\" > '" + out + ".part'\nmv '" + out + ".part' '" + out + "'\n");
    INT_PTR r = Open(u"C:\\tools\\tool.exe", u"open", u"-a \"two words\"");
    EXPECT_GT(r, 32);
    // The program runs on its own after the call returns, unlike the opener, hence the wait.
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(out); }, std::chrono::seconds(20)));
    EXPECT_EQ(ReadAll(out), "-a\ntwo words\n");
    EXPECT_FALSE(fs::exists(m_record)) << "a program is not handed to the opener";
    EXPECT_EQ(Open(u"C:\\tools\\other.exe"), SE_ERR_FNF);
}

TEST_F(ShellExecuteTest, TestsRecordCallsAndSetTheAnswer) {
    win::test::RecordShellExecute(true);
    win::test::SetShellExecuteAnswer(SE_ERR_NOASSOC);
    HWND owner = reinterpret_cast<HWND>(0x1234);
    // The forced answer replaces the result, yet the call must still be recorded with its six
    // values unchanged.
    EXPECT_EQ(reinterpret_cast<INT_PTR>(ShellExecuteW(owner, u"open", u"https://example.com", u"p", u"C:\\", 1)),
              SE_ERR_NOASSOC);
    EXPECT_FALSE(fs::exists(m_record)) << "an answered call opens nothing";
    auto calls = win::test::ShellExecuteCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].window, owner);
    EXPECT_EQ(calls[0].verb, u"open");
    EXPECT_EQ(calls[0].file, u"https://example.com");
    EXPECT_EQ(calls[0].parameters, u"p");
    EXPECT_EQ(calls[0].directory, u"C:\\");
    EXPECT_EQ(calls[0].show, 1);
}

}  // namespace
}  // namespace kes::test
