/*
 * Checks CKSMenu at three levels: the items and stored headers that AddHeader leaves behind, the
 * pixels drawn into a test window's context, and a menu really opened over an owner window. The
 * drawing tests go through the fixture's Draw, which measures, clears to a known background and
 * then draws, so an untouched pixel can be told from a painted one. Expected positions are worked
 * out from the same indent and measured extent that the drawing uses. The last test needs a second
 * thread, because tracking a menu blocks the thread that opened it.
 */
#include "shared/gui/KSMenu.h"

#include "platform/gdi/DrawingWindow_test.h"
#include "platform/mfc/app/MessageMap.h"
#include "platform/mfc/app/Wnd.h"
#include "platform/rt/Module.h"
#include "platform/ui/menus/MenuTest.h"
#include "platform/ui/window/SystemMetrics.h"
#include "platform/ui/window/Message.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace win;

constexpr COLORREF kDefault = static_cast<COLORREF>(-1);
// Differs from the grey, white and header colours used here, so a pixel of this colour was not
// drawn on.
constexpr COLORREF kBackground = RGB(250, 240, 230);
constexpr COLORREF kGrey = RGB(0xA0, 0xA0, 0xA0);
constexpr COLORREF kWhite = RGB(255, 255, 255);
constexpr UINT kConnect = 1122;
constexpr UINT kExit = 1124;

// The program's title header of the tray menu.
constexpr COLORREF kOrange = 0x00A5FF;
constexpr COLORREF kBlack = 0x000000;
// A COLORREF holds blue in the high byte: 0xB97D53 is red 0x53, green 0x7D, blue 0xB9, or RGB(83,
// 125, 185).
constexpr COLORREF kSteelBlue = 0xB97D53;

// Mirrors the caption indent in KSMenu.cpp, and has to change together with it.
int Indent() { return GetSystemMetrics(SM_CXMENUCHECK) + 8; }

// A menu as a resource gives it: a bar whose first item is the pop-up the headers go into.
void LoadTrayMenu(CKSMenu& menu) {
    HMENU popup = CreatePopupMenu();
    AppendMenuW(popup, MF_STRING, kConnect, u"&Connect");
    AppendMenuW(popup, MF_STRING, kExit, u"E&xit");
    HMENU bar = CreateMenu();
    AppendMenuW(bar, MF_POPUP, reinterpret_cast<UINT_PTR>(popup), u"Tray");
    // A failed assertion in a helper leaves just the helper; the calling test goes on.
    ASSERT_TRUE(menu.Attach(bar));
}

KSHEADER Style(bool gradient) {
    KSHEADER header;
    header.style = gradient;
    return header;
}

// Measures on the screen's context, as MeasureItem does, so that the two sizes can be compared
// exactly.
SIZE Extent(const char16_t* text, HGDIOBJ font) {
    HDC screen = GetDC(nullptr);
    HGDIOBJ old = SelectObject(screen, font);
    SIZE size{};
    GetTextExtentPoint32W(screen, text, static_cast<int>(std::char_traits<char16_t>::length(text)), &size);
    SelectObject(screen, old);
    ReleaseDC(nullptr, screen);
    return size;
}

// The temporary menu and window objects made by a test are dropped before the drawing window is
// torn down.
struct KSMenuTest : kes::test::DrawingWindow {
    void TearDown() override {
        mfc::CMenu::DeleteTempMap();
        mfc::CWnd::DeleteTempMap();
        DrawingWindow::TearDown();
    }

    // Measures the header, then draws it into `rect` over the background.
    void Draw(CKSMenu& menu, UINT id, const RECT& rect) {
        MEASUREITEMSTRUCT measure{};
        measure.CtlType = ODT_MENU;
        measure.itemID = id;
        // Comes before the drawing because the etched header takes its line positions from the
        // extent stored here; unmeasured, that extent is 0 by 0.
        menu.MeasureItem(&measure);
        // Cleared for each drawing, so nothing of an earlier case can satisfy a pixel check.
        Clear(kBackground);
        DRAWITEMSTRUCT draw{};
        draw.CtlType = ODT_MENU;
        draw.itemID = id;
        draw.itemState = ODS_DISABLED;
        draw.hDC = dc;
        draw.rcItem = rect;
        // For a menu item this field holds the menu's handle instead of a window.
        draw.hwndItem = reinterpret_cast<HWND>(GetSubMenu(menu.m_hMenu, 0));
        menu.DrawItem(&draw);
    }
    // Whether a pixel of the caption's area has exactly the colour.
    bool CaptionHas(const RECT& item, COLORREF color) {
        // Starts at the indent, so the part of the item before the caption is not searched.
        const RECT caption{item.left + Indent(), item.top, item.right, item.bottom};
        // One exact match is enough, since smoothed glyph edges may be mixtures with the
        // background.
        for (COLORREF c : Pixels(caption))
            if (c == color) return true;
        return false;
    }
};

