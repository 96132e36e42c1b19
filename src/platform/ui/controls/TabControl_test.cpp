// The tab control in a dialog: items, selection by mouse with TCN_SELCHANGING's veto, hit tests,
// the display rectangle, owner drawing and subclassing.
#include "platform/gdi/Gdi.h"
#include "platform/resources/DialogTemplate.h"
#include "platform/ui/controls/CommCtrl.h"
#include "platform/ui/dialogs/Dialog.h"
#include "platform/ui/input/Focus.h"
#include "platform/ui/input/InputTest.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Paint.h"
#include "platform/ui/window/Window.h"
#include "support/HeadlessWindows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace win;

// Drives a real dialog holding one tab control, by simulated input and by direct messages.
// TabDialogProc records the notifications and draw requests it receives in globals, which SetUp
// clears before each test. MakeTabs builds the dialog and its three tabs, and the tests then
// compare the control's answers, the recorded calls and, for owner drawing, the pixels. Simulated
// clicks and keys take effect while messages are pumped, so a test pumps before it checks their
// outcome.
constexpr int kTabId = 300;

// Copied out of the DRAWITEMSTRUCT, because the control's structure is gone once WM_DRAWITEM
// returns.
struct Drawn {
    UINT type, id, item, state;
    RECT rect;
    ULONG_PTR data;
};

// What the dialog saw, and whether it refuses the next change.
std::vector<UINT> g_codes;
std::vector<Drawn> g_drawn;
bool g_veto = false;

// Acts as the control's parent: records what it is told, refuses a change when g_veto is set, and
// paints owner-drawn tabs red so that the pixel checks can tell its area from the control's.
INT_PTR TabDialogProc(HWND dialog, UINT message, WPARAM, LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG:
        return TRUE;
    case WM_NOTIFY: {
        const auto* header = reinterpret_cast<const NMHDR*>(lParam);
        if (header->idFrom != kTabId) return FALSE;
        g_codes.push_back(header->code);
        // A dialog procedure's return value only says that the message was handled. The answer
        // SendMessageW gives the control comes from DWLP_MSGRESULT, so the refusal has to be
        // stored there.
        if (header->code == TCN_SELCHANGING) SetWindowLongPtrW(dialog, DWLP_MSGRESULT, g_veto ? TRUE : FALSE);
        return TRUE;
    }
    case WM_DRAWITEM: {
        const auto* dis = reinterpret_cast<const DRAWITEMSTRUCT*>(lParam);
        g_drawn.push_back({dis->CtlType, dis->CtlID, dis->itemID, dis->itemState, dis->rcItem, dis->itemData});
        // The owner fills all it is given, as the applet's tabs do.
        HBRUSH fill = CreateSolidBrush(RGB(255, 0, 0));
        FillRect(dis->hDC, &dis->rcItem, fill);
        DeleteObject(ToGdiObj(fill));
        return TRUE;
    }
    default:
        return FALSE;
    }
}

class TabControls : public kes::test::HeadlessWindows {
protected:
    void SetUp() override {
        HeadlessWindows::SetUp();
        g_codes.clear();
        g_drawn.clear();
        g_veto = false;
    }
    void TearDown() override {
        // A test that destroys the dialog itself sets m_dialog to null, so it is not destroyed
        // twice. The window goes before the base class takes its own setup down.
        if (m_dialog) DestroyWindow(m_dialog);
        HeadlessWindows::TearDown();
    }

    // A dialog with one tab control holding the tabs "General", "Logging", "Advanced" (lParam 10, 11, 12).
    HWND MakeTabs(DWORD style = 0) {
        // style is added to the tab control's own style, which is how the owner-drawing test asks
        // for TCS_OWNERDRAWFIXED.
        DialogDecl decl{.style = WS_POPUP | WS_CAPTION | DS_MODALFRAME | DS_SETFONT | WS_VISIBLE, .x = 10, .y = 10,
                        .cx = 220, .cy = 140, .caption = u"Tabs", .pointSize = 8, .face = u"MS Shell Dlg",
                        .items = {{.className = WC_TABCONTROLW, .id = kTabId,
                                   .style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | style, .x = 7, .y = 7, .cx = 200, .cy = 120}}};
        m_image = BuildDialogTemplate(decl);
        m_dialog = CreateDialogIndirectParamW(TestModule(), m_image.data(), nullptr, TabDialogProc, 0);
        EXPECT_NE(m_dialog, nullptr);
        HWND tab = GetDlgItem(m_dialog, kTabId);
        const char16_t* names[] = {u"General", u"Logging", u"Advanced"};
        for (int i = 0; i < 3; ++i) {
            TCITEMW item{TCIF_TEXT | TCIF_PARAM, 0, 0, const_cast<LPWSTR>(names[i]), 0, -1, 10 + i};
            // The return value is the position used. The first insertion selects tab 0, and those
            // at 1 and 2 come after it, so every test starts with "General" selected.
            EXPECT_EQ(SendMessageW(tab, TCM_INSERTITEMW, i, reinterpret_cast<LPARAM>(&item)), i);
        }
        return tab;
    }

