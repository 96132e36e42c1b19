/*
 * Checks the tray icon class against a simulated notification area, whose recorded facts show what
 * the shell was told, as opposed to what the class believes. An Owner pairs a window with a tray
 * icon, and OwnerProc finds that icon through the window's user data, passes callback and
 * owner-draw messages to it and logs what arrives in g_got. The fixture empties the shell and the
 * log around each test. Many tests walk a table of cases whose lambdas perform the call, with a
 * fresh Owner per case where state must not carry over. Menus that pop up block the calling
 * thread, so a second thread plays the user there.
 */
#include "shared/gui/KSTrayNotifyIcon.h"

#include "platform/gdi/Gdi.h"
#include "platform/mfc/app/AfxState.h"
#include "platform/resources/DataResource.h"
#include "platform/resources/MenuTemplate.h"
#include "platform/resources/Resources.h"
#include "platform/ui/input/Input.h"
#include "platform/ui/menus/Menu.h"
#include "platform/ui/menus/MenuTest.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/SystemMetrics.h"
#include "platform/ui/window/Window.h"
#include "support/HeadlessWindows.h"
#include "support/TempRoot.h"

#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kes::test {
namespace {

using namespace win;

constexpr UINT kCallback = WM_USER + 200;
constexpr UINT kIconId = 7135;   // ids of this test alone, apart from the library's resources
constexpr UINT kOtherMenuId = 7136;
constexpr UINT kFlatMenuId = 7137;
constexpr UINT kOpen = 32771;
constexpr UINT kExit = 57665;
constexpr UINT kConnect = 1122;

// The icon's own menu (resource id = icon id), another one, and one without a sub-menu.
const MenuResource kIconMenu(kIconId,
                             {{u"Tray", 0, MF_POPUP, {{u"&Open", kOpen}, {u"", 0, MF_SEPARATOR}, {u"E&xit", kExit}}}});
const MenuResource kOtherMenu(kOtherMenuId, {{u"Other", 0, MF_POPUP, {{u"&Connect", kConnect}, {u"E&xit", kExit}}}});
const MenuResource kFlatMenu(kFlatMenuId, {{u"&Flat", 40001}});
const StringResource kTipString(7140, u"Kestrova Connect - not logged in");

// What the owner windows got, on the test's thread.
std::vector<MSG> g_got;

LRESULT OwnerProc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
    // The user data is set after CreateWindowExW has returned, so messages sent during creation
    // find a null tray and must cope with it.
    auto* tray = reinterpret_cast<CKSTrayNotifyIcon*>(GetWindowLongPtrW(w, GWLP_USERDATA));
    switch (m) {
    case kCallback:
        // Logged before the tray icon handles it, so the callback stands in the log ahead of the
        // messages that its menu causes.
        g_got.push_back(MSG{w, m, wp, lp, 0, {}});
        return tray ? tray->HandleTrayMessage(wp, lp) : 0;
    case WM_COMMAND:
    case WM_TIMER:
    case WM_NULL: g_got.push_back(MSG{w, m, wp, lp, 0, {}}); return 0;
    // The owner's part: the headers of the tray menu are measured and drawn by the menu.
    case WM_MEASUREITEM:
        if (!tray || reinterpret_cast<MEASUREITEMSTRUCT*>(lp)->CtlType != ODT_MENU) break;
        // The lParam is logged as 0 because the structure it points to is valid just while this
        // message is handled.
        g_got.push_back(MSG{w, m, wp, 0, 0, {}});
        tray->GetMenu().MeasureItem(reinterpret_cast<MEASUREITEMSTRUCT*>(lp));
        return TRUE;
    case WM_DRAWITEM:
        if (!tray || reinterpret_cast<DRAWITEMSTRUCT*>(lp)->CtlType != ODT_MENU) break;
        g_got.push_back(MSG{w, m, wp, 0, 0, {}});
        tray->GetMenu().DrawItem(reinterpret_cast<DRAWITEMSTRUCT*>(lp));
        return TRUE;
    default: break;
    }
    // The number of a registered message is known at run time, so it cannot be a case label. It is
    // looked up afresh for each message because one test moves to a session where the number
    // differs.
    if (m == RegisterWindowMessageW(u"TaskbarCreated")) g_got.push_back(MSG{w, m, wp, lp, 0, {}});
    return DefWindowProcW(w, m, wp, lp);
}

// The window is compared as well as the message, since g_got collects the messages of each window
// that uses OwnerProc.
int Count(HWND w, UINT message) {
    int n = 0;
    for (const MSG& m : g_got) n += m.hwnd == w && m.message == message;
    return n;
}

// Returns a copy of the shell's view at this moment, so it has to be called again after each
// change. No value means that the shell holds no icon under this window and id.
std::optional<win::test::NotifyIconFacts> IconOf(HWND w, UINT id = kIconId) {
    for (const auto& f : win::test::NotifyIcons())
        if (f.window == w && f.id == id) return f;
    return std::nullopt;
}

// A separator contributes an empty text, which is why the expected lists hold u"" between the
// commands.
std::vector<std::u16string> Texts(HMENU menu) {
    std::vector<std::u16string> out;
    for (const auto& item : win::test::ReadMenu(menu)) out.push_back(item.text);
    return out;
}

// System icons are shared: the same id gives the same handle, so the tests can compare handles
// directly.
HICON SystemIcon(LPCWSTR id) { return LoadIconW(nullptr, id); }

// A bitmap of the small-icon size in one colour.
HBITMAP SolidBitmap(COLORREF color) {
    HDC screen = GetDC(nullptr);
    // Compatible with the screen, since a fresh memory context would yield a monochrome bitmap.
    HBITMAP bitmap = CreateCompatibleBitmap(screen, GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON));
    HDC dc = CreateCompatibleDC(screen);
    HGDIOBJ old = SelectObject(dc, ToGdiObj(bitmap));
    RECT all{0, 0, GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON)};
    HBRUSH brush = CreateSolidBrush(color);
    FillRect(dc, &all, brush);
    DeleteObject(ToGdiObj(brush));
    // The bitmap is taken out of the context before it is returned, because a bitmap can be
    // selected into just one context at a time. The caller deletes it.
    SelectObject(dc, old);
    DeleteDC(dc);
    ReleaseDC(nullptr, screen);
    return bitmap;
}

