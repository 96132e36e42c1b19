// Property sheets: pages made when first shown, leaving a page (PSN_KILLACTIVE), applying
// (PSN_APPLY and its answers), Apply's state from PSM_CHANGED and PSM_UNCHANGED, cancelling,
// help, the sheet's messages, and modal runs.
#include "platform/gdi/Gdi.h"
#include "platform/resources/DialogResource.h"
#include "platform/rt/Clock.h"
#include "platform/rt/Module.h"
#include "platform/ui/controls/CommCtrlTest.h"
#include "platform/ui/controls/Controls.h"
#include "platform/ui/input/Focus.h"
#include "platform/ui/input/InputTest.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/ModalTest.h"
#include "platform/ui/dialogs/PropSheet.h"
#include "platform/ui/window/Window.h"
#include "platform/sync/Wait.h"
#include "support/HeadlessWindows.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace win;

// One thing a page's procedure was told. Tests compare whole lists of these, and equality includes
// lParam, so an expected {0, PSN_KILLACTIVE} also states that the notification carried 0.
struct Event {
    int page;
    UINT code;   // PSN_*, or WM_INITDIALOG
    LPARAM lParam = 0;
    bool operator==(const Event&) const = default;
};

// Per page: what it answers.
struct PageAnswers {
    // 0 lets the page be left, TRUE refuses. SetUp puts all three answers back to these consenting
    // defaults before each test.
    LRESULT killActive = 0;
    LRESULT apply = PSNRET_NOERROR;
    LRESULT queryCancel = 0;
};

// Global because PageProc is a plain function without a pointer to the fixture. Entries are in
// order of arrival, across all pages.
std::vector<Event> g_events;
// Indexed by the number a page carries in its lParam, so page numbers must stay within 0 to 3.
PageAnswers g_answers[4];

// Valid only once the page has handled WM_INITDIALOG, which stores the number. Before that the
// slot holds no number of its own.
int PageOf(HWND page) { return static_cast<int>(GetWindowLongPtrW(page, DWLP_USER)); }

// Serves every page. It knows which one it acts for by the number Page puts in
// PROPSHEETPAGEW::lParam, records what arrives, and answers from g_answers.
INT_PTR PageProc(HWND page, UINT message, WPARAM, LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG: {
        const auto* psp = reinterpret_cast<const PROPSHEETPAGEW*>(lParam);
        // WM_NOTIFY brings only the window, not the PROPSHEETPAGEW, so the number is kept in the
        // window for PageOf.
        SetWindowLongPtrW(page, DWLP_USER, psp->lParam);
        g_events.push_back({static_cast<int>(psp->lParam), WM_INITDIALOG});
        // TRUE leaves the initial focus to the dialog manager, which the test of the opening focus
        // relies on.
        return TRUE;
    }
    case WM_NOTIFY: {
        // Each WM_NOTIFY is read as the sheet's PSHNOTIFY. A control added to the page that sends
        // its own notifications would need telling apart here, as it would be recorded too and its
        // structure may be shorter.
        const auto* n = reinterpret_cast<const PSHNOTIFY*>(lParam);
        const int i = PageOf(page);
        g_events.push_back({i, n->hdr.code, n->lParam});
        LRESULT answer = 0;
        if (n->hdr.code == PSN_KILLACTIVE) answer = g_answers[i].killActive;
        if (n->hdr.code == PSN_APPLY) answer = g_answers[i].apply;
        if (n->hdr.code == PSN_QUERYCANCEL) answer = g_answers[i].queryCancel;
        // TRUE from a dialog procedure only says the message was handled; the sheet reads the
        // answer from DWLP_MSGRESULT. It is written for every code, 0 included, so that an earlier
        // refusal does not linger.
        SetWindowLongPtrW(page, DWLP_MSGRESULT, answer);
        return TRUE;
    }
    default:
        return FALSE;
    }
}

// A page with an edit (1001) and a check box (1002). The edit is the first tab stop, and
// PageWindow recognises pages by it. The style has WS_CAPTION and WS_DISABLED, which a page must
// have lost once it is inside a sheet.
DialogDecl PageDecl(LPCWSTR caption) {
    return DialogDecl{.style = DS_SETFONT | WS_CHILD | WS_CAPTION | WS_DISABLED, .cx = 200, .cy = 110, .caption = caption,
                      .pointSize = 8, .face = u"MS Shell Dlg",
                      .items = {{.classAtom = kEditAtom, .id = 1001, .style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_BORDER,
                                 .x = 10, .y = 10, .cx = 120, .cy = 14},
                                {.classAtom = kButtonAtom, .text = u"Remember me", .id = 1002,
                                 .style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_AUTOCHECKBOX, .x = 10, .y = 30,
                                 .cx = 120, .cy = 12}}};
}

