#include "platform/ui/Hook.h"

#include "platform/rt/WinError.h"
#include "platform/ui/WindowSystem.h"

#include <algorithm>

namespace win {

using namespace ui_detail;

namespace {

constexpr DWORD ERROR_INVALID_FILTER_PROC = 1427;

// The chain a thread runs: its own hooks, newest first, then the process-wide ones.
std::vector<HookRec> ChainFor(DWORD tid) {
    std::vector<HookRec> chain;
    for (auto& h : S().hooks)
        if (h.tid == tid) chain.push_back(h);
    for (auto& h : S().hooks)
        if (h.tid == 0) chain.push_back(h);
    return chain;
}

// The chains being run on this thread, innermost last, so that a hook that removed itself
// can still pass the call on.
struct Running {
    std::vector<HookRec> chain;
    std::size_t at;
};
std::vector<Running>& RunningChains() {
    thread_local std::vector<Running> running;
    return running;
}

LRESULT RunFrom(std::vector<HookRec> chain, std::size_t at, int code, WPARAM wParam, LPARAM lParam) {
    if (at >= chain.size()) return 0;
    HOOKPROC proc = chain[at].proc;
    auto& running = RunningChains();
    running.push_back({std::move(chain), at});
    struct Pop {
        ~Pop() { RunningChains().pop_back(); }
    } pop;
    return proc(code, wParam, lParam);
}

}  // namespace

namespace ui_detail {

LRESULT CallCbtHooks(int code, WPARAM wParam, LPARAM lParam) {
    // A thread that ends has lost its hooks (and its thread-local state goes).
    if (ThreadEnding()) return 0;
    std::vector<HookRec> chain;
    {
        Guard g(Lock());
        chain = ChainFor(CurrentTid());
    }
    return RunFrom(std::move(chain), 0, code, wParam, lParam);
}

}  // namespace ui_detail

HHOOK SetWindowsHookExW(int idHook, HOOKPROC proc, HINSTANCE module, DWORD threadId) {
    if (idHook != WH_CBT) {
        SetLastError(ERROR_INVALID_HOOK_FILTER);
        return nullptr;
    }
    if (!proc) {
        SetLastError(ERROR_INVALID_FILTER_PROC);
        return nullptr;
    }
    if (threadId == 0 && !module) {
        SetLastError(ERROR_HOOK_NEEDS_HMOD);
        return nullptr;
    }
    if (threadId == CurrentTid()) CurrentQueue();
    Guard g(Lock());
    if (threadId != 0 && !QueueOf(threadId)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    HookRec h;
    h.handle = reinterpret_cast<HHOOK>(S().nextHook);
    S().nextHook += 2;
    h.proc = proc;
    h.tid = threadId;
    S().hooks.insert(S().hooks.begin(), h);
    return h.handle;
}

BOOL UnhookWindowsHookEx(HHOOK hook) {
    Guard g(Lock());
    auto& hooks = S().hooks;
    auto it = std::find_if(hooks.begin(), hooks.end(), [&](const HookRec& h) { return h.handle == hook; });
    if (it == hooks.end()) {
        SetLastError(ERROR_INVALID_HOOK_HANDLE);
        return FALSE;
    }
    hooks.erase(it);
    return TRUE;
}

LRESULT CallNextHookEx(HHOOK hook, int code, WPARAM wParam, LPARAM lParam) {
    auto& running = RunningChains();
    // Inside a hook: the rest of the chain that was called.
    if (!running.empty()) {
        const Running& r = running.back();
        if (r.at < r.chain.size() && (r.chain[r.at].handle == hook || !hook))
            return RunFrom(r.chain, r.at + 1, code, wParam, lParam);
    }
    std::vector<HookRec> chain;
    {
        Guard g(Lock());
        chain = ChainFor(CurrentTid());
    }
    auto it = std::find_if(chain.begin(), chain.end(), [&](const HookRec& h) { return h.handle == hook; });
    if (it == chain.end()) return 0;
    return RunFrom(std::move(chain), static_cast<std::size_t>(it - chain.begin()) + 1, code, wParam, lParam);
}

}  // namespace win
