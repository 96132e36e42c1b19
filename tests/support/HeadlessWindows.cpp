#include "support/HeadlessWindows.h"

#include "platform/process/Process.h"
#include "platform/rt/Clock.h"
#include "platform/sync/Wait.h"
#include "platform/text/Text.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/ModalTest.h"
#include "platform/ui/window/Window.h"
#include "platform/ui/window/WindowTest.h"

#include <string>

namespace kes::test {

void HeadlessWindows::SetUp() {
    TempRoot::SetUp();
    win::test::ResetWindowSystem();
    win::test::ExpectAnswers(true);   // boxes wait for the test to answer them
}

void HeadlessWindows::TearDown() {
    for (win::HWND h : win::test::ModalLoopWindows()) ADD_FAILURE() << "a modal loop still runs for window " << h;
    for (win::HWND h : win::test::LiveWindows()) {
        auto f = win::test::ReadWindow(h);
        if (!f) continue;
        ADD_FAILURE() << "window left behind: " << h << " class \"" << win::Utf16ToUtf8(f->className)
                      << "\" text \"" << win::Utf16ToUtf8(f->text) << "\" thread " << f->threadId;
    }
    // What this thread left goes now, so the next test starts clean.
    for (win::HWND h : win::test::LiveWindows())
        if (win::GetWindowThreadProcessId(h, nullptr) == win::GetCurrentThreadId() && !win::GetParent(h))
            win::DestroyWindow(h);
    win::test::ResetWindowSystem();
    win::test::ExpectAnswers(false);
    TempRoot::TearDown();
}

win::ATOM HeadlessWindows::RegisterTestClass(const char16_t* name, win::WNDPROC proc, win::UINT style) {
    win::WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.style = style;
    wc.lpfnWndProc = proc;
    wc.hInstance = TestModule();
    wc.lpszClassName = name;
    return win::RegisterClassExW(&wc);
}

void HeadlessWindows::Pump() {
    win::MSG m;
    while (win::PeekMessageW(&m, nullptr, 0, 0, win::PM_REMOVE)) {
        win::TranslateMessage(&m);
        win::DispatchMessageW(&m);
    }
}

bool HeadlessWindows::PumpUntil(const std::function<bool()>& done, win::DWORD milliseconds) {
    win::ULONGLONG end = win::GetTickCount64() + milliseconds;
    for (;;) {
        Pump();
        if (done()) return true;
        win::ULONGLONG now = win::GetTickCount64();
        if (now >= end) return false;
        win::MsgWaitForMultipleObjects(0, nullptr, win::FALSE, static_cast<win::DWORD>(end - now), win::QS_ALLINPUT);
    }
}

}  // namespace kes::test
