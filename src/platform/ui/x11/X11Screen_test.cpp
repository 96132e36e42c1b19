// The window system on an X server: windows, painting, input, focus and monitors under Xvfb,
// driven with xdotool and xrandr.
#include "platform/gdi/Gdi.h"
#include "platform/resources/DialogResource.h"
#include "platform/rt/Clock.h"
#include "platform/rt/WinError.h"
#include "platform/text/Text.h"
#include "platform/ui/window/Backend.h"
#include "platform/ui/controls/Controls.h"
#include "platform/ui/dialogs/Dialog.h"
#include "platform/ui/input/Focus.h"
#include "platform/ui/input/Input.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Monitor.h"
#include "platform/ui/window/Paint.h"
#include "platform/ui/window/SystemMetrics.h"
#include "platform/ui/controls/StdControls.h"
#include "platform/ui/window/Window.h"
#include "platform/ui/x11/X11Keys.h"
#include "platform/ui/window/WindowIcon.h"
#include "support/PeerProcess.h"
#include "support/ScreenWindows.h"
#include "support/WaitUntil.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <xcb/xcb.h>
#include <cairo.h>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <signal.h>
#include <sys/wait.h>
#include <string>
#include <thread>
#include <vector>

namespace kes::test {
namespace {

using namespace win;

constexpr UINT kDisplayChange = 0x007E;   // WM_DISPLAYCHANGE
constexpr int kApply = 100;
constexpr int kEdit = 10;

DialogItemDecl Item(WORD atom, const char16_t* text, DWORD id, DWORD style, short x, short y, short cx, short cy) {
    return {.classAtom = atom, .text = text, .id = id, .style = WS_VISIBLE | WS_CHILD | style, .x = x, .y = y, .cx = cx, .cy = cy};
}

// A dialog of every standard control; the edit control is the first tab stop.
std::vector<BYTE> ControlsTemplate(const char16_t* caption, bool everyControl) {
    std::vector<DialogItemDecl> items{
        Item(kEditAtom, u"", kEdit, WS_TABSTOP | WS_BORDER | ES_AUTOHSCROLL, 10, 10, 100, 12),
        Item(kButtonAtom, u"&Apply", kApply, WS_TABSTOP | BS_PUSHBUTTON, 10, 120, 50, 14),
        Item(kButtonAtom, u"OK", IDOK, WS_TABSTOP | BS_DEFPUSHBUTTON, 100, 120, 50, 14),
        Item(kButtonAtom, u"Cancel", IDCANCEL, WS_TABSTOP | BS_PUSHBUTTON, 160, 120, 50, 14),
    };
    if (everyControl) {
        std::vector<DialogItemDecl> more{
            Item(kStaticAtom, u"A label", 0xFFFF, SS_LEFT, 120, 10, 90, 10),
            Item(kButtonAtom, u"Check", 11, WS_TABSTOP | BS_AUTOCHECKBOX, 10, 28, 60, 10),
            Item(kButtonAtom, u"Radio", 12, WS_TABSTOP | BS_AUTORADIOBUTTON, 80, 28, 60, 10),
            Item(kButtonAtom, u"Group", 13, BS_GROUPBOX, 150, 24, 60, 40),
            Item(kListBoxAtom, u"", 14, WS_TABSTOP | WS_BORDER | WS_VSCROLL | LBS_NOTIFY, 10, 42, 60, 40),
            Item(kComboBoxAtom, u"", 15, WS_TABSTOP | CBS_DROPDOWNLIST | WS_VSCROLL, 80, 42, 60, 60),
            Item(kScrollBarAtom, u"", 16, SBS_HORZ, 10, 90, 130, 10),
        };
        items.insert(items.end(), more.begin(), more.end());
    }
    DialogDecl decl{.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT | WS_VISIBLE,
                    .x = 20, .y = 20, .cx = 220, .cy = 140, .caption = caption, .pointSize = 8,
                    .face = u"MS Shell Dlg", .items = std::move(items)};
    return BuildDialogTemplate(decl);
}

// What the modal dialog saw, written on its thread and read by the test's driver thread.
struct Seen {
    std::mutex lock;
    HWND dialog = nullptr;
    RECT apply{};   // the Apply button on the screen
    std::vector<int> editCodes;
    std::u16string text;
    bool closeSeen = false;
};
Seen& Shared() {
    static Seen s;
    return s;
}

INT_PTR Modal(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
    switch (message) {
    case WM_INITDIALOG: {
        std::lock_guard<std::mutex> g(Shared().lock);
        Shared().dialog = dialog;
        GetWindowRect(GetDlgItem(dialog, kApply), &Shared().apply);
        return TRUE;
    }
    case WM_CLOSE: {
        std::lock_guard<std::mutex> g(Shared().lock);
        Shared().closeSeen = true;
        return FALSE;   // the dialog manager goes on: IDCANCEL
    }
    case WM_COMMAND: {
        const int id = LOWORD(wParam), code = HIWORD(wParam);
        if (id == kEdit) {
            WCHAR buffer[64] = {};
            GetDlgItemTextW(dialog, kEdit, buffer, 64);
            std::lock_guard<std::mutex> g(Shared().lock);
            Shared().editCodes.push_back(code);
            Shared().text = buffer;
            return TRUE;
        }
        if (code == BN_CLICKED) EndDialog(dialog, id);
        return TRUE;
    }
    default: return FALSE;
    }
}

class X11ScreenTest : public ScreenWindows {
protected:
    void SetUp() override {
        ScreenWindows::SetUp();
        std::lock_guard<std::mutex> g(Shared().lock);
        Shared().dialog = nullptr;
        Shared().editCodes.clear();
        Shared().text.clear();
        Shared().closeSeen = false;
    }