// Most tests make a modeless sheet with MakeSheet, act on it by message or by input, and compare
// what Take returns. The modal test fills m_pages itself and calls PropertySheetW directly,
// leaving m_sheet null.
class PropertySheets : public kes::test::HeadlessWindows {
public:
    void SetUp() override {
        HeadlessWindows::SetUp();
        // The record and the answers are globals and outlive a fixture, so each test starts by
        // clearing them.
        g_events.clear();
        for (PageAnswers& a : g_answers) a = PageAnswers{};
        // Built before any sheet, because Page hands out pointers into these buffers.
        m_images = {BuildDialogTemplate(PageDecl(u"General")), BuildDialogTemplate(PageDecl(u"Logging")),
                    BuildDialogTemplate(PageDecl(u"Advanced"))};
        m_resource = std::make_unique<DialogResource>(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(310), PageDecl(u"About"));
    }
    void TearDown() override {
        // A modeless sheet that ended by OK is still a window, so it is destroyed here, before the
        // base class takes down what the windows run on.
        if (m_sheet && IsWindow(m_sheet)) DestroyWindow(m_sheet);
        HeadlessWindows::TearDown();
    }

    // Pages 0-2 from memory templates ("General", "Logging" titled "Log Settings", "Advanced"),
    // page 3 from the resource template 310 with help.
    static PROPSHEETPAGEW Page(const std::vector<BYTE>* image, int index) {
        PROPSHEETPAGEW p{};
        p.dwSize = sizeof p;
        // The flag decides how the template is found: PSP_DLGINDIRECT reads pResource, otherwise
        // pszTemplate is used. The two share storage in the structure, so only the matching one is
        // set below.
        p.dwFlags = image ? PSP_DLGINDIRECT : PSP_HASHELP;
        p.hInstance = GetModuleHandleW(nullptr);
        // Only the pointer is stored. A page is made when first shown, perhaps long after this
        // call, so the image must live as long as the sheet.
        if (image) p.pResource = image->data();
        else p.pszTemplate = MAKEINTRESOURCEW(310);
        if (index == 1) {
            p.dwFlags |= PSP_USETITLE;
            p.pszTitle = u"Log Settings";
        }
        p.pfnDlgProc = PageProc;
        p.lParam = index;
        return p;
    }

    // Takes at most 4 pages, the size of m_pages. Pages 0 to 2 get a memory image; with pages = 4,
    // index 3 gets null and so the resource template.
    HWND MakeSheet(DWORD flags, int pages = 3) {
        for (int i = 0; i < pages; ++i) m_pages[i] = Page(i < 3 ? &m_images[static_cast<std::size_t>(i)] : nullptr, i);
        PROPSHEETHEADERW h{};
        h.dwSize = sizeof h;
        h.dwFlags = PSH_PROPSHEETPAGE | PSH_MODELESS | flags;
        h.hInstance = GetModuleHandleW(nullptr);
        h.pszCaption = u"Kestrova Agent";
        h.nPages = static_cast<UINT>(pages);
        h.ppsp = m_pages;
        // With PSH_MODELESS the return value is the sheet's window rather than a result, hence the
        // cast.
        m_sheet = reinterpret_cast<HWND>(PropertySheetW(&h));
        EXPECT_NE(m_sheet, nullptr);
        return m_sheet;
    }

