#include "platform/process/Process.h"

#include "platform/process/ProcFile.h"

#include "platform/rt/WinError.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

namespace win {
namespace {

// "KESTROVA_SESSION_ID" of an environment, "" when absent; the service marker's presence.
struct SessionVars {
    std::string session;
    bool hasSession = false;
    bool service = false;
};

bool ParseSession(const std::string& text, DWORD& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0 || *end != 0 || v > 0xFFFFFFFFull || text[0] == '-') return false;
    out = static_cast<DWORD>(v);
    return true;
}

DWORD SessionOf(const SessionVars& vars) {
    DWORD id = 0;
    if (vars.hasSession && ParseSession(vars.session, id)) return id;
    return vars.service ? 0 : 1;
}

// The ids are asked for on every logged line; Windows reads them without a system call, so they
// are kept here once known. A forked child is another process whose one thread has another id:
// it forgets both before it runs on.
std::atomic<DWORD> g_processId{0};
thread_local DWORD t_threadId = 0;

void ForgetIdsInChild() {
    g_processId.store(0, std::memory_order_relaxed);
    t_threadId = 0;
}

// Before any id is kept, so that no fork can come between keeping it and watching for forks.
void WatchForks() {
    static const int registered = ::pthread_atfork(nullptr, nullptr, ForgetIdsInChild);
    (void)registered;
}

}  // namespace

DWORD GetCurrentProcessId() {
    DWORD id = g_processId.load(std::memory_order_relaxed);
    if (id == 0) {
        WatchForks();
        id = static_cast<DWORD>(::getpid());
        g_processId.store(id, std::memory_order_relaxed);
    }
    return id;
}

DWORD GetCurrentThreadId() {
    if (t_threadId == 0) {
        WatchForks();
        t_threadId = static_cast<DWORD>(::syscall(SYS_gettid));
    }
    return t_threadId;
}

BOOL ProcessIdToSessionId(DWORD processId, DWORD* sessionId) {
    if (sessionId == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    SessionVars vars;
    if (processId == GetCurrentProcessId()) {
        if (const char* s = std::getenv("KESTROVA_SESSION_ID")) {
            vars.session = s;
            vars.hasSession = true;
        }
        const char* svc = std::getenv("KESTROVA_SERVICE_NAME");
        vars.service = svc && *svc;
    } else {
        const std::string proc = "/proc/" + std::to_string(processId);
        if (::access(proc.c_str(), F_OK) != 0) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        std::string env;
        if (!detail::ReadProcFile(proc + "/environ", env)) {
            // unreadable, or the process ended while we read
            SetLastError(::access(proc.c_str(), F_OK) == 0 ? ERROR_ACCESS_DENIED : ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        std::size_t start = 0;
        while (start < env.size()) {
            std::size_t end = env.find('\0', start);
            if (end == std::string::npos) end = env.size();
            const std::string_view entry(env.data() + start, end - start);
            constexpr std::string_view kSession = "KESTROVA_SESSION_ID=";
            constexpr std::string_view kService = "KESTROVA_SERVICE_NAME=";
            constexpr std::string_view kRoot = "KESTROVA_ROOT=";
            if (entry.substr(0, kRoot.size()) == kRoot) {
                // A process of another platform root is another machine's: it is in none of the
                // sessions of ours (whose numbers it shares).
                const char* ours = std::getenv("KESTROVA_ROOT");
                if (ours && *ours && entry.substr(kRoot.size()) != ours) {
                    SetLastError(ERROR_INVALID_PARAMETER);
                    return FALSE;
                }
            } else if (entry.substr(0, kSession.size()) == kSession) {
                vars.session = std::string(entry.substr(kSession.size()));
                vars.hasSession = true;
            } else if (entry.substr(0, kService.size()) == kService && entry.size() > kService.size()) {
                vars.service = true;
            }
            start = end + 1;
        }
    }
    *sessionId = SessionOf(vars);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

}  // namespace win