// Position 3 is counted after the first header and its separator are in: header, separator,
// Connect, Exit. The second header takes Exit's place and moves it to index 4.
TEST_F(KSMenuTest, HeadersGetIdsInOrderAndAGradientOneStandsAboveItsSeparator) {
    CKSMenu menu;
    LoadTrayMenu(menu);
    ASSERT_EQ(menu.AddHeader(Style(true), u"Kestrova Connect", 0, TRUE, kOrange, kBlack, kSteelBlue), S_OK);
    ASSERT_EQ(menu.AddHeader(Style(false), u"Logged in as someone", 3, FALSE, kDefault, kDefault, kDefault), S_OK);

    const auto items = test::ReadMenu(GetSubMenu(menu.m_hMenu, 0));
    ASSERT_EQ(items.size(), 5u);
    struct Row { bool ownerDraw; bool separator; UINT id; };
    // The separator has id 0 like the first header, so the two are told apart by their flags.
    const Row expected[] = {{true, false, 0}, {false, true, 0}, {false, false, kConnect}, {true, false, 1},
                            {false, false, kExit}};
    for (std::size_t i = 0; i < items.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(items[i].ownerDraw, expected[i].ownerDraw);
        EXPECT_EQ(items[i].separator, expected[i].separator);
        EXPECT_EQ(items[i].id, expected[i].id);
        EXPECT_EQ(items[i].grayed, expected[i].ownerDraw) << "headers are disabled, nothing else";
        // The items carry no data of their own; the id alone leads back to the header.
        EXPECT_EQ(items[i].data, 0u);
    }
    ASSERT_EQ(menu.m_Headers.GetSize(), 2);
    EXPECT_TRUE(menu.m_Headers[0].style);
    EXPECT_EQ(menu.m_Headers[0].text, u"Kestrova Connect");
    EXPECT_FALSE(menu.m_Headers[1].style);
    // The extent stays 0 until the item is measured.
    EXPECT_EQ(menu.m_Headers[1].width, 0);
    EXPECT_EQ(menu.m_Headers[1].height, 0);
}

// Covers both ways to have no first sub-menu: no menu handle at all, and a menu whose first item
// is a plain command.
TEST_F(KSMenuTest, WithoutAFirstSubMenuNothingIsAdded) {
    CKSMenu empty;
    EXPECT_EQ(empty.AddHeader(Style(true), u"No menu", 0, TRUE, kDefault, kDefault, kDefault), E_FAIL);
    CKSMenu flat;
    ASSERT_TRUE(flat.CreatePopupMenu());
    ASSERT_TRUE(flat.AppendMenu(MF_STRING, kConnect, u"&Connect"));
    EXPECT_EQ(flat.AddHeader(Style(true), u"Flat", 0, TRUE, kDefault, kDefault, kDefault), E_FAIL);
    // A header left behind in the array would take id 0 and shift those added later.
    EXPECT_EQ(flat.m_Headers.GetSize(), 0);
    EXPECT_EQ(flat.GetMenuItemCount(), 1u);

    // The next header still gets id 0.
    CKSMenu menu;
    LoadTrayMenu(menu);
    // A null text is accepted and gives an empty caption.
    ASSERT_EQ(menu.AddHeader(Style(false), nullptr, 1, FALSE, kDefault, kDefault, kDefault), S_OK);
    // The header was inserted at position 1, between the two commands, and its id is still 0
    // because ids follow the order of adding, not the position.
    EXPECT_EQ(GetMenuItemID(GetSubMenu(menu.m_hMenu, 0), 1), 0u);
    EXPECT_TRUE(menu.m_Headers[0].text.IsEmpty());
}

