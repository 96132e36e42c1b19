// The state behind the window system: classes, windows, thread queues, hooks. Not for the
// system's code.
//
// Locking: one lock (the sync lock, WaitableObject::SyncLock()) guards all of it, so a queue can
// be waited on together with kernel objects. It is never held while a window procedure, hook,
// timer procedure or enumeration callback runs.
#pragma once
#include "platform/sync/SyncInternal.h"
#include "platform/ui/input/InputState.h"
#include "platform/ui/window/WinUser.h"

#include <cairo.h>
#include <chrono>
#include <condition_variable>
#include <optional>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace win::ui_detail {

using Clock = sync_detail::Clock;
using Guard = std::unique_lock<std::mutex>;
std::mutex& Lock();

// Upper-cased code units: the key of names compared ignoring case.
std::u16string FoldCase(std::u16string_view s);
std::u16string ToString(LPCWSTR s);   // empty for null

struct ClassRec {
    ATOM atom = 0;
    std::u16string name;
    std::u16string key;
    std::u16string menuName;
    bool menuIsId = false;
    WNDCLASSEXW wc{};
    std::vector<BYTE> extra;
    int windows = 0;
    bool desktop = false;
    bool system = false;   // a predefined class (dialog, button, static): made on first use, never removed
};

class ThreadQueue;

struct Window {
    DWORD value = 0;
    HWND hwnd = nullptr;
    std::shared_ptr<ClassRec> cls;
    DWORD tid = 0;
    DWORD pid = 0;
    HWND parent = nullptr;   // desktop (or message root) for top-level windows
    HWND owner = nullptr;
    std::vector<HWND> children;   // z-order, top first
    DWORD style = 0;
    DWORD exStyle = 0;
    WNDPROC proc = nullptr;
    HINSTANCE instance = nullptr;
    LONG_PTR userData = 0;
    LONG_PTR id = 0;   // the menu handle of a top-level window
    std::vector<BYTE> extra;
    RECT rect{};     // in the parent's client coordinates
    RECT client{};   // relative to the window's own top-left corner
    RECT normal{};   // the restored rectangle while minimized or maximized
    POINT minPos{-1, -1};
    POINT maxPos{-1, -1};
    bool restoreToMaximized = false;
    std::u16string text;
    HICON bigIcon = nullptr;     // WM_SETICON's, owned by the program
    HICON smallIcon = nullptr;
    std::vector<std::pair<std::u16string, HANDLE>> props;
    DWORD helpId = 0;
    bool destroying = false;   // WM_DESTROY is on its way
    bool dead = false;
    int modalDepth = 0;
    bool modalIdle = false;   // its modal loop has once run out of messages (a modal dialog is shown by then)
    bool modalEnd = false;
    INT_PTR modalResult = 0;
    // What is to be painted, in client coordinates; null is nothing.
    std::shared_ptr<cairo_region_t> update;
    bool eraseDue = false;       // WM_ERASEBKGND before the next paint
    bool frameDue = false;       // WM_NCPAINT before the next paint
    bool internalPaint = false;  // WM_PAINT due even with nothing to update
    bool redrawOff = false;      // WM_SETREDRAW FALSE
    // The window region (window coordinates): the window is there for the mouse only inside it.
    std::shared_ptr<cairo_region_t> shape;
};

// A message sent from another thread, waiting for the target's thread or its answer.
struct SentMessage {
    HWND hwnd = nullptr;
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    LRESULT result = 0;
    bool done = false;
    bool replyWanted = true;
    bool abandoned = false;   // its window or thread went away before handling it
    std::shared_ptr<ThreadQueue> sender;
    std::function<LRESULT()> call;   // run on the target thread instead of a window procedure (hooks)
};

struct Timer {
    HWND hwnd = nullptr;
    UINT_PTR id = 0;
    DWORD period = 0;
    TIMERPROC proc = nullptr;
    Clock::time_point due;
    bool reported = false;   // its expiry has set QS_TIMER in the change bits
    UINT message = WM_TIMER;  // WM_MOUSEHOVER or WM_NCMOUSEHOVER: a one-shot hover timer
};

struct HookRec {
    HHOOK handle = nullptr;
    HOOKPROC proc = nullptr;
    DWORD tid = 0;   // 0: every thread
    int id = WH_CBT;
    DWORD owner = 0;   // the installing thread; low-level hooks are called on it
};

// A thread's message queue; it is the object MsgWaitForMultipleObjects waits on with the handles.
class ThreadQueue : public WaitableObject {
public:
    const char* TypeName() const override { return "MessageQueue"; }
    // Under the lock: is there something the owner must look at now?
    bool IsSignaled(DWORD tid) override;

    // Under the lock: QS_* kinds in the queue now (timers due are noted as new on the way).
    DWORD Status(Clock::time_point now);
    // Under the lock: when the earliest timer not yet due is due.
    std::optional<Clock::time_point> NextTimer() const;

    DWORD tid = 0;
    std::deque<MSG> posted;
    std::deque<std::shared_ptr<SentMessage>> sent;
    std::vector<Timer> timers;
    bool quit = false;
    int quitCode = 0;
    DWORD changeBits = 0;
    // What the owner waits for: kinds in the change bits, sent messages, an answer.
    DWORD waitMask = 0;
    bool wakeOnSent = true;
    SentMessage* awaited = nullptr;
    bool closed = false;
    HWND active = nullptr;
    DWORD lastMessageTime = 0;
    POINT lastMessagePos{};   // screen position of the message last taken
    UINT_PTR nextTimerId = 0x7FEB;
    ThreadInput input;
};

