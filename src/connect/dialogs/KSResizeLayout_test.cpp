// The resizing classes on a small test dialog: anchor arithmetic, children left alone, redraw
// and clipping choices by class and style, the grip's shape, hit test and enabling, the
// tracking limits, and a drag of the grip as a person does it.
#include "connect/dialogs/KSResizeLayout.h"

#include "platform/gdi/Gdi.h"
#include "platform/mfc/app/MessageMap.h"
#include "platform/resources/DialogResource.h"
#include "platform/ui/controls/Controls.h"
#include "platform/ui/input/InputDefs.h"
#include "platform/ui/input/InputTest.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/controls/StdControls.h"
#include "platform/ui/window/Window.h"
#include "shared/gui/KSDialog.h"
#include "support/HeadlessWindows.h"
#include "support/ScreenWindows.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

namespace {

using namespace win;

constexpr UINT kTestDialog = 9632;

// Has no controls of its own; each test creates the children it needs. The thick frame and the
// maximise box allow the sizing and maximising that the tests carry out.
const DialogResource kTemplate(kTestDialog,
                               DialogDecl{
                                   .style = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MAXIMIZEBOX |
                                            DS_SETFONT,
                                   .cx = 150,
                                   .cy = 80,
                                   .caption = u"Resizable",
                                   .pointSize = 8,
                                   .face = u"MS Sans Serif",
                               });

// Static because CountingProc is a plain function with no fixture to write to. Reading a window
// that was never counted adds an entry of 0, so tests can compare without looking it up first.
std::map<HWND, int>& Moves() {
    static std::map<HWND, int> moves;
    return moves;
}

// A child that counts the position changes it is told of.
LRESULT CountingProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // A child that ArrangeLayout leaves out of its batch gets no such message, which is how the
    // tests tell that it was skipped.
    if (message == WM_WINDOWPOSCHANGED) ++Moves()[window];
    return DefWindowProcW(window, message, wParam, lParam);
}

class CResizableTestDlg : public CKSDialog, public CKSResizeGrip, public CKSResizeLayout, public CKSResizeLimit {
public:
    CResizableTestDlg() : CKSDialog(kTestDialog, nullptr) {}
    // This one override serves both the grip and the layout, as each declares the function pure
    // virtual.
    mfc::CWnd* GetResizableWnd() override { return this; }
    // False until OnInitDialog is through. Windows sends size and limit messages while a window is
    // still being created, and both handlers ignore them until then.
    bool initialised = false;

protected:
    BOOL OnInitDialog() override {
        CKSDialog::OnInitDialog();
        if (CreateSizeGrip()) ModifyStyle(0, WS_CLIPSIBLINGS);
        // Set last, so that messages caused by making the grip are still ignored.
        initialised = true;
        return TRUE;
    }
    afx_msg void OnSize(UINT type, int, int) {
        // These two types report that another window was maximised or restored; the dialog's own
        // size has not changed.
        if (!initialised || type == 3 /* SIZE_MAXSHOW */ || type == 4 /* SIZE_MAXHIDE */) return;
        // Both calls read the client area themselves, so the width and height in the message are
        // not needed.
        UpdateSizeGrip();
        ArrangeLayout();
    }
    afx_msg void OnGetMinMaxInfo(MINMAXINFO* info) {
        if (initialised) GetMinMaxInfo(info);
    }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CResizableTestDlg, CKSDialog)
    ON_WM_SIZE()
    ON_WM_GETMINMAXINFO()
END_MESSAGE_MAP()

RECT ClientRectOf(HWND child) {
    RECT rect{};
    GetWindowRect(child, &rect);
    MapWindowPoints(nullptr, GetParent(child), reinterpret_cast<POINT*>(&rect), 2);
    return rect;
}

