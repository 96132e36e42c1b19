/*
 * Keeps the process's window table, hands out handle values and runs the message queue of each
 * thread. A thread gets its queue on the first call to CurrentQueue; sent messages wait there
 * until HandleSentMessages runs them and CompleteSent wakes the sender. Waits end through
 * ThreadQueue::IsSignaled, and a thread's end destroys its windows and answers those still waiting
 * on it. The shared state is guarded by the one mutex from Lock, which is released while window
 * procedures run.
 */
#include "platform/ui/window/WindowSystem.h"
#include "platform/ui/window/WindowTable.h"

#include "platform/rt/Root.h"
#include "platform/rt/WinError.h"
#include "platform/sync/Wait.h"
#include "platform/ui/window/Backend.h"
#include "platform/text/Text.h"
#include "platform/ui/window/SessionTable.h"
#include "platform/ui/window/Window.h"

#include <algorithm>
#include <condition_variable>

namespace win::ui_detail {

// The same mutex the wait objects use, so queues and the objects waited on beside them change
// under one lock. It isn't recursive: a function that takes it can't be called with it held.
std::mutex& Lock() { return WaitableObject::SyncLock(); }

std::u16string FoldCase(std::u16string_view s) {
    std::u16string r(s);
    for (auto& c : r) c = towupper(c);
    return r;
}

// Null gives an empty string, as building a string from a null pointer is undefined.
std::u16string ToString(LPCWSTR s) { return s ? std::u16string(s) : std::u16string(); }

namespace {

// Values are even and handed out in blocks reserved in the session's table; within the process
// they only grow, also when a test moves the root.
struct HandleBlock {
    DWORD next = 0;
    DWORD end = 0;
    // The last value handed out. It outlives a change of root, which is what keeps values from
    // repeating.
    DWORD highest = 0;
};
HandleBlock& Handles() {
    static HandleBlock* b = new HandleBlock;
    return *b;
}
// Counted in handles; as values go up by 2, a block covers 1024 of them.
constexpr DWORD kBlock = 512;

void RootMoved() {
    std::lock_guard<std::mutex> g(Lock());
    // Drops the rest of the block, so the next handle is reserved in the new root's table.
    Handles().next = Handles().end = 0;
}

void MakeRoots(State& s);

}  // namespace

// Built once, on first use. MakeRoots gets the state as an argument because calling S() while it
// is still being built would re-enter this initializer.
State& S() {
    static State* s = [] {
        auto* st = new State;
        test::OnRootChanged(RootMoved);
        MakeRoots(*st);
        return st;
    }();
    return *s;
}

DWORD NewHandleValue() {
    HandleBlock& b = Handles();
    if (b.next >= b.end) {
        DWORD first = SessionTable::ReserveHandles(kBlock * 2);
        // Without a table (no root) the process still never repeats a value.
        if (first <= b.highest) first = b.highest + 2;
        // Rounds up to an even value. If the highest so far is 1030 and the table offers 5, the
        // block starts at 1032; an offered 1033 would start it at 1034.
        first = (first + 1) & ~1u;
        b.next = first;
        b.end = first + kBlock * 2;
    }
    DWORD v = b.next;
    b.next += 2;
    b.highest = v;
    return v;
}

HWND HandleOf(DWORD value) { return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(value)); }

// Zero stands for no window. 0xFFFFFFFF80000002 gives 0x80000002, while 0x100000002 is refused
// rather than cut to 2.
DWORD ValueOf(HWND hwnd) {
    auto v = reinterpret_cast<std::uintptr_t>(hwnd);
    // A handle carried through a 32-bit value may come back sign-extended.
    if (v > 0xFFFFFFFFu && (v >> 32) != 0xFFFFFFFFu) return 0;
    return static_cast<DWORD>(v & 0xFFFFFFFFu);
}

// Dead windows stay in the table but are not found. The caller holds Lock, and the pointer is to
// be used only while it does; after a release the window must be looked up again.
Window* Find(HWND hwnd) {
    DWORD v = ValueOf(hwnd);
    if (!v) return nullptr;
    auto& ws = S().windows;
    auto it = ws.find(v);
    if (it == ws.end() || it->second->dead) return nullptr;
    return it->second.get();
}

Window* FindOrFail(HWND hwnd) {
    Window* w = Find(hwnd);
    if (!w) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return w;
}

