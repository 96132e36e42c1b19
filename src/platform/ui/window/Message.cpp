/*
 * Moves messages between threads through ThreadQueue records guarded by one common lock. Posts
 * append to a queue and return; sends call the window procedure directly on the owning thread, and
 * otherwise queue a shared SentMessage and wait until it is marked done. GetMessageW and
 * PeekMessageW have sent messages handled first, then ask TakeMessage for one message, which
 * DispatchMessageW hands to its procedure. Window procedures, timer procedures and CrossProcess
 * calls run with the lock released, so a Window pointer is not kept across them. Registered
 * message names have a cache and a lock of their own.
 */
#include "platform/ui/window/Message.h"

#include "platform/rt/Clock.h"
#include "platform/rt/Root.h"
#include "platform/rt/WinError.h"
#include "platform/ui/window/Broadcast.h"
#include "platform/ui/window/CrossProcess.h"
#include "platform/ui/window/WindowTable.h"
#include "platform/ui/window/SessionTable.h"
#include "platform/ui/window/Window.h"
#include "platform/ui/window/WindowSystem.h"

#include <algorithm>
#include <map>

namespace win {

using namespace ui_detail;

namespace {

constexpr std::size_t kPostedLimit = 10000;   // as Windows: a queue holds at most this many
constexpr DWORD ERROR_NOT_ENOUGH_QUOTA = 1816;
const HWND kThreadOnly = HwndFromValue(-1);

// Both bounds zero means no range at all; otherwise the bounds are inclusive, and a range with lo
// above hi lets nothing through.
bool InRange(UINT message, UINT lo, UINT hi) { return (lo == 0 && hi == 0) || (message >= lo && message <= hi); }

// Under the lock: does a message for `hwnd` pass the window filter of a Get/Peek?
bool PassesWindowFilter(HWND filter, HWND hwnd) {
    if (!filter) return true;
    if (filter == kThreadOnly) return hwnd == nullptr;
    if (hwnd == filter) return true;
    // Climbs from child to parent, so a filter window also admits its nested children. With C a
    // child of B and B a child of A, filter A takes a message for C: C's parent is B, then B's
    // parent is A. The climb stops at a window without WS_CHILD, so a popup's parent field does
    // not count.
    for (Window* w = Find(hwnd); w && (w->style & WS_CHILD); w = Find(w->parent))
        if (w->parent == filter) return true;
    return false;
}

// Under the lock: the next message in Windows' order (posted, WM_QUIT, input, timers). `cook`
// says a mouse message must be hit-tested (outside the lock) before it can be taken.
bool TakeMessage(ThreadQueue& q, MSG* msg, HWND filter, UINT lo, UINT hi, bool remove, bool* cook) {
    auto now = Clock::now();
    q.Status(now);
    // This look at the queue uses up the change bits that GetQueueStatus and WaitMessage read,
    // even when nothing matches the filter. Only sent messages still waiting stay marked, as they
    // are not taken here.
    q.changeBits = q.sent.empty() ? 0 : QS_SENDMESSAGE;
    for (auto it = q.posted.begin(); it != q.posted.end(); ++it) {
        if (!PassesWindowFilter(filter, it->hwnd) || !InRange(it->message, lo, hi)) continue;
        *msg = *it;
        // Nothing may use the iterator after the erase; the message has already been copied to
        // msg.
        if (remove) q.posted.erase(it);
        q.lastMessageTime = msg->time;
        q.lastMessagePos = msg->pt;
        return true;
    }
    // Reached only when no posted message passed the filters, so WM_QUIT comes after the matching
    // posted ones. A range that excludes it leaves the flag set for a later call.
    if (q.quit && InRange(WM_QUIT, lo, hi)) {
        *msg = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(q.quitCode), 0, GetTickCount(), {}};
        if (remove) q.quit = false;
        return true;
    }
    if (TakeInput(q, msg, PassesWindowFilter, filter, lo, hi, remove, cook)) {
        q.lastMessageTime = msg->time;
        q.lastMessagePos = msg->pt;
        return true;
    }
    // Input that still needs its hit test ranks before paint and timers, so the search stops here;
    // the caller cooks it and asks again.
    if (*cook) return false;
    // WM_PAINT stays until the window is validated; only an internal paint goes with it.
    if (InRange(WM_PAINT, lo, hi))
        if (HWND h = PaintDue(q.tid, PassesWindowFilter, filter)) {
            *msg = MSG{h, WM_PAINT, 0, 0, GetTickCount(), {}};
            if (remove)
                if (Window* w = Find(h)) w->internalPaint = false;
            return true;
        }
    // Picks the matching timer that has been due longest; on a tie the earlier entry in the list
    // wins. The pointer goes into the vector, so nothing may be added or erased until it has been
    // used.
    Timer* first = nullptr;
    for (auto& t : q.timers)
        if (t.due <= now && InRange(t.message, lo, hi) && PassesWindowFilter(filter, t.hwnd) &&
            (!first || t.due < first->due))
            first = &t;
    if (!first) return false;
    if (first->message != WM_TIMER) {
        // A hover timer fires once.
        *msg = HoverMessage(q, *first);
        // The message was built from the timer above, because the erase destroys the entry that
        // first points to.
        if (remove) q.timers.erase(q.timers.begin() + (first - q.timers.data()));
        return true;
    }
    *msg = MSG{first->hwnd, WM_TIMER, first->id, reinterpret_cast<LPARAM>(first->proc), GetTickCount(), {}};
    q.lastMessageTime = msg->time;
    q.lastMessagePos = msg->pt;
    if (remove) {
        // Coalesced: periods missed meanwhile give no further messages.
        auto period = rt::ScaledDuration(first->period);
        // Keeps the rhythm when the next period still lies ahead, and restarts it from now when it
        // does not. With a period of 100 and due at 1000, a call at 1050 gives 1100; a call at
        // 1250 finds 1100 already past and gives 1350.
        first->due += period;
        if (first->due <= now) first->due = now + period;
        first->reported = false;
    }
    return true;
}

// Under the lock: the filter window must be one of the thread's.
bool ValidFilter(HWND filter, DWORD tid) {
    if (!filter || filter == kThreadOnly) return true;
    Window* w = Find(filter);
    return w && w->tid == tid;
}

// Under the lock; the time is read before it is taken.
bool Post(ThreadQueue& q, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, DWORD time) {
    // Counts posted messages only: with 10000 waiting, the next post fails. WM_QUIT is a flag
    // outside this list, so a full queue does not stop PostQuitMessage.
    if (q.posted.size() >= kPostedLimit) {
        SetLastError(ERROR_NOT_ENOUGH_QUOTA);
        return false;
    }
    q.posted.push_back(MSG{hwnd, message, wParam, lParam, time, {}});
    Wake(q, QS_POSTMESSAGE | QS_ALLPOSTMESSAGE);
    return true;
}

// Copies the handles so that broadcasts can post and send without holding the lock. A window may
// be gone by the time its turn comes; each call looks its handle up again.
std::vector<HWND> TopLevelWindows() {
    std::vector<HWND> list;
    Guard g(Lock());
    if (Window* d = Find(S().desktop))
        for (HWND h : d->children) list.push_back(h);
    return list;
}

// The common body of the sends: false with the last error set when no answer came.
bool Send(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT flags, DWORD timeout, LRESULT* result) {
    *result = 0;
    DWORD tid;
    {
        Guard g(Lock());
        Window* w = Find(hwnd);
        // Windows across processes: another process's window is reached through its socket.
        if (!w) {
            // Released first, so that threads of this process are not held up while another
            // process is being reached.
            g.unlock();
            return CrossProcess::Send(hwnd, message, wParam, lParam, flags, timeout, result);
        }
        // Only the thread id leaves the lock, since the Window may be destroyed as soon as it is
        // released.
        tid = w->tid;
    }
    // A send within the thread is a plain call: it runs at once, ahead of anything queued, and
    // neither flags nor timeout apply to it.
    if (tid == CurrentTid()) {
        *result = CallProc(hwnd, message, wParam, lParam);
        return true;
    }
    auto mine = CurrentQueue();
    // Shared between the sender and the target's queue, so the record outlives whichever of them
    // lets go first.
    auto m = std::make_shared<SentMessage>();
    m->hwnd = hwnd;
    m->message = message;
    m->wParam = wParam;
    m->lParam = lParam;
    m->sender = mine;
    std::shared_ptr<ThreadQueue> target;
    {
        Guard g(Lock());
        target = QueueOf(tid);
        // Looked up again because the window or its thread may have gone since the first lock was
        // released.
        if (!target || target->closed || !Find(hwnd)) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return false;
        }
        target->sent.push_back(m);
        Wake(*target, QS_SENDMESSAGE);
    }
    bool block = (flags & SMTO_BLOCK) != 0;
    // One deadline for the whole wait, fixed before the loop, so handling incoming messages does
    // not extend it.
    auto deadline = timeout == INFINITE ? std::nullopt : sync_detail::DeadlineAfter(timeout);
    for (;;) {
        // Messages sent to this thread meanwhile are handled, so two threads sending to each
        // other do not wait for ever.
        if (!block) HandleSentMessages(mine);
        {
            Guard g(Lock());
            // Tested before the deadline, so an answer that came in time for this look counts even
            // if the time has also run out.
            if (m->done) break;
            if (deadline && Clock::now() >= *deadline) {
                // Not yet taken: withdrawn, so that nobody reads the sender's data after it returned.
                auto& sent = target->sent;
                sent.erase(std::remove(sent.begin(), sent.end(), m), sent.end());
                m->sender.reset();
                SetLastError(ERROR_TIMEOUT);
                return false;
            }
        }
        WaitOnQueue(mine, 0, block, m.get(), deadline);
    }
    Guard g(Lock());
    // Done without an answer: the target went away, so the wait ends as a failure and the result
    // stays 0.
    if (m->abandoned) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    *result = m->result;
    return true;
}

}  // namespace

BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (window == HWND_BROADCAST) {
        // Failures of single windows are ignored; a broadcast answers TRUE whatever became of each
        // post.
        for (HWND h : TopLevelWindows()) PostMessageW(h, message, wParam, lParam);
        CrossProcess::Broadcast(CrossProcess::Kind::Post, message, wParam, lParam, 0, 0);   // windows across processes
        return TRUE;
    }
    // A null window makes it a message of the calling thread, queued with a null hwnd;
    // DispatchMessageW does not deliver such a message to any window.
    if (!window) return PostThreadMessageW(CurrentTid(), message, wParam, lParam);
    DWORD time = GetTickCount();
    Guard g(Lock());
    Window* w = Find(window);
    // Windows across processes: no window here is another process's, or none.
    if (!w) {
        g.unlock();
        return CrossProcess::Post(window, message, wParam, lParam);
    }
    auto q = QueueOf(w->tid);
    if (!q) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    return Post(*q, window, message, wParam, lParam, time);
}

BOOL PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
    // Called for its effect: a queue is made on first use, so a thread can post to itself before
    // it has ever looked for messages. Another thread's queue is not made from here.
    if (threadId == CurrentTid()) CurrentQueue();
    DWORD time = GetTickCount();
    Guard g(Lock());
    auto q = QueueOf(threadId);
    if (!q || q->closed) {
        SetLastError(ERROR_INVALID_THREAD_ID);
        return FALSE;
    }
    return Post(*q, nullptr, message, wParam, lParam, time);
}

