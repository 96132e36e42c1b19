/*
 * Starts real /bin/sh scripts and system programs through the Win32-style process, pipe and wait
 * calls, and checks what comes back on the pipes, in exit codes and in the last error. The fixture
 * writes scripts under a temporary root, starts them with chosen standard handles and drains their
 * output. A pipe breaks for its reader only when the last write handle is gone, so the tests close
 * their own copies after starting a child and before reading to the end. The command-line test
 * needs no child: it compares splitting with hand-written results and with the quoting functions.
 */
#include "platform/file/File.h"
#include "platform/file/Path.h"
#include "platform/process/CommandLine.h"
#include "platform/process/Pipe.h"
#include "platform/process/Process.h"
#include "platform/process/Thread.h"
#include "platform/rt/WinError.h"
#include "platform/sync/Wait.h"
#include "platform/text/Text.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

using namespace win;

class ChildProcessTest : public kes::test::TempRoot {
protected:
    // A /bin/sh script under the root, made executable; answers its Linux path.
    std::string Script(const std::string& name, const std::string& body) {
        const std::string path = RootPath() + "/" + name;
        // The temporary stream closes at the end of the statement, so the script is complete on
        // disk before it is made executable and started.
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        ::chmod(path.c_str(), 0755);
        return path;
    }

    // Starts the command line with the given standard handles (STARTF_USESTDHANDLES).
    BOOL Start(std::u16string line, HANDLE in, HANDLE out, HANDLE err, PROCESS_INFORMATION& pi,
               BOOL inherit = TRUE) {
        STARTUPINFOW si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = in;
        si.hStdOutput = out;
        si.hStdError = err;
        // With no application name given, the program comes from the first part of the line. The
        // call takes a writable buffer, which is why the line is passed by value.
        return CreateProcessW(nullptr, line.data(), nullptr, nullptr, inherit,
                              NORMAL_PRIORITY_CLASS | CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
    }

    // Everything until the pipe breaks.
    static std::string ReadAllOf(HANDLE pipe) {
        // Blocks until the other side is finished, so the caller must first close its own write
        // handles. A read that fails for another reason than a broken pipe also ends the loop, and
        // the check on the last error reports it.
        std::string out;
        char buffer[1024];
        DWORD n = 0;
        while (ReadFile(pipe, buffer, sizeof buffer, &n, nullptr)) out.append(buffer, n);
        EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
        return out;
    }

    // Releases the two handles of a successful start; it neither waits for the child nor ends it.
    static void Finish(PROCESS_INFORMATION& pi) {
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
};

TEST(CommandLineTest, SplitsByWindowsRulesAndQuotingRoundTrips) {
    struct Case {
        std::u16string line;
        std::vector<std::u16string> args;
    };
    const Case cases[] = {
        {u"prog a b", {u"prog", u"a", u"b"}},
        {u"  prog \t a   ", {u"prog", u"a"}},
        {u"\"C:\\Program Files\\x.exe\" arg", {u"C:\\Program Files\\x.exe", u"arg"}},
        {u"C:\\dir\\\\prog \"a b\" c", {u"C:\\dir\\\\prog", u"a b", u"c"}},  // program: backslashes stand
        {u"p \"a\\\"b\"", {u"p", u"a\"b"}},            // \" inside quotes is a quote
        {u"p a\\\\\\\"b", {u"p", u"a\\\"b"}},           // 3 backslashes + quote: one backslash, quote
        {u"p a\\\\\"b c\"", {u"p", u"a\\b c"}},          // 2 backslashes + quote: one, quote opens
        {u"p a\\b\\\\c", {u"p", u"a\\b\\\\c"}},          // backslashes without a quote stand
        {u"p \"a\"\"b\" c", {u"p", u"a\"b", u"c"}},      // "" inside quotes is a quote
        {u"p \"\" x", {u"p", u"", u"x"}},                // an empty quoted argument
        {u"p \"unterminated arg", {u"p", u"unterminated arg"}},
    };
    for (const auto& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.args) << Utf16ToUtf8(c.line);

    // The first entry is quoted as a program and the rest as arguments, because the splitter reads
    // the two by different rules.
    const std::vector<std::u16string> hard = {
        u"C:\\Program Files\\tool", u"", u"plain", u"with blank", u"quote\"inside", u"trailing\\",
        u"blank and trailing\\", u"\\\\server\\share\\", u"\\\"", u"tab\there", u"--password=se cret\"\\",
    };
    std::u16string line = QuoteCommandLineProgram(hard[0]);
    for (std::size_t i = 1; i < hard.size(); ++i) line += u" " + QuoteCommandLineArgument(hard[i]);
    EXPECT_EQ(SplitCommandLine(line), hard) << Utf16ToUtf8(line);
    EXPECT_EQ(QuoteCommandLineArgument(u"plain"), u"plain");
    // The single trailing backslash is doubled; otherwise it would escape the closing quote.
    EXPECT_EQ(QuoteCommandLineArgument(u"a b\\"), u"\"a b\\\\\"");
}

TEST_F(ChildProcessTest, PipesCarryDataThroughAChildAndItsExitCodeIsKept) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE inRead, inWrite, outRead, outWrite;
    ASSERT_TRUE(CreatePipe(&inRead, &inWrite, &inherit, 0));
    ASSERT_TRUE(CreatePipe(&outRead, &outWrite, &inherit, 0));
    // Our ends must not reach the child, or the pipes would never break.
    ASSERT_TRUE(SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0));
    ASSERT_TRUE(SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0));
    // tr reads until its input ends, so the script cannot get to its exit before inWrite is closed
    // below. That makes the STILL_ACTIVE check independent of timing.
    const std::string script = Script("upper.sh", "tr a-z A-Z; echo err >&2; exit 7");

    PROCESS_INFORMATION pi{};
    // Output and errors share one pipe. The shell runs echo only after tr has ended, so "err"
    // comes last.
    ASSERT_TRUE(Start(ToZPath(script), inRead, outWrite, outWrite, pi)) << GetLastError();
    CloseHandle(inRead);
    CloseHandle(outWrite);
    EXPECT_EQ(pi.dwProcessId, pi.dwThreadId);

    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(WaitForInputIdle(pi.hProcess, 1000), 0u);

    // More than a pipe holds both ways: written on a thread while this one reads.
    std::string text;
    // 20000 lines of 5 bytes make 100000 bytes, above the 65536 a Linux pipe holds by default.
    // Writing it all before reading could block both sides, each waiting for the other to drain.
    for (int i = 0; i < 20000; ++i) text += "line\n";
    std::thread writer([&] {
        DWORD written = 0;
        EXPECT_TRUE(WriteFile(inWrite, text.data(), static_cast<DWORD>(text.size()), &written, nullptr));
        EXPECT_EQ(written, text.size());
        // This is the end of input for tr. Without it the child would never exit and the read on
        // the main thread would never return.
        CloseHandle(inWrite);
    });
    const std::string out = ReadAllOf(outRead);
    writer.join();
    std::string expected;
    for (int i = 0; i < 20000; ++i) expected += "LINE\n";
    EXPECT_EQ(out, expected + "err\n");

    ASSERT_EQ(WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(pi.hThread, 0), WAIT_OBJECT_0);
    ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, 7u);
    // Clearing the last error first proves that the code checked below was set by this call, made
    // on a process that has already exited.
    SetLastError(0);
    EXPECT_FALSE(TerminateProcess(pi.hProcess, 1));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    Finish(pi);
    CloseHandle(outRead);
}

