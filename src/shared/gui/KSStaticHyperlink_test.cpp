/*
 * Tests CKSStaticHyperlink on a real dialog with three statics, looking at pixels, styles and
 * recorded shell calls instead of the control's private state. Make creates the dialog, attaches
 * the link and paints it once, which is what makes it report clicks. Tests then click, send
 * characters or move the mouse, and check what was opened, posted or drawn. The shell's answer is
 * set by the test, so that both success and failure can be played through.
 */
#include "shared/gui/KSStaticHyperlink.h"

#include "platform/gdi/Gdi.h"
#include "platform/mfc/app/AfxState.h"
#include "platform/process/Process.h"
#include "platform/resources/DialogResource.h"
#include "platform/rt/Module.h"
#include "platform/shell/ShellExecute.h"
#include "platform/ui/controls/CommCtrlTest.h"
#include "platform/ui/controls/Controls.h"
#include "platform/ui/input/Focus.h"
#include "platform/ui/input/Input.h"
#include "platform/ui/input/InputTest.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Paint.h"
#include "platform/ui/window/Window.h"
#include "shared/gui/KSDialog.h"
#include "support/HeadlessWindows.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace kes::test {
namespace {

using namespace win;

constexpr int kLink = 1100, kOther = 2104, kFrame = 2105;
constexpr UINT kNotify = WM_APP + 5;
// A COLORREF holds blue in its high byte and red in its low one, so 0xFF0000 is blue. The values
// must match m_crVisited and m_crLink, since pixels are compared exactly.
constexpr COLORREF kVisited = 0x800080, kUnvisited = 0xFF0000;

// One static for each way through CtlColor: a left-aligned text whose text is itself an address, a
// centred one with a flag above the type bits, and a frame that is no text. None has SS_NOTIFY, so
// a test can see the link add it.
const DialogResource kTemplate(
    4501, DialogDecl{.style = WS_POPUP | WS_VISIBLE | DS_SETFONT,
                     .cx = 200,
                     .cy = 60,
                     .pointSize = 8,
                     .face = u"MS Shell Dlg",
                     .items = {
                         {.classAtom = kStaticAtom, .text = u"https://www.kestrova.example/", .id = kLink,
                          .style = WS_CHILD | WS_VISIBLE | SS_LEFT, .x = 10, .y = 10, .cx = 150, .cy = 10},
                         {.classAtom = kStaticAtom, .text = u"Documentation", .id = kOther,
                          .style = WS_CHILD | WS_VISIBLE | SS_CENTER | SS_NOPREFIX, .x = 10, .y = 30, .cx = 150,
                          .cy = 10},
                         {.classAtom = kStaticAtom, .text = u"", .id = kFrame,
                          .style = WS_CHILD | WS_VISIBLE | SS_BLACKFRAME, .x = 10, .y = 45, .cx = 150, .cy = 10},
                     }});

// The links' parent, hearing what the links post to it.
class CLinkDialog : public CKSDialog {
public:
    CLinkDialog() : CKSDialog(4501u) {}
    std::vector<std::pair<WPARAM, LPARAM>> notified;

protected:
    afx_msg LRESULT OnLinkNotify(WPARAM wParam, LPARAM lParam) {
        // Keeps both parameters, so a test can check their values as well as the number of
        // messages.
        notified.emplace_back(wParam, lParam);
        return 0;
    }
    DECLARE_MESSAGE_MAP()
};
BEGIN_MESSAGE_MAP(CLinkDialog, CKSDialog)
ON_MESSAGE(kNotify, OnLinkNotify)
END_MESSAGE_MAP()

class KSStaticHyperlinkTest : public HeadlessWindows {
protected:
    void SetUp() override {
        HeadlessWindows::SetUp();
        win::test::RecordShellExecute(true);
        // Above 32, so opening succeeds unless a test sets another answer.
        win::test::SetShellExecuteAnswer(42);
    }
    void TearDown() override {
        // The dialog window takes the link's window with it, while both objects still exist. The
        // shell settings are then put back, because they are not part of the fixture and would
        // carry over to other tests.
        if (m_dialog.m_hWnd) m_dialog.DestroyWindow();
        win::test::SetShellExecuteAnswer(std::nullopt);
        win::test::RecordShellExecute(false);
        mfc::CWnd::DeleteTempMap();
        HeadlessWindows::TearDown();
    }
    // The dialog with its link made; the address and the notify message are set first.
    void Make(const char16_t* address = u"", UINT notify = 0) {
        ASSERT_TRUE(m_dialog.Create(4501u));
        // Set before the control is attached, because the tooltip is decided at the first message
        // the link receives after that.
        m_link.m_strAddress = address;
        m_link.m_nNotifyMessage = notify;
        ASSERT_TRUE(m_link.SubclassDlgItem(kLink, &m_dialog));
        // Runs CtlColor, which adds SS_NOTIFY; without it a click would not be reported to the
        // link.
        Repaint();
    }
    // UpdateWindow paints at once instead of waiting for the queue, so pixels can be read right
    // after this returns.
    void Repaint() {
        InvalidateRect(m_dialog.m_hWnd, nullptr, TRUE);
        UpdateWindow(m_dialog.m_hWnd);
        InvalidateRect(m_link.m_hWnd, nullptr, TRUE);
        UpdateWindow(m_link.m_hWnd);
    }
    // How many pixels of the link show the colour.
    int Pixels(COLORREF colour) const {
        // Both rectangles are in screen coordinates; subtracting the dialog's corner gives the
        // position inside the dialog's window that WindowPixel is asked for.
        RECT link{}, dialog{};
        GetWindowRect(m_link.m_hWnd, &link);
        GetWindowRect(m_dialog.m_hWnd, &dialog);
        int count = 0;
        for (int y = link.top; y < link.bottom; ++y)
            for (int x = link.left; x < link.right; ++x)
                count += win::test::WindowPixel(m_dialog.m_hWnd, x - dialog.left, y - dialog.top) == colour;
        return count;
    }
    // The longest run of the colour along a row of the link: the underline's length.
    int LongestRun(COLORREF colour) const {
        RECT link{}, dialog{};
        GetWindowRect(m_link.m_hWnd, &link);
        GetWindowRect(m_dialog.m_hWnd, &dialog);
        int longest = 0;
        for (int y = link.top; y < link.bottom; ++y) {
            int run = 0;
            for (int x = link.left; x < link.right; ++x) {
                // Another colour sets the run back to 0, so a row with 3, a gap and 5 matching
                // pixels gives 5.
                run = win::test::WindowPixel(m_dialog.m_hWnd, x - dialog.left, y - dialog.top) == colour ? run + 1 : 0;
                longest = std::max(longest, run);
            }
        }
        return longest;
    }
    void ClickLink() {
        RECT r{};
        GetWindowRect(m_link.m_hWnd, &r);
        // Near the left edge, where a left-aligned text starts, and half way down.
        win::test::Click(r.left + 5, (r.top + r.bottom) / 2);
        Pump();
    }
    static std::u16string Text(const mfc::CString& s) { return std::u16string(s.GetString()); }