    // The sheet belongs to the test's own thread, so its procedure runs inside this call and the
    // events are recorded by the time it returns. Only real input needs pumping.
    LRESULT Send(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const {
        return SendMessageW(m_sheet, message, wParam, lParam);
    }
    // Null once the sheet has ended, which is how a test tells an ended sheet from an open one.
    HWND Current() const { return reinterpret_cast<HWND>(Send(PSM_GETCURRENTPAGEHWND)); }
    int CurrentIndex() const { return Current() ? PageOf(Current()) : -1; }
    HWND Tab() const { return reinterpret_cast<HWND>(Send(PSM_GETTABCONTROL)); }
    bool ApplyEnabled() const { return IsWindowEnabled(GetDlgItem(m_sheet, IDC_PROPSHEET_APPLYNOW)) != FALSE; }
    // The page window of an index, made or not (null).
    HWND PageWindow(int index) const {
        // Walks all children, hidden ones included, so a page that was left is still found. The
        // tab control and the buttons are passed over before PageOf is asked, as its number means
        // something only for a page.
        for (HWND c = GetWindow(m_sheet, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT))
            if (GetDlgCtrlID(c) != IDC_PROPSHEET_TABCONTROL && GetDlgItem(c, 1001) && PageOf(c) == index) return c;
        return nullptr;
    }
    std::vector<Event> Take() {
        // Empties the record as it returns it, so the next Take shows only what happened in
        // between.
        std::vector<Event> e;
        e.swap(g_events);
        return e;
    }
    // Pumps the sheet's messages as a modeless sheet's owner does.
    bool SheetPumpUntil(const std::function<bool()>& done) {
        // PSM_ISDIALOGMESSAGE handles the sheet's keys, Ctrl+Tab among them. A message it claims
        // is already dealt with and must not be dispatched again.
        return PumpUntilWith(done, [this](MSG* m) { return Send(PSM_ISDIALOGMESSAGE, 0, reinterpret_cast<LPARAM>(m)) != 0; });
    }
    static bool PumpUntilWith(const std::function<bool()>& done, const std::function<bool(MSG*)>& filter) {
        const ULONGLONG end = GetTickCount64() + 10000;
        for (;;) {
            MSG m;
            // The queue is drained before done is asked, so the condition sees the effect of
            // everything that was waiting.
            while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
                if (filter(&m)) continue;
                TranslateMessage(&m);
                DispatchMessageW(&m);
            }
            // Asked before the deadline is checked, so a condition met in the last round still
            // counts.
            if (done()) return true;
            const ULONGLONG now = GetTickCount64();
            if (now >= end) return false;
            // Sleeps until something arrives or the time is up. now is below end here, so the
            // unsigned difference cannot wrap: after 2500 ms, 7500 remain.
            MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(end - now), QS_ALLINPUT);
        }
    }
    void ClickTab(int index) {
        RECT r{};
        // The item's rectangle is in the tab control's client coordinates, so its centre is
        // converted to the screen for the click. An item from 2 to 62 is clicked at x = 32 before
        // conversion.
        SendMessageW(Tab(), TCM_GETITEMRECT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&r));
        POINT p{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
        ClientToScreen(Tab(), &p);
        test::Click(p.x, p.y);
    }
    void CtrlTab(bool shift) {
        // Modifiers come before Tab. The page changes only when the caller pumps.
        std::vector<int> keys{VK_CONTROL};
        if (shift) keys.push_back(VK_SHIFT);
        keys.push_back(VK_TAB);
        test::PressKeys(keys);
    }

    std::vector<std::vector<BYTE>> m_images;
    std::unique_ptr<DialogResource> m_resource;
    PROPSHEETPAGEW m_pages[4]{};
    HWND m_sheet = nullptr;
};

// A sheet opens with the focus on its page's first control, as a dialog does, not on the tab strip.
TEST_F(PropertySheets, ASheetOpensWithTheFocusOnThePagesFirstControl) {
    MakeSheet(0);
    ShowWindow(m_sheet, SW_SHOW);
    SetForegroundWindow(m_sheet);
    // Focus is compared only after the sheet has become active, since activation may take some
    // pumping.
    ASSERT_TRUE(SheetPumpUntil([&] { return Current() != nullptr && GetActiveWindow() == m_sheet; }));
    EXPECT_EQ(GetFocus(), GetDlgItem(Current(), 1001));
    EXPECT_NE(GetFocus(), Tab());
}