// The colours an icon gives drawn over blue: its four corners and its middle.
std::vector<COLORREF> DrawnOverBlue(HICON icon) {
    const int cx = GetSystemMetrics(SM_CXSMICON), cy = GetSystemMetrics(SM_CYSMICON);
    HDC screen = GetDC(nullptr);
    HBITMAP canvas = CreateCompatibleBitmap(screen, cx, cy);
    HDC dc = CreateCompatibleDC(screen);
    HGDIOBJ old = SelectObject(dc, ToGdiObj(canvas));
    RECT all{0, 0, cx, cy};
    HBRUSH blue = CreateSolidBrush(RGB(0, 0, 255));
    // The blue ground makes transparency visible: a pixel that the icon's mask lets through stays
    // blue in the samples.
    FillRect(dc, &all, blue);
    DeleteObject(ToGdiObj(blue));
    DrawIconEx(dc, 0, 0, icon, cx, cy, 0, nullptr, DI_NORMAL);
    // The order is top left, top right, middle, bottom left, bottom right; the canvas test picks
    // single samples by these indexes.
    std::vector<COLORREF> out = {GetPixel(dc, 0, 0), GetPixel(dc, cx - 1, 0), GetPixel(dc, cx / 2, cy / 2),
                                 GetPixel(dc, 0, cy - 1), GetPixel(dc, cx - 1, cy - 1)};
    SelectObject(dc, old);
    DeleteDC(dc);
    DeleteObject(ToGdiObj(canvas));
    ReleaseDC(nullptr, screen);
    return out;
}

// An .ico image with one opaque 32-bit image of each size and colour.
std::vector<BYTE> IcoFile(const std::vector<std::pair<int, COLORREF>>& images) {
    std::vector<BYTE> out;
    // The format stores its numbers with the low byte first.
    auto put16 = [&](unsigned v) { out.push_back(BYTE(v)), out.push_back(BYTE(v >> 8)); };
    auto put32 = [&](DWORD v) { put16(v & 0xFFFF), put16(v >> 16); };
    put16(0), put16(1), put16(static_cast<unsigned>(images.size()));
    // The images follow a 6-byte header and one 16-byte entry each, so with two images the first
    // begins at 6 + 32 = 38.
    DWORD offset = static_cast<DWORD>(6 + 16 * images.size());
    std::vector<DWORD> sizes;
    for (const auto& [side, color] : images) {
        (void)color;
        // Header, 4 bytes per pixel, then a one-bit mask whose rows are padded to 4 bytes. Side 32
        // gives 40 + 4096 + 128 = 4264 and side 16 gives 40 + 1024 + 64 = 1128. The second of two
        // images, after a 32-pixel one, thus begins at 38 + 4264 = 4302.
        const DWORD size = 40 + DWORD(side * side * 4) + DWORD(((side + 31) / 32) * 4 * side);
        out.push_back(BYTE(side)), out.push_back(BYTE(side)), out.push_back(0), out.push_back(0);
        put16(1), put16(32), put32(size), put32(offset);
        offset += size;
    }
    for (const auto& [side, color] : images) {
        // The height is doubled because it counts the colour rows and the mask rows together. The
        // six zeros that follow fill the rest of the 40-byte header.
        put32(40), put32(DWORD(side)), put32(DWORD(side * 2)), put16(1), put16(32);
        for (int i = 0; i < 6; ++i) put32(0);
        for (int i = 0; i < side * side; ++i) {
            // Blue comes first in memory; the 255 pushed after the three colours is the alpha,
            // fully opaque.
            out.push_back(GetBValue(color)), out.push_back(GetGValue(color)), out.push_back(GetRValue(color));
            out.push_back(255);
        }
        // A mask of zeros, which makes the whole image opaque.
        out.insert(out.end(), static_cast<size_t>(((side + 31) / 32) * 4 * side), 0);
    }
    return out;
}

// GetIconInfo fails for a destroyed icon, which is the actual test. On success it hands out new
// copies of the bitmaps, and these have to be deleted here.
bool IconAlive(HICON icon) {
    ICONINFO info{};
    if (!GetIconInfo(icon, &info)) return false;
    DeleteObject(ToGdiObj(info.hbmMask));
    if (info.hbmColor) DeleteObject(ToGdiObj(info.hbmColor));
    return true;
}

// An owner window with its framework object and its tray icon; the window goes first, as the
// tray icon requires.
struct Owner {
    Owner() {
        hwnd = CreateWindowExW(0, u"KSTrayOwner", u"Tray owner", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                               reinterpret_cast<HINSTANCE>(0x400000), nullptr);
        wnd.Attach(hwnd);
        // The window now points into this object, so an Owner must stay where it was built for as
        // long as the window lives.
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&tray));
    }
    // This body runs before the members are destroyed, so the window goes while the tray icon
    // still exists. The IsWindow test allows for a test that has destroyed the window itself, and
    // Detach keeps the framework object from acting on the dead handle.
    ~Owner() {
        if (IsWindow(hwnd)) DestroyWindow(hwnd);
        wnd.Detach();
    }
    // With the default of 0 the menu is kIconMenu, whose resource id equals the icon's id.
    BOOL Create(UINT menuId = 0) {
        return tray.Create(&wnd, kIconId, u"Kestrova Connect", SystemIcon(IDI_APPLICATION), kCallback, menuId);
    }

    HWND hwnd = nullptr;
    mfc::CWnd wnd;
    CKSTrayNotifyIcon tray;
};

// Empties the shell's icons and the message log both before and after each test, so neither an
// icon left behind nor an old message can count in the next one.
class TrayIcon : public HeadlessWindows {
protected:
    void SetUp() override {
        HeadlessWindows::SetUp();
        win::test::ResetNotifyIcons();
        RegisterTestClass(u"KSTrayOwner", OwnerProc);
        g_got.clear();
    }
    void TearDown() override {
        win::test::ResetNotifyIcons();
        g_got.clear();
        HeadlessWindows::TearDown();
    }
};