// Windows under the message root count too, so a caller that means the desktop only must also
// check the parent.
bool IsTopLevel(const Window& w) { return w.parent == S().desktop || w.parent == S().messageRoot; }

std::condition_variable& ChangeSignal() {
    static auto* cv = new std::condition_variable;
    return *cv;
}

void NoteChange() {
    ++S().changes;
    ChangeSignal().notify_all();
    ScreenNote();   // the screen backend follows the window table
    WindowTable::Publish();   // windows across processes: the session's table follows
}

// The first answer counts: a message already completed ignores the later result. Called with Lock
// held, so the sender sees result and done together.
void CompleteSent(SentMessage& m, LRESULT result) {
    if (m.done) return;
    m.result = result;
    m.done = true;
    if (m.sender) m.sender->WakeWaiters();
}

void AbandonSent(SentMessage& m) {
    if (m.done) return;
    // Set before completing, so the sender can tell this 0 from one the window returned.
    m.abandoned = true;
    CompleteSent(m, 0);
}

void Wake(ThreadQueue& q, DWORD bits) {
    q.changeBits |= bits;
    q.WakeWaiters();
}

// Stores in the queue what should end the wait, waits, then clears it again. With block set,
// incoming sent messages don't end the wait. It doesn't say why it returned, so callers check for
// themselves.
void WaitOnQueue(const std::shared_ptr<ThreadQueue>& q, DWORD mask, bool block, SentMessage* awaited,
                 std::optional<Clock::time_point> deadline) {
    std::optional<Clock::time_point> until = deadline;
    {
        Guard g(Lock());
        q->waitMask = mask;
        q->wakeOnSent = !block;
        q->awaited = awaited;
        auto next = q->NextTimer();
        // A timer shortens the wait only if the caller asked for timers.
        if (mask & QS_TIMER)
            if (next && (!until || *next < *until)) until = next;
    }
    sync_detail::WaitForObjects(0, nullptr, false, until, q.get());
    Guard g(Lock());
    q->waitMask = 0;
    q->wakeOnSent = true;
    q->awaited = nullptr;
}

std::shared_ptr<ThreadQueue> QueueOf(DWORD tid) {
    auto& qs = S().queues;
    auto it = qs.find(tid);
    return it == qs.end() ? nullptr : it->second;
}

DWORD CurrentTid() { return sync_detail::CurrentThreadId(); }

namespace {

// Makes the two windows at the top of every parent chain. Only the desktop is visible, so
// IsWindowVisible ends in TRUE there and in FALSE at the message root.
void MakeRoots(State& s) {
    auto make = [&](const char16_t* name) {
        auto cls = std::make_shared<ClassRec>();
        cls->name = name;
        cls->key = FoldCase(cls->name);
        cls->desktop = true;
        cls->wc.cbSize = sizeof(WNDCLASSEXW);
        auto w = std::make_shared<Window>();
        w->value = NewHandleValue();
        w->hwnd = HandleOf(w->value);
        w->cls = cls;
        w->style = WS_POPUP | WS_CLIPCHILDREN | WS_CLIPSIBLINGS;
        s.windows[w->value] = w;
        return w;
    };
    auto desktop = make(u"#32769");
    desktop->style |= WS_VISIBLE;
    desktop->rect = {0, 0, 1920, 1080};
    desktop->client = desktop->rect;
    s.desktop = desktop->hwnd;
    auto message = make(u"Message");
    s.messageRoot = message->hwnd;
}

void EndCurrentThread();

struct ThreadSlot {
    std::shared_ptr<ThreadQueue> queue;
    std::vector<std::shared_ptr<SentMessage>> inbound;   // sent messages being handled, innermost last
    bool ending = false;
    // Covers threads that end without the hook having run; after a first run the queue is null and
    // this does nothing.
    ~ThreadSlot() { EndCurrentThread(); }
};

ThreadSlot& Slot() {
    thread_local ThreadSlot slot;
    return slot;
}

bool MessageWaitHook(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD ms, DWORD mask, DWORD* result);

// Destroys the thread's windows on it and closes its queue; its waiting senders get 0.
void EndCurrentThread() {
    ThreadSlot& slot = Slot();
    if (!slot.queue || slot.ending) return;
    slot.ending = true;
    DWORD tid = CurrentTid();
    // Takes one window at a time and scans anew, because DestroyWindow runs without the lock and
    // may change the table.
    for (;;) {
        HWND victim = nullptr;
        {
            Guard g(Lock());
            for (auto& [v, w] : S().windows) {
                if (w->dead || w->tid != tid || w->destroying) continue;
                Window* p = Find(w->parent);
                if (p && p->tid == tid && !p->destroying) continue;   // goes with its parent
                victim = w->hwnd;
                break;
            }
        }
        if (!victim) break;
        if (!DestroyWindow(victim)) {
            Guard g(Lock());
            // The mark makes the scan pass over this window; without it the loop would pick it
            // forever.
            if (Window* w = Find(victim)) w->destroying = true;   // refused: give up on it
        }
    }
    Guard g(Lock());
    auto q = slot.queue;
    q->closed = true;
    // Senders blocked on this thread are released before the list is cleared, or they would wait
    // for an answer that can't come.
    for (auto& m : q->sent) AbandonSent(*m);
    q->sent.clear();
    q->posted.clear();
    q->timers.clear();
    S().queues.erase(tid);
    auto& hooks = S().hooks;
    // Goes by both ids, so hooks on this thread and hooks it set elsewhere are removed.
    hooks.erase(std::remove_if(hooks.begin(), hooks.end(), [&](const HookRec& h) { return h.tid == tid || h.owner == tid; }),
                hooks.end());
    // Windows that refused to go are dead now all the same.
    for (auto& [v, w] : S().windows) {
        if (w->tid == tid && !w->dead) {
            w->dead = true;
            if (w->cls) --w->cls->windows;
            ForgetWindowMessages(w->hwnd);
        }
    }
    NoteChange();
    slot.queue.reset();
}

}  // namespace