// The mixed cases show that each of the three colours is replaced independently: the third gives
// its own start colour and leaves text and end to the system.
TEST_F(KSMenuTest, AColourOfMinusOneIsTheSystemsCaptionColour) {
    struct Case { COLORREF text, start, end; COLORREF wantText, wantStart, wantEnd; };
    const COLORREF caption = GetSysColor(COLOR_CAPTIONTEXT);
    const COLORREF active = GetSysColor(COLOR_ACTIVECAPTION);
    const COLORREF gradient = GetSysColor(COLOR_GRADIENTACTIVECAPTION);
    // With equal system colours, start and end could be swapped without the test noticing.
    ASSERT_NE(active, gradient) << "the cases below need two different caption colours";
    const Case cases[] = {
        {kDefault, kDefault, kDefault, caption, active, gradient},
        {kOrange, kBlack, kSteelBlue, kOrange, kBlack, kSteelBlue},
        {kDefault, kBlack, kDefault, caption, kBlack, gradient},
        {kBlack, kDefault, kOrange, kBlack, active, kOrange},
    };
    CKSMenu menu;
    LoadTrayMenu(menu);
    // Each header goes in at position 0, so the menu shows them in reverse, while the array keeps
    // the order of adding that the loop below relies on.
    for (const Case& c : cases) ASSERT_EQ(menu.AddHeader(Style(true), u"T", 0, FALSE, c.text, c.start, c.end), S_OK);
    for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(menu.m_Headers[i].textColor, cases[i].wantText);
        EXPECT_EQ(menu.m_Headers[i].startColor, cases[i].wantStart);
        EXPECT_EQ(menu.m_Headers[i].endColor, cases[i].wantEnd);
    }
}

// First checks the font by itself, then the menu's own copy, and at last that an item is measured
// with it.
TEST_F(KSMenuTest, AnItemMeasuresAsItsCaptionInTheBoldMenuFontPlusTwoEachWay) {
    HGDIOBJ stock = GetStockObject(ANSI_VAR_FONT);
    LOGFONTW plain{};
    ASSERT_EQ(GetObjectW(stock, sizeof plain, &plain), static_cast<int>(sizeof plain));
    mfc::CFont bold;
    ASSERT_TRUE(KSCreateBoldMenuFont(bold));
    LOGFONTW made{};
    ASSERT_EQ(bold.GetLogFont(&made), static_cast<int>(sizeof made));
    EXPECT_EQ(made.lfWeight, FW_BOLD);
    // Height and face are compared with the stock font to show that nothing but the weight was
    // changed.
    EXPECT_EQ(made.lfHeight, plain.lfHeight);
    EXPECT_EQ(std::u16string(made.lfFaceName), std::u16string(plain.lfFaceName));

    CKSMenu menu;
    LOGFONTW own{};
    ASSERT_EQ(menu.m_CaptionFont.GetLogFont(&own), static_cast<int>(sizeof own));
    EXPECT_EQ(own.lfWeight, FW_BOLD);
    LoadTrayMenu(menu);
    const char16_t* caption = u"Logged in as corp\\someone";
    ASSERT_EQ(menu.AddHeader(Style(false), caption, 0, FALSE, kDefault, kDefault, kDefault), S_OK);

    // Measured with a separately made bold font, so the expected size does not come from the menu
    // under test.
    const SIZE want = Extent(caption, bold.m_hObject);
    ASSERT_GT(want.cx, Extent(caption, stock).cx) << "the bold face must be wider, or this shows nothing";
    MEASUREITEMSTRUCT measure{};
    measure.CtlType = ODT_MENU;
    measure.itemID = 0;
    menu.MeasureItem(&measure);
    EXPECT_EQ(measure.itemWidth, static_cast<UINT>(want.cx + 2));
    EXPECT_EQ(measure.itemHeight, static_cast<UINT>(want.cy + 2));
    // The header keeps the bare caption extent; the two extra pixels belong to the item's size
    // alone.
    EXPECT_EQ(menu.m_Headers[0].width, want.cx);
    EXPECT_EQ(menu.m_Headers[0].height, want.cy);
}

