// A program with one top-level window that pumps its messages, for the tests across processes.
//   window_peer TITLE [MESSAGE-NAME]   shows the window; prints "ready <hwnd> <pid>"
//   window_peer --no-window            runs the platform without a window until it is ended
// It prints "got <message> <wParam> <lParam>" for the registered message, WM_USER+1, WM_HOTKEY,
// WM_QUERYENDSESSION, WM_ENDSESSION and WM_CLOSE (then ends); WM_USER+1 without parameters and WM_USER+2 are quiet (benchmarks). Lines on its input: "hotkey MODS VK" registers a hot key (id 7) and
// prints "hotkey 1 0" or "hotkey 0 <error>"; "block" stops pumping until "unblock"; "quit" ends.
#include "platform/rt/WinError.h"
#include "platform/sync/Sync.h"
#include "platform/text/Text.h"
#include "platform/ui/input/HotKey.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Window.h"

#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <unistd.h>

using namespace win;

namespace {

constexpr UINT kCommand = WM_APP + 1;   // wParam: 1 hot key, 2 block, 3 quit
constexpr UINT kAdd = WM_USER + 1;      // sent: answers wParam + lParam
constexpr UINT kCount = WM_USER + 2;    // posted quietly; lParam set: WM_USER + 3 is posted back to that window
constexpr UINT kCounted = WM_USER + 3;
UINT g_registered = 0;
HANDLE g_unblock = nullptr;
UINT g_mods = 0, g_vk = 0;

void Print(const char* kind, UINT m, WPARAM w, LPARAM l) {
    std::printf("%s %x %llu %lld\n", kind, m, static_cast<unsigned long long>(w), static_cast<long long>(l));
    std::fflush(stdout);
}

LRESULT Proc(HWND h, UINT m, WPARAM w, LPARAM l) {
    if ((g_registered && m == g_registered) || m == WM_HOTKEY) {
        Print("got", m, w, l);
        return 0;
    }
    if (m == WM_QUERYENDSESSION || m == 0x0016 /* WM_ENDSESSION */) {
        Print("got", m, w, l);
        return TRUE;
    }
    if (m == kCount) {
        if (l) PostMessageW(HwndFromValue(l), kCounted, w, 0);
        return 0;
    }
    if (m == kAdd) {
        if (!w && !l) return 0;   // quiet: a round trip
        Print("got", m, w, l);
        return static_cast<LRESULT>(w + static_cast<WPARAM>(l));
    }
    if (m == WM_CLOSE) {
        Print("got", m, w, l);
        DestroyWindow(h);
        return 0;
    }
    if (m == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    if (m == kCommand) {
        if (w == 1) {
            BOOL ok = RegisterHotKey(h, 7, g_mods, g_vk);
            std::printf("hotkey %d %lu\n", ok ? 1 : 0, static_cast<unsigned long>(ok ? 0 : GetLastError()));
            std::fflush(stdout);
        } else if (w == 2) {
            std::printf("blocked\n");
            std::fflush(stdout);
            WaitForSingleObject(g_unblock, 60000);   // not pumping meanwhile
        } else if (w == 3) {
            DestroyWindow(h);
        }
        return 0;
    }
    return DefWindowProcW(h, m, w, l);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    if (std::string(argv[1]) == "--no-window") {
        // Stays until it is ended (its input may be closed from the start).
        for (;;) ::pause();
    }
    if (argc > 2) g_registered = RegisterWindowMessageW(Utf8ToUtf16(argv[2]).c_str());
    g_unblock = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HINSTANCE module = reinterpret_cast<HINSTANCE>(0x400000);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = Proc;
    wc.hInstance = module;
    wc.lpszClassName = u"KesPeerWindow";
    RegisterClassExW(&wc);
    HWND h = CreateWindowExW(0, u"KesPeerWindow", Utf8ToUtf16(argv[1]).c_str(), WS_OVERLAPPEDWINDOW | WS_VISIBLE, 40,
                             50, 300, 200, nullptr, nullptr, module, nullptr);
    if (!h) return 3;
    std::printf("ready %lx %d\n", static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(h)), static_cast<int>(::getpid()));
    std::fflush(stdout);
    // Commands come on the input; the window's thread carries them out.
    std::thread([h] {
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line.rfind("hotkey ", 0) == 0) {
                std::sscanf(line.c_str() + 7, "%x %x", &g_mods, &g_vk);
                PostMessageW(h, kCommand, 1, 0);
            } else if (line == "block") {
                PostMessageW(h, kCommand, 2, 0);
            } else if (line == "unblock") {
                SetEvent(g_unblock);
            } else if (line == "quit") {
                SetEvent(g_unblock);
                PostMessageW(h, kCommand, 3, 0);
                return;
            }
        }
        // Without input it pumps on until its window is closed.
    }).detach();
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    std::_Exit(0);
}