void PostQuitMessage(int exitCode) {
    auto q = CurrentQueue();
    Guard g(Lock());
    // A flag, not a queue entry: calls with 1 and then 2 before retrieval give a single WM_QUIT
    // carrying 2.
    q->quit = true;
    q->quitCode = exitCode;
    Wake(*q, QS_POSTMESSAGE | QS_ALLPOSTMESSAGE);
}

LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (window == HWND_BROADCAST) {
        for (HWND h : TopLevelWindows()) SendMessageW(h, message, wParam, lParam);
        CrossProcess::Broadcast(CrossProcess::Kind::Send, message, wParam, lParam, SMTO_NORMAL, INFINITE);   // windows across processes
        return 0;
    }
    LRESULT r = 0;
    // The success flag is dropped, so a failed send returns the 0 that Send stored first, the same
    // as a real answer of 0.
    Send(window, message, wParam, lParam, SMTO_NORMAL, INFINITE, &r);
    return r;
}

LRESULT SendMessageTimeoutW(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT flags, UINT timeout,
                            DWORD_PTR* result) {
    if (result) *result = 0;
    if (window == HWND_BROADCAST) {
        LRESULT ignored;
        // The time-out applies to each window in turn, not to the whole broadcast: three windows
        // of other threads that do not answer within 1000 ms can take about three seconds.
        for (HWND h : TopLevelWindows()) Send(h, message, wParam, lParam, flags, timeout, &ignored);
        CrossProcess::Broadcast(CrossProcess::Kind::Send, message, wParam, lParam, flags, timeout);   // windows across processes
        // Clears whatever error a single window left behind, as the broadcast itself reports
        // success.
        SetLastError(ERROR_SUCCESS);
        return 1;
    }
    LRESULT r = 0;
    if (!Send(window, message, wParam, lParam, flags, timeout, &r)) return 0;
    if (result) *result = static_cast<DWORD_PTR>(r);
    return 1;
}