// The seven cases cover each overload of Create and CreateWithBalloon, and the form with a plain
// icon also with a second menu. All of them must give the same tooltip, callback and version.
TEST_F(TrayIcon, CreationAddsTheIconThenSetsVersion3WithTheMenuOfItsId) {
    HICON frames[3] = {SystemIcon(IDI_WARNING), SystemIcon(IDI_ERROR), SystemIcon(IDI_INFORMATION)};
    HBITMAP red = SolidBitmap(RGB(255, 0, 0));
    struct Case {
        const char* name;
        std::function<BOOL(Owner&)> create;
        std::vector<std::u16string> menu;
        HICON icon;   // null: the icon made from the red bitmap
        bool animating;
        std::u16string balloonText, balloonTitle;
        DWORD balloonFlags;
        UINT balloonTimeout;
    } cases[] = {
        {"an icon, menu id 0: the icon id's menu", [](Owner& o) { return o.Create(0); },
         {u"&Open", u"", u"E&xit"}, SystemIcon(IDI_APPLICATION), false, u"", u"", 0, 0},
        {"an icon and another menu", [](Owner& o) { return o.Create(kOtherMenuId); },
         {u"&Connect", u"E&xit"}, SystemIcon(IDI_APPLICATION), false, u"", u"", 0, 0},
        {"frames",
         [&](Owner& o) {
             // A delay of 3600000 ms is one hour, so no real tick can turn the frames during the
             // test and frames[0] is certain to be the one shown.
             return o.tray.Create(&o.wnd, kIconId, u"Kestrova Connect", frames, 3, 3600000, kCallback, 0);
         },
         {u"&Open", u"", u"E&xit"}, frames[0], true, u"", u"", 0, 0},
        {"a bitmap", [&](Owner& o) { return o.tray.Create(&o.wnd, kIconId, u"Kestrova Connect", red, kCallback, 0); },
         {u"&Open", u"", u"E&xit"}, nullptr, false, u"", u"", 0, 0},
        {"a balloon, quiet", [](Owner& o) {
             return o.tray.CreateWithBalloon(&o.wnd, kIconId, u"Kestrova Connect", u"Logged in", u"Kestrova", 10000, 2,
                                             SystemIcon(IDI_APPLICATION), kCallback, 0, TRUE);
         },
         {u"&Open", u"", u"E&xit"}, SystemIcon(IDI_APPLICATION), false, u"Logged in", u"Kestrova",
         NIIF_INFO | NIIF_NOSOUND, 10000},
        {"a balloon over frames", [&](Owner& o) {
             return o.tray.CreateWithBalloon(&o.wnd, kIconId, u"Kestrova Connect", u"Connecting", u"Kestrova", 5000, 0,
                                             frames, 3, 3600000, kCallback, kOtherMenuId, FALSE);
         },
         {u"&Connect", u"E&xit"}, frames[0], true, u"Connecting", u"Kestrova", NIIF_WARNING, 5000},
        {"a balloon over a bitmap", [&](Owner& o) {
             return o.tray.CreateWithBalloon(&o.wnd, kIconId, u"Kestrova Connect", u"Offline", u"Kestrova", 3000, 1,
                                             red, kCallback, 0, FALSE);
         },
         {u"&Open", u"", u"E&xit"}, nullptr, false, u"Offline", u"Kestrova", NIIF_ERROR, 3000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        win::test::ResetNotifyIcons();
        Owner o;
        ASSERT_TRUE(c.create(o));
        auto f = IconOf(o.hwnd);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->callbackMessage, kCallback);
        EXPECT_EQ(f->tip, u"Kestrova Connect");
        // Read back from the shell, so it shows that the NIM_SETVERSION after the add reached the
        // icon.
        EXPECT_EQ(f->version, NOTIFYICON_VERSION);
        EXPECT_EQ(f->state, 0u);
        if (c.icon) {
            EXPECT_EQ(f->icon, c.icon);
        } else {
            // The icon is made inside the class and its handle is not known here, so it is judged
            // by what it draws. A blue sample would betray a transparent pixel.
            EXPECT_EQ(DrawnOverBlue(f->icon), std::vector<COLORREF>(5, RGB(255, 0, 0))) << "an opaque red icon";
        }
        EXPECT_EQ(o.tray.GetIcon(), f->icon);
        EXPECT_EQ(o.tray.IsAnimating(), c.animating);
        EXPECT_EQ(f->balloonText, c.balloonText);
        EXPECT_EQ(f->balloonTitle, c.balloonTitle);
        EXPECT_EQ(f->balloonFlags, c.balloonFlags);
        EXPECT_EQ(f->balloonTimeout, c.balloonTimeout);
        EXPECT_EQ(o.tray.GetTooltipText(), CKSString(u"Kestrova Connect"));
        EXPECT_EQ(o.tray.GetOwner(), &o.wnd);

        HMENU popup = GetSubMenu(o.tray.GetMenu().GetSafeHmenu(), 0);
        ASSERT_NE(popup, nullptr);
        EXPECT_EQ(Texts(popup), c.menu);
        // The tray icon starts with item 0 by position as its default, and creation applies that
        // to the first sub-menu.
        EXPECT_TRUE(win::test::ReadMenu(popup)[0].isDefault) << "the stored default: position 0";
    }
    // Deleted after the loop because several cases build an icon from it; the icons hold copies of
    // their own.
    DeleteObject(ToGdiObj(red));
}