struct State {
    std::unordered_map<DWORD, std::shared_ptr<Window>> windows;
    std::vector<std::shared_ptr<ClassRec>> classes;
    std::unordered_map<DWORD, std::shared_ptr<ThreadQueue>> queues;
    std::vector<HookRec> hooks;   // newest first
    HWND desktop = nullptr;
    HWND messageRoot = nullptr;
    HWND foreground = nullptr;
    ATOM nextAtom = 0xC000;
    std::uintptr_t nextHook = 0x10001;
    std::uint64_t changes = 0;   // bumped when a window is made, renamed or destroyed
};

// Under the lock.
State& S();
Window* Find(HWND hwnd);            // a live window (not the desktop's internals hidden)
// The same, setting ERROR_INVALID_WINDOW_HANDLE when there is none.
Window* FindOrFail(HWND hwnd);
bool IsTopLevel(const Window& w);   // parent is the desktop or the message root
void NoteChange();                  // wakes win::test waits for windows
std::condition_variable& ChangeSignal();
HWND HandleOf(DWORD value);
DWORD ValueOf(HWND hwnd);
std::shared_ptr<ThreadQueue> QueueOf(DWORD tid);

// Not under the lock: the calling thread's queue, made on first use.
std::shared_ptr<ThreadQueue> CurrentQueue();
DWORD CurrentTid();

// Not under the lock: calls the window's procedure on this thread (0 for no window).
LRESULT CallProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// Handles the messages other threads sent to this one; true when there was any.
bool HandleSentMessages(const std::shared_ptr<ThreadQueue>& q);
// Under the lock: answers the waiting senders of messages to a destroyed window with 0, and
// drops its posted messages and timers.
void ForgetWindowMessages(HWND hwnd);
// Not under the lock: CBT hooks of the calling thread; nonzero refuses.
LRESULT CallCbtHooks(int code, WPARAM wParam, LPARAM lParam);
// Not under the lock: makes the window the thread's active one (HCBT_ACTIVATE, WM_NCACTIVATE,
// WM_ACTIVATE); false when a hook refused.
bool Activate(HWND hwnd, bool byMouse = false);
// Not under the lock: the window is going away or hidden; another takes its activation.
void DeactivateGone(HWND hwnd);
// Under the lock: input state that names a window going away (focus, capture, tracking).
void ForgetWindowInput(HWND hwnd);
// Under the lock: the QS_* input kinds waiting in the queue.
DWORD InputStatus(const ThreadQueue& q);
// Under the lock: the queue's next input message for a Get/Peek, or a mouse message that has to
// be hit-tested first (`cook`). `passes` applies the window filter.
bool TakeInput(ThreadQueue& q, MSG* msg, bool (*passes)(HWND filter, HWND hwnd), HWND filter, UINT lo, UINT hi,
               bool remove, bool* cook);
// Not under the lock: hit-tests the queue's first mouse message (WM_NCHITTEST, WM_PARENTNOTIFY,
// WM_MOUSEACTIVATE, WM_SETCURSOR) and leaves the message it becomes, if any.
void CookInput(const std::shared_ptr<ThreadQueue>& q);
// Under the lock: the message of a hover timer that has come due.
MSG HoverMessage(ThreadQueue& q, const Timer& t);
// Not under the lock: the low-level hooks of the kind in their order, each on its installing
// thread; nonzero swallows the event.
LRESULT CallLowLevelHooks(int id, WPARAM wParam, LPARAM lParam);
// Not under the lock: whether a low-level hook of the kind is set (the screen asks before work).
bool AnyLowLevelHook(int id);
// Under the lock: the thread's first window with something to paint that passes `passes`
// (parents before children, top-level windows in z-order); null when none.
HWND PaintDue(DWORD tid, bool (*passes)(HWND filter, HWND hwnd), HWND filter);
// DefWindowProcW's share of painting; false when it is not one of its messages.
bool DefWindowPaint(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);
// DefWindowProcW's share of input, focus and the mouse; false when it is not one of its messages.
bool DefWindowInput(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);
// Under the lock (win::test): input state back to rest.
void ResetInput();
// Not under the lock: the sent message this thread is handling (innermost), if any.
std::shared_ptr<SentMessage> InboundMessage();
// True while the calling thread's windows are destroyed because it ends.
bool ThreadEnding();
// Under the lock: answers a sent message and wakes its sender.
void CompleteSent(SentMessage& m, LRESULT result);
void AbandonSent(SentMessage& m);
// Under the lock: the queue's owner has something new to look at.
void Wake(ThreadQueue& q, DWORD bits);
// Not under the lock: waits until the queue's owner has something to look at (kinds of `mask`
// that are new, sent messages unless `block`, the answer to `awaited`) or the deadline passes.
void WaitOnQueue(const std::shared_ptr<ThreadQueue>& q, DWORD mask, bool block, SentMessage* awaited,
                 std::optional<Clock::time_point> deadline);
// A new 32-bit handle value, never handed out before in the session.
DWORD NewHandleValue();

// Window geometry helpers, under the lock.
POINT ClientOriginOnScreen(const Window& w);
POINT WindowOriginOnScreen(const Window& w);
RECT NonClientInsets(DWORD style, DWORD exStyle, bool menu);

}  // namespace win::ui_detail
