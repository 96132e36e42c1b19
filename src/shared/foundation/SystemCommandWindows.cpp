#include "shared/foundation/SystemCommandWindows.h"

#include "platform/file/File.h"
#include "platform/process/CommandLine.h"
#include "platform/process/Pipe.h"
#include "platform/process/Process.h"
#include "platform/process/Thread.h"
#include "platform/rt/Clock.h"
#include "platform/rt/WinError.h"
#include "platform/sync/Handle.h"
#include "platform/sync/Wait.h"
#include "platform/text/Text.h"
#include "shared/logging/Log.h"

#include <string>

using namespace win;

namespace {

constexpr DWORD kDefaultTimeout = 10000;
constexpr DWORD kOutputBufferSize = 4096;
// How long a terminated command may take to go before its exit code is read anyway.
constexpr DWORD kTerminateWait = 5000;

// Closes a handle of this run when the run leaves, whichever way.
class RunHandle {
public:
    RunHandle() = default;
    ~RunHandle() { Close(); }
    RunHandle(const RunHandle&) = delete;
    RunHandle& operator=(const RunHandle&) = delete;
    HANDLE* Out() { return &m_handle; }
    HANDLE Get() const { return m_handle; }
    void Reset(HANDLE h) {
        Close();
        m_handle = h;
    }
    void Close() {
        if (m_handle && m_handle != INVALID_HANDLE_VALUE) CloseHandle(m_handle);
        m_handle = nullptr;
    }

private:
    HANDLE m_handle = nullptr;
};

// The pipe of one captured run: the read end (not inheritable) and two inheritable write handles
// for the command's output and error output.
struct RunPipe {
    RunHandle read;
    RunHandle write;
    RunHandle writeDuplicate;

    bool Create() {
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        HANDLE r = nullptr;
        HANDLE w = nullptr;
        if (!CreatePipe(&r, &w, &inherit, 0)) return false;
        read.Reset(r);
        write.Reset(w);
        // Our read end must not reach the command, or the pipe would not break when it ends.
        HANDLE readCopy = nullptr;
        if (DuplicateHandle(GetCurrentProcess(), r, GetCurrentProcess(), &readCopy, 0, FALSE, DUPLICATE_SAME_ACCESS))
            read.Reset(readCopy);
        HANDLE writeCopy = nullptr;
        if (DuplicateHandle(GetCurrentProcess(), w, GetCurrentProcess(), &writeCopy, 0, TRUE, DUPLICATE_SAME_ACCESS))
            writeDuplicate.Reset(writeCopy);
        return true;
    }
    HANDLE ErrorHandle() const { return writeDuplicate.Get() ? writeDuplicate.Get() : write.Get(); }
};

// Milliseconds of platform time left until `deadline` (ticks of the platform clock).
DWORD Remaining(ULONGLONG deadline) {
    const ULONGLONG now = GetTickCount64();
    return now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
}

// Reads the command's output until the pipe breaks or the deadline passes. Keeps at most
// kOutputBufferSize - 1 bytes and drops the rest, so the command never blocks on a full pipe.
std::string ReadOutput(HANDLE pipe, ULONGLONG deadline, bool& timedOut) {
    std::string kept;
    char buffer[kOutputBufferSize];
    for (;;) {
        const DWORD wait = WaitForSingleObject(pipe, Remaining(deadline));
        if (wait == WAIT_TIMEOUT) {
            timedOut = true;
            break;
        }
        if (wait != WAIT_OBJECT_0) break;
        DWORD n = 0;
        if (!ReadFile(pipe, buffer, sizeof buffer, &n, nullptr)) break;
        const std::size_t room = kOutputBufferSize - 1 - kept.size();
        kept.append(buffer, n < room ? n : room);
    }
    return kept;
}

// The output as it may be logged: a command can write a secret argument back.
CKSString MaskSecrets(const SystemCommand::Command& command, CKSString text) {
    POSITION arg = command.arguments.GetHeadPosition();
    POSITION secret = command.secret.GetHeadPosition();
    while (arg && secret) {
        const CKSString& value = command.arguments.GetNext(arg);
        if (command.secret.GetNext(secret) && !value.IsEmpty()) text.Replace(value, u"*****");
    }
    return text;
}

}  // namespace