// The cases fail at successive checks of CreateCommon: loading the menu, finding its sub-menu, a
// missing owner handle, and a handle that no longer names a window.
TEST_F(TrayIcon, CreationFailsWithoutMenuSubMenuOrOwnerWindow) {
    HWND gone =
        CreateWindowExW(0, u"KSTrayOwner", u"gone", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, TestModule(), nullptr);
    mfc::CWnd goneWnd;
    // The object keeps the handle after the window is destroyed. It is not null, so the IsWindow
    // check has to reject it.
    goneWnd.Attach(gone);
    DestroyWindow(gone);
    struct Case {
        const char* name;
        UINT menuId;
        std::function<mfc::CWnd*(Owner&)> owner;
    } cases[] = {
        {"no such menu", 999, [](Owner& o) { return &o.wnd; }},
        {"a menu without a sub-menu", kFlatMenuId, [](Owner& o) { return &o.wnd; }},
        {"no owner", 0, [](Owner&) { return nullptr; }},
        {"an owner that is no window", 0, [&](Owner&) { return &goneWnd; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Owner o;
        EXPECT_FALSE(o.tray.Create(c.owner(o), kIconId, u"Kestrova Connect", SystemIcon(IDI_APPLICATION), kCallback,
                                   c.menuId));
        EXPECT_TRUE(win::test::NotifyIcons().empty());
        // Nothing was subclassed: a restart of the taskbar brings no icon.
        win::test::RestartTaskbar();
        // Delivers the restart message to the owner; a hook left behind by the failed creation
        // would answer it by adding the icon.
        Pump();
        EXPECT_TRUE(win::test::NotifyIcons().empty());
    }
    // Takes the dead handle out, so that the object's destructor does not act on it.
    goneWnd.Detach();
}

TEST_F(TrayIcon, ATaskbarRestartBringsBackIconTipAndCallbackOnly) {
    HICON frames[3] = {SystemIcon(IDI_WARNING), SystemIcon(IDI_ERROR), SystemIcon(IDI_INFORMATION)};
    struct Case {
        const char* name;
        // How many of the next adds the simulated shell refuses. With 1, Create answers FALSE, yet
        // the owner is already hooked.
        int refusedAdds;
        std::function<BOOL(Owner&)> create;
        HICON icon;   // after one tick
    } cases[] = {
        {"shown, hidden, with a balloon", 0, [](Owner& o) {
             // This case puts a balloon and a hidden state into the record. The restart must bring
             // back neither, which the checks on state, text and flags below show.
             return o.tray.CreateWithBalloon(&o.wnd, kIconId, u"Kestrova Connect", u"Logged in", u"Kestrova", 10000, 2,
                                             SystemIcon(IDI_APPLICATION), kCallback, 0, FALSE) &&
                    o.tray.HideIcon();
         },
         SystemIcon(IDI_APPLICATION)},
        {"refused by the shell", 1, [](Owner& o) { return o.Create(); }, SystemIcon(IDI_APPLICATION)},
        {"animated, refused by the shell", 1, [&](Owner& o) {
             return o.tray.Create(&o.wnd, kIconId, u"Kestrova Connect", frames, 3, 3600000, kCallback, 0);
         },
         frames[1]},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        win::test::ResetNotifyIcons();
        g_got.clear();
        Owner o;
        win::test::FailNotifyIconAdds(c.refusedAdds);
        EXPECT_EQ(c.create(o), c.refusedAdds == 0);
        EXPECT_EQ(IconOf(o.hwnd).has_value(), c.refusedAdds == 0);
        // The animation runs even while the shell has no icon.
        SendMessageW(o.hwnd, WM_TIMER, kIconId, 0);

        // The tick sent by hand has moved the animated case from frames[0] to frames[1], so that
        // frame must return. In the other cases nothing is animating and the tick changes no icon.
        win::test::RestartTaskbar();
        Pump();
        auto f = IconOf(o.hwnd);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->icon, c.icon);
        EXPECT_EQ(f->tip, u"Kestrova Connect");
        EXPECT_EQ(f->callbackMessage, kCallback);
        EXPECT_EQ(f->state, 0u) << "not hidden";
        EXPECT_EQ(f->balloonText, u"");
        EXPECT_EQ(f->balloonFlags, 0u);
        // The hook passes the message on after using it, so the owner can react to the restart as
        // well.
        EXPECT_EQ(Count(o.hwnd, RegisterWindowMessageW(u"TaskbarCreated")), 1) << "the owner hears it too";
        // The tooltip getter is empty while the icon is not shown, so a text here proves that the
        // class knows of the icon's return and not just the shell.
        EXPECT_EQ(o.tray.GetTooltipText(), CKSString(u"Kestrova Connect")) << "shown again";
    }
}

TEST_F(TrayIcon, ATaskbarRestartInALaterSessionOfTheProcessBringsTheIconBack) {
    // Registered message numbers hold for one session. A process that moves to another one (the
    // tests do, root after root) hears the new session's "TaskbarCreated", whose number differs
    // here: another name took the first number of that session.
    {
        // Uses and drops one tray icon under the first session's message number, so that anything
        // kept from that session would show up in the second half.
        Owner first;
        ASSERT_TRUE(first.Create());
    }
    const UINT before = RegisterWindowMessageW(u"TaskbarCreated");
    kes::test::ScopedTempRoot later;
    win::test::ResetNotifyIcons();
    // Takes a number in the new session before "TaskbarCreated" is registered there, which forces
    // the two sessions apart. The check below confirms that the numbers really differ.
    RegisterWindowMessageW(u"KSTrayTest.AnotherMessage");
    ASSERT_NE(RegisterWindowMessageW(u"TaskbarCreated"), before);
    // The window class is registered again for the new root, since the second Owner creates its
    // window from it.
    RegisterTestClass(u"KSTrayOwner", OwnerProc);
    Owner o;
    ASSERT_TRUE(o.Create());
    win::test::RestartTaskbar();
    Pump();
    // Holds just if the hook goes by the number of the current session; one kept from the first
    // Owner would miss this restart.
    EXPECT_TRUE(IconOf(o.hwnd).has_value());
}

TEST_F(TrayIcon, WhileNotShownOnlyTheExceptedOperationsReachTheShell) {
    Owner o;
    // The refused add leaves the window and the id in the tray icon's record while the icon counts
    // as not shown. That is the state each case below starts from.
    win::test::FailNotifyIconAdds(1);
    ASSERT_FALSE(o.Create());
    // Someone else's icon under the same key: no call of ours may change or remove it.
    NOTIFYICONDATAW theirs{};
    theirs.cbSize = sizeof theirs;
    theirs.hWnd = o.hwnd;
    theirs.uID = kIconId;
    theirs.uFlags = NIF_TIP | NIF_ICON;
    theirs.hIcon = SystemIcon(IDI_SHIELD);
    theirs.szTip[0] = u'x';
    // It has the same window and id as the refused icon, so a call that slipped through to the
    // shell would visibly alter or delete it.
    ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &theirs));

    HICON frames[2] = {SystemIcon(IDI_WARNING), SystemIcon(IDI_ERROR)};
    HBITMAP red = SolidBitmap(RGB(255, 0, 0));
    struct Case {
        const char* name;
        std::function<BOOL()> call;
        BOOL answer;
    } cases[] = {
        {"RemoveIcon", [&] { return o.tray.RemoveIcon(); }, TRUE},
        {"SetIcon", [&] { return o.tray.SetIcon(SystemIcon(IDI_QUESTION)); }, FALSE},
        {"SetIcon by resource", [&] { return o.tray.SetIcon(101u); }, FALSE},
        {"SetIcon from a bitmap", [&] { return o.tray.SetIcon(red); }, FALSE},
        {"SetIcon with frames", [&] { return o.tray.SetIcon(frames, 2, 3600000); }, FALSE},
        {"SetSystemIcon", [&] { return o.tray.SetSystemIcon(IDI_ERROR); }, FALSE},
        {"SetTooltipText", [&] { return o.tray.SetTooltipText(u"changed"); }, FALSE},
        {"SetTooltipText from a string", [&] { return o.tray.SetTooltipText(7140u); }, FALSE},
        {"ShowBalloon", [&] { return o.tray.ShowBalloon(u"text", u"title", 2, 1000, nullptr, FALSE); }, FALSE},
        {"SetOwner", [&] { return o.tray.SetOwner(&o.wnd); }, FALSE},
    };
    // The answers alone would not prove that the shell was left alone; the checks after this loop
    // do, by finding the other icon's tip and picture unchanged.
    for (const Case& c : cases) EXPECT_EQ(c.call(), c.answer) << c.name;
    auto f = IconOf(o.hwnd);
    ASSERT_TRUE(f) << "RemoveIcon deleted nothing";
    EXPECT_EQ(f->tip, u"x");
    EXPECT_EQ(f->icon, SystemIcon(IDI_SHIELD));
    EXPECT_EQ(f->balloonText, u"");
    EXPECT_FALSE(o.tray.IsAnimating());
    EXPECT_EQ(o.tray.GetTooltipText(), CKSString());
    EXPECT_EQ(o.tray.GetBalloonText(), CKSString());
    EXPECT_EQ(o.tray.GetBalloonTitle(), CKSString());
    EXPECT_EQ(o.tray.GetBalloonTimeout(), 0u);
    EXPECT_EQ(o.tray.GetIcon(), nullptr);

    // The excepted ones do call it: hiding and the version act on the icon under the key.
    EXPECT_TRUE(o.tray.HideIcon());
    EXPECT_TRUE(o.tray.SetVersion(NOTIFYICON_VERSION_4));
    EXPECT_TRUE(o.tray.SetFocusToIcon());
    f = IconOf(o.hwnd);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->state, NIS_HIDDEN);
    EXPECT_EQ(f->version, NOTIFYICON_VERSION_4);
    EXPECT_TRUE(f->focused);
    EXPECT_TRUE(o.tray.ShowIcon());
    EXPECT_EQ(IconOf(o.hwnd)->state, 0u);
    DeleteObject(ToGdiObj(red));
}

