// The message window over real pages under a private X server: its size from the page area the
// message asks for, its own page file, its placement by name, the page's trust and its commands.
#include "connect/dialogs/KSDisplayMessageDlg.h"

#include "connect/app/KSUserContext.h"
#include "connect/launch/KSTotalInvitationsDelegate.h"
#include "platform/com/Com.h"
#include "platform/com/WebBrowserTest.h"
#include "platform/file/TempFile.h"
#include "platform/file/Path.h"
#include "platform/gdi/Gdi.h"
#include "platform/mfc/app/WinApp.h"
#include "platform/registry/Registry.h"
#include "platform/text/Text.h"
#include "platform/ui/window/SystemMetrics.h"
#include "platform/ui/window/Window.h"
#include "shared/foundation/KSUserConfig.h"
#include "shared/gui/KSHtmlDelegateTable.h"
#include "support/CapturedLog.h"
#include "support/HeadlessWindows.h"
#include "support/PeerProcess.h"
#include "support/ScreenWindows.h"
#include "support/TestPki.h"
#include "support/Xvfb.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

using namespace win;

namespace {

constexpr DWORD kPageBound = 60000;  // the page program starts with the first page

// The byte count includes the terminating null: a value of three characters is stored as 8 bytes.
// A failed ASSERT_EQ leaves only this helper, not the calling test.
void SetBrowserSetting(const char16_t* name, const std::u16string& value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Kestrova\\Platform\\Browser", 0, nullptr, 0, KEY_SET_VALUE,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
    RegCloseKey(key);
}

// Dark pixels in the window's picture (the page's text once it is drawn).
int DarkPixels(HWND window) {
    RECT rect{}, frame{};
    GetClientRect(window, &rect);
    GetWindowRect(window, &frame);
    // WindowPixel is given window coordinates, while the loop walks the client area. With the
    // window at (100, 100) and its client area starting at (104, 124) on the screen, the origin
    // becomes (4, 24).
    POINT origin{0, 0};  // of the client area in window coordinates
    ClientToScreen(window, &origin);
    origin.x -= frame.left;
    origin.y -= frame.top;
    int dark = 0;
    // Looks at every second pixel in both directions, about a quarter of the area, so a count of
    // 50 stands for some 200 dark pixels.
    for (int y = 0; y < rect.bottom; y += 2)
        for (int x = 0; x < rect.right; x += 2) {
            const COLORREF c = test::WindowPixel(window, origin.x + x, origin.y + y);
            // A COLORREF holds red in its low byte, then green and blue. All three must be under
            // 80, which leaves out white background and strongly coloured pixels.
            if (c != CLR_INVALID && (c & 0xFF) < 80 && ((c >> 8) & 0xFF) < 80 && ((c >> 16) & 0xFF) < 80) ++dark;
        }
    return dark;
}

SIZE SizeOf(const RECT& r) { return {r.right - r.left, r.bottom - r.top}; }

RECT ClientRectIn(HWND child) {
    RECT rect{};
    GetWindowRect(child, &rect);
    // A null source window means screen coordinates. The RECT is passed as two points, its top
    // left and bottom right corners, so both are moved into the parent's client area.
    MapWindowPoints(nullptr, GetParent(child), reinterpret_cast<POINT*>(&rect), 2);
    return rect;
}

class DisplayMessageTest : public kes::test::HeadlessWindows {
protected:
    void SetUp() override {
        HeadlessWindows::SetUp();
        // GTEST_SKIP returns from SetUp here, so COM is not initialised without an X server.
        // TearDown repeats the same test to keep CoInitialize and CoUninitialize paired.
        if (!m_xvfb.Skip().empty()) GTEST_SKIP() << m_xvfb.Skip();
        // Written before a test makes its first browser, so that the pages are drawn on this
        // fixture's own display.
        SetBrowserSetting(u"Display", Utf8ToUtf16(m_xvfb.Display()));
        CoInitialize(nullptr);
        test::ClearBrowserNavigations();
    }
    void TearDown() override {
        if (m_xvfb.Skip().empty()) {
            test::ClearBrowserNavigations();
            CoUninitialize();
        }
        // Drops the temporary wrappers that lookups such as GetDlgItem can create for plain window
        // handles, so that none is carried into the next test.
        mfc::CWnd::DeleteTempMap();
        HeadlessWindows::TearDown();
    }
    // Made as a modeless window, so the test can look at it; false when its initialisation failed.
    static bool Open(CKSDisplayMessageDlg& dialog, bool closeButton) {
        // closeButton must match the value given to the constructor: that one decides whether
        // SizeWindow counts a strip, this one which template is built.
        if (!dialog.Create(closeButton ? CKSDisplayMessageDlg::IDD_WITH_CLOSE : CKSDisplayMessageDlg::IDD)) return false;
        dialog.ShowWindow(SW_SHOW);
        return true;
    }
    // A page's title serves as the sign that its document has arrived. Messages are pumped while
    // waiting, and the result is false once kPageBound has passed.
    static bool TitleIs(CKSDisplayMessageDlg& dialog, const std::u16string& title) {
        return PumpUntil([&] { return dialog.m_ctrl.m_strTitle == title.c_str(); }, kPageBound);
    }
    // The white background matters to DarkPixels: only the body's text should then count as dark.
    static std::string Page(const std::string& title, const std::string& body = "") {
        return "<html><head><title>" + title + "</title></head><body style='background:white;font:20px sans-serif'>" +
               body + "</body></html>";
    }