std::shared_ptr<SystemCommandWindows> SystemCommandWindows::GetInstance() {
    static const std::shared_ptr<SystemCommandWindows> instance = std::make_shared<SystemCommandWindows>();
    return instance;
}

CKSString SystemCommandWindows::BuildCommandLine(const SystemCommand::Command& command, bool masked) {
    std::u16string line = QuoteCommandLineProgram(static_cast<const WCHAR*>(command.program));
    POSITION arg = command.arguments.GetHeadPosition();
    POSITION secret = command.secret.GetHeadPosition();
    while (arg) {
        const CKSString& text = command.arguments.GetNext(arg);
        const bool isSecret = secret ? command.secret.GetNext(secret) : false;
        line += u' ';
        line += masked && isSecret ? std::u16string(u"*****")
                                   : QuoteCommandLineArgument(static_cast<const WCHAR*>(text));
    }
    return CKSString(line);
}

SystemCommand::Result SystemCommandWindows::Execute(const SystemCommand::Command& command) {
    SystemCommand::Result result;
    CKSString commandLine = BuildCommandLine(command, false);
    if (command.returnCommandLine) result.commandLine = commandLine;

    RunPipe pipe;
    const bool capture = command.captureOutput && pipe.Create();

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = INVALID_HANDLE_VALUE;
    if (capture) {
        startup.hStdOutput = pipe.write.Get();
        startup.hStdError = pipe.ErrorHandle();
    }
    const DWORD flags = NORMAL_PRIORITY_CLASS | (command.noWindow ? CREATE_NO_WINDOW : DETACHED_PROCESS);
    PROCESS_INFORMATION info{};
    std::u16string line(static_cast<const WCHAR*>(commandLine), commandLine.GetLength());
    const bool started =
        CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr, &startup, &info) != FALSE;
    const DWORD startError = started ? ERROR_SUCCESS : GetLastError();
    // The command holds its own copies now; ours would keep the pipe from breaking when it ends.
    pipe.write.Close();
    pipe.writeDuplicate.Close();

    RunHandle process;
    RunHandle thread;
    std::string output;
    bool timedOut = false;
    const DWORD timeout = command.timeout ? command.timeout : kDefaultTimeout;
    if (started) {
        process.Reset(info.hProcess);
        thread.Reset(info.hThread);
        const ULONGLONG deadline = GetTickCount64() + timeout;
        WaitForInputIdle(info.hProcess, timeout);
        if (capture) output = ReadOutput(pipe.read.Get(), deadline, timedOut);
        if (!timedOut && WaitForSingleObject(info.hProcess, Remaining(deadline)) == WAIT_TIMEOUT) timedOut = true;
        if (timedOut) {
            kes::Log::Wrn(u"Cmd: time-out after {} ms: '{}'", timeout, BuildCommandLine(command, true));
            if (command.terminateOnTimeout && TerminateProcess(info.hProcess, 1))
                WaitForSingleObject(info.hProcess, kTerminateWait);
        }
        DWORD code = STILL_ACTIVE;
        if (GetExitCodeProcess(info.hProcess, &code)) result.exitCode = static_cast<std::int32_t>(code);
    }
    pipe.read.Close();
    if (!output.empty()) result.output = CKSString(Utf8ToUtf16(output));

    if (command.log) {
        const CKSString logged = BuildCommandLine(command, true);
        if (!started)
            kes::Log::Dig(u"Cmd: cannot start '{}', error {}", logged, startError);
        kes::Log::Dig(u"Cmd: executed: '{}', exitCode: {}", logged, result.exitCode);
        if (!result.output.IsEmpty()) kes::Log::Dig(u"Cmd: output: '{}'", MaskSecrets(command, result.output));
    }
    return result;
}
