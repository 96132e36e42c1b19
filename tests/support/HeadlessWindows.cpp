#include "support/HeadlessWindows.h"

#include "platform/process/Process.h"
#include "platform/text/Text.h"
#include "platform/ui/Window.h"
#include "platform/ui/WindowTest.h"

#include <string>

namespace kes::test {

void HeadlessWindows::SetUp() {
    TempRoot::SetUp();
    win::test::ResetWindowSystem();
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
    TempRoot::TearDown();
}

}  // namespace kes::test