    // Runs the modal dialog while `drive` works the X server from another thread, once the
    // dialog can be seen; the dialog's result.
    INT_PTR RunModal(const std::function<void()>& drive) {
        std::vector<BYTE> image = ControlsTemplate(u"Kestrova modal", false);
        std::atomic<bool> driving{true};
        std::thread driver([&] {
            Tool({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Kestrova modal$"});
            drive();
            driving = false;
        });
        INT_PTR r = DialogBoxIndirectParamW(TestModule(), image.data(), nullptr, Modal, 0);
        driver.join();
        return r;
    }

    // A modeless dialog with one list box (id 14) of `rows` rows, "Row 0" to "Row 9" over and
    // over, shown and viewable on the screen; null when it could not be made or shown.
    HWND ShowListDialog(const char16_t* caption, int rows) {
        const std::vector<DialogItemDecl> items{
            Item(kListBoxAtom, u"", 14, WS_TABSTOP | WS_BORDER | WS_VSCROLL | LBS_NOTIFY, 10, 10, 100, 100),
        };
        const std::vector<BYTE> image = BuildDialogTemplate(
            DialogDecl{.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_SETFONT | WS_VISIBLE, .x = 20, .y = 20,
                       .cx = 220, .cy = 140, .caption = caption, .pointSize = 8, .face = u"MS Shell Dlg",
                       .items = items});
        HWND dialog = CreateDialogIndirectParamW(TestModule(), image.data(), nullptr, Modal, 0);
        if (!dialog) return nullptr;
        HWND list = GetDlgItem(dialog, 14);
        for (int i = 0; i < rows; ++i) {
            const std::u16string row = u"Row " + std::u16string(1, static_cast<char16_t>(u'0' + i % 10));
            SendMessageW(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(row.c_str()));
        }
        return PumpUntilViewable(caption) ? dialog : nullptr;
    }

    // Runs the dialog's messages while `going` says so, for at most 30 s; `each` sees every
    // message before the dialog does, `after` runs after each round of them.
    static void PumpDialogWhile(HWND dialog, const std::function<bool()>& going,
                                const std::function<void(const MSG&)>& each, const std::function<void()>& after = {}) {
        const ULONGLONG end = GetTickCount64() + 30000;
        while (going() && GetTickCount64() < end) {
            MSG m;
            while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
                if (each) each(m);
                if (!IsDialogMessageW(dialog, &m)) {
                    TranslateMessage(&m);
                    DispatchMessageW(&m);
                }
            }
            if (after) after();
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
        }
    }
};

TEST(X11KeysTest, KeysymsBecomeTheUsLayoutsKeys) {
    struct Case {
        std::uint32_t sym;
        BYTE vk;
        bool extended;
    } cases[] = {{'a', 'A', false},         {'Z', 'Z', false},          {'7', '7', false},
                 {0xFF0D, VK_RETURN, false}, {0xFF8D, VK_RETURN, true},  {0xFF09, VK_TAB, false},
                 {0xFE20, VK_TAB, false},    {0xFF1B, VK_ESCAPE, false}, {0xFFBE, VK_F1, false},
                 {0xFFC7, VK_F10, false},    {0xFF51, VK_LEFT, true},    {0xFFE2, VK_RSHIFT, false},
                 {0xFFEA, VK_RMENU, true},   {';', VK_OEM_1, false},     {'\'', VK_OEM_7, false},
                 {0xFFB3, VK_NUMPAD0 + 3, false}};
    for (const Case& c : cases) {
        ui_detail::KeysymKey k = ui_detail::VirtualKeyOfKeysym(c.sym);
        EXPECT_EQ(k.vk, c.vk) << std::hex << c.sym;
        EXPECT_EQ(k.extended, c.extended) << std::hex << c.sym;
    }
    // Keys the US layout lacks come as their characters instead.
    for (std::uint32_t sym : {0x00E9u /* eacute */, 0x20ACu /* EuroSign */, 0xFE52u /* dead_circumflex */})
        EXPECT_EQ(ui_detail::VirtualKeyOfKeysym(sym).vk, 0) << std::hex << sym;
}

TEST_F(HeadlessWindows, AnUnreachableServerFailsWindowCreationWithOneLine) {
    RegisterTestClass(u"KesNoScreen", DefWindowProcW);
    testing::internal::CaptureStderr();
    // A display no server listens on.
    const bool connected = win::test::UseScreen(":1999");
    SetLastError(0);
    HWND first = CreateWindowExW(0, u"KesNoScreen", u"", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr, nullptr,
                                 TestModule(), nullptr);
    const DWORD error = GetLastError();
    HWND second = CreateWindowExW(0, u"KesNoScreen", u"", WS_POPUP, 0, 0, 100, 100, nullptr, nullptr, TestModule(), nullptr);
    // Windows that are never on a screen are still made.
    HWND messageOnly = CreateWindowExW(0, u"KesNoScreen", u"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, TestModule(), nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    win::test::UseScreen(std::nullopt);
    EXPECT_FALSE(connected);
    EXPECT_EQ(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_NOT_READY));
    ASSERT_NE(messageOnly, nullptr);
    DestroyWindow(messageOnly);
    // One line, naming the display, however many windows were refused.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("\":1999\""), std::string::npos) << err;
    // Headless again: windows are made.
    HWND headless = CreateWindowExW(0, u"KesNoScreen", u"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, TestModule(), nullptr);
    EXPECT_NE(headless, nullptr);
    DestroyWindow(headless);
}

// The dialog's rectangle read from the screen through the screen context, as 0x00RRGGBB.
std::vector<std::uint32_t> FromScreen(const RECT& r) {
    const int w = r.right - r.left, h = r.bottom - r.top;
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = w;
    info.bmiHeader.biHeight = -h;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(memory, reinterpret_cast<HGDIOBJ>(bitmap));
    BitBlt(memory, 0, 0, w, h, screen, r.left, r.top, SRCCOPY);
    SelectObject(memory, old);
    std::vector<std::uint32_t> out(static_cast<const std::uint32_t*>(bits), static_cast<const std::uint32_t*>(bits) + w * h);
    DeleteObject(reinterpret_cast<HGDIOBJ>(bitmap));
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    for (auto& p : out) p &= 0x00FFFFFFu;
    return out;
}

std::vector<std::uint32_t> FromPng(const std::string& file) {
    cairo_surface_t* png = cairo_image_surface_create_from_png(file.c_str());
    std::vector<std::uint32_t> out;
    if (cairo_surface_status(png) == CAIRO_STATUS_SUCCESS) {
        const int w = cairo_image_surface_get_width(png), h = cairo_image_surface_get_height(png);
        for (int y = 0; y < h; ++y) {
            const auto* row = reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(png) +
                                                                     y * cairo_image_surface_get_stride(png));
            for (int x = 0; x < w; ++x) out.push_back(row[x] & 0x00FFFFFFu);
        }
    }
    cairo_surface_destroy(png);
    return out;
}

TEST_F(X11ScreenTest, ADialogOnTheScreenHasTheHeadlessPixels) {
    std::vector<BYTE> image = ControlsTemplate(u"Kestrova controls", true);
    const std::string headlessPng = RootPath() + "/headless.png";
    RECT headlessRect{};
    {
        // The same dialog drawn without a screen first.
        ASSERT_TRUE(win::test::UseScreen(""));
        HWND d = CreateDialogIndirectParamW(TestModule(), image.data(), nullptr, Modal, 0);
        ASSERT_NE(d, nullptr);
        PumpUntil([] { return HIWORD(GetQueueStatus(QS_ALLINPUT)) == 0; });
        GetWindowRect(d, &headlessRect);
        ASSERT_TRUE(win::test::WriteWindowPng(d, headlessPng));
        if (const char* dir = std::getenv("KES_PICTURE_DIR")) win::test::WriteWindowPng(d, std::string(dir) + "/x11-headless.png");
        DestroyWindow(d);
        ASSERT_TRUE(win::test::UseScreen(Server().Display()));
    }
    HWND d = CreateDialogIndirectParamW(TestModule(), image.data(), nullptr, Modal, 0);
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(PumpUntilViewable(u"Kestrova controls"));
    RECT r{};
    GetWindowRect(d, &r);
    EXPECT_EQ(r.right - r.left, headlessRect.right - headlessRect.left);
    EXPECT_EQ(r.bottom - r.top, headlessRect.bottom - headlessRect.top);
    const std::vector<std::uint32_t> want = FromPng(headlessPng);
    ASSERT_EQ(want.size(), static_cast<std::size_t>((r.right - r.left) * (r.bottom - r.top)));
    std::vector<std::uint32_t> got;
    // The server shows it once the window painted and answered its Expose.
    PumpUntil([&] {
        got = FromScreen(r);
        return got == want;
    });
    std::size_t differing = 0;
    for (std::size_t i = 0; i < want.size() && i < got.size(); ++i) differing += want[i] != got[i];
    EXPECT_EQ(differing, 0u) << "of " << want.size() << " pixels";
    // Unmapped and mapped again behind the window system's back: the server's Expose is answered
    // from the surface, without a paint.
    std::string id;
    ASSERT_EQ(Tool({"xdotool", "search", "--onlyvisible", "--name", "^Kestrova controls$"}, &id), 0);
    id = id.substr(0, id.find('\n'));
    ASSERT_EQ(Tool({"xdotool", "windowunmap", "--sync", id}), 0);
    ASSERT_NE(FromScreen(r), want);
    ASSERT_EQ(Tool({"xdotool", "windowmap", "--sync", id}), 0);
    // Nothing is pumped meanwhile; each look is a round trip to the server.
    std::vector<std::uint32_t> again = FromScreen(r);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (again != want && std::chrono::steady_clock::now() < end) again = FromScreen(r);
    EXPECT_EQ(again, want);
    if (const char* dir = std::getenv("KES_PICTURE_DIR")) {
        win::test::WriteScreenPng(std::string(dir) + "/x11-screen.png");
        win::test::WriteWindowPng(d, std::string(dir) + "/x11-dialog.png");
    }
    DestroyWindow(d);
}

TEST_F(X11ScreenTest, XdotoolClicksAButtonOfAModalDialog) {
    INT_PTR r = RunModal([&] {
        RECT b;
        {
            std::lock_guard<std::mutex> g(Shared().lock);
            b = Shared().apply;
        }
        Tool({"xdotool", "mousemove", std::to_string((b.left + b.right) / 2), std::to_string((b.top + b.bottom) / 2),
              "click", "1"});
    });
    EXPECT_EQ(r, kApply);
}

TEST_F(X11ScreenTest, XdotoolKeysReachTheDialogManager) {
    struct Case {
        std::vector<std::string> keys;
        INT_PTR result;
    } cases[] = {
        {{"Return"}, IDOK},           // the default button
        {{"Tab", "Return"}, kApply},  // Tab moved the focus to Apply, which Enter presses
        {{"Escape"}, IDCANCEL},
    };
    for (const Case& c : cases) {
        {
            std::lock_guard<std::mutex> g(Shared().lock);
            Shared().editCodes.clear();
            Shared().text.clear();
        }
        INT_PTR r = RunModal([&] {
            Tool({"xdotool", "type", "--delay", "20", "Hi there"});
            std::vector<std::string> argv{"xdotool", "key", "--delay", "20"};
            argv.insert(argv.end(), c.keys.begin(), c.keys.end());
            Tool(argv);
        });
        EXPECT_EQ(r, c.result) << c.keys.front();
        std::lock_guard<std::mutex> g(Shared().lock);
        EXPECT_EQ(Utf16ToUtf8(Shared().text), "Hi there");
        EXPECT_EQ(std::count(Shared().editCodes.begin(), Shared().editCodes.end(), EN_CHANGE), 8);
    }
}

// Alt with a letter on the screen: a mnemonic two controls share ("Port to &listen on:" and
// "Enable &Logging") only moves the focus between them, each press on to the next, and never
// clicks the check box; a mnemonic of one button alone clicks it.
TEST_F(X11ScreenTest, ASharedMnemonicMovesTheFocusAndOnlyAUniqueOneClicks) {
    const std::vector<DialogItemDecl> items{
        Item(kStaticAtom, u"Port to &listen on:", 0xFFFF, SS_LEFT, 10, 12, 70, 8),
        Item(kEditAtom, u"8443", kEdit, WS_TABSTOP | WS_BORDER | ES_AUTOHSCROLL, 85, 10, 60, 12),
        Item(kButtonAtom, u"Enable &Logging", 11, WS_TABSTOP | BS_AUTOCHECKBOX, 10, 30, 100, 10),
        Item(kButtonAtom, u"&Apply", kApply, WS_TABSTOP | BS_PUSHBUTTON, 10, 120, 50, 14),
        Item(kButtonAtom, u"Cancel", IDCANCEL, WS_TABSTOP | BS_PUSHBUTTON, 160, 120, 50, 14),
    };
    const std::vector<BYTE> image = BuildDialogTemplate(
        DialogDecl{.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT | WS_VISIBLE, .x = 20,
                   .y = 20, .cx = 220, .cy = 140, .caption = u"Kestrova modal", .pointSize = 8, .face = u"MS Shell Dlg",
                   .items = items});
    auto codes = [&](int code) {
        std::lock_guard<std::mutex> g(Shared().lock);
        return std::count(Shared().editCodes.begin(), Shared().editCodes.end(), code);
    };
    std::atomic<bool> alternated{true};
    std::thread driver([&] {
        Tool({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Kestrova modal$"});
        // The edit has the first focus; each Alt+L leaves it or comes back to it.
        for (int press = 1; press <= 4; ++press) {
            Tool({"xdotool", "key", "alt+l"});
            const int code = press % 2 ? EN_KILLFOCUS : EN_SETFOCUS;
            const long want = press % 2 ? (press + 1) / 2 : press / 2 + 1;
            if (!WaitUntil([&] { return codes(code) >= want; }, std::chrono::seconds(20))) alternated = false;
        }
        Tool({"xdotool", "key", "alt+a"});
    });
    const INT_PTR r = DialogBoxIndirectParamW(TestModule(), image.data(), nullptr, Modal, 0);
    driver.join();
    EXPECT_TRUE(alternated);
    EXPECT_EQ(r, kApply);   // not 11: the check box was never clicked
}

// Alt+Down opens a drop-down list with the focus, as F4 does, and Alt+Up closes it: from the
// screen they arrive as system keys.
TEST_F(X11ScreenTest, AltDownOpensAComboBoxAndAltUpClosesIt) {
    const std::vector<DialogItemDecl> items{
        Item(kComboBoxAtom, u"", 15, WS_TABSTOP | CBS_DROPDOWNLIST | WS_VSCROLL, 10, 10, 100, 60),
        Item(kComboBoxAtom, u"", 17, WS_TABSTOP | CBS_DROPDOWN | WS_VSCROLL, 10, 30, 100, 60),
        Item(kButtonAtom, u"Cancel", IDCANCEL, WS_TABSTOP | BS_PUSHBUTTON, 160, 120, 50, 14),
    };
    const std::vector<BYTE> image = BuildDialogTemplate(
        DialogDecl{.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT | WS_VISIBLE, .x = 20,
                   .y = 20, .cx = 220, .cy = 140, .caption = u"Kestrova modal", .pointSize = 8, .face = u"MS Shell Dlg",
                   .items = items});
    std::atomic<int> opened{0}, closed{0};
    std::thread driver([&] {
        Tool({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Kestrova modal$"});
        HWND dialog = nullptr;
        WaitUntil([&] {
            std::lock_guard<std::mutex> g(Shared().lock);
            dialog = Shared().dialog;
            return dialog != nullptr;
        }, std::chrono::seconds(20));
        for (int id : {15, 17}) {
            HWND combo = GetDlgItem(dialog, id);
            auto dropped = [&] { return SendMessageW(combo, CB_GETDROPPEDSTATE, 0, 0) != 0; };
            Tool({"xdotool", "key", "alt+Down"});
            if (WaitUntil(dropped, std::chrono::seconds(20))) ++opened;
            Tool({"xdotool", "key", "alt+Up"});
            if (WaitUntil([&] { return !dropped(); }, std::chrono::seconds(20))) ++closed;
            Tool({"xdotool", "key", "Tab"});
        }
        Tool({"xdotool", "key", "Escape"});
    });
    const INT_PTR r = DialogBoxIndirectParamW(TestModule(), image.data(), nullptr, Modal, 0);
    driver.join();
    EXPECT_EQ(opened, 2);
    EXPECT_EQ(closed, 2);
    EXPECT_EQ(r, IDCANCEL);
}

// The server of these tests repeats held keys, as a user's does.
class X11KeyRepeatTest : public X11ScreenTest {
protected:
    bool KeysRepeat() const override { return true; }
};

// A key held down on the screen repeats as the real platform's does: WM_KEYDOWN after
// WM_KEYDOWN with the previous-state bit, no WM_KEYUP until it is let go; a list box steps on.
TEST_F(X11KeyRepeatTest, AHeldKeyRepeatsAsKeyDownsWithThePreviousStateBit) {
    HWND dialog = ShowListDialog(u"Kestrova repeat", 60);
    ASSERT_NE(dialog, nullptr);
    HWND list = GetDlgItem(dialog, 14);
    SendMessageW(list, LB_SETCURSEL, 0, 0);
    SetForegroundWindow(dialog);
    SetFocus(list);
    std::atomic<int> repeats{0};
    std::atomic<bool> released{false};
    int upsBetween = 0, firstDowns = 0;
    std::thread driver([&] {
        Tool({"xdotool", "keydown", "Down"});
        WaitUntil([&] { return repeats >= 3; }, std::chrono::seconds(20));
        Tool({"xdotool", "keyup", "Down"});
    });
    PumpDialogWhile(dialog, [&] { return !released; }, [&](const MSG& m) {
        if (m.wParam != static_cast<WPARAM>(VK_DOWN) || (m.message != WM_KEYDOWN && m.message != WM_KEYUP)) return;
        if (m.message == WM_KEYUP) {
            if (repeats < 3) ++upsBetween;
            else released = true;
        } else if (m.lParam & (1 << 30)) {
            ++repeats;
        } else {
            ++firstDowns;
        }
    });
    driver.join();
    EXPECT_EQ(firstDowns, 1);
    EXPECT_GE(repeats, 3);
    EXPECT_EQ(upsBetween, 0);
    EXPECT_TRUE(released);
    EXPECT_GE(SendMessageW(list, LB_GETCURSEL, 0, 0), 4);
    DestroyWindow(dialog);
}

std::atomic<int> s_heldTop{0};
WNDPROC s_listProc = nullptr;
LRESULT HeldList(HWND w, UINT message, WPARAM wp, LPARAM lp) {
    const LRESULT r = CallWindowProcW(s_listProc, w, message, wp, lp);
    if (message == WM_VSCROLL) s_heldTop = static_cast<int>(SendMessageW(w, LB_GETTOPINDEX, 0, 0));
    return r;
}

// A scroll bar's arrow or track held down with the mouse goes on scrolling until it is let go: one
// press scrolls a line or a page, the held one many, and nothing moves once it is let go.
TEST_F(X11ScreenTest, AHeldScrollArrowOrTrackRepeatsUntilLetGo) {
    HWND dialog = ShowListDialog(u"Kestrova held", 200);
    ASSERT_NE(dialog, nullptr);
    HWND list = GetDlgItem(dialog, 14);
    // The bar's own loop holds the window's thread while the button is down: the list tells its
    // top row from each scroll it takes.
    s_listProc = reinterpret_cast<WNDPROC>(SetWindowLongPtrW(list, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&HeldList)));
    RECT client{};
    GetClientRect(list, &client);
    const int page = static_cast<int>(client.bottom / SendMessageW(list, LB_GETITEMHEIGHT, 0, 0));
    RECT frame{};
    GetWindowRect(list, &frame);
    const int bar = GetSystemMetrics(SM_CXVSCROLL), arrow = GetSystemMetrics(SM_CYVSCROLL);
    struct Case {
        const char* name;
        int y;       // where the pointer is held, from the bottom of the list's frame
        int beyond;  // the top row it must pass while held
    };
    const Case cases[] = {{"down arrow", 1 + arrow / 2, 4}, {"track above the arrow", 1 + arrow + 4, 3 * page}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SendMessageW(list, LB_SETTOPINDEX, 0, 0);
        s_heldTop = 0;
        const POINT at{frame.right - 1 - bar / 2, frame.bottom - c.y};
        std::atomic<int> top{0};
        std::atomic<bool> letGo{false};
        std::thread driver([&] {
            Tool({"xdotool", "mousemove", std::to_string(at.x), std::to_string(at.y), "mousedown", "1"});
            WaitUntil([&] { return s_heldTop > c.beyond; }, std::chrono::seconds(20));
            Tool({"xdotool", "mouseup", "1"});
            letGo = true;
        });
        PumpDialogWhile(dialog, [&] { return !letGo; }, {},
                        [&] { top = static_cast<int>(SendMessageW(list, LB_GETTOPINDEX, 0, 0)); });
        driver.join();
        EXPECT_GT(top, c.beyond);
        // Let go (the release reaches the window), it stays where it was left.
        PumpUntil([] { return false; }, 200);
        const int left = static_cast<int>(SendMessageW(list, LB_GETTOPINDEX, 0, 0));
        PumpUntil([] { return false; }, 600);
        EXPECT_EQ(SendMessageW(list, LB_GETTOPINDEX, 0, 0), left);
    }
    DestroyWindow(dialog);
}

// What a window manager's close button sends: WM_PROTOCOLS with WM_DELETE_WINDOW.
bool SendDeleteWindow(const std::string& display, xcb_window_t window) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    bool ok = !xcb_connection_has_error(c);
    auto atom = [&](const char* name) {
        auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
        xcb_atom_t a = r ? r->atom : XCB_NONE;
        std::free(r);
        return a;
    };
    if (ok) {
        xcb_client_message_event_t e{};
        e.response_type = XCB_CLIENT_MESSAGE;
        e.format = 32;
        e.window = window;
        e.type = atom("WM_PROTOCOLS");
        e.data.data32[0] = atom("WM_DELETE_WINDOW");
        e.data.data32[1] = XCB_CURRENT_TIME;
        xcb_generic_error_t* error =
            xcb_request_check(c, xcb_send_event_checked(c, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&e)));
        ok = error == nullptr;
        std::free(error);
    }
    xcb_disconnect(c);
    return ok;
}

TEST_F(X11ScreenTest, ClosingTheXWindowClosesTheDialog) {
    for (bool destroy : {true, false}) {
        {
            std::lock_guard<std::mutex> g(Shared().lock);
            Shared().closeSeen = false;
        }
        INT_PTR r = RunModal([&] {
            std::string id;
            Tool({"xdotool", "search", "--onlyvisible", "--name", "^Kestrova modal$"}, &id);
            if (destroy) Tool({"xdotool", "windowclose", id.substr(0, id.find('\n'))});
            else SendDeleteWindow(Server().Display(), static_cast<xcb_window_t>(std::stoul(id)));
        });
        EXPECT_EQ(r, IDCANCEL) << (destroy ? "windowclose" : "WM_DELETE_WINDOW");
        std::lock_guard<std::mutex> g(Shared().lock);
        EXPECT_TRUE(Shared().closeSeen) << (destroy ? "windowclose" : "WM_DELETE_WINDOW");
    }
}

struct Heard {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};
std::vector<Heard>& HeardLog() {
    static std::vector<Heard> log;
    return log;
}

LRESULT Recording(HWND w, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_RBUTTONDOWN || message == WM_RBUTTONUP || message == WM_MOUSEWHEEL || message == kDisplayChange ||
        message == WM_LBUTTONDOWN)
        HeardLog().push_back({message, wParam, lParam});
    return DefWindowProcW(w, message, wParam, lParam);
}

const Heard* HeardOf(UINT message) {
    for (const Heard& h : HeardLog())
        if (h.message == message) return &h;
    return nullptr;
}

TEST_F(X11ScreenTest, RightClickAndWheelReachTheWindowUnderThePointer) {
    HeardLog().clear();
    RegisterTestClass(u"KesScreenRecord", Recording);
    HWND w = CreateWindowExW(0, u"KesScreenRecord", u"Kestrova pointer", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 80, 300,
                             200, nullptr, nullptr, TestModule(), nullptr);
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(PumpUntilViewable(u"Kestrova pointer"));
    POINT client{40, 30};
    POINT screen = client;
    ClientToScreen(w, &screen);
    std::thread driver([&] {
        Tool({"xdotool", "mousemove", std::to_string(screen.x), std::to_string(screen.y), "click", "3", "click", "4"});
    });
    const bool heard = PumpUntil([] { return HeardOf(WM_RBUTTONDOWN) && HeardOf(WM_RBUTTONUP) && HeardOf(WM_MOUSEWHEEL); }, 20000);
    driver.join();
    ASSERT_TRUE(heard);
    const Heard* down = HeardOf(WM_RBUTTONDOWN);
    EXPECT_EQ(GET_X_LPARAM(down->lParam), client.x);
    EXPECT_EQ(GET_Y_LPARAM(down->lParam), client.y);
    const Heard* wheel = HeardOf(WM_MOUSEWHEEL);
    EXPECT_EQ(GET_WHEEL_DELTA_WPARAM(wheel->wParam), WHEEL_DELTA);   // button 4 turns it away from the user
    EXPECT_EQ(GET_X_LPARAM(wheel->lParam), screen.x);                 // the wheel's point is on the screen
    EXPECT_EQ(GET_Y_LPARAM(wheel->lParam), screen.y);
    // The cursor is the X pointer, both ways.
    POINT at{};
    ASSERT_TRUE(GetCursorPos(&at));
    EXPECT_EQ(at.x, screen.x);
    EXPECT_EQ(at.y, screen.y);
    ASSERT_TRUE(SetCursorPos(700, 500));
    std::string where;
    Tool({"xdotool", "getmouselocation"}, &where);
    EXPECT_EQ(where.rfind("x:700 y:500 ", 0), 0u) << where;
    DestroyWindow(w);
}

// The window's icons reach the window manager as _NET_WM_ICON: the small one, then the big one,
// each as width, height and ARGB pixels; an icon taken away takes the property with it.
TEST_F(X11ScreenTest, TheWindowsIconsAreTheWindowManagersNetWmIcon) {
    auto solid = [](std::uint32_t rgb, int size) {
        const std::vector<BYTE> mask(static_cast<std::size_t>(size * size), 0);
        const std::vector<std::uint32_t> pixels(static_cast<std::size_t>(size * size), rgb);
        HBITMAP maskBitmap = CreateBitmap(size, size, 1, 1, mask.data());
        HBITMAP colorBitmap = CreateBitmap(size, size, 1, 32, pixels.data());
        ICONINFO info{TRUE, 0, 0, maskBitmap, colorBitmap};
        HICON icon = CreateIconIndirect(&info);
        DeleteObject(reinterpret_cast<HGDIOBJ>(maskBitmap));
        DeleteObject(reinterpret_cast<HGDIOBJ>(colorBitmap));
        return icon;
    };
    HICON small = solid(0xDC0000, 16), big = solid(0x00C800, 32);
    RegisterTestClass(u"KesScreenIcons", DefWindowProcW);
    HWND window = CreateWindowExW(0, u"KesScreenIcons", u"Kestrova icons", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 60, 60, 300,
                                  200, nullptr, nullptr, TestModule(), nullptr);
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(PumpUntilViewable(u"Kestrova icons"));
    std::string id;
    Tool({"xdotool", "search", "--onlyvisible", "--name", "^Kestrova icons$"}, &id);
    id = id.substr(0, id.find('\n'));
    auto property = [&] {
        std::string out;
        Tool({"xprop", "-id", id, "-notype", "-f", "_NET_WM_ICON", "32c", "_NET_WM_ICON"}, &out);
        return out;
    };
    EXPECT_NE(property().find("not found"), std::string::npos) << property();

    SendMessageW(window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small));
    SendMessageW(window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big));
    std::string expected = "_NET_WM_ICON = 16, 16";
    for (int i = 0; i < 16 * 16; ++i) expected += ", " + std::to_string(0xFFDC0000u);
    expected += ", 32, 32";
    for (int i = 0; i < 32 * 32; ++i) expected += ", " + std::to_string(0xFF00C800u);
    std::string seen;
    EXPECT_TRUE(PumpUntilScreen([&] { return (seen = property()).find(expected) == 0; })) << seen.substr(0, 200);