TEST_F(PropertySheets, APageIsMadeWhenFirstShownAndKeptAfterwards) {
    MakeSheet(0);
    EXPECT_EQ(Take(), (std::vector<Event>{{0, WM_INITDIALOG}, {0, PSN_SETACTIVE}}));
    EXPECT_EQ(PageWindow(1), nullptr);
    EXPECT_EQ(PageWindow(2), nullptr);
    EXPECT_EQ(CurrentIndex(), 0);

    // Tab titles: the template's caption unless the page gives its own.
    HWND tab = Tab();
    ASSERT_EQ(GetDlgCtrlID(tab), IDC_PROPSHEET_TABCONTROL);
    ASSERT_EQ(SendMessageW(tab, TCM_GETITEMCOUNT, 0, 0), 3);
    const char16_t* titles[] = {u"General", u"Log Settings", u"Advanced"};
    for (int i = 0; i < 3; ++i) {
        WCHAR text[64] = {};
        // The buffer is new for each tab, so a title that was not filled in cannot pass as the
        // previous one.
        TCITEMW item{TCIF_TEXT, 0, 0, text, 64, 0, 0};
        SendMessageW(tab, TCM_GETITEMW, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&item));
        EXPECT_EQ(std::u16string(text), titles[i]);
    }

    EXPECT_TRUE(Send(PSM_SETCURSEL, 2));
    // The old page is asked before the new one is made, so a refusal leaves no trace of the new
    // page.
    EXPECT_EQ(Take(), (std::vector<Event>{{0, PSN_KILLACTIVE}, {2, WM_INITDIALOG}, {2, PSN_SETACTIVE}}));
    EXPECT_EQ(SendMessageW(tab, TCM_GETCURSEL, 0, 0), 2);
    EXPECT_TRUE(IsWindowVisible(PageWindow(2)));
    EXPECT_FALSE(IsWindowVisible(PageWindow(0)));
    // The page is a control of the sheet now: a child without caption, enabled.
    const DWORD style = static_cast<DWORD>(GetWindowLongPtrW(PageWindow(2), GWL_STYLE));
    EXPECT_TRUE(style & WS_CHILD);
    EXPECT_FALSE(style & (WS_CAPTION | WS_DISABLED));
    EXPECT_EQ(GetParent(PageWindow(2)), m_sheet);

    // Back: no second WM_INITDIALOG. By mouse and by Ctrl+Tab and Ctrl+Shift+Tab too.
    ClickTab(0);
    ASSERT_TRUE(SheetPumpUntil([&] { return CurrentIndex() == 0; }));
    EXPECT_EQ(Take(), (std::vector<Event>{{2, PSN_KILLACTIVE}, {0, PSN_SETACTIVE}}));
    CtrlTab(false);
    ASSERT_TRUE(SheetPumpUntil([&] { return CurrentIndex() == 1; }));
    EXPECT_EQ(Take(), (std::vector<Event>{{0, PSN_KILLACTIVE}, {1, WM_INITDIALOG}, {1, PSN_SETACTIVE}}));
    CtrlTab(true);
    ASSERT_TRUE(SheetPumpUntil([&] { return CurrentIndex() == 0; }));
    CtrlTab(true);
    ASSERT_TRUE(SheetPumpUntil([&] { return CurrentIndex() == 2; }));   // around the end
}

TEST_F(PropertySheets, PSN_KILLACTIVEAnsweringTrueKeepsThePageWhateverAsksToLeaveIt) {
    struct Way {
        const char* name;
        std::function<void(PropertySheets&)> ask;
    };
    const Way ways[] = {
        {"tab clicked", [](PropertySheets& t) { t.ClickTab(1); }},
        {"PSM_SETCURSEL", [](PropertySheets& t) { EXPECT_FALSE(t.Send(PSM_SETCURSEL, 1)); }},
        {"Ctrl+Tab", [](PropertySheets& t) { t.CtrlTab(false); }},
        {"OK", [](PropertySheets& t) { t.Send(PSM_PRESSBUTTON, PSBTN_OK); }},
    };
    MakeSheet(0);
    g_answers[0].killActive = TRUE;
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        // Drops the events of making the sheet, or anything left from the way before.
        Take();
        way.ask(*this);
        ASSERT_TRUE(SheetPumpUntil([] { return !g_events.empty(); }));
        // The wait stops at the first event. Pumping the rest lets an unwanted second one show up
        // in the comparison.
        Pump();
        EXPECT_EQ(Take(), (std::vector<Event>{{0, PSN_KILLACTIVE}}));
        EXPECT_EQ(CurrentIndex(), 0);
        // The tab strip must agree with the page shown, also after a click on another tab.
        EXPECT_EQ(SendMessageW(Tab(), TCM_GETCURSEL, 0, 0), 0);
        EXPECT_EQ(PageWindow(1), nullptr);
    }
    g_answers[0].killActive = FALSE;
    EXPECT_TRUE(Send(PSM_SETCURSEL, 1));
    EXPECT_EQ(CurrentIndex(), 1);
}