    CLinkDialog m_dialog;
    CKSStaticHyperlink m_link;
};

TEST_F(KSStaticHyperlinkTest, AClickOpensTheAddressAndOnlyASuccessMarksTheLinkVisited) {
    struct Case {
        INT_PTR answer;
        bool visited;
    } cases[] = {{SE_ERR_FNF, false}, {32, false}, {33, true}};
    // 32 and 33 lie on either side of the limit for success. The success has to come last: the
    // same link object serves all rounds, and once visited it stays so.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        // Also empties the address again, which the click of the round before had filled from the
        // text.
        Make();   // no address of its own
        EXPECT_GT(Pixels(kUnvisited), 0);
        EXPECT_EQ(Pixels(kVisited), 0);
        EXPECT_NE(m_link.GetStyle() & SS_NOTIFY, 0u);   // colouring made it report clicks
        win::test::SetShellExecuteAnswer(c.answer);
        // Starts the record afresh, as each round expects exactly one call.
        win::test::RecordShellExecute(true);
        ClickLink();
        const auto calls = win::test::ShellExecuteCalls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].verb, u"open");
        EXPECT_EQ(calls[0].file, u"https://www.kestrova.example/");
        EXPECT_EQ(calls[0].show, SW_SHOWNORMAL);
        EXPECT_EQ(Text(m_link.m_strAddress), u"https://www.kestrova.example/");   // kept as the address
        Repaint();
        // One colour replaces the other entirely: after a success no unvisited pixel may be left,
        // and after a failure no visited one.
        EXPECT_EQ(Pixels(kVisited) > 0, c.visited);
        EXPECT_EQ(Pixels(kUnvisited) > 0, !c.visited);
        // Underlined along the whole text, which is far longer than any letter.
        EXPECT_GT(LongestRun(c.visited ? kVisited : kUnvisited), 60);
        EXPECT_TRUE(m_dialog.notified.empty());
        m_dialog.DestroyWindow();
    }
}

