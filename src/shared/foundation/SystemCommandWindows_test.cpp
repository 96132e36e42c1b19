#include "shared/foundation/SystemCommandWindows.h"

#include "platform/file/Path.h"
#include "platform/process/Thread.h"
#include "platform/text/Text.h"
#include "shared/logging/Log.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

using Command = SystemCommand::Command;
using Options = SystemCommand::Options;

class SystemCommandTest : public kes::test::TempRoot {
protected:
    void SetUp() override {
        TempRoot::SetUp();
        std::filesystem::create_directories(win::ToLinuxPath(u"C:\\logs"));
        log = kes::Log::Instance();
        log->SetFileName(u"C:\\logs\\cmd.log");
        log->levelMask = kes::Log::kWrn | kes::Log::kDig;
        log->enabled = true;
    }
    void TearDown() override {
        log->enabled = false;
        log->levelMask = kes::Log::kErr | kes::Log::kWrn | kes::Log::kInf;
        log->SetFileName(u"");
        for (pid_t pid : m_left) ::kill(pid, SIGKILL);
        ::unsetenv("KESTROVA_TIME_SCALE");
        TempRoot::TearDown();
    }

    // A /bin/sh script under the root; answers its Windows-form path.
    CKSString Script(const std::string& name, const std::string& body) {
        const std::string path = RootPath() + "/" + name;
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        ::chmod(path.c_str(), 0755);
        return CKSString(win::ToZPath(path));
    }
    std::string LogText() const {
        std::ifstream in(win::ToLinuxPath(u"C:\\logs\\cmd.log"), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // A command that leaves its pid in `file` so the test can end it afterwards.
    void KillLater(const std::string& file) {
        std::ifstream in(RootPath() + "/" + file);
        pid_t pid = 0;
        while (in >> pid)
            if (pid > 0) m_left.push_back(pid);
    }

    static Options Capture(std::uint32_t timeout = 10000, bool terminate = false) {
        Options o;
        o.returnCommandLine = 1;
        o.captureOutput = 1;
        o.log = 1;
        o.timeout = timeout;
        o.terminateOnTimeout = terminate ? 1 : 0;
        o.noWindow = 1;
        return o;
    }

    std::shared_ptr<kes::Log> log;
    std::vector<pid_t> m_left;
};

TEST_F(SystemCommandTest, ArgumentsArriveWholeAndTheLogMasksSecrets) {
    const CKSString program = Script("args.sh", "for a in \"$@\"; do printf '[%s]' \"$a\"; done; echo");
    Command command(Capture());
    command.SetProgram(program)
        .AddArgument(u"two words")
        .AddArgument(u"say \"hi\"")
        .AddArgument(u"C:\\dir with blank\\")
        .AddArgument(u"$(touch injected);x")
        .AddSecretArgument(u"pass word");
    const SystemCommand::Result r = SystemCommandWindows::GetInstance()->Execute(command);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(win::Utf16ToUtf8(static_cast<const win::WCHAR*>(r.output)),
              "[two words][say \"hi\"][C:\\dir with blank\\][$(touch injected);x][pass word]\n");
    EXPECT_FALSE(std::filesystem::exists(RootPath() + "/injected"));
    // One blank between the parts; quoted only where Windows rules need it.
    EXPECT_EQ(win::Utf16ToUtf8(static_cast<const win::WCHAR*>(r.commandLine)),
              win::Utf16ToUtf8(static_cast<const win::WCHAR*>(program)) +
                  " \"two words\" \"say \\\"hi\\\"\" \"C:\\dir with blank\\\\\" \"$(touch injected);x\" \"pass word\"");

    const std::string text = LogText();
    EXPECT_NE(text.find("Cmd: executed: '"), std::string::npos) << text;
    EXPECT_NE(text.find("$(touch injected);x\" *****', exitCode: 0"), std::string::npos) << text;
    EXPECT_NE(text.find("Cmd: output: '[two words]"), std::string::npos) << text;
    // Not even where the command wrote it back.
    EXPECT_EQ(text.find("pass word"), std::string::npos) << text;
    EXPECT_NE(text.find("[$(touch injected);x][*****]"), std::string::npos) << text;
}

TEST_F(SystemCommandTest, OutputIsCappedExitCodesKeptAndMissingProgramsGiveMinusOne) {
    struct Case {
        std::string body;
        std::size_t outputBytes;
        std::int32_t exitCode;
    };
    // 5000 bytes to stdout and stderr together; 200000 bytes would fill a pipe unless read.
    const Case cases[] = {
        {"head -c 3000 /dev/zero | tr '\\0' a; head -c 2000 /dev/zero | tr '\\0' b >&2", 4095, 0},
        {"head -c 200000 /dev/zero | tr '\\0' c; exit 3", 4095, 3},
        {"exit 255", 0, 255},
    };
    for (const auto& c : cases) {
        Command command(Capture());
        command.SetProgram(Script("out.sh", c.body));
        const SystemCommand::Result r = SystemCommandWindows::GetInstance()->Execute(command);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.body;
        EXPECT_EQ(static_cast<std::size_t>(r.output.GetLength()), c.outputBytes) << c.body;
    }
    Options quiet = Capture();
    quiet.captureOutput = 0;
    Command silent(quiet);
    silent.SetProgram(Script("quiet.sh", "echo hidden; exit 4"));
    const SystemCommand::Result s = SystemCommandWindows::GetInstance()->Execute(silent);
    EXPECT_EQ(s.exitCode, 4);
    EXPECT_TRUE(s.output.IsEmpty());

    Command missing(Capture());
    missing.SetProgram(u"C:\\no\\such\\program.exe");
    const SystemCommand::Result m = SystemCommandWindows::GetInstance()->Execute(missing);
    EXPECT_EQ(m.exitCode, -1);
    EXPECT_TRUE(m.output.IsEmpty());
    EXPECT_NE(LogText().find("Cmd: executed: 'C:\\no\\such\\program.exe', exitCode: -1"), std::string::npos);
}

TEST_F(SystemCommandTest, TimeOutsEndTheRunAndTerminateOnlyWhenAsked) {
    // 10000 ms of platform time pass in one second, and 2000 ms in 200 ms: enough for the script
    // to start and write its first line on a loaded machine.
    ::setenv("KESTROVA_TIME_SCALE", "10", 1);
    struct Case {
        std::uint32_t timeout;
        bool terminate;
        std::int32_t exitCode;
    };
    const Case cases[] = {
        {0, true, 1},      // 0 waits 10000 ms; a killed command is never reported as success
        {0, false, 259},   // still running
        {2000, false, 259},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string pidFile = "pid" + std::to_string(n++);
        // The background child keeps the output pipe open after the command ends: reading
        // must stop at the time-out all the same.
        Command command(Capture(c.timeout, c.terminate));
        command.SetProgram(Script("slow.sh", "sleep 15 & echo $! $$ > " + RootPath() + "/" + pidFile +
                                                 "; echo begun; exec sleep 15"));
        const SystemCommand::Result r = SystemCommandWindows::GetInstance()->Execute(command);
        KillLater(pidFile);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.timeout << c.terminate;
        EXPECT_EQ(win::Utf16ToUtf8(static_cast<const win::WCHAR*>(r.output)), "begun\n");
    }
    EXPECT_NE(LogText().find("Cmd: time-out after 10000 ms"), std::string::npos);
    EXPECT_NE(LogText().find("Cmd: time-out after 2000 ms"), std::string::npos);
}

TEST_F(SystemCommandTest, ConcurrentCapturedRunsKeepTheirOwnOutput) {
    const CKSString program = Script("echo.sh", "i=0; while [ $i -lt 200 ]; do echo \"$1\"; i=$((i+1)); done");
    constexpr int kRuns = 8;
    std::vector<SystemCommand::Result> results(kRuns);
    std::vector<std::thread> threads;
    for (int i = 0; i < kRuns; ++i) {
        threads.emplace_back([&, i] {
            Command command(Capture());
            command.SetProgram(program).AddArgument(CKSString(std::to_string(i)));
            results[i] = SystemCommandWindows::GetInstance()->Execute(command);
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kRuns; ++i) {
        std::string expected;
        for (int line = 0; line < 200; ++line) expected += std::to_string(i) + "\n";
        EXPECT_EQ(results[i].exitCode, 0);
        EXPECT_EQ(win::Utf16ToUtf8(static_cast<const win::WCHAR*>(results[i].output)), expected) << i;
    }
}

}  // namespace