BOOL SendNotifyMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (window == HWND_BROADCAST) {
        for (HWND h : TopLevelWindows()) SendNotifyMessageW(h, message, wParam, lParam);
        CrossProcess::Broadcast(CrossProcess::Kind::Notify, message, wParam, lParam, 0, 0);   // windows across processes
        return TRUE;
    }
    DWORD tid;
    {
        Guard g(Lock());
        Window* w = Find(window);
        // Windows across processes: another process's window is reached through its socket.
        if (!w) {
            g.unlock();
            return CrossProcess::Notify(window, message, wParam, lParam);
        }
        tid = w->tid;
    }
    if (tid == CurrentTid()) {
        // On the window's own thread the procedure has already run when this returns; only other
        // threads' windows get the message later.
        CallProc(window, message, wParam, lParam);
        return TRUE;
    }
    auto m = std::make_shared<SentMessage>();
    m->hwnd = window;
    m->message = message;
    m->wParam = wParam;
    m->lParam = lParam;
    // No sender is recorded and nobody waits, so the queue's reference alone keeps this record
    // alive.
    m->replyWanted = false;
    Guard g(Lock());
    auto q = QueueOf(tid);
    if (!q || q->closed) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    q->sent.push_back(m);
    Wake(*q, QS_SENDMESSAGE);
    return TRUE;
}

BOOL ReplyMessage(LRESULT result) {
    auto m = InboundMessage();
    if (!m) return FALSE;
    Guard g(Lock());
    // The first answer stands: a second ReplyMessage for the same message returns FALSE and
    // changes nothing.
    if (m->done) return FALSE;
    CompleteSent(*m, result);
    return TRUE;
}

BOOL InSendMessage() { return InboundMessage() ? TRUE : FALSE; }

