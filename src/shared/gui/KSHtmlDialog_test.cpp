// The HTML dialog over a real page under a private X server: page commands run through the
// owner's delegates and "close" ends the dialog, only from the dialog's own pages; titles and
// script objects follow each finished document. Without a server: the host flags and the
// failures of initialisation.
#include "shared/gui/KSHtmlDialog.h"

#include "platform/com/Com.h"
#include "platform/com/WebBrowserTest.h"
#include "platform/mfc/app/AfxState.h"
#include "platform/mfc/app/WinApp.h"
#include "platform/registry/Registry.h"
#include "platform/resources/DataResource.h"
#include "platform/resources/DialogResource.h"
#include "platform/text/Text.h"
#include "platform/ui/window/Window.h"
#include "support/CapturedLog.h"
#include "support/HeadlessWindows.h"
#include "support/Xvfb.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace win;

// The two templates differ in whether they contain the control the browser has to replace.
constexpr UINT kWithPlaceholder = 4611, kWithoutPlaceholder = 4612;
constexpr UINT kPlaceholder = 1000;
// In milliseconds; it bounds both the waits for a page and the modal run.
constexpr DWORD kPageBound = 60000;  // WebKit starts its processes for the first page
constexpr DWORD kPopup = WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT;

const DialogResource kTemplate(kWithPlaceholder,
                               DialogDecl{.style = kPopup, .cx = 260, .cy = 160, .caption = u"Template caption",
                                          .pointSize = 8, .face = u"MS Shell Dlg",
                                          .items = {{.classAtom = kStaticAtom, .text = u"", .id = kPlaceholder,
                                                     .style = WS_CHILD | WS_VISIBLE, .x = 5, .y = 5, .cx = 250,
                                                     .cy = 150}}});
// Its only control has the id 1001, so a search for kPlaceholder, 1000, finds nothing and
// initialisation has to fail.
const DialogResource kBare(kWithoutPlaceholder,
                           DialogDecl{.style = kPopup, .cx = 100, .cy = 50, .caption = u"Bare", .pointSize = 8,
                                      .face = u"MS Shell Dlg",
                                      .items = {{.classAtom = kStaticAtom, .text = u"", .id = kPlaceholder + 1,
                                                 .style = WS_CHILD | WS_VISIBLE, .x = 5, .y = 5, .cx = 50, .cy = 20}}});

// ASSERT_EQ needs a function returning void, and on failure it leaves only this helper, not the
// test that called it.
void SetDisplaySetting(const std::string& display) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Kestrova\\Platform\\Browser", 0, nullptr, 0,
                              KEY_SET_VALUE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const std::u16string value = Utf8ToUtf16(display);
    // The size is in bytes and includes the terminating null: ":0" is three units, so 6 bytes.
    RegSetValueExW(key, u"Display", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
    RegCloseKey(key);
}

// A delegate that writes "name=value" to a shared record when it runs.
class RecordingDelegate : public IKSHtmlCommandDelegate {
public:
    // Keeps a reference to the record, which must outlive the delegate.
    RecordingDelegate(std::u16string name, std::vector<std::u16string>& ran) : m_name(std::move(name)), m_ran(ran) {}
    bool Execute(const CKSString& value) override {
        m_ran.push_back(m_name + u"=" + static_cast<const char16_t*>(value));
        return true;
    }
    CKSString GetName() const override { return CKSString(m_name); }

private:
    std::u16string m_name;
    std::vector<std::u16string>& m_ran;
};

// The owner's table: first, second, other and close, each recording into `ran`.
class Delegates {
public:
    Delegates() {
        // The table stores addresses of the array's elements, and those elements refer to `ran`,
        // so this object has to stay where it is while a dialog uses the table.
        for (RecordingDelegate& d : m_delegates) table[d.GetName()] = &d;
    }
    std::vector<std::u16string> ran;
    CKSHtmlDelegateTable table;

private:
    // The names are in lower case on purpose: a page's "Other" or "CLOSE" must miss them, because
    // the lookup respects case.
    RecordingDelegate m_delegates[4] = {{u"first", ran}, {u"second", ran}, {u"other", ran}, {u"close", ran}};
};

