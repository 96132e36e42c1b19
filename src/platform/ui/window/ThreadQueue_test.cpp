// The thread message queue as a service loop uses it: a queue made by a first PeekMessageW, posts
// from another thread waking MsgWaitForMultipleObjects, and thread messages dispatched to nowhere.
#include "platform/ui/window/Message.h"

#include "platform/process/Process.h"
#include "platform/sync/Sync.h"
#include "support/HeadlessWindows.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using namespace win;

constexpr DWORD kBound = 10000;
constexpr DWORD kLoopMask = QS_SENDMESSAGE | QS_TIMER | QS_POSTMESSAGE;

class ThreadQueue : public kes::test::HeadlessWindows {};

// The loop of a service thread: waits for anything posted, takes all of it, ends on WM_QUIT.
// Answers the messages it saw in order; WAIT_TIMEOUT ends it too (as a failure of the test).
std::vector<UINT> RunLoop() {
    std::vector<UINT> seen;
    for (;;) {
        if (MsgWaitForMultipleObjects(0, nullptr, TRUE, kBound, kLoopMask) != WAIT_OBJECT_0) {
            seen.push_back(0xFFFF);
            return seen;
        }
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            seen.push_back(msg.message);
            if (msg.message == WM_QUIT) return seen;
            EXPECT_EQ(DispatchMessageW(&msg), 0);  // a thread message has no window to go to
        }
    }
}

TEST_F(ThreadQueue, AQuitPostedBeforeTheLoopWaitsIsNotLost) {
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD tid = 0;
    std::vector<UINT> seen;
    std::thread loop([&] {
        tid = GetCurrentThreadId();
        MSG msg;
        EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE));  // makes the queue
        SetEvent(ready);
        WaitForSingleObject(go, kBound);
        seen = RunLoop();
    });
    ASSERT_EQ(WaitForSingleObject(ready, kBound), WAIT_OBJECT_0);
    // Both arrive before the loop first waits.
    EXPECT_TRUE(PostThreadMessageW(tid, WM_QUERYENDSESSION, 0, 0));
    EXPECT_TRUE(PostThreadMessageW(tid, WM_QUIT, 0, 0));
    SetEvent(go);
    loop.join();
    EXPECT_EQ(seen, (std::vector<UINT>{WM_QUERYENDSESSION, WM_QUIT}));
    CloseHandle(ready);
    CloseHandle(go);
}

}  // namespace