// Goes through the ways to the solid fill (equal colours, missing library, missing function)
// beside the true gradient, and checks how far each one paints.
TEST_F(KSMenuTest, AGradientHeaderRunsFromStartToEndColourOrIsFilledSolid) {
    struct Case { const char* name; COLORREF start, end; const char* hideModule; const char* hideProc; bool gradient; };
    const Case cases[] = {
        {"two colours", kBlack, kSteelBlue, nullptr, nullptr, true},
        {"equal colours", kSteelBlue, kSteelBlue, nullptr, nullptr, false},
        {"no msimg32.dll", kBlack, kSteelBlue, "msimg32.dll", nullptr, false},
        {"no GradientFill", kBlack, kSteelBlue, "msimg32.dll", "GradientFill", false},
    };
    const RECT item{0, 10, 200, 30};
    // Row 11, one below the item's top, where no glyph is expected to cover the colour being
    // checked.
    const int row = item.top + 1;   // above the caption
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Has to happen before the menu is constructed, because the constructor is where the
        // library and function are looked up.
        if (c.hideModule) test::HideBuiltin(c.hideModule, c.hideProc, true);
        {
            CKSMenu menu;
            // Shown again at once, so later cases find the function. This menu keeps what its
            // constructor found.
            if (c.hideModule) test::HideBuiltin(c.hideModule, c.hideProc, false);
            EXPECT_EQ(menu.m_bGradientAvailable, c.hideModule == nullptr);
            LoadTrayMenu(menu);
            ASSERT_EQ(menu.AddHeader(Style(true), u"Kestrova", 0, TRUE, kOrange, c.start, c.end), S_OK);
            Draw(menu, 0, item);
        }
        // Both kinds begin with the start colour at the left edge, so this holds with and without
        // a gradient.
        EXPECT_EQ(GetPixel(dc, item.left, row), c.start);
        EXPECT_EQ(GetPixel(dc, item.left, item.top), c.start);
        EXPECT_EQ(GetPixel(dc, item.left - 0, item.top - 1), kBackground) << "nothing above the item";
        if (c.gradient) {
            // The gradient ends one column early: for an item from 0 to 200 column 198 is the last
            // one painted, and 199 is still background.
            EXPECT_EQ(GetPixel(dc, item.right - 2, row), c.end);
            const COLORREF middle = GetPixel(dc, (item.left + item.right) / 2, row);
            // The blue of the middle pixel must lie strictly between 0 and 0xB9, which neither a
            // solid fill nor a hard step between the two colours would give.
            EXPECT_GT(GetBValue(middle), GetBValue(c.start));
            EXPECT_LT(GetBValue(middle), GetBValue(c.end));
            // The gradient leaves the item's last column and row as they were.
            EXPECT_EQ(GetPixel(dc, item.right - 1, row), kBackground);
            EXPECT_EQ(GetPixel(dc, item.left, item.bottom - 1), kBackground);
        } else {
            // The last twenty columns over the full height, so column 199 and row 29 are included,
            // which a gradient leaves out.
            const RECT right{item.right - 20, item.top, item.right, item.bottom};
            EXPECT_EQ(CountOther(right, c.start), 0) << "solid to the last column and row";
            EXPECT_EQ(GetPixel(dc, item.left, item.bottom - 1), c.start);
        }
        EXPECT_EQ(GetPixel(dc, item.right, row), kBackground);
        // Checked in each case, since the caption must not depend on how the bar behind it was
        // filled.
        EXPECT_TRUE(CaptionHas(item, kOrange)) << "the caption in the header's text colour";
    }
}

// The expected lines are computed from the header's measured extent, which Draw has filled in by
// this point.
TEST_F(KSMenuTest, AnEtchedHeaderHasAGreyLineWithAWhiteOneBelowOnBothSidesOfItsCaption) {
    CKSMenu menu;
    LoadTrayMenu(menu);
    ASSERT_EQ(menu.AddHeader(Style(false), u"Logged in as someone", 0, FALSE, kDefault, kDefault, kDefault), S_OK);
    const RECT item{0, 20, 230, 40};
    Draw(menu, 0, item);
    const KSHEADER& header = menu.m_Headers[0];
    ASSERT_GT(header.height, 0);
    // Half the caption's height below the item's top, not half the item's: a caption 13 high puts
    // the grey line at row 26.
    const int y = item.top + header.height / 2;
    const int indent = Indent();
    const int after = header.width + indent + 3;
    // A longer caption would leave the right-hand line too short to check.
    ASSERT_LT(after + 10, item.right) << "the item must leave room after the caption";

    struct Stretch { int from, to; };   // x from..to inclusive
    // The left line is drawn to indent - 3, and LineTo leaves that pixel out, so indent - 4 is the
    // last grey one. In the same way the right line ends at item.right - 1.
    for (Stretch s : {Stretch{2, indent - 4}, Stretch{after, item.right - 1}}) {
        SCOPED_TRACE(s.from);
        // The rectangle's right side is exclusive, hence the added 1 for an inclusive stretch.
        const RECT grey{s.from, y, s.to + 1, y + 1};
        const RECT white{s.from, y + 1, s.to + 1, y + 2};
        EXPECT_EQ(CountOther(grey, kGrey), 0);
        EXPECT_EQ(CountOther(white, kWhite), 0);
        // Background directly above the grey line and below the white one shows that each is one
        // pixel thick.
        EXPECT_EQ(GetPixel(dc, s.from, y - 1), kBackground);
        EXPECT_EQ(GetPixel(dc, s.from, y + 2), kBackground);
    }
    EXPECT_EQ(GetPixel(dc, 1, y), kBackground);
    EXPECT_EQ(GetPixel(dc, indent - 3, y), kBackground) << "the line stops short of the caption";
    EXPECT_EQ(GetPixel(dc, item.right - 1, item.top), kBackground) << "an etched header has no fill";
    EXPECT_TRUE(CaptionHas(item, GetSysColor(COLOR_CAPTIONTEXT)));
}