// The dialog as an owner's dialog derives it, keeping what its initialisation answered.
class CTestHtmlDialog : public CKSHtmlDialog {
public:
    explicit CTestHtmlDialog(UINT templateId = kWithPlaceholder, bool scrollBars = true)
        : CKSHtmlDialog(templateId, nullptr, kPlaceholder, scrollBars) {}
    BOOL OnInitDialog() override {
        initAnswer = CKSHtmlDialog::OnInitDialog();
        // Set whatever the base answered. If the page never sends its close command, the run ends
        // with IDABORT after 60 seconds, and a test expecting IDOK fails instead of hanging.
        SetTimer(kGuardTimer, kPageBound, nullptr);  // a page that never closes ends the modal run
        return initAnswer;
    }
    // Once a document with this title is shown, the page follows the link as a click would.
    void OnDocumentLoaded() override {
        CKSHtmlDialog::OnDocumentLoaded();
        // Posted rather than called, so the link is followed from the message loop after this
        // notification has returned, not from inside it. The base has run by then and set the
        // window's title.
        if (!clickOn.empty() && m_ctrl.m_strTitle == clickOn.c_str()) PostMessage(kClick);
    }
    // Neither TRUE nor FALSE, so a test can tell that initialisation never ran.
    BOOL initAnswer = -1;
    std::u16string clickOn, link;

protected:
    afx_msg void OnTimer(UINT_PTR id) {
        // Other timers are left alone, since only the guard may end the dialog.
        if (id == kGuardTimer) EndDialog(IDABORT);
    }
    afx_msg LRESULT OnClick(WPARAM, LPARAM) {
        // Reads the link when the message arrives, so the test must set it before the document
        // finishes loading.
        win::test::FollowLinkInBrowser(m_ctrl.GetBrowser(), link.c_str());
        return 0;
    }
    static constexpr UINT_PTR kGuardTimer = 77;
    // In the range from WM_APP up, which is free for an application's own messages.
    static constexpr UINT kClick = WM_APP + 1;
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CTestHtmlDialog, CKSHtmlDialog)
    ON_WM_TIMER()
    ON_MESSAGE(kClick, OnClick)
END_MESSAGE_MAP()

std::u16string WindowText(HWND window) {
    // Holds 255 characters and the terminating null; a longer title would come back cut off.
    WCHAR text[256] = {};
    GetWindowTextW(window, text, 256);
    return text;
}

// Gives each test its own X server and an MFC application object. Both are members, so they exist
// before SetUp and last until after TearDown.
class KSHtmlDialogTest : public kes::test::HeadlessWindows {
protected:
    void SetUp() override {
        HeadlessWindows::SetUp();
        // Skipping returns from SetUp at once, so neither COM nor the display setting is touched.
        // TearDown still runs after a skip and has to make the same check.
        if (!m_xvfb.Skip().empty()) GTEST_SKIP() << m_xvfb.Skip();
        // Written before a test makes its first browser, so that the browser finds the private
        // server's display.
        SetDisplaySetting(m_xvfb.Display());
        CoInitialize(nullptr);
        win::test::ClearBrowserNavigations();
    }
    void TearDown() override {
        // CoUninitialize may only balance a CoInitialize that took place, and after a skip none
        // did.
        if (m_xvfb.Skip().empty()) {
            win::test::ClearBrowserNavigations();
            CoUninitialize();
        }
        // Drops the temporary window wrappers MFC made for bare handles before the base class
        // takes its environment down.
        mfc::CWnd::DeleteTempMap();
        HeadlessWindows::TearDown();
    }

