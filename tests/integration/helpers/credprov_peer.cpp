// A credential provider's listener for the agent's tests: opens the block and the command event
// as the provider does, and for each command it is woken for keeps a copy of the block as it
// read it (<folder>/block-<n>), zeroes the password, opens the named result event and answers
// as its script says, from another thread once it waits for the next command again.
//   kes_credprov_peer <folder> <answer>[,<answer>...]
// An answer is a result number with an optional ":message", or "none" for no answer at all.
// It prints "waiting <n>" before it waits for command n, and "done" after the last one.
#include "agent/core/settings/KSObjectSecurity.h"
#include "platform/rt/WinError.h"
#include "platform/sync/FileMapping.h"
#include "platform/sync/Sync.h"
#include "shared/foundation/CredProvBlock.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace win;

namespace {

struct Answer {
    bool none = false;
    DWORD result = 0;
    std::u16string message;
};

std::vector<Answer> ParseScript(const std::string& script) {
    std::vector<Answer> answers;
    std::size_t start = 0;
    while (start <= script.size()) {
        std::size_t end = script.find(',', start);
        if (end == std::string::npos) end = script.size();
        const std::string item = script.substr(start, end - start);
        Answer a;
        if (item == "none") {
            a.none = true;
        } else {
            const std::size_t colon = item.find(':');
            a.result = static_cast<DWORD>(std::stoul(item.substr(0, colon)));
            if (colon != std::string::npos)
                for (char c : item.substr(colon + 1)) a.message += static_cast<char16_t>(static_cast<unsigned char>(c));
        }
        answers.push_back(a);
        start = end + 1;
    }
    return answers;
}

// Whether the thread sleeps in the kernel, as a listener in its wait does.
bool Sleeping(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

bool SaveBlock(const std::string& path, const CredProvBlock& block) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    const bool ok = ::write(fd, &block, sizeof block) == static_cast<ssize_t>(sizeof block);
    ::close(fd);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 3;
    const std::string folder = argv[1];
    const std::vector<Answer> script = ParseScript(argv[2]);
    CKSObjectSecurity security;
    if (!security.Build(GENERIC_ALL, 0)) return 3;
    HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, security.Attributes(), PAGE_READWRITE, 0,
                                        KS_CRED_PROV_BLOCK_SIZE, KS_CRED_PROV_MEMORY_BLOCK);
    if (!mapping) return 3;
    auto* block = static_cast<CredProvBlock*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, KS_CRED_PROV_BLOCK_SIZE));
    HANDLE command = CreateEventA(security.Attributes(), TRUE, FALSE, KS_CRED_PROV_EVENT_A);
    if (!block || !command) return 3;
    const auto listener = static_cast<pid_t>(::syscall(SYS_gettid));

    std::vector<std::thread> answerers;
    for (std::size_t n = 1; n <= script.size(); ++n) {
        std::printf("waiting %zu\n", n);
        std::fflush(stdout);
        if (WaitForSingleObject(command, INFINITE) != WAIT_OBJECT_0) return 3;
        ResetEvent(command);
        if (!SaveBlock(folder + "/block-" + std::to_string(n), *block)) return 3;
        // The password is taken and the block's copy zeroed at once.
        WCHAR password[KS_CRED_PROV_TEXT_CHARS] = {};
        std::memcpy(password, block->password, sizeof password - sizeof(WCHAR));
        std::memset(block->password, 0, sizeof block->password);
        std::memset(password, 0, sizeof password);
        HANDLE result = CreateEventW(security.Attributes(), FALSE, FALSE, block->resultEventName);
        if (!result) return 3;
        const Answer answer = script[n - 1];
        answerers.emplace_back([=] {
            while (!Sleeping(listener)) std::this_thread::yield();
            if (!answer.none) {
                block->result = answer.result;
                std::memset(block->message, 0, sizeof block->message);
                std::memcpy(block->message, answer.message.data(), answer.message.size() * sizeof(WCHAR));
                SetEvent(result);
            }
            CloseHandle(result);
        });
    }
    std::printf("done\n");
    std::fflush(stdout);
    for (auto& t : answerers) t.join();
    return 0;
}