    SendMessageW(window, WM_SETICON, ICON_SMALL, 0);
    SendMessageW(window, WM_SETICON, ICON_BIG, 0);
    EXPECT_TRUE(PumpUntilScreen([&] { return (seen = property()).find("not found") != std::string::npos; })) << seen;
    DestroyWindow(window);
    DestroyIcon(small);
    DestroyIcon(big);
}

TEST_F(X11ScreenTest, XWindowsCarryTheirWindowsNamesOwnerAndKind) {
    RegisterTestClass(u"KesScreenPlain", DefWindowProcW);
    HWND owner = CreateWindowExW(0, u"KesScreenPlain", u"Kestrova owner \u00e9t\u00e9", WS_OVERLAPPEDWINDOW | WS_VISIBLE,
                                 50, 50, 300, 200, nullptr, nullptr, TestModule(), nullptr);
    HWND popup = CreateWindowExW(0, u"KesScreenPlain", u"Kestrova popup", WS_POPUP | WS_BORDER | WS_VISIBLE, 80, 80, 100,
                                 60, owner, nullptr, TestModule(), nullptr);
    ASSERT_TRUE(owner && popup);
    ASSERT_TRUE(PumpUntilViewable(u"Kestrova owner \u00e9t\u00e9"));
    ASSERT_TRUE(PumpUntilViewable(u"Kestrova popup"));
    auto idOf = [&](const char* title) {
        std::string id;
        Tool({"xdotool", "search", "--onlyvisible", "--name", title}, &id);
        return id.substr(0, id.find('\n'));
    };
    const std::string ownerId = idOf("^Kestrova owner"), popupId = idOf("^Kestrova popup$");
    std::string props, popupProps, popupInfo;
    ASSERT_EQ(Tool({"xprop", "-id", ownerId}, &props), 0);
    ASSERT_EQ(Tool({"xprop", "-id", popupId}, &popupProps), 0);
    ASSERT_EQ(Tool({"xwininfo", "-id", popupId}, &popupInfo), 0);
    const std::string ownerHex = [&] {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "0x%lx", std::stoul(ownerId));
        return std::string(buffer);
    }();
    for (const std::string& want : {std::string("WM_CLASS(STRING) = \"KesScreenPlain\", \"KesScreenPlain\""),
                                    std::string("_NET_WM_NAME(UTF8_STRING) = \"Kestrova owner \xc3\xa9t\xc3\xa9\""),
                                    "_NET_WM_PID(CARDINAL) = " + std::to_string(::getpid()),
                                    std::string("WM_PROTOCOLS(ATOM): protocols  WM_DELETE_WINDOW"),
                                    std::string("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0, 0x0, 0x0, 0x0")})
        EXPECT_NE(props.find(want), std::string::npos) << want << "\n" << props;
    EXPECT_NE(popupProps.find("WM_TRANSIENT_FOR(WINDOW): window id # " + ownerHex), std::string::npos) << popupProps;
    // A pop-up without a caption is not the window manager's; a captioned window is.
    EXPECT_NE(popupInfo.find("Override Redirect State: yes"), std::string::npos) << popupInfo;
    std::string ownerInfo;
    Tool({"xwininfo", "-id", ownerId}, &ownerInfo);
    EXPECT_NE(ownerInfo.find("Override Redirect State: no"), std::string::npos) << ownerInfo;
    DestroyWindow(popup);
    DestroyWindow(owner);
}