    // As a member it is constructed before SetUp and destroyed after TearDown, so the display is
    // there for as long as the test's windows are.
    kes::test::Xvfb m_xvfb;
    mfc::CWinApp m_app{u"Kestrova Connect"};
};

// The window is the page area the message asks for plus the frames, the caption and the strip
// of the Close button; the button stays below the page, centred.
TEST_F(DisplayMessageTest, TheWindowTakesTheSizeTheMessageAsksFor) {
    const int frameX = GetSystemMetrics(SM_CXFRAME), frameY = GetSystemMetrics(SM_CYFRAME);
    const int caption = GetSystemMetrics(SM_CYCAPTION);
    kes::test::CapturedLog log(kes::Log::kErr | kes::Log::kDig);
    for (const bool closeButton : {true, false}) {
        SCOPED_TRACE(closeButton);
        log.Take();
        // The template's own size: the strip is what lies below the page.
        CKSDisplayMessageDlg plain(nullptr, closeButton, -1, -1);
        // With an empty placement name and a size of -1, neither branch of SizeWindow runs and the
        // window keeps its template size.
        plain.SetPlacementKey(u"");
        ASSERT_TRUE(Open(plain, closeButton));
        RECT templateWindow{};
        GetWindowRect(plain.m_hWnd, &templateWindow);
        const RECT templatePage = ClientRectIn(plain.GetDlgItem(CKSDisplayMessageDlg::IDC_PAGE)->m_hWnd);
        // The same sum as in SizeWindow, taken here from an untouched window. Without a Close
        // button it can still leave a small remainder, the template being 127 units high and its
        // page 125, which SizeWindow does not add.
        const int strip = SizeOf(templateWindow).cy - SizeOf(templatePage).cy - caption - 2 * frameY;
        RECT templateClient{};
        GetClientRect(plain.m_hWnd, &templateClient);
        const int pageGap = templateClient.bottom - templatePage.bottom;
        int buttonOffset = 0;  // of the button's centre from the client area's
        if (closeButton) {
            const RECT button = ClientRectIn(plain.GetDlgItem(IDOK)->m_hWnd);
            // The offset is measured rather than taken as zero: the template centres the button at
            // 91 + 50 / 2 = 116 of 239 units, slightly left of the middle at 119.5.
            buttonOffset = (button.left + button.right) / 2 - templateClient.right / 2;
        }
        // No resize may be logged here, or the measurements above would not be the template's own.
        EXPECT_TRUE(log.Containing("Resizing display message").empty());
        plain.DestroyWindow();

        CKSDisplayMessageDlg asked(nullptr, closeButton, 400, 300);
        asked.SetPlacementKey(u"");
        ASSERT_TRUE(Open(asked, closeButton));
        RECT window{};
        GetWindowRect(asked.m_hWnd, &window);
        // The 400 x 300 asked for is the page area, so the frames are added on both sides, and in
        // height the caption and strip as well.
        EXPECT_EQ(SizeOf(window).cx, 400 + 2 * frameX);
        EXPECT_EQ(SizeOf(window).cy, 300 + 2 * frameY + (closeButton ? strip : 0) + caption);
        // The log line gives the outer size of the window, not the page area that was requested.
        EXPECT_TRUE(log.Has("DIG", "Resizing display message, width(" + std::to_string(400 + 2 * frameX) +
                                       "), height(" + std::to_string(SizeOf(window).cy) + ")"));
        // The page fills the client area above the strip.
        RECT client{};
        GetClientRect(asked.m_hWnd, &client);
        const RECT page = ClientRectIn(asked.GetDlgItem(CKSDisplayMessageDlg::IDC_PAGE)->m_hWnd);
        EXPECT_EQ(page.left, 0);
        EXPECT_EQ(page.right, client.right);
        if (closeButton) {
            const RECT button = ClientRectIn(asked.GetDlgItem(IDOK)->m_hWnd);
            EXPECT_GE(button.top, page.bottom);
            EXPECT_LE(button.bottom, client.bottom);
            // One pixel of tolerance covers the integer halving of widths that may be odd.
            EXPECT_NEAR((button.left + button.right) / 2 - client.right / 2, buttonOffset, 1);
        } else {
            // Without a button the page keeps the gap below it that the template had.
            EXPECT_EQ(client.bottom - page.bottom, pageGap);
        }
        asked.DestroyWindow();
    }
}

// Each window writes its own page, opens it after a blank one, and removes it when it goes.
TEST_F(DisplayMessageTest, EachWindowShowsItsOwnPageFileAndRemovesIt) {
    // Declared outside the block so the paths can still be checked after both dialogs have been
    // destroyed.
    CKSString files[2];
    {
        CKSDisplayMessageDlg first(nullptr, true, -1, -1), second(nullptr, false, -1, -1);
        ASSERT_TRUE(first.WriteMessageFile(Utf8ToUtf16(Page("First", "<b>First notice</b>")).c_str()));
        // Written while the first window's file still exists, so the plain name is taken and this
        // one gets the "-1" suffix.
        ASSERT_TRUE(second.WriteMessageFile(Utf8ToUtf16(Page("Second", "<b>Second notice</b>")).c_str()));
        files[0] = first.GetMessageFile();
        files[1] = second.GetMessageFile();
        WCHAR tempBuffer[MAX_PATH] = {};
        GetTempPathW(MAX_PATH, tempBuffer);
        const std::u16string temp = tempBuffer;
        EXPECT_EQ(std::u16string(files[0]), temp + u"DisplayMessage.htm");
        EXPECT_EQ(std::u16string(files[1]), temp + u"DisplayMessage-1.htm");
        // Writing again replaces the window's own file only.
        ASSERT_TRUE(first.WriteMessageFile(Utf8ToUtf16(Page("First again", "<b>The broker says hello</b>")).c_str()));
        EXPECT_TRUE(std::filesystem::exists(ToLinuxPath(static_cast<const WCHAR*>(files[1]))));
        // Read again because the second write deleted the earlier file and chose a name afresh.
        files[0] = first.GetMessageFile();

        ASSERT_TRUE(Open(first, true));
        ASSERT_TRUE(Open(second, false));
        EXPECT_TRUE(TitleIs(first, u"First again"));
        EXPECT_TRUE(TitleIs(second, u"Second"));
        const auto navigations = test::BrowserNavigations();
        // Two windows with two navigations each, the blank page and then the message file, give at
        // least four.
        ASSERT_GE(navigations.size(), 4u);
        EXPECT_EQ(navigations[0].url, u"about:blank");
        EXPECT_NE(navigations[1].url.find(u"DisplayMessage"), std::u16string::npos);
        // The pages' pictures follow their documents.
        for (HWND window : {first.m_hWnd, second.m_hWnd})
            EXPECT_TRUE(PumpUntil([&] {
                // Polled separately from the title, because the picture can come later than the
                // document.
                UpdateWindow(window);
                return DarkPixels(window) > 50;
            }, kPageBound));
        if (const char* dir = std::getenv("KES_PICTURE_DIR")) {  // to look at
            EXPECT_TRUE(test::WriteWindowPng(first.m_hWnd, std::string(dir) + "/display-message-335.png"));
            EXPECT_TRUE(test::WriteWindowPng(second.m_hWnd, std::string(dir) + "/display-message-137.png"));
        }
        // Destroying the windows leaves the files in place; the dialogs' destructors at the end of
        // the block remove them.
        first.DestroyWindow();
        second.DestroyWindow();
    }
    for (const CKSString& file : files) EXPECT_FALSE(std::filesystem::exists(ToLinuxPath(static_cast<const WCHAR*>(file))));
}

TEST_F(DisplayMessageTest, ABrowserThatCannotBeMadeEndsTheWindowWithThree) {
    CKSDisplayMessageDlg dialog(nullptr, true, 400, 300);
    dialog.SetAddress(u"about:blank");
    // Armed just before DoModal, so that the failure falls on this dialog's browser. The base
    // OnInitDialog then fails and the dialog ends itself with RESULT_ABORT.
    test::FailNextBrowserCreation(E_OUTOFMEMORY);
    EXPECT_EQ(dialog.DoModal(), IKSDisplayMessageDialog::RESULT_ABORT);
    // This is the dialog's own GetLastError, which returns the stored creation error and not the
    // thread's last error.
    EXPECT_NE(dialog.GetLastError(), 0u);
}

// A stored placement sizes a resizable window of that name only; every named window saves its own.
TEST_F(DisplayMessageTest, PlacementsAreKeptByNameAndRestoredOnlyWhenResizable) {
    // The four cases are: restored; stored but the window is fixed; no name at all; and a name
    // with nothing stored under it.
    const struct {
        bool resizable;
        const char16_t* name;
        bool restored;
    } cases[] = {
        {true, u"DisplayMsgWP", true},
        {false, u"DisplayMsgWP", false},
        {true, u"", false},
        {true, u"FailoverMsgWP", false},  // nothing stored under this one yet
    };
    kes::test::CapturedLog log(kes::Log::kErr | kes::Log::kDig);
    for (const auto& c : cases) {
        SCOPED_TRACE(Utf16ToUtf8(c.name));
        log.Take();
        WINDOWPLACEMENT stored{};
        stored.length = sizeof stored;
        stored.showCmd = SW_SHOWNORMAL;
        // 610 x 470 at (100, 100). It is written afresh for each case, since closing the dialog in
        // an earlier case may have saved another size under the same name.
        stored.rcNormalPosition = {100, 100, 100 + 610, 100 + 470};
        CKSUserConfig config(true);
        ASSERT_TRUE(config.SaveWindowPlacement(u"DisplayMsgWP", &stored));
        HKEY client = nullptr;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Kestrova\\Kestrova Connect", 0, KEY_SET_VALUE, &client) ==
            ERROR_SUCCESS) {
            // Closing a window saves under its name, so a value left by an earlier run would make
            // the last case restore. If the key cannot be opened there is nothing to delete.
            RegDeleteValueW(client, u"FailoverMsgWP");
            RegCloseKey(client);
        }

        // The page area asked for is far from 610 x 470, so the window's size shows which branch
        // of SizeWindow ran.
        CKSDisplayMessageDlg dialog(nullptr, true, 200, 150);
        dialog.SetResizable(c.resizable);
        dialog.SetPlacementKey(c.name);
        ASSERT_TRUE(Open(dialog, true));
        RECT window{};
        GetWindowRect(dialog.m_hWnd, &window);
        // Compares two truth values, so a case that should not restore also fails if the window
        // does come out at 610 x 470.
        EXPECT_EQ(SizeOf(window).cx == 610 && SizeOf(window).cy == 470, c.restored);
        EXPECT_EQ(log.Has("DIG", "Restoring display message, width(610), height(470)"), c.restored);
        if (c.restored) {
            // Centred on the cursor's monitor, not where it was.
            EXPECT_NE(window.left, 100);
        }
        // Moved and closed: saved under its own name, when it has one.
        SetWindowPos(dialog.m_hWnd, nullptr, 0, 0, 520, 400, SWP_NOMOVE | SWP_NOZORDER);
        dialog.DestroyWindow();
        WINDOWPLACEMENT after{};
        after.length = sizeof after;
        // An empty name stops here without a lookup, and the next line expects exactly that: saved
        // if and only if there is a name.
        const bool saved = *c.name && CKSUserConfig(false).ReadWindowPlacement(c.name, &after);
        EXPECT_EQ(saved, *c.name != 0);
        if (saved) {
            EXPECT_EQ(SizeOf(after.rcNormalPosition).cx, 520);
        }
        WINDOWPLACEMENT display{};
        display.length = sizeof display;
        ASSERT_TRUE(CKSUserConfig(false).ReadWindowPlacement(u"DisplayMsgWP", &display));
        // The first two cases have just overwritten this entry with their own 520. The other two
        // must leave the 610 as it was.
        if (std::u16string(c.name) != u"DisplayMsgWP") {
            EXPECT_EQ(SizeOf(display.rcNormalPosition).cx, 610);
        }
    }
}