TEST_F(TrayIcon, FramesTurnOnTicksUntilASingleIconStopsThem) {
    Owner o;
    HICON frames[3] = {SystemIcon(IDI_WARNING), SystemIcon(IDI_ERROR), SystemIcon(IDI_INFORMATION)};
    // With a delay of one hour the timer stays silent, and the ticks are sent by hand to keep the
    // order of the frames exact.
    ASSERT_TRUE(o.tray.Create(&o.wnd, kIconId, u"Kestrova Connect", frames, 3, 3600000, kCallback, 0));
    EXPECT_EQ(IconOf(o.hwnd)->icon, frames[0]);
    // Creation shows frame 0, so four ticks give 1, 2, back to 0, and 1 again; the third proves
    // the wrap after the last frame.
    for (int expected : {1, 2, 0, 1}) {
        SendMessageW(o.hwnd, WM_TIMER, kIconId, 0);
        EXPECT_EQ(IconOf(o.hwnd)->icon, frames[expected]);
        EXPECT_EQ(o.tray.GetIcon(), frames[expected]);
    }
    // Another timer of the owner is the owner's.
    SendMessageW(o.hwnd, WM_TIMER, kIconId + 1, 0);
    EXPECT_EQ(IconOf(o.hwnd)->icon, frames[1]);
    // Five ticks were sent, and the four under the icon's id were taken by the hook. The one that
    // arrived carries the other id.
    EXPECT_EQ(Count(o.hwnd, WM_TIMER), 1) << "the icon's ticks stay with the icon";

    ASSERT_TRUE(o.tray.SetIcon(SystemIcon(IDI_APPLICATION)));
    EXPECT_FALSE(o.tray.IsAnimating());
    SendMessageW(o.hwnd, WM_TIMER, kIconId, 0);
    EXPECT_EQ(IconOf(o.hwnd)->icon, SystemIcon(IDI_APPLICATION));
    EXPECT_EQ(o.tray.GetIcon(), SystemIcon(IDI_APPLICATION));
    // The hook takes ticks of the icon's id just while it animates, so this one is passed on and
    // raises the count from 1 to 2.
    ASSERT_EQ(Count(o.hwnd, WM_TIMER), 2) << "a tick of the icon's id without animation reaches the owner";
    EXPECT_EQ(g_got.back().wParam, kIconId);

    // The frames form of SetIcon runs on the window's timer under the icon's id.
    ASSERT_TRUE(o.tray.SetIcon(frames, 3, 20));
    EXPECT_EQ(IconOf(o.hwnd)->icon, frames[0]);
    // Here the real 20 ms timer does the work. The 30 seconds are an upper limit for a slow
    // machine, not a time the test normally waits.
    EXPECT_TRUE(PumpUntil([&] { return IconOf(o.hwnd)->icon == frames[1]; }, 30000));
    // Still 2, because the ticks of the real timer were kept from the owner too.
    EXPECT_EQ(Count(o.hwnd, WM_TIMER), 2);
    // Nothing to animate is refused and leaves the running animation alone.
    EXPECT_FALSE(o.tray.SetIcon(frames, 0, 20));
    EXPECT_FALSE(o.tray.SetIcon(nullptr, 3, 20));
    EXPECT_TRUE(o.tray.IsAnimating());
}

TEST_F(TrayIcon, AnIconFromABitmapReplacesTheOldOneAlsoWhileNotShown) {
    HBITMAP red = SolidBitmap(RGB(255, 0, 0));
    HBITMAP green = SolidBitmap(RGB(0, 255, 0));
    HICON fromGreen = nullptr;
    {
        Owner o;
        ASSERT_TRUE(o.tray.Create(&o.wnd, kIconId, u"Kestrova Connect", red, kCallback, 0));
        HICON fromRed = IconOf(o.hwnd)->icon;
        ASSERT_TRUE(IconAlive(fromRed));
        // Removal leaves the record as it is, so it still names the red icon when the green bitmap
        // arrives.
        ASSERT_TRUE(o.tray.RemoveIcon());
        ASSERT_FALSE(IconOf(o.hwnd));

        // Answers FALSE because nothing is shown, but the bitmap has been converted before that
        // check, so the red icon is already destroyed.
        EXPECT_FALSE(o.tray.SetIcon(green)) << "not shown";
        EXPECT_FALSE(IconAlive(fromRed)) << "the old bitmap icon is gone";
        // AddIcon sends the record unchanged, so this gives a live icon just because the
        // replacement also updated the handle in it.
        ASSERT_TRUE(o.tray.AddIcon());
        fromGreen = IconOf(o.hwnd)->icon;
        ASSERT_TRUE(IconAlive(fromGreen)) << "the record names the new icon";
        EXPECT_EQ(DrawnOverBlue(fromGreen), std::vector<COLORREF>(5, RGB(0, 255, 0)));
        // A caller's icon in between leaves the bitmap icon kept until the next one.
        ASSERT_TRUE(o.tray.SetIcon(SystemIcon(IDI_APPLICATION)));
        // The record now names a system icon, but the tray icon still keeps the green one for
        // itself. The next bitmap, two lines down, is what destroys it.
        EXPECT_TRUE(IconAlive(fromGreen));
        ASSERT_TRUE(o.tray.SetIcon(red));
        EXPECT_FALSE(IconAlive(fromGreen));
        fromGreen = IconOf(o.hwnd)->icon;
    }
    // The handle was saved outside the block so that it can be examined after the tray icon is
    // gone.
    EXPECT_FALSE(IconAlive(fromGreen)) << "the tray icon's destructor destroys it";
    // The system icon was set as a plain handle, which the class does not own and must leave
    // alive.
    EXPECT_TRUE(IconAlive(SystemIcon(IDI_APPLICATION)));
    DeleteObject(ToGdiObj(red));
    DeleteObject(ToGdiObj(green));
}