TEST_F(X11ScreenTest, TheCaptureWindowGetsClicksOutsideItsWindow) {
    HeardLog().clear();
    RegisterTestClass(u"KesScreenRecord", Recording);
    HWND w = CreateWindowExW(0, u"KesScreenRecord", u"Kestrova capture", WS_POPUP | WS_VISIBLE, 100, 100, 200, 100,
                             nullptr, nullptr, TestModule(), nullptr);
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(PumpUntilViewable(u"Kestrova capture"));
    SetCapture(w);
    // The root window, where no window of the process is: only a pointer grab brings the click here.
    std::thread driver([&] { Tool({"xdotool", "mousemove", "700", "600", "click", "1"}); });
    const bool heard = PumpUntil([] { return HeardOf(WM_LBUTTONDOWN) != nullptr; }, 20000);
    driver.join();
    ASSERT_TRUE(heard);
    EXPECT_EQ(GET_X_LPARAM(HeardOf(WM_LBUTTONDOWN)->lParam), 600);
    EXPECT_EQ(GET_Y_LPARAM(HeardOf(WM_LBUTTONDOWN)->lParam), 500);
    ReleaseCapture();
    DestroyWindow(w);
}

TEST_F(X11ScreenTest, MovesSizesAndFocusFromTheServerReachTheWindows) {
    RegisterTestClass(u"KesScreenPlain", DefWindowProcW);
    auto make = [&](const char16_t* title, int x) {
        return CreateWindowExW(0, u"KesScreenPlain", title, WS_OVERLAPPEDWINDOW | WS_VISIBLE, x, 50, 200, 150, nullptr,
                               nullptr, TestModule(), nullptr);
    };
    HWND a = make(u"Kestrova first", 50);
    HWND b = make(u"Kestrova second", 400);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(PumpUntilViewable(u"Kestrova first"));
    ASSERT_TRUE(PumpUntilViewable(u"Kestrova second"));
    ASSERT_EQ(GetForegroundWindow(), b);
    struct Case {
        std::vector<std::string> action;
        RECT want;
    } cases[] = {
        {{"windowmove", "300", "200"}, {300, 200, 500, 350}},
        {{"windowsize", "260", "180"}, {300, 200, 560, 380}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{"xdotool", "search", "--name", "^Kestrova first$"};
        argv.insert(argv.end(), c.action.begin(), c.action.end());
        ASSERT_EQ(Tool(argv), 0) << c.action.front();
        RECT r{};
        EXPECT_TRUE(PumpUntil([&] {
            GetWindowRect(a, &r);
            return r.left == c.want.left && r.top == c.want.top && r.right == c.want.right && r.bottom == c.want.bottom;
        }, 20000)) << c.action.front() << ": " << r.left << "," << r.top << " " << r.right << "," << r.bottom;
    }
    // The keyboard given to the first window makes it the active one. The second window's own
    // request for the keyboard is awaited first, so that it cannot come after ours.
    std::string focused;
    EXPECT_TRUE(PumpUntil([&] {
        focused.clear();
        return Tool({"xdotool", "getwindowfocus", "getwindowname"}, &focused) == 0 && focused == "Kestrova second\n";
    }, 20000)) << focused;
    ASSERT_EQ(Tool({"xdotool", "search", "--name", "^Kestrova first$", "windowfocus"}), 0);
    EXPECT_TRUE(PumpUntil([&] { return GetForegroundWindow() == a && GetActiveWindow() == a; }, 20000));
    DestroyWindow(b);
    DestroyWindow(a);
}

TEST_F(X11ScreenTest, MonitorsAndTheWorkAreaComeFromTheServer) {
    // Xvfb's screen at the start.
    MONITORINFOEXW info{};
    info.cbSize = sizeof info;
    HMONITOR one = MonitorFromPoint(POINT{10, 10}, MONITOR_DEFAULTTONULL);
    ASSERT_TRUE(GetMonitorInfoW(one, &info));
    EXPECT_EQ(info.rcMonitor.right - info.rcMonitor.left, 1280);
    EXPECT_EQ(info.rcMonitor.bottom - info.rcMonitor.top, 1024);
    EXPECT_EQ(MonitorFromPoint(POINT{900, 10}, MONITOR_DEFAULTTONULL), one);

    HeardLog().clear();
    RegisterTestClass(u"KesScreenRecord", Recording);
    HWND w = CreateWindowExW(0, u"KesScreenRecord", u"Kestrova monitors", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 200,
                             100, nullptr, nullptr, TestModule(), nullptr);
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(PumpUntilViewable(u"Kestrova monitors"));
    // A window manager's work area, kept current.
    ASSERT_EQ(Tool({"xprop", "-root", "-format", "_NET_WORKAREA", "32c", "-set", "_NET_WORKAREA", "0, 0, 1280, 984"}), 0);
    ASSERT_TRUE(PumpUntil([&] { return HeardOf(kDisplayChange) != nullptr; }, 20000));
    ASSERT_TRUE(GetMonitorInfoW(MonitorFromPoint(POINT{10, 10}, MONITOR_DEFAULTTONULL), &info));
    EXPECT_EQ(info.rcWork.bottom, 984);
    EXPECT_EQ(info.rcMonitor.bottom, 1024);
    EXPECT_EQ(LOWORD(HeardOf(kDisplayChange)->lParam), 1280);
    EXPECT_EQ(HIWORD(HeardOf(kDisplayChange)->lParam), 1024);
    DestroyWindow(w);
}

// The server dies (as when its session ends first): killed, and gone once the call returns. The
// fixture reaps it later.
void KillServer(pid_t server) {
    ASSERT_EQ(::kill(server, SIGKILL), 0);
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(server), &info, WEXITED | WNOWAIT), 0);
}