    // A page file in the test's root; its file address.
    std::u16string WritePage(const std::string& name, const std::string& html) {
        const std::string path = RootPath() + "/" + name;
        // The unnamed stream closes at the end of this statement, so the page is completely on
        // disk before its address is returned.
        std::ofstream(path) << html;
        return Utf8ToUtf16("file://" + path);
    }
    // Matches part of an address, so a link that the browser has resolved against the page's own
    // address is found too.
    static std::vector<win::test::BrowserNavigation> NavigationsTo(const std::u16string& part) {
        std::vector<win::test::BrowserNavigation> out;
        for (const auto& n : win::test::BrowserNavigations())
            if (n.url.find(part) != std::u16string::npos) out.push_back(n);
        return out;
    }

    kes::test::Xvfb m_xvfb;
    mfc::CWinApp m_app{u"Html Dialog Test"};
};

TEST_F(KSHtmlDialogTest, ACloseCommandInAnyCaseEndsTheDialogWithIdokAfterTheOtherCommandsRan) {
    const std::string html = "<html><head><title>Closing page</title></head><body>closing</body></html>";
    const std::u16string page = WritePage("close.html", html);
    // The same HTML under the id 4613, which is the one m_nHtmlResID asks for in the second run.
    // It is declared outside the loop so that it is there for the whole of that run.
    const win::DataResource resource(mfc::AfxGetResourceHandle(), mfc::RT_HTML, MAKEINTRESOURCEW(4613),
                                     reinterpret_cast<const BYTE*>(html.data()), static_cast<DWORD>(html.size()));
    // Both ways of loading a page must lead to the same result, as each sets a different command
    // source.
    for (const bool fromResource : {false, true}) {
        SCOPED_TRACE(fromResource);
        // The record of navigations is shared by the runs, so without this the count of one below
        // would include the first run's command.
        win::test::ClearBrowserNavigations();
        Delegates delegates;
        CTestHtmlDialog dialog;
        if (fromResource)
            dialog.m_nHtmlResID = 4613;
        else
            dialog.m_strURL = page;
        dialog.m_pDelegates = &delegates.table;
        dialog.clickOn = u"Closing page";
        // Listed last first, this becomes second=a@b, CLOSE, Other=x, first=1. CLOSE is therefore
        // met before first, and first=1 in the record shows that the dialog finishes its loop
        // before it ends.
        dialog.link = u"local_command=first@1;Other@x;CLOSE;second@a@b";
        // DoModal pumps messages itself, so the page loads and the posted click arrives while this
        // call is waiting.
        EXPECT_EQ(dialog.DoModal(), IDOK);
        EXPECT_EQ(dialog.initAnswer, TRUE);
        // Last command of the text first; "Other" and "CLOSE" are no keys of the table.
        EXPECT_EQ(delegates.ran, (std::vector<std::u16string>{u"second=a@b", u"first=1"}));
        const auto asked = NavigationsTo(u"local_command=");
        std::string seen;
        // Collected only to explain a failure of the count below.
        for (const auto& n : win::test::BrowserNavigations()) seen += Utf16ToUtf8(n.url) + (n.cancelled ? " (cancelled) " : " ");
        ASSERT_EQ(asked.size(), 1u) << seen;
        // The address is a request and not a page, so the browser must never go there.
        EXPECT_TRUE(asked[0].cancelled);
        EXPECT_EQ(win::test::BrowserNavigations().back().url, asked[0].url);  // nothing navigated after it
    }
}