TEST_F(PropertySheets, ApplyIsEnabledWhileAnyPageIsChanged) {
    MakeSheet(0);
    // Page 1 must be shown once to have a window, because PSM_CHANGED names its page by window.
    Send(PSM_SETCURSEL, 1);
    HWND p0 = PageWindow(0), p1 = PageWindow(1);
    struct Step {
        UINT message;
        HWND page;
        bool applyAfter;
    };
    // The second PSM_UNCHANGED for page 0 tells a state per page from a plain count: a count would
    // go 2, 1, 0 and disable Apply while page 1 is still changed. The last step leaves Apply
    // enabled for the press below.
    const Step steps[] = {
        {PSM_CHANGED, p0, true},  {PSM_CHANGED, p1, true},  {PSM_UNCHANGED, p0, true},
        {PSM_UNCHANGED, p0, true}, {PSM_UNCHANGED, p1, false}, {PSM_CHANGED, p1, true},
    };
    EXPECT_FALSE(ApplyEnabled());
    for (const Step& s : steps) {
        SendMessageW(m_sheet, s.message, reinterpret_cast<WPARAM>(s.page), 0);
        EXPECT_EQ(ApplyEnabled(), s.applyAfter) << (s.message == PSM_CHANGED ? "changed " : "unchanged ") << PageOf(s.page);
    }

    // Apply: the current page is left first, then every page made applies (not as OK).
    Take();
    ASSERT_TRUE(test::PressButton(m_sheet, IDC_PROPSHEET_APPLYNOW));
    ASSERT_TRUE(SheetPumpUntil([&] { return !ApplyEnabled(); }));
    // Only the current page, 1, is asked whether it may be left. Page 2 was not shown, has no
    // window and hears nothing.
    EXPECT_EQ(Take(), (std::vector<Event>{{1, PSN_KILLACTIVE}, {0, PSN_APPLY, FALSE}, {1, PSN_APPLY, FALSE}}));
    EXPECT_NE(Current(), nullptr);   // the sheet stays
    // Nothing is left changed: a page's PSM_UNCHANGED after a new change of another keeps Apply.
    SendMessageW(m_sheet, PSM_CHANGED, reinterpret_cast<WPARAM>(p0), 0);
    SendMessageW(m_sheet, PSM_UNCHANGED, reinterpret_cast<WPARAM>(p1), 0);
    EXPECT_TRUE(ApplyEnabled());
}

TEST_F(PropertySheets, PSN_APPLYAnsweringInvalidKeepsTheSheetOpenOnThatPage) {
    MakeSheet(0);
    // Gives pages 0 and 2 their windows and leaves page 1 unmade, so OK applies to 0 and 2 only.
    Send(PSM_SETCURSEL, 2);
    Send(PSM_SETCURSEL, 0);
    Take();
    g_answers[2].apply = PSNRET_INVALID;
    Send(PSM_PRESSBUTTON, PSBTN_OK);
    // lParam is TRUE for OK and FALSE for Apply. Page 0 accepts, page 2 refuses and becomes
    // current, without page 0 being asked again whether it may be left.
    EXPECT_EQ(Take(), (std::vector<Event>{{0, PSN_KILLACTIVE}, {0, PSN_APPLY, TRUE}, {2, PSN_APPLY, TRUE}, {2, PSN_SETACTIVE}}));
    EXPECT_EQ(CurrentIndex(), 2);
    EXPECT_TRUE(IsWindowVisible(PageWindow(2)));

    g_answers[2].apply = PSNRET_INVALID_NOCHANGEPAGE;
    g_answers[0].apply = PSNRET_NOERROR;
    Send(PSM_SETCURSEL, 0);
    Send(PSM_PRESSBUTTON, PSBTN_OK);
    EXPECT_EQ(CurrentIndex(), 0);   // kept where it was

    g_answers[2].apply = PSNRET_NOERROR;
    Take();
    Send(PSM_PRESSBUTTON, PSBTN_OK);
    EXPECT_EQ(Take(), (std::vector<Event>{{0, PSN_KILLACTIVE}, {0, PSN_APPLY, TRUE}, {2, PSN_APPLY, TRUE}}));
    EXPECT_EQ(Current(), nullptr);   // ended: the owner destroys a modeless sheet now
    EXPECT_TRUE(IsWindow(m_sheet));
}