// The page of an HTTPS address loads with the authority the window was given, and not without.
TEST_F(DisplayMessageTest, AnHttpsPageLoadsOnlyWithTheTrustItWasGiven) {
    kes::test::TestPki pki(RootPath() + "/pki");
    const auto ca = pki.MakeAuthority("broker-ca");
    const auto leaf = pki.MakeLeaf("broker", "/CN=localhost", "DNS:localhost,IP:127.0.0.1", ca);
    ASSERT_FALSE(leaf.certificate.empty());
    kes::test::PeerProcess server({"/usr/bin/python3", std::string(KES_TEST_PEERS_DIR) + "/https_page.py",
                                   leaf.certificate, leaf.key, "Broker page"});
    ASSERT_TRUE(server.WaitForOutput("\n", std::chrono::seconds(30))) << server.Output();
    // The server announces itself with "port " and a number. From "port 40123" and a line end,
    // skipping five characters and cutting at the line end leaves "40123".
    const std::string port = server.Output().substr(server.Output().find("port ") + 5);
    const std::u16string url = Utf8ToUtf16("https://localhost:" + port.substr(0, port.find('\n')) + "/");
    const struct {
        bool caFile;
        bool ignoreErrors;
        bool shown;
    } cases[] = {{true, false, true}, {false, false, false}, {false, true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.caFile) + std::to_string(c.ignoreErrors));
        // All three cases use the same address, so a navigation left from the case before would
        // satisfy the search below at once.
        test::ClearBrowserNavigations();
        CKSDisplayMessageDlg dialog(nullptr, false, 300, 200);
        dialog.SetPlacementKey(u"");
        dialog.SetAddress(url.c_str());
        dialog.SetBrowserTrust(c.caFile ? ToZPath(ca.certificate).c_str() : u"", c.ignoreErrors);
        ASSERT_TRUE(Open(dialog, false));
        if (c.shown) {
            EXPECT_TRUE(TitleIs(dialog, u"Broker page"));
        } else {
            // The address was asked for, and no document of it came.
            ASSERT_TRUE(PumpUntil([&] {
                for (const auto& n : test::BrowserNavigations())
                    if (n.url == url) return true;
                return false;
            }, kPageBound));
            // The wait is expected to run out, so its full 3 seconds are spent on each run; hence
            // a bound much shorter than kPageBound.
            EXPECT_FALSE(PumpUntil([&] { return dialog.m_ctrl.m_strTitle == u"Broker page"; }, 3000));
        }
        dialog.DestroyWindow();
    }
}

