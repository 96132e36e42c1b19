#include "platform/ui/window/Hook.h"

#include "platform/rt/WinError.h"
#include "platform/sync/SyncInternal.h"
#include "platform/ui/window/Backend.h"
#include "platform/ui/input/InputDefs.h"
#include "platform/ui/window/WindowSystem.h"

#include <algorithm>

namespace win {

using namespace ui_detail;

namespace {

constexpr DWORD ERROR_INVALID_FILTER_PROC = 1427;
// A low-level hook whose thread does not answer in this time is passed over for the event.
constexpr DWORD kLowLevelHookTimeout = 2000;

bool LowLevel(int id) { return id == WH_KEYBOARD_LL || id == WH_MOUSE_LL; }

// The chain a thread runs: its own hooks, newest first, then the process-wide ones.
std::vector<HookRec> ChainFor(int id, DWORD tid) {
    std::vector<HookRec> chain;
    for (auto& h : S().hooks)
        if (h.id == id && h.tid == tid && tid != 0) chain.push_back(h);
    for (auto& h : S().hooks)
        if (h.id == id && h.tid == 0) chain.push_back(h);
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

LRESULT RunFrom(std::vector<HookRec> chain, std::size_t at, int code, WPARAM wParam, LPARAM lParam);

// Runs the hook at `at` on its installing thread and waits for its answer, handling messages
// sent to this thread meanwhile. Passed over (the rest of the chain decides) when the thread
// has gone or does not answer in time.
LRESULT RunOnOwner(const std::vector<HookRec>& chain, std::size_t at, int code, WPARAM wParam, LPARAM lParam) {
    auto mine = CurrentQueue();
    auto m = std::make_shared<SentMessage>();
    m->sender = mine;
    m->call = [chain, at, code, wParam, lParam] { return RunFrom(chain, at, code, wParam, lParam); };
    std::shared_ptr<ThreadQueue> target;
    {
        Guard g(Lock());
        target = QueueOf(chain[at].owner);
        if (target && !target->closed) {
            target->sent.push_back(m);
            Wake(*target, QS_SENDMESSAGE);
        }
    }
    if (!target || target->closed) return RunFrom(chain, at + 1, code, wParam, lParam);
    auto deadline = sync_detail::DeadlineAfter(kLowLevelHookTimeout);
    for (;;) {
        HandleSentMessages(mine);
        {
            Guard g(Lock());
            if (m->done) break;
            if (Clock::now() >= *deadline) {
                auto& sent = target->sent;
                bool untaken = std::find(sent.begin(), sent.end(), m) != sent.end();
                sent.erase(std::remove(sent.begin(), sent.end(), m), sent.end());
                m->sender.reset();
                g.unlock();
                // Not taken yet: the rest of the chain decides. Taken: its thread goes on with it.
                return untaken ? RunFrom(chain, at + 1, code, wParam, lParam) : 0;
            }
        }
        WaitOnQueue(mine, 0, false, m.get(), deadline);
    }
    Guard g(Lock());
    return m->abandoned ? 0 : m->result;
}

LRESULT RunFrom(std::vector<HookRec> chain, std::size_t at, int code, WPARAM wParam, LPARAM lParam) {
    if (at >= chain.size()) return 0;
    if (LowLevel(chain[at].id) && chain[at].owner != CurrentTid()) return RunOnOwner(chain, at, code, wParam, lParam);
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
        chain = ChainFor(WH_CBT, CurrentTid());
    }
    return RunFrom(std::move(chain), 0, code, wParam, lParam);
}

LRESULT CallLowLevelHooks(int id, WPARAM wParam, LPARAM lParam) {
    std::vector<HookRec> chain;
    {
        Guard g(Lock());
        chain = ChainFor(id, 0);
    }
    return RunFrom(std::move(chain), 0, HC_ACTION, wParam, lParam);
}

bool AnyLowLevelHook(int id) {
    Guard g(Lock());
    return !ChainFor(id, 0).empty();
}

}  // namespace ui_detail

HHOOK SetWindowsHookExW(int idHook, HOOKPROC proc, HINSTANCE module, DWORD threadId) {
    if (idHook != WH_CBT && !LowLevel(idHook)) {
        SetLastError(ERROR_INVALID_HOOK_FILTER);
        return nullptr;
    }
    if (!proc) {
        SetLastError(ERROR_INVALID_FILTER_PROC);
        return nullptr;
    }
    // Low-level hooks run in the installing thread, so they need no module to be loaded into others.
    if (LowLevel(idHook) && threadId != 0) {
        SetLastError(ERROR_GLOBAL_ONLY_HOOK);
        return nullptr;
    }
    if (threadId == 0 && !module && !LowLevel(idHook)) {
        SetLastError(ERROR_HOOK_NEEDS_HMOD);
        return nullptr;
    }
    CurrentQueue();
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
    h.id = idHook;
    h.owner = CurrentTid();
    S().hooks.insert(S().hooks.begin(), h);
    if (idHook == WH_MOUSE_LL) ScreenNote();   // the screen backend watches the pointer for it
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
    int id = WH_CBT;
    {
        Guard g(Lock());
        for (auto& h : S().hooks)
            if (h.handle == hook) id = h.id;
        chain = ChainFor(id, LowLevel(id) ? 0 : CurrentTid());
    }
    auto it = std::find_if(chain.begin(), chain.end(), [&](const HookRec& h) { return h.handle == hook; });
    if (it == chain.end()) return 0;
    return RunFrom(std::move(chain), static_cast<std::size_t>(it - chain.begin()) + 1, code, wParam, lParam);
}

}  // namespace win