// Equal colours choose the solid fill, which does not shrink the rectangle, so the frame lies on
// the item's outermost columns, 0 and 199.
TEST_F(KSMenuTest, AFramedGradientHeaderGetsTheSunkenEdge) {
    CKSMenu menu;
    menu.m_bDrawEdge = true;
    LoadTrayMenu(menu);
    ASSERT_EQ(menu.AddHeader(Style(true), u"Kestrova", 0, TRUE, kOrange, kSteelBlue, kSteelBlue), S_OK);
    const RECT item{0, 10, 200, 30};
    Draw(menu, 0, item);
    EXPECT_EQ(GetPixel(dc, item.left, item.top + 5), GetSysColor(COLOR_3DDKSHADOW));
    EXPECT_EQ(GetPixel(dc, item.right - 1, item.top + 5), GetSysColor(COLOR_3DLIGHT));
    // The frame is drawn over the fill but leaves the inside as it was.
    EXPECT_EQ(GetPixel(dc, item.left + 5, item.top + 5), kSteelBlue);
}

// The owner window of a menu, handing its menu item messages to the menu as the tray icon's
// owner does.
class CMenuOwner : public mfc::CWnd {
public:
    CKSMenu* menu = nullptr;
    std::mutex lock;
    std::vector<RECT> drawn;
    // Read by the driver thread while the window's thread draws, hence atomic.
    std::atomic<int> drawCount{0};

protected:
    afx_msg void OnDrawItem(int, mfc::LPDRAWITEMSTRUCT lpDrawItemStruct) {
        {
            std::lock_guard<std::mutex> g(lock);
            // The rectangle is recorded before the drawing and the count raised after it, so a
            // count above 0 means that a rectangle is there and its header is painted.
            drawn.push_back(lpDrawItemStruct->rcItem);
        }
        menu->DrawItem(lpDrawItemStruct);
        ++drawCount;
    }
    afx_msg void OnMeasureItem(int, mfc::LPMEASUREITEMSTRUCT lpMeasureItemStruct) {
        menu->MeasureItem(lpMeasureItemStruct);
    }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CMenuOwner, mfc::CWnd)
ON_WM_DRAWITEM()
ON_WM_MEASUREITEM()
END_MESSAGE_MAP()

