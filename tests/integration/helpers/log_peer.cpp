// A program that writes one shared log through its program log set-up, as the agent and the
// session program do: log_peer <log path> <mutex name or -> <tag> <lines> <line length>
// <maximum size in bytes, 0 for none> [<trace level, hex; default F>]. It waits for the
// manual-reset event "LogPeerGo" (when it exists) so that several peers write at once.
// With "-" for the lines it logs each line read from its input instead, as "<tag> <line>", and
// answers "logged <line>" once the line is in the file; it ends at the end of its input.
// Exit code 0 done, 1 the log did not start. The system calls of a line are counted with it:
// strace -f -c kes_log_peer 'C:\logs\x.log' - A 1000 60 0 A80F, less the same with 0 lines.
#include "platform/sync/Handle.h"
#include "platform/sync/Sync.h"
#include "platform/text/Text.h"
#include "shared/logging/KSLog.h"
#include "shared/logging/Log.h"

#include <cstdlib>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 7 && argc != 8) return 2;
    const std::u16string path = win::Utf8ToUtf16(argv[1]);
    const std::string mutexArg = argv[2];
    const std::u16string mutex = win::Utf8ToUtf16(mutexArg);
    const std::u16string tag = win::Utf8ToUtf16(argv[3]);
    const std::string linesArg = argv[4];
    const int length = std::atoi(argv[5]);
    const auto maxSize = static_cast<std::uint32_t>(std::strtoul(argv[6], nullptr, 10));
    const auto traceLevel = static_cast<win::DWORD>(argc == 8 ? std::strtoul(argv[7], nullptr, 16) : 0x000F);

    CKSLog log(path.c_str(), maxSize, traceLevel, u"app", 0, mutexArg == "-" ? nullptr : mutex.c_str(),
               maxSize ? 4 : 3, 0, 0, 0x8E, 0);
    if (!log.Start(nullptr, nullptr, false, nullptr)) return 1;
    if (linesArg == "-") {
        for (std::string line; std::getline(std::cin, line);) {
            kes::Log::Inf(u"{} {}", tag, win::Utf8ToUtf16(line));
            std::cout << "logged " << line << std::endl;
        }
        return 0;
    }
    win::HANDLE go = win::OpenEventW(win::SYNCHRONIZE, win::FALSE, u"LogPeerGo");
    if (go) {
        win::WaitForSingleObject(go, 10000);
        win::CloseHandle(go);
    }
    const int lines = std::atoi(linesArg.c_str());
    const std::u16string filler(static_cast<std::size_t>(length), u'x');
    for (int i = 0; i < lines; ++i) kes::Log::Inf(u"{} {} {}", tag, i, filler);
    return 0;
}