TEST_F(TrayIcon, TrayMessagesRunTheDefaultCommand) {
    struct Case {
        const char* name;
        UINT menuId;
        std::function<void(CKSTrayNotifyIcon&)> setUp;
        WPARAM id;
        LPARAM event;
        LRESULT answer;
        // The ids expected in WM_COMMAND, in order. In the case of a stored position the expected
        // value is 1 itself, not kExit, the id of the item at that position.
        std::vector<UINT> commands;
    } cases[] = {
        {"another icon", 0, {}, kIconId + 1, WM_LBUTTONDBLCLK, 0, {}},
        {"a menu without a sub-menu", 0,
         [](CKSTrayNotifyIcon& t) { t.SetMenu(LoadMenuW(nullptr, MAKEINTRESOURCEW(kFlatMenuId))); }, kIconId,
         WM_LBUTTONDBLCLK, 0, {}},
        {"-1 and no default in the menu", 0, [](CKSTrayNotifyIcon& t) { t.SetMenuDefaultItem(UINT(-1), FALSE); },
         kIconId, WM_LBUTTONDBLCLK, 1, {}},
        {"-1 and the menu's default", 0,
         [](CKSTrayNotifyIcon& t) {
             // -1 clears the stored default and also the default mark in the menu.
             t.SetMenuDefaultItem(UINT(-1), FALSE);
             // Marks the item in the menu directly, past the tray icon. The command can then come
             // from nowhere but the menu's own default, asked for when nothing is stored.
             SetMenuDefaultItem(GetSubMenu(t.GetMenu().GetSafeHmenu(), 0), kExit, FALSE);
         },
         kIconId, WM_LBUTTONDBLCLK, 1, {kExit}},
        {"1122 stored", kOtherMenuId, [](CKSTrayNotifyIcon& t) { t.SetMenuDefaultItem(kConnect, FALSE); }, kIconId,
         WM_LBUTTONDBLCLK, 1, {kConnect}},
        {"a position stored is sent as it is", kOtherMenuId,
         [](CKSTrayNotifyIcon& t) { t.SetMenuDefaultItem(1, TRUE); }, kIconId, WM_LBUTTONDBLCLK, 1, {1}},
        {"a left click", 0, {}, kIconId, WM_LBUTTONUP, 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_got.clear();
        Owner o;
        ASSERT_TRUE(o.Create(c.menuId));
        // Cases given {} hold an empty function, and calling one would throw.
        if (c.setUp) c.setUp(o.tray);
        // Called directly, without the shell, so each case controls the id and the event exactly.
        EXPECT_EQ(o.tray.HandleTrayMessage(c.id, c.event), c.answer);
        std::vector<UINT> commands;
        for (const MSG& m : g_got) {
            if (m.message != WM_COMMAND) continue;
            commands.push_back(static_cast<UINT>(m.wParam));
            EXPECT_EQ(m.lParam, 0);
        }
        EXPECT_EQ(commands, c.commands);
        // The window comes to the foreground as part of the double click; cases without a command
        // make no claim about it.
        if (!c.commands.empty()) {
            EXPECT_EQ(GetForegroundWindow(), o.hwnd);
        }
    }
}

TEST_F(TrayIcon, ARightClickOpensTheMenuAtTheCursorAndDismissingReleasesEscape) {
    Owner o;
    ASSERT_TRUE(o.Create());
    // Header and separator go in at the top, as items 0 and 1, ahead of the menu's own commands.
    ASSERT_EQ(o.tray.AddMenuHeader(u"Kestrova Connect", 0, TRUE, RGB(255, 165, 0), RGB(0, 0, 0), RGB(83, 125, 185)),
              S_OK);
    SetCursorPos(300, 200);
    std::optional<win::test::OpenMenuFacts> seen;
    RECT at{};
    // The menu keeps this thread inside TrackPopupMenuEx until it closes, so another thread has to
    // look at it and choose an item. It reads the facts first, because the choice closes the menu.
    std::thread person([&] {
        if (!win::test::WaitForMenu(30000)) return;
        seen = win::test::ReadOpenMenu();
        if (seen) GetWindowRect(seen->window, &at);
        EXPECT_TRUE(win::test::ChooseMenuItemByText({u"Exit"}));
    });
    // Through the shell: the owner hands the callback message to HandleTrayMessage.
    ASSERT_TRUE(win::test::RightClickNotifyIcon(o.hwnd, kIconId));
    // Waits for both messages: the command from the choice and the WM_NULL that is posted once the
    // menu has closed.
    bool chosen = PumpUntil([&] { return Count(o.hwnd, WM_COMMAND) == 1 && Count(o.hwnd, WM_NULL) == 1; }, 30000);
    // Joined before seen and at are read, since the other thread writes them.
    person.join();
    ASSERT_TRUE(chosen);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->owner, o.hwnd);
    EXPECT_EQ(seen->menu, GetSubMenu(o.tray.GetMenu().GetSafeHmenu(), 0));
    EXPECT_EQ(at.left, 300);
    EXPECT_EQ(at.top, 200);
    ASSERT_GE(seen->items.size(), 2u);
    EXPECT_TRUE(seen->items[0].ownerDraw);
    EXPECT_TRUE(seen->items[1].separator);
    EXPECT_GE(Count(o.hwnd, WM_MEASUREITEM), 1);
    // The width is filled in when the owner passes WM_MEASUREITEM on to the menu, so a positive
    // value proves the whole path.
    EXPECT_GT(o.tray.GetMenu().m_Headers[0].width, 0) << "measured by the menu";
    EXPECT_EQ(GetForegroundWindow(), o.hwnd);
    MSG command{};
    for (const MSG& m : g_got)
        if (m.message == WM_COMMAND) command = m;
    EXPECT_EQ(command.wParam, kExit);
    // WM_NULL comes after the menu has closed, so after its command.
    size_t commandAt = 0, nullAt = 0;
    for (size_t i = 0; i < g_got.size(); ++i) {
        if (g_got[i].message == WM_COMMAND) commandAt = i;
        if (g_got[i].message == WM_NULL) nullAt = i;
    }
    EXPECT_LT(commandAt, nullAt);

    std::thread dismisser([] {
        if (win::test::WaitForMenu(30000)) CKSTrayNotifyIcon::DismissMenu();
    });
    // Returns after the menu has closed, so the other thread must already be waiting for it when
    // this call is made.
    EXPECT_EQ(o.tray.HandleTrayMessage(kIconId, WM_RBUTTONUP), 1);
    dismisser.join();
    EXPECT_EQ(win::test::WaitForMenu(0), nullptr);
    // WM_NULL was posted rather than sent, so it reaches the log with this.
    Pump();
    EXPECT_EQ(Count(o.hwnd, WM_COMMAND), 1) << "a dismissed menu gives no command";
    EXPECT_EQ(Count(o.hwnd, WM_NULL), 2);
    // The top bit says whether the key is down now. A press without its release would leave it
    // set.
    EXPECT_FALSE(GetAsyncKeyState(VK_ESCAPE) & 0x8000) << "Escape was released";
}