TEST_F(PropertySheets, ModalSheetsAnswerWhetherChangesWereAppliedAndCancelAsksFirst) {
    struct Case {
        const char* name;
        std::vector<int> buttons;   // pressed in order by a person
        INT_PTR result;
    };
    const Case cases[] = {
        {"OK", {IDOK}, 1},
        {"Cancel", {IDCANCEL}, 0},
        {"Apply, then Cancel", {IDC_PROPSHEET_APPLYNOW, IDCANCEL}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_events.clear();
        for (int i = 0; i < 2; ++i) m_pages[i] = Page(&m_images[static_cast<std::size_t>(i)], i);
        PROPSHEETHEADERW h{};
        h.dwSize = sizeof h;
        h.dwFlags = PSH_PROPSHEETPAGE | PSH_HASHELP;
        h.pszCaption = u"Options";
        h.nPages = 2;
        h.ppsp = m_pages;
        // PropertySheetW does not return until the sheet ends, so a second thread presses the
        // buttons. It borrows c by reference and is joined before the iteration ends.
        std::thread person([&] {
            HWND sheet = test::WaitForModal(20000);
            if (!sheet) return;
            // Apply is disabled until a change is reported, so the third case could not press it
            // otherwise.
            SendMessageW(sheet, PSM_CHANGED, 0, 0);
            for (int id : c.buttons) test::PressButton(sheet, id);
        });
        EXPECT_EQ(PropertySheetW(&h), c.result);
        person.join();
        bool reset = false, queried = false;
        for (const Event& e : g_events) {
            reset |= e.code == PSN_RESET;
            queried |= e.code == PSN_QUERYCANCEL;
        }
        // Both notifications belong to a cancel that goes through, even after an Apply. The
        // result, however, stays 1 there because changes were applied.
        EXPECT_EQ(reset, c.buttons.back() == IDCANCEL);
        EXPECT_EQ(queried, c.buttons.back() == IDCANCEL);
    }

    // PSN_QUERYCANCEL answering TRUE keeps the sheet; OK then ends it.
    g_events.clear();
    g_answers[0].queryCancel = TRUE;
    for (int i = 0; i < 2; ++i) m_pages[i] = Page(&m_images[static_cast<std::size_t>(i)], i);
    PROPSHEETHEADERW h{};
    h.dwSize = sizeof h;
    h.dwFlags = PSH_PROPSHEETPAGE;
    h.nPages = 2;
    h.ppsp = m_pages;
    std::thread person([] {
        HWND sheet = test::WaitForModal(20000);
        if (!sheet) return;
        test::PressButton(sheet, IDCANCEL);
        // The refused Cancel leaves the same window running, so OK goes to the same handle. The
        // result 1 below shows that it was OK that ended the sheet.
        test::PressButton(sheet, IDOK);
    });
    EXPECT_EQ(PropertySheetW(&h), 1);
    person.join();
    for (const Event& e : g_events) EXPECT_NE(e.code, PSN_RESET);
}

TEST_F(PropertySheets, HelpPagesAndTheSheetsOwnMessages) {
    MakeSheet(PSH_HASHELP | PSH_NOAPPLYNOW, 4);
    EXPECT_EQ(GetDlgItem(m_sheet, IDC_PROPSHEET_APPLYNOW), nullptr);
    HWND help = GetDlgItem(m_sheet, IDHELP);
    ASSERT_NE(help, nullptr);
    // Help follows the current page's PSP_HASHELP; PSH_HASHELP on the sheet only provides the
    // button.
    EXPECT_FALSE(IsWindowEnabled(help));   // page 0 has no help
    Send(PSM_SETCURSEL, 3);                 // from the resource template, with PSP_HASHELP
    EXPECT_NE(PageWindow(3), nullptr);
    EXPECT_TRUE(IsWindowEnabled(help));
    Take();
    Send(PSM_PRESSBUTTON, PSBTN_HELP);
    EXPECT_EQ(Take(), (std::vector<Event>{{3, PSN_HELP}}));

    // The sheet's controls are where their ids say, in one row under the tabs.
    RECT tab{}, ok{}, cancel{}, helpRect{};
    GetWindowRect(Tab(), &tab);
    GetWindowRect(GetDlgItem(m_sheet, IDOK), &ok);
    GetWindowRect(GetDlgItem(m_sheet, IDCANCEL), &cancel);
    GetWindowRect(help, &helpRect);
    EXPECT_GT(ok.top, tab.bottom);
    EXPECT_EQ(ok.top, cancel.top);
    EXPECT_LT(ok.right, cancel.left);
    EXPECT_LT(cancel.right, helpRect.left);
    EXPECT_LE(helpRect.right, tab.right);

    // Title, adding and removing pages, Cancel becoming Close.
    Send(PSM_SETTITLEW, PSH_PROPTITLE, reinterpret_cast<LPARAM>(u"Kestrova Agent"));
    WCHAR title[64] = {};
    GetWindowTextW(m_sheet, title, 64);
    EXPECT_EQ(std::u16string(title), u"Kestrova Agent Properties");

    // The page reports itself as 2 although its tab will be at position 4: PageOf gives the number
    // in lParam, not the place in the strip.
    PROPSHEETPAGEW extra = Page(&m_images[0], 2);
    HPROPSHEETPAGE added = CreatePropertySheetPageW(&extra);
    ASSERT_NE(added, nullptr);
    EXPECT_TRUE(Send(PSM_ADDPAGE, 0, reinterpret_cast<LPARAM>(added)));
    EXPECT_EQ(SendMessageW(Tab(), TCM_GETITEMCOUNT, 0, 0), 5);
    EXPECT_TRUE(Send(PSM_SETCURSEL, 4));
    // The handle names the page to remove; the 0 in wParam does not take page 0 away. The tabs go
    // from 5 to 4 and page 3, the neighbour, is shown.
    Send(PSM_REMOVEPAGE, 0, reinterpret_cast<LPARAM>(added));   // the current one: another shows
    EXPECT_EQ(SendMessageW(Tab(), TCM_GETITEMCOUNT, 0, 0), 4);
    EXPECT_EQ(CurrentIndex(), 3);
    EXPECT_FALSE(DestroyPropertySheetPage(added));   // the sheet destroyed it

    Send(PSM_CANCELTOCLOSE);
    EXPECT_FALSE(IsWindowEnabled(GetDlgItem(m_sheet, IDCANCEL)));
    WCHAR ok_text[16] = {};
    GetDlgItemTextW(m_sheet, IDOK, ok_text, 16);
    EXPECT_EQ(std::u16string(ok_text), u"Close");
}

// A sheet with a tooltip over its OK button, written as a picture for a person to look at.
TEST_F(PropertySheets, PictureOfASheetWithATooltip) {
    MakeSheet(PSH_HASHELP);
    Send(PSM_SETCURSEL, 1);
    HWND tip = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP, 0, 0, 0, 0, m_sheet,
                               nullptr, GetModuleHandleW(nullptr), nullptr);
    WCHAR text[] = u"Saves the settings and closes";
    HWND ok = GetDlgItem(m_sheet, IDOK);
    // TTF_IDISHWND makes the id the OK button's window, and TTF_SUBCLASS lets the tooltip watch
    // that window's mouse messages itself, so nothing has to relay them.
    TTTOOLINFOW ti{sizeof ti, TTF_IDISHWND | TTF_SUBCLASS, m_sheet, reinterpret_cast<UINT_PTR>(ok), {}, nullptr, text, 0, nullptr};
    ASSERT_TRUE(SendMessageW(tip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&ti)));
    SendMessageW(tip, TTM_SETDELAYTIME, TTDT_INITIAL, 50);
    RECT r{};
    GetWindowRect(ok, &r);
    test::MoveMouse((r.left + r.right) / 2, (r.top + r.bottom) / 2);
    ASSERT_TRUE(SheetPumpUntil([tip] { return test::ShownTooltip(tip).has_value(); }));
    // Lets pending painting finish before the screen is written. The result is not checked: a
    // timeout here does not fail the test.
    SheetPumpUntil([] { return HIWORD(GetQueueStatus(QS_PAINT)) == 0; });
    EXPECT_TRUE(test::WriteScreenPng(RootPath() + "/sheet.png"));
    if (const char* dir = std::getenv("KES_PICTURE_DIR")) test::WriteScreenPng(std::string(dir) + "/sheet.png");
    DestroyWindow(tip);
    test::MoveMouse(1800, 1000);
}

}  // namespace