TEST_F(KSStaticHyperlinkTest, OnlyTextStaticsAreColouredAsLinksAndTheyReportClicks) {
    Make();
    struct Case {
        int control;
        UINT message;
        bool link;
    } cases[] = {
        {kOther, WM_CTLCOLORBTN, false},    // not a static's colouring: nothing changes
        {kOther, WM_CTLCOLORSTATIC, true},  // centred, with SS_NOPREFIX
        {kFrame, WM_CTLCOLORSTATIC, false}, // a frame is no text, but reports clicks all the same
    };
    const auto hollow = reinterpret_cast<LRESULT>(GetStockObject(HOLLOW_BRUSH));
    // The order matters for kOther: SS_NOTIFY stays on the window after the link is detached, so
    // the button message, which must not add it, has to come before the static one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.control);
        CKSStaticHyperlink link;
        ASSERT_TRUE(link.SubclassDlgItem(c.control, &m_dialog));
        HDC dc = GetDC(m_dialog.m_hWnd);
        // Sent to the dialog, as a control would when it is about to paint; the dialog reflects it
        // to the link, and the brush comes back as the result.
        const LRESULT brush = SendMessageW(m_dialog.m_hWnd, c.message, reinterpret_cast<WPARAM>(dc),
                                           reinterpret_cast<LPARAM>(link.m_hWnd));
        EXPECT_EQ(brush == hollow, c.link);
        EXPECT_EQ(GetTextColor(dc) == kUnvisited, c.link);
        // The frame gets SS_NOTIFY too, because CtlColor adds it before it looks at the type of
        // the static.
        EXPECT_EQ((link.GetStyle() & SS_NOTIFY) != 0, c.message == WM_CTLCOLORSTATIC);
        ReleaseDC(m_dialog.m_hWnd, dc);
        // Detached before the local object goes out of scope, since the window lives on in the
        // dialog.
        link.UnsubclassWindow();
    }
}

TEST_F(KSStaticHyperlinkTest, WithANotifyMessageAClickTellsTheParentInstead) {
    Make(u"https://www.kestrova.example/support/", kNotify);
    ClickLink();
    // The link posts the message instead of sending it, so it may still be in the queue after the
    // click.
    EXPECT_TRUE(PumpUntil([&] { return !m_dialog.notified.empty(); }));
    EXPECT_EQ(m_dialog.notified, (std::vector<std::pair<WPARAM, LPARAM>>{{0, 0}}));
    EXPECT_TRUE(win::test::ShellExecuteCalls().empty());
    Repaint();
    // Telling the parent does not count as opening, so the colour stays.
    EXPECT_EQ(Pixels(kVisited), 0);
}

TEST_F(KSStaticHyperlinkTest, SpaceIsAClickAndOtherCharactersAreDropped) {
    Make(u"https://www.kestrova.example/docs/");
    EXPECT_EQ(SendMessageW(m_link.m_hWnd, WM_GETDLGCODE, 0, 0), DLGC_WANTCHARS);
    SendMessageW(m_link.m_hWnd, WM_CHAR, u'x', 0);
    // Enter is no click either; only Space is.
    SendMessageW(m_link.m_hWnd, WM_CHAR, u'\r', 0);
    EXPECT_TRUE(win::test::ShellExecuteCalls().empty());
    SendMessageW(m_link.m_hWnd, WM_CHAR, u' ', 0);
    // Read without pumping: the character was sent, so OnChar and the opening have finished by
    // now.
    const auto calls = win::test::ShellExecuteCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].file, u"https://www.kestrova.example/docs/");
    EXPECT_EQ(Text(m_link.m_strAddress), u"https://www.kestrova.example/docs/");
}

// The tooltips of the calling thread with their tool counts.
std::vector<std::pair<HWND, LRESULT>> Tooltips() {
    std::vector<std::pair<HWND, LRESULT>> found;
    // The callback has no captures, as the API takes a plain function; the vector reaches it
    // through the LPARAM instead.
    EnumThreadWindows(
        GetCurrentThreadId(),
        [](HWND w, LPARAM out) {
            WCHAR name[64] = {};
            GetClassNameW(w, name, 64);
            if (std::u16string(name) == TOOLTIPS_CLASSW)
                reinterpret_cast<std::vector<std::pair<HWND, LRESULT>>*>(out)->emplace_back(
                    w, SendMessageW(w, TTM_GETTOOLCOUNT, 0, 0));
            // Goes on to the next window; FALSE would end the search at the first one.
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&found));
    return found;
}