// Each test starts from a shown dialog with a client area of 300 x 200, the size on which the
// rectangles and expected numbers rest.
class ResizeLayout : public kes::test::HeadlessWindows {
protected:
    void SetUp() override {
        HeadlessWindows::SetUp();
        // The counts outlive a test and window handles can be used again, so old entries must go.
        Moves().clear();
        // The class must exist before Child can create a window of it.
        RegisterTestClass(u"KSCounting", &CountingProc);
        ASSERT_TRUE(m_dlg.Create(kTestDialog, nullptr));
        m_dlg.ShowWindow(SW_SHOW);
        // The template gives its size in dialog units, which depend on the font, so the pixel size
        // is set here.
        SetClientSize(300, 200);
    }
    // The reverse of SetUp: the dialog goes, along with its children, before the base class ends
    // its own set-up.
    void TearDown() override {
        m_dlg.DestroyWindow();
        HeadlessWindows::TearDown();
    }
    void SetClientSize(int width, int height) {
        RECT window{}, client{};
        GetWindowRect(m_dlg.GetSafeHwnd(), &window);
        GetClientRect(m_dlg.GetSafeHwnd(), &client);
        // The frame is what the window has beyond its client area. If a 316 wide window has a 300
        // wide client area, frameX is 16, and asking for 400 sets the window to 416.
        const int frameX = (window.right - window.left) - client.right;
        const int frameY = (window.bottom - window.top) - client.bottom;
        SetWindowPos(m_dlg.GetSafeHwnd(), nullptr, 0, 0, width + frameX, height + frameY,
                     SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
        Pump();
    }
    // Takes edges in client coordinates and turns them into position and size. The dialog destroys
    // the child along with itself, so tests need not.
    HWND Child(const char16_t* cls, DWORD style, RECT r, int id = 0) {
        return CreateWindowExW(0, cls, u"", WS_CHILD | WS_VISIBLE | style, r.left, r.top, r.right - r.left,
                               r.bottom - r.top, m_dlg.GetSafeHwnd(), reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                               TestModule(), nullptr);
    }
    // Writes the picture under RootPath, and a second copy when KES_PICTURE_DIR is set; a failure
    // of either makes it false.
    bool SavePicture(const std::string& name) const {
        if (!test::WriteWindowPng(m_dlg.GetSafeHwnd(), RootPath() + "/" + name + ".png")) return false;
        if (const char* dir = std::getenv("KES_PICTURE_DIR"))
            return test::WriteWindowPng(m_dlg.GetSafeHwnd(), std::string(dir) + "/" + name + ".png");
        return true;
    }

    CResizableTestDlg m_dlg;
};

struct AnchorCase {
    const char* name;
    KSANCHOR topLeft, bottomRight;
    RECT start;          // on a 300 x 200 client area
    int width, height;   // the client area after
    RECT expected;
};

// Every row of the table runs on a dialog of its own, so anchors from one case do not reach the
// next.
class AnchorCases : public ResizeLayout, public ::testing::WithParamInterface<AnchorCase> {};

TEST_P(AnchorCases, MovesTheChildByItsAnchors) {
    const AnchorCase& c = GetParam();
    HWND child = Child(u"KSCounting", 0, c.start);
    // Must come before the resize, since the margins are taken against the client area as it is
    // now. The resize then reaches ArrangeLayout through OnSize.
    m_dlg.AddAnchor(child, c.topLeft, c.bottomRight);
    SetClientSize(c.width, c.height);
    const RECT r = ClientRectOf(child);
    EXPECT_EQ(r.left, c.expected.left);
    EXPECT_EQ(r.top, c.expected.top);
    EXPECT_EQ(r.right, c.expected.right);
    EXPECT_EQ(r.bottom, c.expected.bottom);
}

// TruncatedCentreGrown: the centre goes from 150 to 333 * 50 / 100 = 166, so the margins -10 and
// 10 give 156 and 176. MiddleSpan: the middle goes from 100 to 150, so 90 and 110 become 140 and
// 160. StretchedList: the right margin -10 and the bottom margin -50 give 410 and 200. The last
// argument names each case by its name field, so names must be unique and valid in a test name.
INSTANTIATE_TEST_SUITE_P(
    Cases, AnchorCases,
    ::testing::Values(
        // Keeps its size and its distance to the right edge.
        AnchorCase{"TopRightButton", ANCHOR_TOP_RIGHT, ANCHOR_NONE, {220, 10, 290, 30}, 400, 260, {320, 10, 390, 30}},
        // Grows by exactly the change of the client size.
        AnchorCase{"StretchedList", ANCHOR_TOP_LEFT, ANCHOR_BOTTOM_RIGHT, {10, 10, 290, 150}, 420, 250, {10, 10, 410, 200}},
        AnchorCase{"BottomCenter", ANCHOR_BOTTOM_CENTER, ANCHOR_NONE, {120, 170, 180, 190}, 500, 300, {220, 270, 280, 290}},
        // 301 wide: the centre reference is 150 (truncated), before and after.
        AnchorCase{"TruncatedCentre", ANCHOR_TOP_CENTER, ANCHOR_NONE, {140, 10, 160, 20}, 301, 200, {140, 10, 160, 20}},
        AnchorCase{"TruncatedCentreGrown", ANCHOR_TOP_CENTER, ANCHOR_NONE, {140, 10, 160, 20}, 333, 200, {156, 10, 176, 20}},
        AnchorCase{"MiddleSpan", ANCHOR_MIDDLE_LEFT, ANCHOR_MIDDLE_RIGHT, {10, 90, 290, 110}, 300, 300, {10, 140, 290, 160}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ResizeLayout, ChildrenWhoseRectangleStaysAreLeftAlone) {
    HWND fixed = Child(u"KSCounting", 0, {10, 10, 60, 30});
    HWND right = Child(u"KSCounting", 0, {230, 10, 290, 30});
    m_dlg.AddAnchor(fixed, ANCHOR_TOP_LEFT);
    m_dlg.AddAnchor(right, ANCHOR_TOP_RIGHT);
    // Drops whatever was counted while the children were created and anchored.
    Moves().clear();
    SetClientSize(300, 260);   // only taller: neither anchor depends on the height
    EXPECT_EQ(Moves()[fixed], 0);
    EXPECT_EQ(Moves()[right], 0);
    SetClientSize(350, 260);
    EXPECT_EQ(Moves()[fixed], 0);
    // One change for one resize. The left margin is 230 - 300 = -70, hence 280 at a width of 350.
    EXPECT_EQ(Moves()[right], 1);
    EXPECT_EQ(ClientRectOf(right).left, 280);
}

// Asks the two style questions directly on children that are not anchored. SS_CENTERIMAGE works
// differently by type: it turns clipping off for icons and metafiles, and turns refresh on for the
// filled rectangles.
TEST_F(ResizeLayout, RedrawAndClippingByClassAndStyle) {
    struct Case {
        const char16_t* cls;
        DWORD style;
        bool refresh, clipping;
    } cases[] = {
        {u"Static", SS_LEFT, true, false},
        {u"Static", SS_RIGHT, true, false},
        {u"Static", SS_ICON, false, true},
        {u"Static", SS_ICON | SS_CENTERIMAGE, false, false},
        {u"Static", 0x0E /* bitmap */, true, true},
        {u"Static", 0x0F /* metafile */, true, true},
        {u"Static", 0x0F | SS_CENTERIMAGE, true, false},
        {u"Static", 0x04 /* black rectangle */, false, true},
        {u"Static", 0x04 | SS_CENTERIMAGE, true, true},
        {u"Static", 0x0B /* simple */, false, false},
        {u"Static", 0x10 /* etched */, false, true},
        {u"Button", BS_PUSHBUTTON, false, true},
        {u"Button", BS_GROUPBOX, false, false},
        {u"Edit", 0, false, true},
        {u"ListBox", 0, false, true},
    };
    for (const Case& c : cases) {
        // Names the failing row by class and decimal style. The class name is narrowed character
        // by character, which works for the plain ASCII names in the table.
        SCOPED_TRACE(std::string(c.cls, c.cls + std::char_traits<char16_t>::length(c.cls)) + " " +
                     std::to_string(c.style));
        HWND child = Child(c.cls, c.style, {0, 0, 20, 20});
        ASSERT_NE(child, nullptr);
        EXPECT_EQ(m_dlg.NeedsRefresh(child), c.refresh);
        EXPECT_EQ(m_dlg.LikesClipping(child), c.clipping);
        DestroyWindow(child);
    }
    // A group box clips its siblings once anchored; a list box is marked.
    HWND group = Child(u"Button", BS_GROUPBOX, {5, 5, 100, 100});
    HWND list = Child(u"ListBox", 0, {10, 20, 90, 90});
    m_dlg.AddAnchor(group, ANCHOR_TOP_LEFT, ANCHOR_BOTTOM_RIGHT);
    m_dlg.AddAnchor(list, ANCHOR_TOP_LEFT, ANCHOR_BOTTOM_RIGHT);
    EXPECT_NE(GetWindowLongW(group, GWL_STYLE) & WS_CLIPSIBLINGS, 0);
    // Only the two anchored children are listed, in the order of the AddAnchor calls, so index 0
    // is the group box and 1 the list.
    ASSERT_EQ(m_dlg.GetLayout().size(), 2u);
    EXPECT_FALSE(m_dlg.GetLayout()[0].listBox);
    EXPECT_TRUE(m_dlg.GetLayout()[1].listBox);
}

TEST_F(ResizeLayout, TheGripIsATriangleInTheCornerThatHitsAsTheCorner) {
    HWND grip = m_dlg.GetGrip().GetSafeHwnd();
    ASSERT_NE(grip, nullptr);
    EXPECT_TRUE(IsWindowVisible(grip));
    const int w = m_dlg.GetGripWidth(), h = m_dlg.GetGripHeight();
    // The new size reaches UpdateSizeGrip through OnSize, which puts the grip's lower right corner
    // on that of the client area.
    SetClientSize(320, 220);
    const RECT at = ClientRectOf(grip);
    EXPECT_EQ(at.left, 320 - w);
    EXPECT_EQ(at.top, 220 - h);

    // GetWindowRgn copies into a region that must already exist. The copy belongs to the test,
    // which deletes it below, while the window keeps its own.
    HRGN region = CreateRectRgn(0, 0, 0, 0);
    ASSERT_NE(GetWindowRgn(grip, region), 0);
    EXPECT_TRUE(PtInRegion(region, w - 1, h - 1));
    // Row y starts at x = width - y: the top row is empty, the bottom one nearly full.
    EXPECT_FALSE(PtInRegion(region, w - 1, 0));
    EXPECT_TRUE(PtInRegion(region, w - 1, 1));
    // The last row, y = h - 1, starts at w - h + 1. For a 17 x 17 grip that is x = 1, so pixel 1
    // is inside and pixel 0 outside.
    EXPECT_TRUE(PtInRegion(region, w - h + 1, h - 1));
    EXPECT_FALSE(PtInRegion(region, w - h, h - 1));
    EXPECT_FALSE(PtInRegion(region, 0, 0));
    // Just above the diagonal: at 17 x 17 the point is 6, 6, and row 6 starts at 11.
    EXPECT_FALSE(PtInRegion(region, w / 2 - 2, h / 2 - 2));
    DeleteObject(reinterpret_cast<HGDIOBJ>(region));

    EXPECT_NE(GetPropW(grip, u"KSGripProc"), nullptr);
    // The coordinates may be 0 because GripProc answers without looking at the point.
    EXPECT_EQ(SendMessageW(grip, WM_NCHITTEST, 0, 0), HTBOTTOMRIGHT);
    // GripProc reads the extended style at each hit test, so the new bit takes effect without
    // making the grip again.
    SetWindowLongW(grip, GWL_EXSTYLE, GetWindowLongW(grip, GWL_EXSTYLE) | 0x00400000 /* right to left */);
    EXPECT_EQ(SendMessageW(grip, WM_NCHITTEST, 0, 0), HTBOTTOMLEFT);

    // Maximised the grip is off; restored it is on again.
    m_dlg.ShowWindow(SW_MAXIMIZE);
    Pump();
    EXPECT_FALSE(IsWindowEnabled(grip));
    m_dlg.ShowWindow(SW_RESTORE);
    Pump();
    EXPECT_TRUE(IsWindowEnabled(grip));
}

TEST_F(ResizeLayout, ReportsOnlyTheLimitsSet) {
    // Filled beforehand as the system would do it. The maximum and the position must survive the
    // first call, when only the minimum is set.
    MINMAXINFO info{};
    info.ptMaxTrackSize = {1111, 2222};
    info.ptMaxPosition = {-4, -4};
    m_dlg.SetMinTrackSize({200, 150});
    m_dlg.GetMinMaxInfo(&info);
    EXPECT_EQ(info.ptMinTrackSize.x, 200);
    EXPECT_EQ(info.ptMinTrackSize.y, 150);
    EXPECT_EQ(info.ptMaxTrackSize.x, 1111);
    EXPECT_EQ(info.ptMaxPosition.x, -4);
    m_dlg.SetMaxTrackSize({500, 400});
    // Edges, not a size: the expected size is 610 - 10 = 600 by 420 - 20 = 400.
    m_dlg.SetMaximizedRect({10, 20, 610, 420});
    m_dlg.GetMinMaxInfo(&info);
    EXPECT_EQ(info.ptMaxTrackSize.x, 500);
    EXPECT_EQ(info.ptMaxTrackSize.y, 400);
    EXPECT_EQ(info.ptMaxPosition.x, 10);
    EXPECT_EQ(info.ptMaxPosition.y, 20);
    EXPECT_EQ(info.ptMaxSize.x, 600);
    EXPECT_EQ(info.ptMaxSize.y, 400);
}

TEST_F(ResizeLayout, DraggingTheGripResizesWithinTheLimitsAndMovesTheAnchoredControls) {
    HWND ok = Child(u"Button", BS_PUSHBUTTON, {220, 165, 290, 190});
    SetWindowTextW(ok, u"OK");
    HWND list = Child(u"ListBox", WS_BORDER, {10, 10, 290, 155});
    // Its left margin is 220 - 300 = -80, so a client area 60 wider puts it at 360 - 80 = 280. The
    // list's right margin of -10 gives 350 in the same way.
    m_dlg.AddAnchor(ok, ANCHOR_BOTTOM_RIGHT);
    m_dlg.AddAnchor(list, ANCHOR_TOP_LEFT, ANCHOR_BOTTOM_RIGHT);
    RECT window{};
    GetWindowRect(m_dlg.GetSafeHwnd(), &window);
    // Tracking limits count the whole window with its frame, so the window rectangle is measured
    // here and not the client area.
    const int startWidth = window.right - window.left, startHeight = window.bottom - window.top;
    // The minimum is the starting size, so dragging far inwards later must end exactly there.
    m_dlg.SetMinTrackSize({startWidth, startHeight});
    m_dlg.SetMaxTrackSize({startWidth + 100, startHeight + 60});
    ASSERT_TRUE(SavePicture("resizable-dialog"));

    RECT grip{};
    GetWindowRect(m_dlg.GetGrip().GetSafeHwnd(), &grip);
    // Three pixels in from the corner lies inside the triangle; a point in the grip's upper left
    // half would miss its region.
    const POINT from{grip.right - 3, grip.bottom - 3};
    test::Drag(from, {from.x + 60, from.y + 40});
    Pump();
    GetWindowRect(m_dlg.GetSafeHwnd(), &window);
    EXPECT_EQ(window.right - window.left, startWidth + 60);
    EXPECT_EQ(window.bottom - window.top, startHeight + 40);
    EXPECT_EQ(ClientRectOf(ok).left, 280);
    EXPECT_EQ(ClientRectOf(list).right, 350);
    ASSERT_TRUE(SavePicture("resizable-dialog-grown"));

    // Beyond the maximum it stops; below the minimum too.
    GetWindowRect(m_dlg.GetGrip().GetSafeHwnd(), &grip);
    const POINT again{grip.right - 3, grip.bottom - 3};
    // Starts at 60 and 40 over the first size and asks for 200 more each way, but has to stop at
    // 100 and 60 over.
    test::Drag(again, {again.x + 200, again.y + 200});
    Pump();
    GetWindowRect(m_dlg.GetSafeHwnd(), &window);
    EXPECT_EQ(window.right - window.left, startWidth + 100);
    EXPECT_EQ(window.bottom - window.top, startHeight + 60);
    GetWindowRect(m_dlg.GetGrip().GetSafeHwnd(), &grip);
    const POINT back{grip.right - 3, grip.bottom - 3};
    test::Drag(back, {back.x - 400, back.y - 400});
    Pump();
    GetWindowRect(m_dlg.GetSafeHwnd(), &window);
    EXPECT_EQ(window.right - window.left, startWidth);
    EXPECT_EQ(window.bottom - window.top, startHeight);
    // Back at exactly 220: places are computed from the stored margins each time, so repeated
    // resizing adds up no rounding error.
    EXPECT_EQ(ClientRectOf(ok).left, 220);
}

// Here the mouse is driven by the separate program xdotool rather than by test::Drag.
class ResizeOnScreen : public kes::test::ScreenWindows {};

TEST_F(ResizeOnScreen, AMouseDragOfTheGripResizesWithinTheLimits) {
    CResizableTestDlg dlg;
    ASSERT_TRUE(dlg.Create(kTestDialog, nullptr));
    SetWindowPos(dlg.GetSafeHwnd(), nullptr, 100, 100, 320, 240, SWP_NOZORDER);
    HWND ok = CreateWindowExW(0, u"Button", u"OK", WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON, 0, 0, 70, 25,
                              dlg.GetSafeHwnd(), nullptr, TestModule(), nullptr);
    RECT client{};
    GetClientRect(dlg.GetSafeHwnd(), &client);
    // Placed from the real client area, since the window size set above includes the frame. The
    // button is 70 x 25, so offsets of 80 and 35 leave 10 pixels to either edge. It has to stand
    // here before AddAnchor measures it.
    SetWindowPos(ok, nullptr, client.right - 80, client.bottom - 35, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    dlg.AddAnchor(ok, ANCHOR_BOTTOM_RIGHT);
    dlg.SetMinTrackSize({320, 240});
    dlg.SetMaxTrackSize({400, 300});
    dlg.ShowWindow(SW_SHOW);
    // The tool acts on screen positions, so the window, looked for by its caption, must be on the
    // screen before the grip is pressed.
    ASSERT_TRUE(PumpUntilViewable(u"Resizable"));

    RECT grip{};
    GetWindowRect(dlg.GetGrip().GetSafeHwnd(), &grip);
    const int x = grip.right - 3, y = grip.bottom - 3;
    // One press with two moves: the first asks for 360 x 270, within the limits, the second for
    // 620 x 540, which must stop at 400 x 300.
    ASSERT_EQ(Tool({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "mousedown", "1", "mousemove",
                    std::to_string(x + 40), std::to_string(y + 30), "mousemove", std::to_string(x + 300),
                    std::to_string(y + 300), "mouseup", "1"}),
              0);
    RECT window{};
    // The tool's input is handled only as messages are pumped, so the size is polled until it is
    // reached. The lambda also leaves the last rectangle in window.
    ASSERT_TRUE(PumpUntilScreen([&] {
        GetWindowRect(dlg.GetSafeHwnd(), &window);
        return window.right - window.left == 400 && window.bottom - window.top == 300;
    }));
    RECT button{};
    GetWindowRect(ok, &button);
    MapWindowPoints(nullptr, dlg.GetSafeHwnd(), reinterpret_cast<POINT*>(&button), 2);
    GetClientRect(dlg.GetSafeHwnd(), &client);
    // Compared with the client area as it is now, because the frame's size is not fixed here; the
    // margins of -80 and -35 must have stayed the same.
    EXPECT_EQ(button.left, client.right - 80);
    EXPECT_EQ(button.top, client.bottom - 35);
    dlg.DestroyWindow();
}

}  // namespace