// A page of the window's own file reaches the owner's delegates; "close" ends it with IDOK.
class ClickingMessage : public CKSDisplayMessageDlg {
public:
    using CKSDisplayMessageDlg::CKSDisplayMessageDlg;
    void OnDocumentLoaded() override {
        CKSDisplayMessageDlg::OnDocumentLoaded();
        // The title test passes over the blank page that loads first, and m_clicked keeps a
        // repeated notification from sending the commands twice.
        if (m_ctrl.m_strTitle == u"Invitations" && !m_clicked) {
            m_clicked = true;
            // Two commands in one link, parted by a semicolon: total_invites with the argument 7
            // for the delegate, then close for the window.
            test::FollowLinkInBrowser(m_ctrl.GetBrowser(), u"local_command=total_invites@7;close");
        }
    }
    bool m_clicked = false;
};

TEST_F(DisplayMessageTest, ThePagesCommandsReachTheDelegatesAndCloseEndsTheWindow) {
    auto* user = new CKSUserContext(u"ann", u"", nullptr);
    CKSTotalInvitationsDelegate total(user);
    CKSHtmlDelegateTable table(10);
    // The delegate is entered under its own name, by which the page's command finds it.
    table[total.GetName()] = static_cast<IKSHtmlCommandDelegate*>(&total);
    ClickingMessage dialog(nullptr, true, 300, 200);
    ASSERT_TRUE(dialog.WriteMessageFile(Utf8ToUtf16(Page("Invitations", "two open")).c_str()));
    dialog.SetDelegateTable(&table);
    EXPECT_EQ(dialog.DoModal(), IDOK);
    EXPECT_TRUE(dialog.m_clicked);
    // The 7 from the link has reached the user context, so the delegate ran although the same link
    // also closed the window.
    EXPECT_EQ(user->m_invitationCount, 7);
    // The context is reference counted: the test gives up its reference with Release and does not
    // delete the object.
    user->Release();
}