    static RECT ItemRect(HWND tab, int i) {
        RECT r{};
        EXPECT_TRUE(SendMessageW(tab, TCM_GETITEMRECT, i, reinterpret_cast<LPARAM>(&r)));
        return r;
    }

    // Aims at the middle of the tab, clear of the 2 pixels by which a selected neighbour overlaps
    // it. The simulated mouse takes screen coordinates, hence the conversion.
    static void ClickItem(HWND tab, int i) {
        const RECT r = ItemRect(tab, i);
        POINT p{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
        ClientToScreen(tab, &p);
        test::Click(p.x, p.y);
    }

    HWND m_dialog = nullptr;
    std::vector<BYTE> m_image;
};

TEST_F(TabControls, AClickAsksTheParentFirstAndARefusalKeepsTheSelection) {
    HWND tab = MakeTabs();
    EXPECT_EQ(SendMessageW(tab, TCM_GETCURSEL, 0, 0), 0);

    g_veto = true;
    ClickItem(tab, 2);
    ASSERT_TRUE(PumpUntil([] { return !g_codes.empty(); }));
    // The wait above ends at the first notification. Pumping on gives an unwanted TCN_SELCHANGE
    // the chance to arrive before the list is compared.
    Pump();
    EXPECT_EQ(g_codes, (std::vector<UINT>{TCN_SELCHANGING}));
    EXPECT_EQ(SendMessageW(tab, TCM_GETCURSEL, 0, 0), 0);

    g_veto = false;
    g_codes.clear();
    ClickItem(tab, 2);
    ASSERT_TRUE(PumpUntil([] { return g_codes.size() >= 2; }));
    EXPECT_EQ(g_codes, (std::vector<UINT>{TCN_SELCHANGING, TCN_SELCHANGE}));
    EXPECT_EQ(SendMessageW(tab, TCM_GETCURSEL, 0, 0), 2);

    // The arrows move the selection as a click does; none beyond the last tab.
    g_codes.clear();
    SetFocus(tab);
    // From tab 2 to tab 1: one accepted move, two notifications.
    test::PressKey(VK_LEFT);
    ASSERT_TRUE(PumpUntil([] { return g_codes.size() >= 2; }));
    EXPECT_EQ(SendMessageW(tab, TCM_GETCURSEL, 0, 0), 1);
    test::PressKey(VK_RIGHT);
    // The first press goes from 1 to 2 and brings the count to 4. The second finds no tab beyond 2
    // and must add nothing, which the extra Pump below lets the test see.
    test::PressKey(VK_RIGHT);
    ASSERT_TRUE(PumpUntil([] { return g_codes.size() >= 4; }));
    Pump();
    EXPECT_EQ(g_codes.size(), 4u);
    EXPECT_EQ(SendMessageW(tab, TCM_GETCURSEL, 0, 0), 2);

    // The program's own choice is not reported.
    g_codes.clear();
    // Returns the previous selection, 2. Index 7 is out of range, so the next call returns -1 and
    // the selection stays at 1.
    EXPECT_EQ(SendMessageW(tab, TCM_SETCURSEL, 1, 0), 2);
    EXPECT_EQ(SendMessageW(tab, TCM_SETCURSEL, 7, 0), -1);
    Pump();
    EXPECT_TRUE(g_codes.empty());
    EXPECT_EQ(SendMessageW(tab, TCM_GETCURSEL, 0, 0), 1);
}

TEST_F(TabControls, OwnerDrawnTabsAreDrawnByTheParentWithTheirIdRectangleAndData) {
    HWND tab = MakeTabs(TCS_OWNERDRAWFIXED);
    SendMessageW(tab, TCM_SETCURSEL, 1, 0);
    // Drops what earlier painting may have recorded, so that the count below belongs to one full
    // repaint.
    g_drawn.clear();
    InvalidateRect(tab, nullptr, TRUE);
    // Sends WM_PAINT at once, without pumping. That one paint asks the owner for each tab once: 0
    // and 2 first, then the selected 1.
    UpdateWindow(tab);
    ASSERT_EQ(g_drawn.size(), 3u);
    for (const Drawn& d : g_drawn) {
        SCOPED_TRACE(d.item);
        EXPECT_EQ(d.type, ODT_TAB);
        EXPECT_EQ(d.id, static_cast<UINT>(kTabId));
        // MakeTabs gave the tabs the values 10, 11 and 12, so the data also proves that each
        // request carries its own tab's value.
        EXPECT_EQ(d.data, 10u + d.item);
        EXPECT_EQ(d.state & ODS_SELECTED, d.item == 1 ? ODS_SELECTED : 0u);
        // The owner gets the inside of the tab's 2-pixel edges; the control keeps the edges.
        const RECT r = ItemRect(tab, static_cast<int>(d.item));
        if (d.item != 1) {
            EXPECT_EQ(d.rect.left, r.left + 2);
            EXPECT_EQ(d.rect.top, r.top + 2);
            EXPECT_EQ(d.rect.right, r.right - 2);
            EXPECT_EQ(d.rect.bottom, r.bottom);
        } else {   // the selected tab stands out around its place
            // Its rectangle grows by 2 on the left, right and top before the 2-pixel edges come
            // off, so its inside begins at r.left and r.top. The bounds ask only that it be no
            // smaller than an ordinary tab's inside.
            EXPECT_LE(d.rect.left, r.left + 2);
            EXPECT_LE(d.rect.top, r.top + 2);
            EXPECT_GE(d.rect.right, r.right - 2);
        }
    }
    // Zoomed in on each tab's left and top edges: the control's, not the owner's red.
    HDC dc = GetDC(tab);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const RECT r = ItemRect(tab, i);
        const int middle = (r.top + r.bottom) / 2;
        // The selected tab's edges start 2 pixels further out than TCM_GETITEMRECT reports. For
        // tab 2, the two left pixels tested lie under the right edge of the selected tab, which is
        // not red either.
        const int left = r.left + (i == 1 ? -2 : 0), top = r.top + (i == 1 ? -2 : 0);
        for (int in = 0; in < 2; ++in) {
            EXPECT_NE(GetPixel(dc, left + in, middle), RGB(255, 0, 0)) << in;
            EXPECT_NE(GetPixel(dc, (r.left + r.right) / 2, top + in), RGB(255, 0, 0)) << in;
        }
        // The middle must be red; otherwise the checks above would pass with nothing drawn by the
        // owner.
        EXPECT_EQ(GetPixel(dc, (r.left + r.right) / 2, middle), RGB(255, 0, 0));
    }
    ReleaseDC(tab, dc);
    // Side by side, in order.
    EXPECT_EQ(ItemRect(tab, 0).right, ItemRect(tab, 1).left);
}