BOOL GetMessageW(LPMSG msg, HWND window, UINT filterMin, UINT filterMax) {
    if (!msg) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    auto q = CurrentQueue();
    {
        Guard g(Lock());
        if (!ValidFilter(window, q->tid)) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return -1;
        }
    }
    for (;;) {
        bool cook = false;
        {
            // Sent messages come first; without any, one look at the queue does.
            Guard g(Lock());
            // The test for sent messages and the taking happen under one lock, so no send can slip
            // in between and be overtaken by a posted message.
            if (q->sent.empty() && TakeMessage(*q, msg, window, filterMin, filterMax, true, &cook))
                return msg->message != WM_QUIT;
            if (!q->sent.empty()) {
                g.unlock();
                HandleSentMessages(q);
                // A handler may have posted, sent or destroyed anything, so the queue is looked at
                // afresh.
                continue;
            }
        }
        if (cook) {
            CookInput(q);
            continue;
        }
        WindowTable::WaitingForInput();   // windows across processes: WaitForInputIdle's answer
        WaitOnQueue(q, QS_ALLINPUT, false, nullptr, std::nullopt);
    }
}

BOOL PeekMessageW(LPMSG msg, HWND window, UINT filterMin, UINT filterMax, UINT removeFlags) {
    if (!msg) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto q = CurrentQueue();
    {
        Guard g(Lock());
        if (!ValidFilter(window, q->tid)) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
    }
    for (;;) {
        HandleSentMessages(q);
        bool cook = false;
        {
            Guard g(Lock());
            // Without PM_REMOVE the message is copied but stays, so the next peek can find the
            // same one.
            if (TakeMessage(*q, msg, window, filterMin, filterMax, (removeFlags & PM_REMOVE) != 0, &cook)) return TRUE;
        }
        // Empty-handed with cook set means that input is waiting for its hit test, not that the
        // queue is empty; it is cooked and the search repeated.
        if (!cook) return FALSE;
        CookInput(q);
    }
}

BOOL WaitMessage() {
    auto q = CurrentQueue();
    for (;;) {
        HandleSentMessages(q);
        {
            Guard g(Lock());
            q->Status(Clock::now());
            // Sent messages are handled in this loop but do not end the wait. Only change bits
            // count, so a message that an earlier peek saw and left behind does not end it either.
            if (q->changeBits & (QS_ALLINPUT & ~QS_SENDMESSAGE)) return TRUE;
        }
        WaitOnQueue(q, QS_ALLINPUT & ~QS_SENDMESSAGE, false, nullptr, std::nullopt);
    }
}