TEST_F(KSMenuTest, AnIdThatIsNoHeaderThrowsAndTheOwnerWindowLivesOn) {
    // Two headers make 0 and 1 the valid ids.
    CKSMenu menu;
    LoadTrayMenu(menu);
    ASSERT_EQ(menu.AddHeader(Style(true), u"Kestrova", 0, TRUE, kOrange, kSteelBlue, kSteelBlue), S_OK);
    ASSERT_EQ(menu.AddHeader(Style(false), u"Logged in", 2, FALSE, kDefault, kDefault, kDefault), S_OK);

    // The first index past the end, an ordinary command's id, and the largest 32-bit value, which
    // is out of range whether it converts to a large positive index or to -1.
    for (UINT id : {2u, kConnect, 0xFFFFFFFFu}) {
        SCOPED_TRACE(id);
        MEASUREITEMSTRUCT measure{};
        measure.CtlType = ODT_MENU;
        measure.itemID = id;
        int thrown = 0;
        try {
            menu.MeasureItem(&measure);
        } catch (mfc::CInvalidArgException* e) {
            // MFC exceptions are caught by pointer and have to be released by whoever handles
            // them.
            e->Delete();
            ++thrown;
        }
        DRAWITEMSTRUCT draw{};
        draw.CtlType = ODT_MENU;
        draw.itemID = id;
        draw.hDC = dc;
        draw.rcItem = RECT{0, 0, 100, 20};
        try {
            menu.DrawItem(&draw);
        } catch (mfc::CInvalidArgException* e) {
            e->Delete();
            ++thrown;
        }
        // Measuring and drawing each have to throw once.
        EXPECT_EQ(thrown, 2);
    }

    CMenuOwner owner;
    owner.menu = &menu;
    ASSERT_TRUE(owner.CreateEx(0, nullptr, u"Owner", WS_OVERLAPPEDWINDOW, 10, 10, 300, 200, nullptr, nullptr));
    MEASUREITEMSTRUCT measure{};
    measure.CtlType = ODT_MENU;
    measure.itemID = 7;
    // The same error, this time raised inside a message handler: it must end in the window's
    // procedure and not reach the sender, who gets 0.
    EXPECT_EQ(SendMessageW(owner.m_hWnd, WM_MEASUREITEM, 0, reinterpret_cast<LPARAM>(&measure)), 0);
    EXPECT_TRUE(IsWindow(owner.m_hWnd));
    // It still draws a header afterwards.
    Clear(kBackground);
    DRAWITEMSTRUCT draw{};
    draw.CtlType = ODT_MENU;
    draw.itemID = 0;
    draw.hDC = dc;
    draw.rcItem = RECT{0, 0, 100, 20};
    SendMessageW(owner.m_hWnd, WM_DRAWITEM, 0, reinterpret_cast<LPARAM>(&draw));
    // The failed measuring before it did not count, as it is not a drawing.
    EXPECT_EQ(owner.drawCount.load(), 1);
    // The last pixel of the item. The fill is solid because both colours are equal, and a gradient
    // header can be drawn unmeasured since it does not read the stored extent.
    EXPECT_EQ(GetPixel(dc, 99, 19), kSteelBlue);
    owner.DestroyWindow();
}

TEST_F(KSMenuTest, WhileTheMenuIsOpenItsOwnerHasTheHeadersMeasuredAndDrawn) {
    CKSMenu menu;
    LoadTrayMenu(menu);
    ASSERT_EQ(menu.AddHeader(Style(true), u"Kestrova Connect", 0, TRUE, kOrange, kBlack, kSteelBlue), S_OK);
    CMenuOwner owner;
    owner.menu = &menu;
    ASSERT_TRUE(owner.CreateEx(0, nullptr, u"Owner", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 100, 400, 300, nullptr,
                               nullptr));
    SetForegroundWindow(owner.m_hWnd);

    // Starts as true, so the check below fails if the driver gives up before it has tried the
    // header.
    std::atomic<bool> headerChoosable{true};
    // Works the menu from outside while the test's thread is blocked in TrackPopupMenuEx.
    std::thread driver([&] {
        if (!test::WaitForMenu(60000)) {
            ADD_FAILURE() << "the menu did not open";
            return;
        }
        EXPECT_TRUE(kes::test::WaitUntil([&] { return owner.drawCount.load() > 0; }, std::chrono::seconds(60)));
        // Id 0 is the header; the attempt must be refused and leave the menu open for the choice
        // of Connect.
        headerChoosable = test::ChooseMenuItem(0);
        // If the choice fails the menu is closed instead, or the tracking would not return and the
        // join would not be reached.
        if (!test::ChooseMenuItem(kConnect)) test::DismissMenu();
    });
    mfc::CMenu* popup = menu.GetSubMenu(0);
    ASSERT_NE(popup, nullptr);
    // With TPM_RETURNCMD the chosen id is the return value and no command message goes to the
    // owner.
    const BOOL chosen = popup->TrackPopupMenuEx(TPM_RETURNCMD, 120, 120, &owner, nullptr);
    // The driver uses the owner and the flag by reference, so it must be finished before they are
    // read or destroyed.
    driver.join();
    EXPECT_EQ(static_cast<UINT>(chosen), kConnect);
    EXPECT_FALSE(headerChoosable.load()) << "a header is disabled";
    {
        std::lock_guard<std::mutex> g(owner.lock);
        ASSERT_FALSE(owner.drawn.empty());
        // The menu has a single header, so whichever rectangle came first belongs to it.
        const RECT r = owner.drawn.front();
        EXPECT_EQ(r.bottom - r.top, menu.m_Headers[0].height + 2);
        // The width is a lower bound because a menu's column is as wide as its widest item, while
        // the height is the header's own.
        EXPECT_GE(r.right - r.left, menu.m_Headers[0].width + 2);
    }
    owner.DestroyWindow();
}

}  // namespace