// ---- On a screen: a person's clicks and drags.

class ScreenMessage : public CKSDisplayMessageDlg {
public:
    using CKSDisplayMessageDlg::CKSDisplayMessageDlg;
    int Result() const { return m_nModalResult; }
};

class MessageOnScreen : public kes::test::ScreenWindows {
protected:
    void SetUp() override {
        ScreenWindows::SetUp();
        // A skip in the base SetUp does not end this function, so it is tested here. TearDown asks
        // the same question before CoUninitialize.
        if (IsSkipped()) return;
        CoInitialize(nullptr);
        test::ClearBrowserNavigations();
    }
    void TearDown() override {
        if (!IsSkipped()) CoUninitialize();
        mfc::CWnd::DeleteTempMap();
        ScreenWindows::TearDown();
    }
    // Takes screen coordinates and makes a real pointer click through the X server. True means
    // that the tool exited with 0, not that a window reacted.
    bool Click(int x, int y) {
        return Tool({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"}) == 0;
    }
    mfc::CWinApp m_app{u"Kestrova Connect"};
};

// The page's "close" link and the Close button both end the window with IDOK.
TEST_F(MessageOnScreen, TheClosePageLinkAndTheCloseButtonEndTheWindow) {
    for (const bool byLink : {true, false}) {
        SCOPED_TRACE(byLink);
        ScreenMessage dialog(nullptr, true, 400, 300);
        dialog.SetPlacementKey(u"");
        dialog.SetCaption(u"Message on screen");
        // The link is a block 200 pixels high in a page without margins, so a click 40 pixels in
        // from the page's top left corner lands on it.
        ASSERT_TRUE(dialog.WriteMessageFile(
            u"<html><head><title>Closing</title></head><body style='margin:0'>"
            u"<a href='local_command=close' style='display:block;font:60px sans-serif;height:200px'>close</a>"
            u"</body></html>"));
        ASSERT_TRUE(dialog.Create(CKSDisplayMessageDlg::IDD_WITH_CLOSE));
        dialog.ShowWindow(SW_SHOW);
        ASSERT_TRUE(PumpUntilViewable(u"Message on screen"));
        ASSERT_TRUE(PumpUntil([&] { return dialog.m_ctrl.m_strTitle == u"Closing"; }, kPageBound));
        RECT target{};
        GetWindowRect((byLink ? dialog.GetDlgItem(CKSDisplayMessageDlg::IDC_PAGE) : dialog.GetDlgItem(IDOK))->m_hWnd,
                      &target);
        const int x = byLink ? target.left + 40 : (target.left + target.right) / 2;
        const int y = byLink ? target.top + 40 : (target.top + target.bottom) / 2;
        // The page's own window may still be on its way to the screen: click until it answers.
        EXPECT_TRUE(PumpUntilScreen([&] {
            // Checked before each click, so that nothing more is clicked once the window has its
            // result.
            if (dialog.Result() != IDOK) Click(x, y);
            return dialog.Result() == IDOK;
        }));
        // The window may outlive its result, as it is not run by DoModal, and is then destroyed
        // here.
        if (dialog.m_hWnd) dialog.DestroyWindow();
    }
}

// A drag of the grip makes the page larger and keeps the button at the bottom centre.
TEST_F(MessageOnScreen, DraggingTheGripResizesThePage) {
    ScreenMessage dialog(nullptr, true, 400, 300);
    dialog.SetPlacementKey(u"");
    dialog.SetCaption(u"Resizable message");
    ASSERT_TRUE(dialog.WriteMessageFile(u"<html><head><title>Big</title></head><body>page</body></html>"));
    ASSERT_TRUE(dialog.Create(CKSDisplayMessageDlg::IDD_WITH_CLOSE));
    // Moves the window near the top left after OnInitDialog has centred it, leaving room to drag
    // the corner right and down.
    SetWindowPos(dialog.m_hWnd, nullptr, 50, 50, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    dialog.ShowWindow(SW_SHOW);
    ASSERT_TRUE(PumpUntilViewable(u"Resizable message"));
    HWND page = dialog.GetDlgItem(CKSDisplayMessageDlg::IDC_PAGE)->m_hWnd;
    HWND button = dialog.GetDlgItem(IDOK)->m_hWnd;
    const SIZE before = SizeOf(ClientRectIn(page));
    RECT client{};
    GetClientRect(dialog.m_hWnd, &client);
    const RECT buttonBefore = ClientRectIn(button);
    const int offset = (buttonBefore.left + buttonBefore.right) / 2 - client.right / 2;
    const int gap = client.bottom - buttonBefore.bottom;

    RECT grip{};
    GetWindowRect(dialog.GetGrip().GetSafeHwnd(), &grip);
    // Three pixels inside the grip's bottom right corner, so that the press lands on the grip and
    // not on the frame.
    const int x = grip.right - 3, y = grip.bottom - 3;
    // One tool call makes the whole drag: press, a first move of 40 x 30, then on to 120 x 80 from
    // the start, and release.
    ASSERT_EQ(Tool({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "mousedown", "1", "mousemove",
                    std::to_string(x + 40), std::to_string(y + 30), "mousemove", std::to_string(x + 120),
                    std::to_string(y + 80), "mouseup", "1"}),
              0);
    ASSERT_TRUE(PumpUntilScreen([&] {
        const SIZE now = SizeOf(ClientRectIn(page));
        // The page must grow by exactly the pointer's travel: the frames, caption and strip stay
        // the same, so the added 120 x 80 all goes to the page.
        return now.cx == before.cx + 120 && now.cy == before.cy + 80;
    }));
    GetClientRect(dialog.m_hWnd, &client);
    const RECT buttonAfter = ClientRectIn(button);
    EXPECT_EQ(client.bottom - buttonAfter.bottom, gap);
    EXPECT_NEAR((buttonAfter.left + buttonAfter.right) / 2 - client.right / 2, offset, 1);
    // The button is anchored at one point only, so it moves with the window but does not stretch.
    EXPECT_EQ(SizeOf(buttonAfter).cx, SizeOf(buttonBefore).cx);
    dialog.DestroyWindow();
}

}  // namespace
