// A program with one top-level window on the X server that outlives the server, for the tests of
// a lost screen. It ends the way programs do (returning from main, the process's exit handlers
// run), unlike window_peer.
//   screen_loss_peer TITLE   shows the window; prints "ready"
// Lines on its input: "lost" prints "lost 1" once the screen's connection is known to be broken
// ("lost 0" before); "ping" repaints, moves and hides and shows the window through its message
// loop and prints "pong"; "quit" posts WM_QUIT; its loop ended, it prints "ended".
#include "platform/process/Process.h"
#include "platform/text/Text.h"
#include "platform/ui/window/Backend.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Paint.h"
#include "platform/ui/window/Window.h"

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

using namespace win;

namespace {

constexpr UINT kPing = WM_APP + 1;

LRESULT Proc(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m == kPing) {
        InvalidateRect(h, nullptr, TRUE);
        UpdateWindow(h);
        SetWindowPos(h, nullptr, 60, 70, 320, 210, SWP_NOZORDER);
        ShowWindow(h, SW_HIDE);
        ShowWindow(h, SW_SHOW);
        std::printf("pong\n");
        std::fflush(stdout);
        return 0;
    }
    return DefWindowProcW(h, m, w, l);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    HINSTANCE module = reinterpret_cast<HINSTANCE>(0x400000);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = Proc;
    wc.hInstance = module;
    wc.lpszClassName = u"KesScreenLossPeer";
    RegisterClassExW(&wc);
    HWND h = CreateWindowExW(0, u"KesScreenLossPeer", Utf8ToUtf16(argv[1]).c_str(), WS_OVERLAPPEDWINDOW | WS_VISIBLE,
                             40, 50, 300, 200, nullptr, nullptr, module, nullptr);
    if (!h) return 3;
    const DWORD loop = GetCurrentThreadId();
    std::printf("ready\n");
    std::fflush(stdout);
    std::thread commands([h, loop] {
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line == "lost") {
                std::printf("lost %d\n", test::ScreenLost() ? 1 : 0);
                std::fflush(stdout);
            } else if (line == "ping") {
                PostMessageW(h, kPing, 0, 0);
            } else if (line == "quit") {
                PostThreadMessageW(loop, WM_QUIT, 0, 0);
                return;
            }
        }
        PostThreadMessageW(loop, WM_QUIT, 0, 0);
    });
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    DestroyWindow(h);
    commands.join();
    std::printf("ended\n");
    std::fflush(stdout);
    return 0;
}
