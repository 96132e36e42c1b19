/*
 * Checks that a message sent by another thread ends a modal loop that is asleep on an empty queue.
 * A worker owns the window and runs the loop; the test thread waits until the loop is listed,
 * sends one message, and compares what the loop returned. The results are plain variables, read
 * only after the join.
 */
#include "platform/ui/window/ModalLoop.h"

#include "platform/process/Process.h"
#include "platform/rt/WinError.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Window.h"
#include "platform/ui/window/WindowTest.h"
#include "support/HeadlessWindows.h"
#include "support/WaitUntil.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace kes::test {
namespace {

using namespace win;

constexpr UINT kDestroy = WM_APP + 1;
constexpr UINT kEnd = WM_APP + 2;

// Runs on the worker whoever sends, which DestroyWindow needs, as it works only on the window's
// own thread.
LRESULT ModalProc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
    if (m == kDestroy) return DestroyWindow(w);
    if (m == kEnd) return EndModalLoop(w, 7);
    return DefWindowProcW(w, m, wp, lp);
}

class ModalLoopTest : public HeadlessWindows {};

// A message sent from another thread, handled while the loop waits, may end the loop or destroy
// its window; the loop sees it at once, with nothing posted after it.
TEST_F(ModalLoopTest, AMessageSentFromAnotherThreadEndsTheLoop) {
    struct Case {
        UINT message;
        BOOL result;
        INT_PTR value;
        DWORD error;
    } cases[] = {{kDestroy, FALSE, 0, ERROR_INVALID_WINDOW_HANDLE}, {kEnd, TRUE, 7, 0}};
    ASSERT_NE(RegisterTestClass(u"KSModalLoopWindow", ModalProc), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        std::atomic<HWND> window{nullptr};
        std::atomic<bool> done{false};
        BOOL result = -1;
        INT_PTR value = -1;
        DWORD error = 0;
        std::thread worker([&] {
            HWND w = CreateWindowExW(0, u"KSModalLoopWindow", u"modal", WS_POPUP | WS_VISIBLE, 0, 0, 100, 100, nullptr,
                                     nullptr, TestModule(), nullptr);
            window = w;
            SetLastError(0);
            result = RunModalLoop(w, nullptr, &value);
            error = GetLastError();
            // An end by flag leaves the window alive; after kDestroy there is nothing left to
            // destroy.
            if (IsWindow(w)) DestroyWindow(w);
            done = true;
        });
        ASSERT_TRUE(WaitUntil(
            [&] {
                const auto loops = win::test::ModalLoopWindows();
                return window && std::find(loops.begin(), loops.end(), window.load()) != loops.end();
            },
            std::chrono::seconds(60)));
        // Sent once the loop is listed, so it reaches a running loop and not the worker's setup.
        SendMessageW(window, c.message, 0, 0);
        const bool ended = WaitUntil([&] { return done.load(); }, std::chrono::seconds(60));
        if (!ended) PostMessageW(window, kDestroy, 0, 0);   // let the worker go
        worker.join();
        ASSERT_TRUE(ended);
        EXPECT_EQ(result, c.result);
        // The loop writes `value` only when it returns TRUE and sets an error only when it returns
        // FALSE, so each case checks just the one that was written.
        if (c.result) {
            EXPECT_EQ(value, c.value);
        } else {
            EXPECT_EQ(error, c.error);
        }
    }
}

}  // namespace
}  // namespace kes::test
