// Test peer: the touch keyboard of a machine without a keyboard attached, on Windows 7, played by
// a window of the keyboard's class that records the commands posted to it. For the window
// thread of a HeadlessWindows test.
#pragma once
#include "platform/sysinfo/SetupApi.h"
#include "platform/sysinfo/Version.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Window.h"

#include <optional>
#include <string>
#include <vector>

namespace kes::test {

class TouchKeyboardWindow {
public:
    TouchKeyboardWindow() {
        win::test::SetKeyboards(std::vector<std::u16string>{});
        win::detail::WindowsVersion seven;
        seven.major = 6;
        seven.minor = 1;
        seven.build = 7601;
        win::test::SetWindowsVersion(seven);
        Commands().clear();
        win::WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = &Proc;
        wc.hInstance = reinterpret_cast<win::HINSTANCE>(0x400000);
        wc.lpszClassName = u"IPTip_Main_Window";
        win::RegisterClassExW(&wc);
        m_window = win::CreateWindowExW(0, u"IPTip_Main_Window", u"", win::WS_POPUP | win::WS_VISIBLE, 0, 700, 800,
                                        300, nullptr, nullptr, wc.hInstance, nullptr);
    }
    ~TouchKeyboardWindow() {
        if (m_window) win::DestroyWindow(m_window);
        win::test::SetWindowsVersion(std::nullopt);
        win::test::SetKeyboards(std::nullopt);
    }
    TouchKeyboardWindow(const TouchKeyboardWindow&) = delete;
    TouchKeyboardWindow& operator=(const TouchKeyboardWindow&) = delete;

    bool Made() const { return m_window != nullptr; }
    // The WM_COMMAND ids posted to the keyboard so far.
    static std::vector<win::WPARAM>& Commands() {
        static std::vector<win::WPARAM> commands;
        return commands;
    }

private:
    static win::LRESULT Proc(win::HWND w, win::UINT m, win::WPARAM wp, win::LPARAM lp) {
        if (m == win::WM_COMMAND) Commands().push_back(wp);
        return win::DefWindowProcW(w, m, wp, lp);
    }
    win::HWND m_window = nullptr;
};

}  // namespace kes::test