LRESULT DispatchMessageW(const MSG* msg) {
    if (!msg) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    auto q = CurrentQueue();
    if (msg->message == WM_TIMER && msg->lParam) {
        // Only the procedure of a timer that runs is called: lParam is not trusted.
        TIMERPROC proc = nullptr;
        {
            Guard g(Lock());
            for (auto& t : q->timers)
                if (t.hwnd == msg->hwnd && t.id == msg->wParam && reinterpret_cast<LPARAM>(t.proc) == msg->lParam)
                    proc = t.proc;
        }
        // Called after the lock is released, so it may set or kill timers itself. If the timer was
        // killed after its message was taken, no entry matches and nothing is called.
        if (proc) proc(msg->hwnd, WM_TIMER, msg->wParam, GetTickCount());
        return 0;
    }
    if (!msg->hwnd) return 0;
    {
        Guard g(Lock());
        Window* w = Find(msg->hwnd);
        // A thread may dispatch only to its own windows; procedures run on the thread that owns
        // the window.
        if (!w || w->tid != q->tid) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
    }
    return CallProc(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

DWORD GetQueueStatus(UINT flags) {
    auto q = CurrentQueue();
    Guard g(Lock());
    DWORD now = q->Status(Clock::now());
    DWORD fresh = q->changeBits & now & flags;
    // Clears only the kinds asked about: a query for QS_TIMER leaves a fresh QS_POSTMESSAGE to be
    // reported later.
    q->changeBits &= ~flags;
    return MAKELONG(static_cast<WORD>(fresh), static_cast<WORD>(now & flags));
}

DWORD GetMessageTime() {
    auto q = CurrentQueue();
    Guard g(Lock());
    return q->lastMessageTime;
}

DWORD GetMessagePos() {
    auto q = CurrentQueue();
    Guard g(Lock());
    // Each coordinate is cut to 16 bits, so negative ones must be read back as signed: x -5 and y
    // 10 give 0x000AFFFB.
    return static_cast<DWORD>(MAKELONG(static_cast<WORD>(q->lastMessagePos.x), static_cast<WORD>(q->lastMessagePos.y)));
}

UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapse, TIMERPROC proc) {
    auto q = CurrentQueue();
    Guard g(Lock());
    if (window) {
        Window* w = FindOrFail(window);
        if (!w) return 0;
        if (w->tid != q->tid) {
            SetLastError(ERROR_ACCESS_DENIED);
            return 0;
        }
    }
    UINT period = std::clamp(elapse, USER_TIMER_MINIMUM, USER_TIMER_MAXIMUM);
    Timer* t = nullptr;
    // An existing timer with the same window and id is restarted with the new period and procedure
    // instead of being doubled. A thread timer with id 0 matches none, so each such call makes a
    // new one.
    for (auto& x : q->timers)
        if (x.hwnd == window && x.id == id && (window || id)) t = &x;
    if (!t) {
        q->timers.push_back(Timer{});
        t = &q->timers.back();
        t->hwnd = window;
        if (!window) {
            // Thread timers get an id of their own.
            for (;;) {
                UINT_PTR candidate = q->nextTimerId++;
                // Zero is skipped because SetTimer returns it for failure; ids still held by other
                // thread timers are skipped as well.
                if (!candidate) continue;
                bool used = std::any_of(q->timers.begin(), q->timers.end(),
                                        [&](const Timer& o) { return !o.hwnd && o.id == candidate; });
                if (!used) {
                    id = candidate;
                    break;
                }
            }
        }
        t->id = id;
    }
    t->period = period;
    t->proc = proc;
    t->due = Clock::now() + rt::ScaledDuration(period);
    t->reported = false;
    // A window timer with id 0 answers 1, since 0 would read as failure. The timer itself keeps id
    // 0, which is what WM_TIMER carries and what KillTimer must be given.
    return window ? (id ? id : 1) : id;
}

BOOL KillTimer(HWND window, UINT_PTR id) {
    std::shared_ptr<ThreadQueue> q;
    if (!window) q = CurrentQueue();
    Guard g(Lock());
    if (window) {
        Window* w = FindOrFail(window);
        if (!w) return FALSE;
        // The queue of the window's own thread is searched, so unlike SetTimer this works from any
        // thread of the process.
        q = QueueOf(w->tid);
    }
    if (q) {
        auto& ts = q->timers;
        auto it = std::find_if(ts.begin(), ts.end(), [&](const Timer& t) { return t.hwnd == window && t.id == id; });
        if (it != ts.end()) {
            ts.erase(it);
            return TRUE;
        }
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

namespace {
// This mutex and the map below are never freed, so they stay usable while static objects are
// destroyed at exit.
std::mutex& NamesLock() {
    static auto* m = new std::mutex;
    return *m;
}
// Callers hold NamesLock. The first call also registers a callback that empties the cache when the
// root changes, so numbers found under the old root are not handed out under the new one.
std::map<std::u16string, UINT>& Names() {
    static auto* names = [] {
        auto* n = new std::map<std::u16string, UINT>;
        test::OnRootChanged([] {
            std::lock_guard<std::mutex> g(NamesLock());
            Names().clear();
        });
        return n;
    }();
    return *names;
}
}  // namespace

UINT RegisterWindowMessageW(LPCWSTR name) {
    if (!name || !name[0]) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // The folded name is the key for both the cache and the session table, so "Ping" and "PING"
    // get one number.
    std::u16string key = FoldCase(name);
    std::lock_guard<std::mutex> g(NamesLock());
    auto& names = Names();
    auto it = names.find(key);
    if (it != names.end()) return it->second;
    UINT number = SessionTable::MessageNumber(key);
    // A failure is not cached, so a later call with the same name asks the session table again.
    if (!number) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    names[key] = number;
    return number;
}

}  // namespace win
