/*
 * Moves the window system onto a private X server for one test and provides loops that wait for
 * its screen to change. SetUp starts the server before connecting to it, and the pump helpers then
 * deliver window messages between checks of a condition.
 */
#include "support/ScreenWindows.h"

#include "platform/mfc/app/Wnd.h"
#include "platform/rt/Clock.h"
#include "platform/text/Text.h"
#include "platform/ui/window/Backend.h"
#include "platform/ui/window/Message.h"

#include <algorithm>

namespace kes::test {

void ScreenWindows::SetUp() {
    HeadlessWindows::SetUp();
    if (!Xvfb::HasTool("xdotool")) GTEST_SKIP() << "xdotool is not installed";
    m_server = std::make_unique<Xvfb>("1280x1024x24", KeysRepeat());
    if (!m_server->Skip().empty()) GTEST_SKIP() << m_server->Skip();
    ASSERT_TRUE(win::test::UseScreen(m_server->Display())) << "no connection to " << m_server->Display();
}

// GoogleTest also runs this after a skip in SetUp, so m_server may still be null here; reset
// accepts that.
void ScreenWindows::TearDown() {
    HeadlessWindows::TearDown();
    win::test::UseScreen(std::nullopt);
    m_server.reset();
}

int ScreenWindows::Tool(const std::vector<std::string>& argv, std::string* output) const {
    return m_server->Run(argv, output);
}

bool ScreenWindows::PumpUntilViewable(const std::u16string& title) {
    // xdotool reads the name as a regular expression: the anchors rule out longer titles, and
    // punctuation in a title acts as pattern syntax.
    const std::string name = "^" + win::Utf16ToUtf8(title) + "$";
    return PumpUntilScreen([&] { return Tool({"xdotool", "search", "--onlyvisible", "--name", name}) == 0; });
}

bool ScreenWindows::PumpUntilScreen(const std::function<bool()>& done, unsigned milliseconds) {
    const win::ULONGLONG end = win::GetTickCount64() + milliseconds;
    for (;;) {
        Pump();
        if (done()) return true;
        const win::ULONGLONG now = win::GetTickCount64();
        if (now >= end) return false;
        // The check above ensures end is past now, so the unsigned difference cannot wrap. With
        // 500 ms left this waits up to 10, with 4 left up to 4.
        win::MsgWaitForMultipleObjects(0, nullptr, win::FALSE, static_cast<win::DWORD>(std::min<win::ULONGLONG>(end - now, 10)),
                                       win::QS_ALLINPUT);
    }
}

bool ScreenWindows::PumpTranslatedUntil(const std::function<bool()>& done, unsigned milliseconds) {
    const win::ULONGLONG end = win::GetTickCount64() + milliseconds;
    for (;;) {
        win::MSG m;
        while (win::PeekMessageW(&m, nullptr, 0, 0, win::PM_REMOVE)) {
            // A message taken here is finished and must not be dispatched too.
            if (mfc::AfxPreTranslateMessage(&m)) continue;
            win::TranslateMessage(&m);
            win::DispatchMessageW(&m);
        }
        if (done()) return true;
        if (win::GetTickCount64() >= end) return false;
        win::MsgWaitForMultipleObjects(0, nullptr, win::FALSE, 20, win::QS_ALLINPUT);
    }
}

}  // namespace kes::test