// The reader notices the server gone and ends; what the program sees stays sound, and closing
// the screen joins the reader at once.
TEST_F(X11ScreenTest, AWindowOutlivesItsServer) {
    HeardLog().clear();
    RegisterTestClass(u"KesScreenRecord", Recording);
    HWND w = CreateWindowExW(0, u"KesScreenRecord", u"Kestrova outlived", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 80, 300,
                             200, nullptr, nullptr, TestModule(), nullptr);
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(PumpUntilViewable(u"Kestrova outlived"));
    KillServer(Server().Pid());
    ASSERT_TRUE(PumpUntilScreen([] { return win::test::ScreenLost(); }));

    // The window lives on in its surface: painted, moved, hidden and shown, the pointer asked for.
    InvalidateRect(w, nullptr, TRUE);
    UpdateWindow(w);
    EXPECT_TRUE(SetWindowPos(w, nullptr, 30, 40, 250, 150, SWP_NOZORDER));
    ShowWindow(w, SW_HIDE);
    ShowWindow(w, SW_SHOW);
    RECT rect{};
    ASSERT_TRUE(GetWindowRect(w, &rect));
    EXPECT_EQ(rect.left, 30);
    EXPECT_EQ(rect.right - rect.left, 250);
    POINT pointer{};
    GetCursorPos(&pointer);
    // Its messages keep coming, and a quit ends the loop.
    constexpr UINT kLater = WM_APP + 5;
    ASSERT_TRUE(PostMessageW(w, kLater, 7, 0));
    PostQuitMessage(3);
    bool later = false;
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        if (msg.message == kLater && msg.wParam == 7) later = true;
        DispatchMessageW(&msg);
    }
    EXPECT_TRUE(later);
    EXPECT_EQ(msg.wParam, 3u);

    // A new top-level window connects again: with no server on the display it fails as one on an
    // unreachable display does. Another test's server may have taken the display's number since,
    // and then the window is on that live screen, never on the lost one.
    SetLastError(0);
    HWND second = CreateWindowExW(0, u"KesScreenRecord", u"Kestrova too late", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 100,
                                  100, nullptr, nullptr, TestModule(), nullptr);
    if (second) {
        EXPECT_FALSE(win::test::ScreenLost());
        DestroyWindow(second);
    } else {
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_READY));
    }
    EXPECT_TRUE(DestroyWindow(w));

    // Shutting the screen down does not wait on the ended reader.
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        win::test::UseScreen(std::nullopt);
        closed = true;
    });
    const bool inTime = WaitUntil([&] { return closed.load(); }, std::chrono::seconds(20));
    if (!inTime) {
        std::fprintf(stderr, "closing the screen of a dead server hangs\n");
        std::abort();   // rather than hanging the suite
    }
    closer.join();
}