// Creates the queue on first use and registers it under the thread id. The end and wait hooks are
// installed once for the process, with the first queue.
std::shared_ptr<ThreadQueue> CurrentQueue() {
    ThreadSlot& slot = Slot();
    if (slot.queue) return slot.queue;
    static bool hooked = [] {
        sync_detail::SetThreadEndHook(EndCurrentThread);
        sync_detail::SetMessageWaitHook(MessageWaitHook);
        return true;
    }();
    (void)hooked;
    auto q = std::make_shared<ThreadQueue>();
    q->tid = CurrentTid();
    Guard g(Lock());
    S().queues[q->tid] = q;
    slot.queue = q;
    slot.ending = false;
    return q;
}

bool ThreadQueue::IsSignaled(DWORD) {
    if (wakeOnSent && !sent.empty()) return true;
    if (awaited && awaited->done) return true;
    if (waitMask) {
        // Called for its effect on changeBits: it adds QS_TIMER for timers newly due and removes a
        // stale QS_PAINT, so it must come before the test.
        Status(Clock::now());
        if (changeBits & waitMask) return true;
    }
    return false;
}

DWORD ThreadQueue::Status(Clock::time_point now) {
    DWORD s = 0;
    if (!posted.empty() || quit) s |= QS_POSTMESSAGE | QS_ALLPOSTMESSAGE;
    if (!sent.empty()) s |= QS_SENDMESSAGE;
    s |= InputStatus(*this);
    // A paint that is no longer due (validated, hidden, destroyed) wakes nobody.
    if (PaintDue(tid, nullptr, nullptr)) s |= QS_PAINT;
    else changeBits &= ~QS_PAINT;
    for (auto& t : timers) {
        if (t.due > now) continue;
        s |= QS_TIMER;
        // A due timer sets the change bit once, but counts in the returned status as long as it is
        // due.
        if (!t.reported) {
            t.reported = true;
            changeBits |= QS_TIMER;
        }
    }
    return s;
}

// Passes over timers already reported; their past due time would end each new wait at once.
std::optional<Clock::time_point> ThreadQueue::NextTimer() const {
    std::optional<Clock::time_point> next;
    for (auto& t : timers)
        if (!t.reported && (!next || t.due < *next)) next = t.due;
    return next;
}

// Copies the procedure under the lock and calls it after release, since it may send messages or
// destroy windows. Without a procedure, DefWindowProcW answers.
LRESULT CallProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    WNDPROC proc = nullptr;
    {
        Guard g(Lock());
        Window* w = Find(hwnd);
        if (!w) return 0;
        proc = w->proc;
    }
    return proc ? proc(hwnd, message, wParam, lParam) : DefWindowProcW(hwnd, message, wParam, lParam);
}