TEST_F(TabControls, ItemsImagesHitTestsAndTheDisplayArea) {
    HWND tab = MakeTabs();
    HIMAGELIST images = ImageList_Create(16, 16, ILC_COLOR32 | ILC_MASK, 1, 1);
    HBITMAP strip = CreateBitmap(16, 16, 1, 32, nullptr);
    // The first image added gets index 0, the index given to tab 1 below.
    ASSERT_EQ(ImageList_Add(images, strip, nullptr), 0);
    DeleteObject(ToGdiObj(strip));
    EXPECT_EQ(SendMessageW(tab, TCM_SETIMAGELIST, 0, reinterpret_cast<LPARAM>(images)), 0);
    EXPECT_EQ(reinterpret_cast<HIMAGELIST>(SendMessageW(tab, TCM_GETIMAGELIST, 0, 0)), images);

    const RECT before = ItemRect(tab, 1);
    // Only TCIF_IMAGE is set, so the text and lParam of tab 1 must survive; the read further down
    // checks that they do.
    TCITEMW image{TCIF_IMAGE, 0, 0, nullptr, 0, 0, 0};
    ASSERT_TRUE(SendMessageW(tab, TCM_SETITEMW, 1, reinterpret_cast<LPARAM>(&image)));
    const RECT after = ItemRect(tab, 1);
    // The tab gains the image's 16 pixels and the gap of 3.
    EXPECT_GT(after.right - after.left, before.right - before.left);   // room for the image

    WCHAR text[32] = {};
    // iImage starts at -5, a value the control would not give, so that reading 0 proves the field
    // was written.
    TCITEMW read{TCIF_TEXT | TCIF_IMAGE | TCIF_PARAM, 0, 0, text, 32, -5, 0};
    ASSERT_TRUE(SendMessageW(tab, TCM_GETITEMW, 1, reinterpret_cast<LPARAM>(&read)));
    EXPECT_EQ(std::u16string(text), u"Logging");
    EXPECT_EQ(read.iImage, 0);
    EXPECT_EQ(read.lParam, 11);

    struct Case {
        POINT pt;
        int item;
        UINT flags;
    };
    const int midY = (after.top + after.bottom) / 2;
    // The image of tab 1 covers left + 6 up to left + 22, so left + 8 is on it. Tab 2 has no image
    // and answers label even near its left side. The last point lies in the body, below the row.
    const Case cases[] = {
        {{after.left + 8, midY}, 1, TCHT_ONITEMICON},
        {{after.right - 4, midY}, 1, TCHT_ONITEMLABEL},
        {{ItemRect(tab, 2).left + 4, midY}, 2, TCHT_ONITEMLABEL},
        {{150, 80}, -1, TCHT_NOWHERE},
    };
    for (const Case& c : cases) {
        TCHITTESTINFO hit{c.pt, 0};
        EXPECT_EQ(SendMessageW(tab, TCM_HITTEST, 0, reinterpret_cast<LPARAM>(&hit)), c.item) << c.pt.x;
        EXPECT_EQ(hit.flags, c.flags) << c.pt.x;
    }

    RECT area{};
    GetClientRect(tab, &area);
    const RECT whole = area;
    SendMessageW(tab, TCM_ADJUSTRECT, FALSE, reinterpret_cast<LPARAM>(&area));
    EXPECT_GT(area.top, after.bottom);   // below the tabs
    EXPECT_GT(area.left, whole.left);
    EXPECT_LT(area.bottom, whole.bottom);
    // The opposite conversion must give back exactly the rectangle the first call started from.
    SendMessageW(tab, TCM_ADJUSTRECT, TRUE, reinterpret_cast<LPARAM>(&area));
    EXPECT_EQ(area.top, whole.top);
    EXPECT_EQ(area.left, whole.left);
    EXPECT_EQ(area.right, whole.right);
    EXPECT_EQ(area.bottom, whole.bottom);

    // Deleting before the selection moves it along; deleting the selection leaves none.
    SendMessageW(tab, TCM_SETCURSEL, 2, 0);
    EXPECT_TRUE(SendMessageW(tab, TCM_DELETEITEM, 0, 0));
    EXPECT_EQ(SendMessageW(tab, TCM_GETCURSEL, 0, 0), 1);
    EXPECT_EQ(SendMessageW(tab, TCM_GETITEMCOUNT, 0, 0), 2);
    EXPECT_FALSE(SendMessageW(tab, TCM_DELETEITEM, 5, 0));
    // Of the two tabs left, index 1 is the selected one.
    EXPECT_TRUE(SendMessageW(tab, TCM_DELETEITEM, 1, 0));
    EXPECT_EQ(SendMessageW(tab, TCM_GETCURSEL, 0, 0), -1);
    EXPECT_TRUE(SendMessageW(tab, TCM_DELETEALLITEMS, 0, 0));
    EXPECT_EQ(SendMessageW(tab, TCM_GETITEMCOUNT, 0, 0), 0);
    // The control goes before the image list it still refers to. Clearing m_dialog keeps TearDown
    // from destroying the window again.
    DestroyWindow(m_dialog);
    m_dialog = nullptr;
    ImageList_Destroy(images);
}