TEST_F(KSStaticHyperlinkTest, TheAddressIsTheTooltipOnlyWhereItIsNotTheText) {
    struct Case {
        const char16_t* address;
        LRESULT tools;
    } cases[] = {{u"", 0}, {u"HTTPS://WWW.Kestrova.example/", 0}, {u"https://www.kestrova.example/?from=about", 1}};
    // The tooltip window exists in every round, and only its tool count differs. An empty address
    // and one that differs from the text only in case give 0; the added query makes it 1.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::string(c.address, c.address + std::char_traits<char16_t>::length(c.address)));
        Make(c.address);
        const auto tips = Tooltips();
        ASSERT_EQ(tips.size(), 1u);
        EXPECT_EQ(tips[0].second, c.tools);
        m_dialog.DestroyWindow();
        EXPECT_TRUE(Tooltips().empty());   // it went with the link
    }
    // The tip shows over the link, relayed the mouse.
    Make(u"https://www.kestrova.example/?from=about");
    RECT r{};
    GetWindowRect(m_link.m_hWnd, &r);
    win::test::MoveMouse(r.left + 5, (r.top + r.bottom) / 2);
    // A second, different point, so that the mouse really moves while over the link.
    win::test::MoveMouse(r.left + 6, (r.top + r.bottom) / 2);
    // The tip appears only after its delay, so messages are pumped until it shows.
    ASSERT_TRUE(PumpUntil([] { return win::test::ShownTooltip().has_value(); }, 20000));
    EXPECT_EQ(win::test::ShownTooltip()->text, u"https://www.kestrova.example/?from=about");
}

TEST_F(KSStaticHyperlinkTest, TheMouseOverTheLinkGetsTheHandAndLeavingReleasesIt) {
    Make(u"https://www.kestrova.example/");
    RECT r{};
    GetWindowRect(m_link.m_hWnd, &r);
    // The hit test takes screen coordinates, while the moves below take client ones. It is this
    // message that makes the link capture the mouse.
    SendMessageW(m_link.m_hWnd, WM_NCHITTEST, 0, MAKELONG(r.left + 2, r.top + 2));
    EXPECT_EQ(GetCapture(), m_link.m_hWnd);
    SendMessageW(m_link.m_hWnd, WM_MOUSEMOVE, 0, MAKELONG(2, 2));
    EXPECT_EQ(GetCursor(), LoadCursorW(mfc::AfxGetInstanceHandle(), MAKEINTRESOURCEW(203)));
    EXPECT_EQ(GetCapture(), m_link.m_hWnd);
    // Three pixels left of the control. The cast keeps -3 as 0xFFFD in the low word, which is read
    // back as a signed number.
    SendMessageW(m_link.m_hWnd, WM_MOUSEMOVE, 0, MAKELONG(static_cast<WORD>(-3), 2));
    EXPECT_EQ(GetCapture(), nullptr);
}

TEST_F(KSStaticHyperlinkTest, FocusDrawsAFrameAroundTheTextAndLosingItTakesItAway) {
    Make(u"https://www.kestrova.example/");
    RECT dialog{}, link{};
    GetWindowRect(m_dialog.m_hWnd, &dialog);
    GetWindowRect(m_link.m_hWnd, &link);
    auto snapshot = [&] {
        std::vector<COLORREF> pixels;
        // Two pixels more on each side, since the frame lies one pixel outside the text and may
        // leave the control.
        for (int y = link.top - 2; y < link.bottom + 2; ++y)
            for (int x = link.left - 2; x < link.right + 2; ++x)
                pixels.push_back(win::test::WindowPixel(m_dialog.m_hWnd, x - dialog.left, y - dialog.top));
        return pixels;
    };
    // The frame of a left-aligned text goes round the text, not the whole control: its right
    // part stays as it is.
    auto rightPart = [&](const std::vector<COLORREF>& pixels) {
        // The length of one row of the snapshot, margins included. For a link 100 wide it is 104,
        // and the part kept is columns 98 to 103: the last four pixels of the link and the two
        // beyond it, where a frame round the whole control would show.
        const int width = link.right - link.left + 4;
        std::vector<COLORREF> part;
        for (std::size_t i = 0; i < pixels.size(); ++i)
            if (static_cast<int>(i % static_cast<std::size_t>(width)) >= width - 6) part.push_back(pixels[i]);
        return part;
    };
    // Starts from a known state without the frame, so that the first snapshot can serve as the
    // reference.
    SetFocus(m_dialog.m_hWnd);
    const auto before = snapshot();
    SetFocus(m_link.m_hWnd);
    const auto focused = snapshot();
    EXPECT_NE(focused, before);
    EXPECT_EQ(rightPart(focused), rightPart(before));
    SetFocus(m_dialog.m_hWnd);
    // Holds only if losing the focus draws exactly the same rectangle again; a frame off by one
    // pixel would leave traces.
    EXPECT_EQ(snapshot(), before);
}

}  // namespace
}  // namespace kes::test