bool HandleSentMessages(const std::shared_ptr<ThreadQueue>& q) {
    bool any = false;
    ThreadSlot& slot = Slot();
    for (;;) {
        std::shared_ptr<SentMessage> m;
        {
            Guard g(Lock());
            if (q->sent.empty()) break;
            m = q->sent.front();
            q->sent.pop_front();
        }
        any = true;
        // A stack, because handling one message may lead to another being handled inside it;
        // InboundMessage gives the innermost.
        slot.inbound.push_back(m);
        LRESULT r = 0;
        try {
            r = m->call ? m->call() : CallProc(m->hwnd, m->message, m->wParam, m->lParam);
        } catch (...) {
            slot.inbound.pop_back();
            // The sender is answered with 0 before the exception goes on, or it would stay
            // blocked.
            Guard g(Lock());
            CompleteSent(*m, 0);
            throw;
        }
        slot.inbound.pop_back();
        Guard g(Lock());
        CompleteSent(*m, r);
    }
    return any;
}

// Sent messages are searched for in every queue, posted ones and timers only in that of the
// window's own thread. The caller holds Lock.
void ForgetWindowMessages(HWND hwnd) {
    for (auto& [tid, q] : S().queues) {
        auto& sent = q->sent;
        for (auto it = sent.begin(); it != sent.end();) {
            if ((*it)->hwnd == hwnd) {
                AbandonSent(**it);
                it = sent.erase(it);
            } else {
                ++it;
            }
        }
    }
    Window* w = nullptr;
    // Looks in the table directly because the window may already be marked dead, and Find would
    // not return it.
    auto it = S().windows.find(ValueOf(hwnd));
    if (it != S().windows.end()) w = it->second.get();
    if (!w) return;
    if (auto q = QueueOf(w->tid)) {
        auto& posted = q->posted;
        posted.erase(std::remove_if(posted.begin(), posted.end(), [&](const MSG& m) { return m.hwnd == hwnd; }),
                     posted.end());
        auto& timers = q->timers;
        timers.erase(std::remove_if(timers.begin(), timers.end(), [&](const Timer& t) { return t.hwnd == hwnd; }),
                     timers.end());
        if (q->active == hwnd) q->active = nullptr;
    }
    if (S().foreground == hwnd) S().foreground = nullptr;
    ForgetWindowInput(hwnd);
}

// Sent messages being handled, for ReplyMessage and InSendMessage.
std::shared_ptr<SentMessage> InboundMessage() {
    auto& in = Slot().inbound;
    return in.empty() ? nullptr : in.back();
}

bool ThreadEnding() { return Slot().ending; }

namespace {

bool MessageWaitHook(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD ms, DWORD mask, DWORD* result) {
    std::shared_ptr<ThreadQueue> q = Slot().queue;
    // A thread without a queue has no messages to wait for, so the hook declines.
    if (!q) return false;
    bool all = waitAll != FALSE;
    auto deadline = sync_detail::DeadlineAfter(ms);
    // A zero timeout ends after one look at the objects instead of waiting.
    if (ms == 0) deadline = Clock::now();
    for (;;) {
        // In a wait for all, the queue counts only for its input: sent messages wait.
        if (!all && HandleSentMessages(q) && (mask & QS_SENDMESSAGE)) {
            *result = WAIT_OBJECT_0 + count;
            return true;
        }
        std::optional<Clock::time_point> until = deadline;
        {
            Guard g(Lock());
            q->waitMask = mask;
            q->wakeOnSent = !all;
            q->awaited = nullptr;
            auto next = q->NextTimer();
            if (next && (!until || *next < *until)) until = next;
        }
        DWORD r = sync_detail::WaitForObjects(count, handles, all, until, q.get());
        bool input = false;
        {
            Guard g(Lock());
            q->waitMask = 0;
            q->wakeOnSent = true;
            // Read under the lock to tell real input from a wake that came only from a sent
            // message.
            input = (q->changeBits & mask) != 0;
        }
        if (r == WAIT_TIMEOUT) {
            // The wait may have ended at a timer's due time instead of the caller's deadline; then
            // the loop goes round again.
            if (deadline && Clock::now() >= *deadline) {
                *result = WAIT_TIMEOUT;
                return true;
            }
            continue;
        }
        if (!all && r == WAIT_OBJECT_0 + count && !input) continue;   // a sent message: handle it
        *result = r;
        return true;
    }
}

}  // namespace

}  // namespace win::ui_detail