WNDPROC g_tabProc = nullptr;
int g_seenClicks = 0;
// Counts a left button press and stops it there; everything else goes on to the control's own
// procedure.
LRESULT SwallowClicks(HWND w, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_LBUTTONDOWN) {
        ++g_seenClicks;
        return 0;
    }
    return CallWindowProcW(g_tabProc, w, message, wParam, lParam);
}

TEST_F(TabControls, ASubclassSeesTheMessagesFirst) {
    HWND tab = MakeTabs();
    g_seenClicks = 0;
    // SetWindowLongPtrW returns the procedure it replaces, which SwallowClicks needs to pass
    // messages on.
    g_tabProc = reinterpret_cast<WNDPROC>(SetWindowLongPtrW(tab, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&SwallowClicks)));
    ASSERT_NE(g_tabProc, nullptr);
    ClickItem(tab, 1);
    ASSERT_TRUE(PumpUntil([] { return g_seenClicks == 1; }));
    // The press never reached the control, so the parent heard nothing and the selection is still
    // the first tab.
    EXPECT_TRUE(g_codes.empty());
    EXPECT_EQ(SendMessageW(tab, TCM_GETCURSEL, 0, 0), 0);
    EXPECT_EQ(SendMessageW(tab, TCM_GETITEMCOUNT, 0, 0), 3);   // the rest still reaches the control
}

}  // namespace