TEST_F(ChildProcessTest, TerminateEndsAChildWithTheGivenCodeAndWaitsTimeOut) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE outRead, outWrite;
    ASSERT_TRUE(CreatePipe(&outRead, &outWrite, &inherit, 0));
    // With exec, sleep takes over the shell's process, so the terminated process is the one
    // holding the pipe. As a separate child, sleep could outlive the shell and keep the write end
    // open past the 10 second wait below.
    const std::string script = Script("hang.sh", "echo started; exec sleep 60");
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(Start(ToZPath(script), INVALID_HANDLE_VALUE, outWrite, nullptr, pi));
    CloseHandle(outWrite);

    // The read end is signalled once the first line is there, not before.
    ASSERT_EQ(WaitForSingleObject(outRead, 10000), WAIT_OBJECT_0);
    char buffer[64];
    DWORD n = 0;
    ASSERT_TRUE(ReadFile(outRead, buffer, sizeof buffer, &n, nullptr));
    EXPECT_EQ(std::string(buffer, n), "started\n");
    // The line has been consumed and the child still holds the write end, so there is neither data
    // nor a break to signal.
    EXPECT_EQ(WaitForSingleObject(outRead, 20), WAIT_TIMEOUT);

    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 20), WAIT_TIMEOUT);
    ASSERT_TRUE(TerminateProcess(pi.hProcess, 42));
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, 42u);
    // The child's end is gone with it.
    ASSERT_EQ(WaitForSingleObject(outRead, 10000), WAIT_OBJECT_0);
    // The wait above is satisfied by the break as well as by data, so only the read tells them
    // apart.
    EXPECT_FALSE(ReadFile(outRead, buffer, sizeof buffer, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
    Finish(pi);
    CloseHandle(outRead);
}

TEST_F(ChildProcessTest, ProgramsAreFoundByTheExeRuleAndOnlyInheritableHandlesReachTheChild) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE outRead, outWrite;
    ASSERT_TRUE(CreatePipe(&outRead, &outWrite, &inherit, 0));
    HANDLE privateWrite = nullptr;
    // The duplicate names the same pipe but is made without inheritance, so a child can be given a
    // handle value it must not receive.
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), outWrite, GetCurrentProcess(), &privateWrite, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    // Starts at a value other than the expected 0, so the check fails if the call leaves it
    // untouched.
    DWORD flags = 99;
    ASSERT_TRUE(GetHandleInformation(privateWrite, &flags));
    EXPECT_EQ(flags, 0u);

    // "echo.exe" does not exist: /bin/echo runs; "tool" is found as "tool.exe" first.
    Script("tool", "echo plain");
    // The "exe" prefix shows which of the two scripts ran. With no arguments, the blank after it
    // is still printed, hence "exe \n" below.
    Script("tool.exe", "printf '%s\\n' \"exe $*\"");
    struct Case {
        std::u16string line;
        HANDLE out;
        std::string expected;
    };
    const std::u16string folder = ToZPath(RootPath());
    const Case cases[] = {
        {u"/bin/echo.exe \"two words\" x", outWrite, "two words x\n"},
        {u"echo.exe path", outWrite, "path\n"},  // searched in PATH
        {u"\"" + folder + u"\\tool\" a\\\\\"b c\"", outWrite, "exe a\\b c\n"},
        {u"\"" + folder + u"\\tool.exe\"", outWrite, "exe \n"},
        {u"/bin/echo lost", privateWrite, ""},  // not inheritable: the child writes to /dev/null
    };
    for (const auto& c : cases) {
        PROCESS_INFORMATION pi{};
        ASSERT_TRUE(Start(c.line, nullptr, c.out, c.out, pi)) << Utf16ToUtf8(c.line);
        // Waiting for each child before starting the next keeps the outputs in table order.
        // Nothing reads the pipe meanwhile, so the outputs together must stay small enough to fit
        // in it.
        ASSERT_EQ(WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0);
        Finish(pi);
    }
    CloseHandle(outWrite);
    // This duplicate is a write end too; left open, it would keep the read below from finishing.
    CloseHandle(privateWrite);
    std::string expected;
    // The case with the private handle adds nothing, so a leaked handle would show up as an extra
    // "lost" line.
    for (const auto& c : cases) expected += c.expected;
    EXPECT_EQ(ReadAllOf(outRead), expected);
    CloseHandle(outRead);

    PROCESS_INFORMATION pi{};
    struct Missing {
        std::u16string line;
        DWORD error;
    };
    const std::string notExecutable = RootPath() + "/data.txt";
    // A newly created stream file has no execute permission, so the file is found but cannot be
    // run, unlike the two names that do not exist.
    std::ofstream(notExecutable) << "x";
    const Missing missing[] = {
        {u"no-such-program-here", ERROR_FILE_NOT_FOUND},
        {folder + u"\\missing.exe", ERROR_FILE_NOT_FOUND},
        {ToZPath(notExecutable), ERROR_ACCESS_DENIED},
    };
    for (const auto& m : missing) {
        SetLastError(0);
        EXPECT_FALSE(Start(m.line, nullptr, nullptr, nullptr, pi)) << Utf16ToUtf8(m.line);
        EXPECT_EQ(GetLastError(), m.error) << Utf16ToUtf8(m.line);
    }
}

TEST_F(ChildProcessTest, WritingToAPipeWithoutReaderFailsInsteadOfRaisingSigpipe) {
    HANDLE r, w;
    ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));
    // Starts as 1 so that the 0 must come from the call: a pipe made without security attributes
    // has handles that are not inheritable.
    DWORD flags = 1;
    ASSERT_TRUE(GetHandleInformation(r, &flags));
    EXPECT_EQ(flags, 0u);
    CloseHandle(r);
    DWORD n = 0;
    // With the only read end closed, a plain write would raise SIGPIPE, whose default action ends
    // the process. Reaching the next line is part of the check.
    EXPECT_FALSE(WriteFile(w, "x", 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NO_DATA);
    CloseHandle(w);
    // The handle is already closed here, so the call has to report failure rather than the 0 it
    // gave for a running child.
    EXPECT_EQ(WaitForInputIdle(w, 0), WAIT_FAILED);
}

}  // namespace