TEST_F(KSHtmlDialogTest, TitlesScriptsAndCommandsFollowEachDocumentAndOtherHostsRunNone) {
    const std::string firstHtml =
        "<html><head><title>First page</title><script>function who() { return 'first'; }</script></head>"
        "<body>first</body></html>";
    const std::u16string secondHtml =
        u"<html><head><title>Second page</title><script>function who() { return 'second'; }</script></head>"
        u"<body>second</body></html>";
    const std::u16string foreignHtml =
        u"<html><head><title>Elsewhere</title><script>function who() { return 'elsewhere'; }</script></head>"
        u"<body>elsewhere</body></html>";
    const std::u16string page = WritePage("first.html", firstHtml);

    struct Case {
        const char16_t* ownerTitle;
        const char16_t* titles[3];  // the window's after each document
    };
    // With no title from the owner the window follows each document; with one, it keeps the
    // owner's throughout.
    const Case cases[] = {
        {u"", {u"First page", u"Second page", u"Elsewhere"}},
        {u"Owner's title", {u"Owner's title", u"Owner's title", u"Owner's title"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Utf16ToUtf8(c.ownerTitle));
        // Made anew for each case, so a refusal logged in the first can't satisfy the check in the
        // second.
        kes::test::CapturedLog log;
        win::test::ClearBrowserNavigations();
        Delegates delegates;
        // Declared after the delegates and so destroyed before them, which keeps the table valid
        // for as long as the dialog can look names up.
        CTestHtmlDialog dialog;
        dialog.m_strURL = page;
        dialog.m_strTitle = c.ownerTitle;
        dialog.m_pDelegates = &delegates.table;
        // Create returns without running a message loop, so the waits below have to pump messages
        // for the browser to get any further.
        ASSERT_TRUE(dialog.Create(kWithPlaceholder));
        ASSERT_EQ(dialog.initAnswer, TRUE);
        IWebBrowser2* browser = dialog.m_ctrl.GetBrowser();
        ASSERT_NE(browser, nullptr);
        // The three documents have different titles, so the control's title shows which of them
        // has finished loading.
        auto documentAt = [&](const std::u16string& title) {
            return PumpUntil([&] { return dialog.m_ctrl.m_strTitle == title.c_str(); }, kPageBound);
        };
        auto follow = [&](const char16_t* link) {
            // Counted before the link is followed, because the navigation could be recorded during
            // that call and the wait would then miss it.
            const std::size_t before = win::test::BrowserNavigations().size();
            EXPECT_EQ(win::test::FollowLinkInBrowser(browser, link), S_OK);
            return PumpUntil([&] { return win::test::BrowserNavigations().size() > before; }, kPageBound);
        };
        mfc::CString who;

        ASSERT_TRUE(documentAt(u"First page"));
        EXPECT_EQ(WindowText(dialog.m_hWnd), c.titles[0]);
        ASSERT_TRUE(follow(u"local_command=first@2"));
        EXPECT_EQ(delegates.ran, (std::vector<std::u16string>{u"first=2"}));

        // Loaded from text but under the dialog's own file address, so its commands are still
        // accepted although the content is new.
        ASSERT_EQ(LoadHtmlIntoBrowser(browser, secondHtml.c_str(), page.c_str()), S_OK);  // the same file, again
        ASSERT_TRUE(documentAt(u"Second page"));
        EXPECT_EQ(WindowText(dialog.m_hWnd), c.titles[1]);
        // Every page defines who() with a different answer, so "first" here would mean the control
        // had kept the earlier document's script.
        ASSERT_TRUE(dialog.m_ctrl.m_script.CallFunctionNoArgs(u"who", &who));
        EXPECT_EQ(who.Text(), u"second");  // the later page's script object
        ASSERT_TRUE(follow(u"local_command=second@3"));
        EXPECT_EQ(delegates.ran, (std::vector<std::u16string>{u"first=2", u"second=3"}));

        // The text is handed over directly and .invalid is a reserved domain, so no host has to
        // answer. Only the address differs from the source, and that is enough for the commands to
        // be refused.
        ASSERT_EQ(LoadHtmlIntoBrowser(browser, foreignHtml.c_str(), u"http://elsewhere.invalid/page.html"), S_OK);
        ASSERT_TRUE(documentAt(u"Elsewhere"));
        EXPECT_EQ(WindowText(dialog.m_hWnd), c.titles[2]);
        ASSERT_TRUE(dialog.m_ctrl.m_script.CallFunctionNoArgs(u"who", &who));
        EXPECT_EQ(who.Text(), u"elsewhere");
        // Holds one command that has a delegate and one that would end the dialog, so the checks
        // below cover both effects.
        ASSERT_TRUE(follow(u"local_command=first@4;close"));
        EXPECT_TRUE(win::test::BrowserNavigations().back().cancelled);  // still kept off the page
        // Unchanged since the second page: first@4 didn't run.
        EXPECT_EQ(delegates.ran, (std::vector<std::u16string>{u"first=2", u"second=3"}));
        EXPECT_TRUE(IsWindowVisible(dialog.m_hWnd));  // not closed
        EXPECT_TRUE(log.Has("WRN", "Local command refused"));
        // Takes the window down while the browser, the delegates and the log still exist, before
        // the next case makes its own.
        dialog.DestroyWindow();
    }
}

// Without the X server: what the dialog is before a page program runs.
class KSHtmlDialogInitTest : public kes::test::HeadlessWindows {
protected:
    mfc::CWinApp m_app{u"Html Dialog Test"};
};

TEST_F(KSHtmlDialogInitTest, HostFlagsHideScrollBarsOnlyWhenTheDialogHasNone) {
    for (const bool scrollBars : {false, true}) {
        CTestHtmlDialog dialog(kWithPlaceholder, scrollBars);
        // The first field is the structure's size; the zero flags make sure that the value
        // compared below comes from the host.
        DOCHOSTUIINFO info{sizeof info, 0, 0, nullptr, nullptr};
        ASSERT_EQ(dialog.GetHostInfo(&info), S_OK);
        // DOCHOSTUIFLAG_THEME, 0x40000, and DOCHOSTUIFLAG_NO3DBORDER, 4, make 0x40004.
        // DOCHOSTUIFLAG_SCROLL_NO adds 8, giving 0x4000C.
        EXPECT_EQ(info.dwFlags, scrollBars ? 0x40004u : 0x4000Cu);
    }
}

TEST_F(KSHtmlDialogInitTest, InitialisationFailsWithTheErrorKeptWhenTheBrowserCannotTakeItsPlace) {
    // No server has to run on this display, as both cases fail before a page is shown.
    SetDisplaySetting(":0");
    CoInitialize(nullptr);
    struct Case {
        UINT templateId;
        HRESULT failCreation;
        DWORD error;
    };
    // S_OK means that no failure is arranged, so the first case fails through its template alone.
    // In the second, E_OUTOFMEMORY is 0x8007000E, whose low word is 14, the value of
    // ERROR_OUTOFMEMORY.
    const Case cases[] = {
        {kWithoutPlaceholder, S_OK, ERROR_CONTROL_ID_NOT_FOUND},
        {kWithPlaceholder, E_OUTOFMEMORY, ERROR_OUTOFMEMORY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.templateId);
        // Has to be arranged before Create, because the browser is made during the dialog's
        // initialisation.
        if (FAILED(c.failCreation)) win::test::FailNextBrowserCreation(c.failCreation);
        CTestHtmlDialog dialog(c.templateId);
        dialog.m_strURL = u"https://broker.example/";
        // The window is created even though OnInitDialog answers FALSE, which a dialog takes as a
        // statement about focus. A caller learns of the failure from m_dwInitError.
        ASSERT_TRUE(dialog.Create(c.templateId));
        EXPECT_EQ(dialog.initAnswer, FALSE);
        EXPECT_EQ(dialog.m_dwInitError, c.error);
        // A failed start must leave no half-made browser for later calls to reach.
        EXPECT_EQ(dialog.m_ctrl.GetBrowser(), nullptr);
        dialog.DestroyWindow();
    }
    CoUninitialize();
}

}  // namespace
