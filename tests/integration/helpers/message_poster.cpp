// Plays an installer asking running programs to do something: registers a message by name and
// posts, sends or broadcasts it with the given parameters; prints what came of it.
//   number NAME                        -> "number N"
//   post HWND NAME|#N WPARAM LPARAM     -> "ok 1 0" or "ok 0 <error>"
//   send HWND NAME|#N WPARAM LPARAM     -> "ok 1 <result>" or "ok 0 <error>"
//   broadcast NAME|#N WPARAM LPARAM
//   closeall TITLE                      -> WM_CLOSE to every top-level window with that title
// HWND is hexadecimal. The exit code is 0 when the call succeeded.
#include "platform/rt/WinError.h"
#include "platform/text/Text.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Window.h"

#include <cstdio>
#include <cstdlib>
#include <string>

using namespace win;

namespace {

UINT MessageOf(const char* text) {
    if (text[0] == '#') return static_cast<UINT>(std::strtoul(text + 1, nullptr, 0));
    return RegisterWindowMessageW(Utf8ToUtf16(text).c_str());
}

HWND HwndOf(const char* text) { return HwndFromValue(static_cast<DWORD>(std::strtoul(text, nullptr, 16))); }

int Report(bool ok, unsigned long long detail) {
    std::printf("ok %d %llu\n", ok ? 1 : 0, detail);
    return ok ? 0 : 1;
}

struct CloseAll {
    std::u16string title;
    int count = 0;
};

BOOL CloseTitled(HWND h, LPARAM lp) {
    auto* c = reinterpret_cast<CloseAll*>(lp);
    WCHAR text[256];
    GetWindowTextW(h, text, 256);
    if (c->title == text && PostMessageW(h, WM_CLOSE, 0, 0)) ++c->count;
    return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::string verb = argv[1];
    if (verb == "number" && argc == 3) {
        std::printf("number %u\n", MessageOf(argv[2]));
        return 0;
    }
    if ((verb == "post" || verb == "send") && argc == 6) {
        HWND h = HwndOf(argv[2]);
        UINT m = MessageOf(argv[3]);
        auto w = static_cast<WPARAM>(std::strtoull(argv[4], nullptr, 0));
        auto l = static_cast<LPARAM>(std::strtoll(argv[5], nullptr, 0));
        if (verb == "post") {
            BOOL ok = PostMessageW(h, m, w, l);
            return Report(ok, ok ? 0 : GetLastError());
        }
        DWORD_PTR result = 0;
        bool ok = SendMessageTimeoutW(h, m, w, l, SMTO_NORMAL, 10000, &result) != 0;
        return Report(ok, ok ? result : GetLastError());
    }
    if (verb == "broadcast" && argc == 5) {
        BOOL ok = PostMessageW(HWND_BROADCAST, MessageOf(argv[2]), static_cast<WPARAM>(std::strtoull(argv[3], nullptr, 0)),
                               static_cast<LPARAM>(std::strtoll(argv[4], nullptr, 0)));
        return Report(ok, ok ? 0 : GetLastError());
    }
    if (verb == "closeall" && argc == 3) {
        CloseAll c{Utf8ToUtf16(argv[2])};
        EnumWindows(CloseTitled, reinterpret_cast<LPARAM>(&c));
        return Report(c.count > 0, static_cast<unsigned long long>(c.count));
    }
    return 2;
}