TEST_F(TrayIcon, BalloonKindsAndTextsLongerThanTheirFields) {
    Owner o;
    ASSERT_TRUE(o.Create());
    struct Case {
        int kind;
        BOOL quiet;
        DWORD flags;
    } cases[] = {
        {0, FALSE, NIIF_WARNING}, {1, FALSE, NIIF_ERROR}, {2, FALSE, NIIF_INFO},           {3, FALSE, NIIF_NONE},
        {4, FALSE, NIIF_USER},    {9, FALSE, NIIF_ERROR}, {2, TRUE, NIIF_INFO | NIIF_NOSOUND},
    };
    for (const Case& c : cases) {
        // Each case begins from an error balloon, which makes leftovers visible: kinds 0 to 4 must
        // replace NIIF_ERROR where they differ, while the unknown kind 9 must keep it.
        ASSERT_TRUE(o.tray.ShowBalloon(u"first", u"before", 1, 1000, nullptr, FALSE));
        // The shield is passed with every kind, and the check on the tray icon below shows that
        // even kind 4 does not put it in the icon's place.
        ASSERT_TRUE(o.tray.ShowBalloon(u"Logged in", u"Kestrova", c.kind, 7000, SystemIcon(IDI_SHIELD), c.quiet));
        auto f = IconOf(o.hwnd);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->balloonFlags, c.flags) << "kind " << c.kind;
        EXPECT_EQ(f->balloonText, u"Logged in");
        EXPECT_EQ(f->balloonTitle, u"Kestrova");
        EXPECT_EQ(f->balloonTimeout, 7000u);
        EXPECT_EQ(f->icon, SystemIcon(IDI_APPLICATION)) << "the user kind leaves the tray icon as it is";
    }
    EXPECT_EQ(o.tray.GetBalloonText(), CKSString(u"Logged in"));
    EXPECT_EQ(o.tray.GetBalloonTitle(), CKSString(u"Kestrova"));
    EXPECT_EQ(o.tray.GetBalloonTimeout(), 7000u);

    // Each text is longer than its field: 200 against 128, 300 against 256 and 100 against 64. One
    // element goes to the terminator, so 127, 255 and 63 characters remain.
    const std::u16string tip(200, u't'), text(300, u'b'), title(100, u'h');
    ASSERT_TRUE(o.tray.SetTooltipText(tip.c_str()));
    ASSERT_TRUE(o.tray.ShowBalloon(text.c_str(), title.c_str(), 2, 1000, nullptr, FALSE));
    auto f = IconOf(o.hwnd);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->tip, tip.substr(0, 127));
    EXPECT_EQ(f->balloonText, text.substr(0, 255));
    EXPECT_EQ(f->balloonTitle, title.substr(0, 63));
    EXPECT_EQ(o.tray.GetTooltipText(), CKSString(tip.substr(0, 127)));
    EXPECT_EQ(o.tray.GetBalloonText(), CKSString(text.substr(0, 255)));
    EXPECT_EQ(o.tray.GetBalloonTitle(), CKSString(title.substr(0, 63)));

    // 7140 is the id of kTipString, which fits the field and so arrives whole.
    ASSERT_TRUE(o.tray.SetTooltipText(7140u));
    EXPECT_EQ(IconOf(o.hwnd)->tip, u"Kestrova Connect - not logged in");
    ASSERT_TRUE(o.tray.SetSystemIcon(IDI_ERROR));
    EXPECT_EQ(IconOf(o.hwnd)->icon, SystemIcon(IDI_ERROR));
}

TEST_F(TrayIcon, MenusTakenOverGetTheStoredDefault) {
    Owner o;
    ASSERT_TRUE(o.Create());
    // The menu loaded now has no item kConnect, but the choice is stored all the same and takes
    // effect with the menu set below.
    o.tray.SetMenuDefaultItem(kConnect, FALSE);
    UINT item = 0;
    BOOL byPosition = TRUE;
    o.tray.GetMenuDefaultItem(item, byPosition);
    EXPECT_EQ(item, kConnect);
    EXPECT_FALSE(byPosition);

    HMENU before = o.tray.GetMenu().GetSafeHmenu();
    // A null menu must be turned down before the current one is destroyed, so the handle stays the
    // same.
    EXPECT_FALSE(o.tray.SetMenu(nullptr));
    EXPECT_EQ(o.tray.GetMenu().GetSafeHmenu(), before);

    HMENU other = LoadMenuW(nullptr, MAKEINTRESOURCEW(kOtherMenuId));
    // The tray icon owns the menu from here on, so the test does not destroy it.
    ASSERT_TRUE(o.tray.SetMenu(other));
    EXPECT_FALSE(IsMenu(before)) << "the old menu is destroyed";
    EXPECT_EQ(o.tray.GetMenu().GetSafeHmenu(), other);
    auto items = win::test::ReadMenu(GetSubMenu(other, 0));
    ASSERT_EQ(items.size(), 2u);
    // kConnect is the first item of this sub-menu, so the id stored earlier marks item 0.
    EXPECT_TRUE(items[0].isDefault);
    EXPECT_FALSE(items[1].isDefault);

    o.tray.SetMenuDefaultItem(1, TRUE);
    items = win::test::ReadMenu(GetSubMenu(other, 0));
    EXPECT_FALSE(items[0].isDefault);
    EXPECT_TRUE(items[1].isDefault);

    // Without a first sub-menu the menu is taken as it is.
    HMENU flat = LoadMenuW(nullptr, MAKEINTRESOURCEW(kFlatMenuId));
    ASSERT_TRUE(o.tray.SetMenu(flat));
    EXPECT_EQ(o.tray.GetMenu().GetSafeHmenu(), flat);
    EXPECT_FALSE(win::test::ReadMenu(flat)[0].isDefault);
    // The default belongs to the first sub-menu. A flat menu has none, so its top-level item must
    // stay unmarked although position 0 would fit it.
    o.tray.SetMenuDefaultItem(0, TRUE);
    EXPECT_FALSE(win::test::ReadMenu(flat)[0].isDefault);
}

TEST_F(TrayIcon, IconsOfTheResourceModuleAreLoadedAtTheSmallSize) {
    // The large image is red and comes first, the small one is green. Green in the result means
    // that the image was chosen by its size and not by its place.
    const std::vector<BYTE> ico = IcoFile({{32, RGB(255, 0, 0)}, {16, RGB(0, 255, 0)}});
    HMODULE module = mfc::AfxGetResourceHandle();
    DataResource byId(module, RT_GROUP_ICON, MAKEINTRESOURCEW(7141), ico.data(), static_cast<DWORD>(ico.size()));
    DataResource byName(module, RT_GROUP_ICON, u"TRAYBUSY", ico.data(), static_cast<DWORD>(ico.size()));
    Owner o;
    ASSERT_TRUE(o.Create());
    const std::vector<COLORREF> green(5, RGB(0, 255, 0));
    ASSERT_TRUE(o.tray.SetIcon(7141u));
    HICON byIdIcon = IconOf(o.hwnd)->icon;
    EXPECT_EQ(DrawnOverBlue(byIdIcon), green) << "the 16-pixel image";
    // Loading the same resource again gives the same handle, which is what makes it wrong for a
    // caller to destroy it.
    EXPECT_EQ(CKSTrayNotifyIcon::LoadSmallIcon(7141u), byIdIcon) << "shared";
    ASSERT_TRUE(o.tray.SetIcon(u"TRAYBUSY"));
    EXPECT_EQ(DrawnOverBlue(IconOf(o.hwnd)->icon), green);
    // No resource has this id, so the load at the small size and the LoadIconW after it both fail
    // and the result is null.
    EXPECT_EQ(CKSTrayNotifyIcon::LoadSmallIcon(7142u), nullptr);
}