TEST_F(X11ScreenTest, AProgramWhoseServerWentEndsCleanly) {
    // The program keeps its own platform root; it ends through its exit handlers (where the
    // thread sanitizer reports threads left unjoined, failing its exit status).
    const std::string peerRoot = RootPath() + "/peer";
    ASSERT_EQ(std::system(("mkdir -p '" + peerRoot + "'").c_str()), 0);
    PeerProcess peer({"/usr/bin/env", "DISPLAY=" + Server().Display(), "KESTROVA_UI=x11", "KESTROVA_ROOT=" + peerRoot,
                      KES_SCREEN_LOSS_PEER, "Kestrova gone server"});
    ASSERT_TRUE(peer.WaitForOutput("ready\n", std::chrono::seconds(20))) << peer.Output();
    ASSERT_TRUE(PumpUntilViewable(u"Kestrova gone server"));
    KillServer(Server().Pid());
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool lost = false;
    while (!lost && std::chrono::steady_clock::now() < end) {
        peer.Write("lost\n");
        lost = peer.WaitForOutput("lost 1\n", std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(lost) << peer.Output();
    peer.Write("ping\n");
    ASSERT_TRUE(peer.WaitForOutput("pong\n", std::chrono::seconds(20))) << peer.Output();
    peer.Write("quit\n");
    EXPECT_EQ(peer.WaitForExit(std::chrono::seconds(20)), 0) << peer.Output();
    EXPECT_NE(peer.Output().find("ended\n"), std::string::npos) << peer.Output();
    EXPECT_EQ(peer.Output().find("ThreadSanitizer"), std::string::npos) << peer.Output();
}

}  // namespace
}  // namespace kes::test