TEST_F(TrayIcon, HeadersGoIntoTheSubMenuAndStartAgainWithEveryMenu) {
    Owner o;
    ASSERT_TRUE(o.Create());
    ASSERT_EQ(o.tray.AddMenuHeader(u"Kestrova Connect", 0, TRUE, RGB(255, 165, 0), RGB(0, 0, 0), RGB(83, 125, 185)),
              S_OK);
    // The header and its separator occupy positions 0 and 1, so position 2 puts the title directly
    // below them.
    ASSERT_EQ(o.tray.AddMenuGroupTitle(u"Logged in as jdoe", 2), S_OK);
    const auto& headers = o.tray.GetMenu().m_Headers;
    ASSERT_EQ(headers.GetSize(), 2);
    EXPECT_TRUE(headers[0].style);
    EXPECT_EQ(headers[0].textColor, RGB(255, 165, 0));
    EXPECT_EQ(headers[0].startColor, RGB(0, 0, 0));
    EXPECT_EQ(headers[0].endColor, RGB(83, 125, 185));
    EXPECT_FALSE(headers[1].style);
    // The title was added without colours of its own, and these are the system colours that
    // AddHeader filled in for them.
    EXPECT_EQ(headers[1].textColor, GetSysColor(COLOR_CAPTIONTEXT));
    EXPECT_EQ(headers[1].startColor, GetSysColor(COLOR_ACTIVECAPTION));
    EXPECT_EQ(headers[1].endColor, GetSysColor(COLOR_GRADIENTACTIVECAPTION));

    auto items = win::test::ReadMenu(GetSubMenu(o.tray.GetMenu().GetSafeHmenu(), 0));
    struct Want {
        // For an owner-drawn item the id is its index in m_Headers: 0 for the header and 1 for the
        // title. The loop compares ids for these items alone.
        UINT id;
        bool ownerDraw, separator;
    } want[] = {{0, true, false}, {0, false, true}, {1, true, false}, {kOpen, false, false}, {0, false, true},
                {kExit, false, false}};
    ASSERT_EQ(items.size(), std::size(want));
    for (size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(items[i].ownerDraw, want[i].ownerDraw) << i;
        EXPECT_EQ(items[i].separator, want[i].separator) << i;
        if (want[i].ownerDraw) {
            EXPECT_EQ(items[i].id, want[i].id) << i;
            // Grayed, so that the user cannot choose a header as if it were a command.
            EXPECT_TRUE(items[i].grayed) << i;
        }
    }

    ASSERT_TRUE(o.tray.SetMenu(LoadMenuW(nullptr, MAKEINTRESOURCEW(kOtherMenuId))));
    // The ids index this list, so it has to be emptied together with the old menu.
    EXPECT_EQ(o.tray.GetMenu().m_Headers.GetSize(), 0);
    ASSERT_EQ(o.tray.AddMenuGroupTitle(u"Logged in as jdoe", 0), S_OK);
    EXPECT_EQ(win::test::ReadMenu(GetSubMenu(o.tray.GetMenu().GetSafeHmenu(), 0))[0].id, 0u) << "ids start again";
    EXPECT_EQ(o.tray.GetMenu().m_Headers.GetSize(), 1);
}

TEST_F(TrayIcon, ACanvasDrawnOnBecomesAnOpaqueIcon) {
    const int cx = GetSystemMetrics(SM_CXSMICON), cy = GetSystemMetrics(SM_CYSMICON);
    EXPECT_EQ(CKSTrayNotifyIcon::MakeIconFromBitmap(nullptr), nullptr);
    mfc::CDC dc;
    mfc::CBitmap bitmap;
    ASSERT_TRUE(CKSTrayNotifyIcon::PrepareIconCanvas(dc, bitmap));
    BITMAP facts{};
    ASSERT_TRUE(bitmap.GetBitmap(&facts));
    EXPECT_EQ(facts.bmWidth, cx);
    EXPECT_EQ(facts.bmHeight, cy);
    // Drawn on the context, seen in the bitmap: black, which a mask would let through, and white.
    RECT left{0, 0, cx / 2, cy}, right{cx / 2, 0, cx, cy};
    // The context and the bitmap are two views of the same canvas, so what is filled here is what
    // the icon is made from.
    FillRect(dc.GetSafeHdc(), &left, reinterpret_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
    FillRect(dc.GetSafeHdc(), &right, reinterpret_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    HICON icon = CKSTrayNotifyIcon::MakeIconFromBitmap(bitmap);
    ASSERT_NE(icon, nullptr);
    ICONINFO info{};
    ASSERT_TRUE(GetIconInfo(icon, &info));
    EXPECT_TRUE(info.fIcon);
    // GetIconInfo returned copies of the icon's bitmaps, and they are the test's to delete.
    DeleteObject(ToGdiObj(info.hbmMask));
    DeleteObject(ToGdiObj(info.hbmColor));
    auto drawn = DrawnOverBlue(icon);
    // Samples 0 and 3 lie in the black left half, 1 and 4 in the white right half. Blue in a black
    // corner would mean that the mask had let the ground through.
    EXPECT_EQ(drawn[0], RGB(0, 0, 0));
    EXPECT_EQ(drawn[1], RGB(255, 255, 255));
    EXPECT_EQ(drawn[3], RGB(0, 0, 0));
    EXPECT_EQ(drawn[4], RGB(255, 255, 255));
    // MakeIconFromBitmap is static and keeps nothing, so its result belongs to the caller.
    DestroyIcon(icon);
    EXPECT_TRUE(bitmap.GetSafeHandle()) << "the bitmap stays the caller's";

    // Objects that already hold handles take no new ones.
    EXPECT_FALSE(CKSTrayNotifyIcon::PrepareIconCanvas(dc, bitmap));
}

TEST_F(TrayIcon, TheOwnersDestructionTakesTheIconAway) {
    Owner o;
    HICON frames[2] = {SystemIcon(IDI_WARNING), SystemIcon(IDI_ERROR)};
    // The animation runs with a short delay here, so the window is destroyed while a timer is
    // active.
    ASSERT_TRUE(o.tray.Create(&o.wnd, kIconId, u"Kestrova Connect", frames, 2, 20, kCallback, 0));
    // The window goes without RemoveIcon having been called, so taking the icon away is left to
    // the hook on the owner.
    DestroyWindow(o.hwnd);
    EXPECT_FALSE(IconOf(o.hwnd));
    EXPECT_EQ(o.tray.GetIcon(), nullptr) << "no longer shown";
    EXPECT_EQ(o.tray.GetTooltipText(), CKSString());
    // TRUE because nothing is left to remove. The tray icon's own destructor takes the same path
    // at the end of the test.
    EXPECT_TRUE(o.tray.RemoveIcon());
}

}  // namespace
}  // namespace kes::test
