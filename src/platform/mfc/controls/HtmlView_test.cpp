// The framework's HTML view over the embedded browser under a private X server: navigations a
// derived view cancels, documents from the module's HTML resources, and control sites whose own
// interfaces the browser finds before the base site's.
#include "platform/mfc/controls/HtmlView.h"

#include "platform/com/Com.h"
#include "platform/com/OleAuto.h"
#include "platform/com/WebBrowserTest.h"
#include "platform/mfc/app/AfxState.h"
#include "platform/registry/Registry.h"
#include "platform/text/Text.h"
#include "platform/ui/window/Window.h"
#include "platform/ui/window/WindowTest.h"
#include "support/HeadlessWindows.h"
#include "support/Xvfb.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace mfc;

// It is long because the first page also waits for the browser's own processes, and the waits for
// later pages share it.
constexpr DWORD kPageBound = 60000;  // WebKit starts its processes for the first page

// Stores the display name under the current user's key, where it stays until the next call
// replaces it. ASSERT_EQ returns from this helper alone, so the caller carries on after a key that
// would not open.
void SetDisplaySetting(const std::string& display) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Kestrova\\Platform\\Browser", 0, nullptr, 0,
                              KEY_SET_VALUE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const std::u16string value = win::Utf8ToUtf16(display);
    // A REG_SZ value is measured in bytes and counts its terminating null: ":99" is three
    // characters and is stored as (3 + 1) * 2 = 8 bytes.
    RegSetValueExW(key, u"Display", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
    RegCloseKey(key);
}

// Borrows the document and releases only the interface it queried for. A null document, one
// without IHTMLDocument2 and one with no title all give an empty string.
std::u16string TitleOf(IDispatch* document) {
    std::u16string out;
    win::IHTMLDocument2* doc = nullptr;
    if (document && SUCCEEDED(document->QueryInterface(win::IID_IHTMLDocument2, reinterpret_cast<void**>(&doc)))) {
        BSTR title = nullptr;
        // The length comes from the BSTR itself, not from a search for a null. SysFreeString
        // accepts null, so the line after this one serves the failed call as well.
        if (doc->get_title(&title) == S_OK && title) out.assign(title, SysStringLen(title));
        SysFreeString(title);
        doc->Release();
    }
    return out;
}

// A view that records what the browser reports, cancels local commands and says when it goes.
class CRecordingView : public CHtmlView {
public:
    // The record lives in the test and not in the view, because the view deletes itself with its
    // window and the test still reads the record afterwards.
    struct Seen {
        std::vector<std::u16string> before, completed, titles;
        bool deleted = false;
    };
    // Only a reference is kept, so the record must outlive the view: the destructor still writes
    // to it.
    explicit CRecordingView(Seen& seen) : m_seen(seen) {}
    ~CRecordingView() override { m_seen.deleted = true; }

    // The address is recorded before the decision, so cancelled navigations appear in the list
    // too.
    void OnBeforeNavigate2(LPCWSTR url, DWORD, LPCWSTR, CByteArray&, LPCWSTR, BOOL* cancel) override {
        m_seen.before.emplace_back(url);
        // The text is searched for anywhere in the address, since a relative link arrives resolved
        // against its page. For other addresses the flag is left as the caller set it.
        if (std::u16string(url).find(u"local_command=") != std::u16string::npos) *cancel = TRUE;
    }
    void OnDocumentComplete(LPCWSTR url) override {
        m_seen.completed.emplace_back(url);
        // The document comes with a reference that is given back below. One title is pushed for
        // each completed address, even an empty one, so titles[i] belongs to completed[i].
        IDispatch* document = GetHtmlDocument();
        m_seen.titles.push_back(TitleOf(document));
        if (document) document->Release();
    }

private:
    Seen& m_seen;
};

// A site of its own whose document-host handler asks for no scroll bars; the rest of the
// handler is the base site's.
class CNoScrollSite : public COleControlSite {
public:
    using COleControlSite::COleControlSite;
    int hostInfoCalls = 0;

    // The nested part implements the whole interface because the browser, once it has found this
    // handler, sends it every call. GetHostInfo gives its own answer and the other methods pass
    // theirs on to the base site's part.
    BEGIN_INTERFACE_PART(UiHandler, win::IDocHostUIHandler)
        HRESULT ShowContextMenu(DWORD id, POINT* pt, IUnknown* target, IDispatch* object) override {
            return Base().ShowContextMenu(id, pt, target, object);
        }
        HRESULT GetHostInfo(win::DOCHOSTUIINFO* info) override {
            // The part is a member object of the site, and this macro recovers the enclosing site
            // as pThis.
            METHOD_PROLOGUE(CNoScrollSite, UiHandler);
            ++pThis->hostInfoCalls;
            info->dwFlags = win::DOCHOSTUIFLAG_NO3DBORDER | win::DOCHOSTUIFLAG_SCROLL_NO;
            info->dwDoubleClick = win::DOCHOSTUIDBLCLK_DEFAULT;
            return S_OK;
        }
        HRESULT ShowUI(DWORD id, win::IOleInPlaceActiveObject* a, win::IOleCommandTarget* c, win::IOleInPlaceFrame* f,
                       win::IOleInPlaceUIWindow* d) override {
            return Base().ShowUI(id, a, c, f, d);
        }
        HRESULT HideUI() override { return Base().HideUI(); }
        HRESULT UpdateUI() override { return Base().UpdateUI(); }
        HRESULT EnableModeless(BOOL enable) override { return Base().EnableModeless(enable); }
        HRESULT OnDocWindowActivate(BOOL a) override { return Base().OnDocWindowActivate(a); }
        HRESULT OnFrameWindowActivate(BOOL a) override { return Base().OnFrameWindowActivate(a); }
        HRESULT ResizeBorder(const RECT* r, win::IOleInPlaceUIWindow* w, BOOL f) override {
            return Base().ResizeBorder(r, w, f);
        }
        HRESULT TranslateAccelerator(LPMSG m, const GUID* g, DWORD id) override {
            return Base().TranslateAccelerator(m, g, id);
        }
        HRESULT GetOptionKeyPath(LPOLESTR* key, DWORD reserved) override { return Base().GetOptionKeyPath(key, reserved); }
        HRESULT GetDropTarget(win::IDropTarget* t, win::IDropTarget** r) override { return Base().GetDropTarget(t, r); }
        HRESULT GetExternal(IDispatch** d) override { return Base().GetExternal(d); }
        HRESULT TranslateUrl(DWORD t, LPWSTR u, LPWSTR* out) override { return Base().TranslateUrl(t, u, out); }
        HRESULT FilterDataObject(win::IDataObject* o, win::IDataObject** r) override {
            return Base().FilterDataObject(o, r);
        }
        // Reaches the handler part inherited from COleControlSite through the enclosing site. It
        // queries for nothing, so no reference is taken; asking the site for the interface would
        // find this derived part again and the forwarding would never end.
        win::IDocHostUIHandler& Base() { return static_cast<CNoScrollSite*>(m_pOuter)->m_xDocHostUIHandler; }
    END_INTERFACE_PART(UiHandler)

    DECLARE_INTERFACE_MAP()
};

// The entry here is looked up before those of COleControlSite, so a query for IDocHostUIHandler
// ends at m_xUiHandler. Interfaces that are not listed here fall through to the base map.
BEGIN_INTERFACE_MAP(CNoScrollSite, COleControlSite)
    INTERFACE_PART(CNoScrollSite, win::IID_IDocHostUIHandler, UiHandler)
END_INTERFACE_MAP()

// The two ways a site of one's own reaches the browser: the view makes it, or the manager does.
class CNoScrollView : public CRecordingView {
public:
    using CRecordingView::CRecordingView;
    // The new site is handed over through the out parameter, and TRUE tells the caller that it has
    // been set.
    BOOL CreateControlSite(COleControlContainer* container, COleControlSite** site, UINT, REFCLSID) override {
        *site = new CNoScrollSite(container);
        return TRUE;
    }
};

// Serves views that do not make a site themselves. It takes effect once a test passes it to
// AfxEnableControlContainer, and must stay alive while it is installed.
class CNoScrollManager : public COccManager {
public:
    COleControlSite* CreateSite(COleControlContainer* container) override { return new CNoScrollSite(container); }
};

// Gives each test a visible parent window on the private X server, with COM and the control
// container ready. The tests make their views with Make and read the page back with Script.
class HtmlViewTest : public kes::test::HeadlessWindows {
protected:
    void SetUp() override {
        HeadlessWindows::SetUp();
        // The skip returns from SetUp at once and leaves m_parent null, which is why TearDown
        // checks it.
        if (!m_xvfb.Skip().empty()) GTEST_SKIP() << m_xvfb.Skip();
        // Written before a view exists, so that the browser created later finds the private
        // server's display.
        SetDisplaySetting(m_xvfb.Display());
        CoInitialize(nullptr);
        AfxEnableControlContainer();
        RegisterTestClass(u"ViewParent", DefWindowProcW);
        m_parent = CreateWindowExW(0, u"ViewParent", u"Page", WS_POPUP | WS_VISIBLE, 0, 0, 400, 300, nullptr, nullptr,
                                   TestModule(), nullptr);
        ASSERT_NE(m_parent, nullptr);
    }
    void TearDown() override {
        if (m_parent && IsWindow(m_parent)) DestroyWindow(m_parent);  // the views with it
        // Called without a manager, so that one a test installed from its own stack is not kept
        // for the next test.
        AfxEnableControlContainer();
        // The navigation log is shared between tests, and entries left in it would satisfy the
        // next test's wait too early.
        win::test::ClearBrowserNavigations();
        CoUninitialize();
        HeadlessWindows::TearDown();
    }

    // A view over the parent's client area; false when it could not be made (the view is gone).
    bool Make(CHtmlView* view) {
        // A short-lived wrapper around a window the fixture owns. Its handle is cleared before it
        // goes out of scope, so that its destructor finds no window to destroy.
        CWnd parent(m_parent);
        const BOOL made = view->Create(nullptr, nullptr, WS_CHILD | WS_VISIBLE, RECT{0, 0, 400, 300}, &parent, 1);
        parent.m_hWnd = nullptr;
        return made != FALSE;
    }

    // Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
    // A failed script marks the test as failed and the caller gets whatever result was stored.
    std::u16string Script(CHtmlView* view, const char16_t* script) {
        std::u16string result;
        EXPECT_EQ(win::test::RunScriptInBrowser(view->GetBrowser(), script, &result), S_OK);
        return result;
    }

    kes::test::Xvfb m_xvfb;
    HWND m_parent = nullptr;
};

constexpr char kFirst[] =
    "<html><head><title>First page</title></head><body><a href='local_command=close'>Close</a></body></html>";

// Loads a page, then follows one link that the view cancels and one that it lets through. The
// cancelled case runs first, while the first page is still there to be compared.
TEST_F(HtmlViewTest, ADerivedViewCancellingALinkKeepsTheFirstDocument) {
    CRecordingView::Seen seen;
    auto* view = new CRecordingView(seen);
    ASSERT_TRUE(Make(view));
    ASSERT_NE(view->GetBrowser(), nullptr);
    const std::u16string html = win::Utf8ToUtf16(kFirst);
    // The address given with the text becomes the page's own, and script reads it back below as
    // location.href.
    ASSERT_EQ(win::LoadHtmlIntoBrowser(view->GetBrowser(), html.c_str(), u"http://kestrova.invalid/first.html"), S_OK);
    ASSERT_TRUE(PumpUntil([&] { return !seen.completed.empty(); }, kPageBound));
    EXPECT_EQ(seen.completed[0], u"http://kestrova.invalid/first.html");
    EXPECT_EQ(seen.titles[0], u"First page");

    struct Case {
        const char16_t* link;
        bool cancelled;
    };
    const Case cases[] = {
        {u"local_command=close", true},
        {u"about:blank", false},
    };
    for (const Case& c : cases) {
        // The log and the list of requests are emptied for each case, so entry 0 below is this
        // case's navigation.
        win::test::ClearBrowserNavigations();
        seen.before.clear();
        // Completed documents are not cleared, so later checks compare with this count: it is 1
        // for the cancelled link, which must leave it at 1.
        const std::size_t documents = seen.completed.size();
        ASSERT_EQ(win::test::FollowLinkInBrowser(view->GetBrowser(), c.link), S_OK);
        // Waits for the log entry and not for a completed document, since a cancelled navigation
        // never completes one.
        ASSERT_TRUE(PumpUntil([] { return !win::test::BrowserNavigations().empty(); }, kPageBound));
        ASSERT_EQ(seen.before.size(), 1u);
        EXPECT_NE(seen.before[0].find(c.link), std::u16string::npos);
        EXPECT_EQ(win::test::BrowserNavigations()[0].cancelled, c.cancelled);
        if (c.cancelled) {
            // Asked of the live page, which shows that the old document is still loaded and not
            // merely that no new one was reported.
            EXPECT_EQ(Script(view, u"location.href"), u"http://kestrova.invalid/first.html");
            EXPECT_EQ(Script(view, u"document.title"), u"First page");
            EXPECT_EQ(seen.completed.size(), documents);
        } else {
            ASSERT_TRUE(PumpUntil([&] { return seen.completed.size() > documents; }, kPageBound));
            EXPECT_EQ(seen.completed.back(), c.link);
        }
    }
    view->DestroyWindow();  // before what it reports to goes
    EXPECT_TRUE(seen.deleted);
}

// The literal is split after \xBC because the next letter, c, is also a hexadecimal digit and
// would be read as part of the escape. The bytes C3 BC are the UTF-8 form of U+00FC.
constexpr char kResourcePage[] =
    "<html><head><meta charset='utf-8'><title>Aus der R\xC3\xBC" "ckkehr</title></head><body>r</body></html>";

TEST_F(HtmlViewTest, LoadFromResourceShowsTheModulesHtmlAndDestroyingTheViewEndsItsPage) {
    // The size leaves out the literal's terminating null, which is no part of the page. Both
    // resource objects stay in scope until the test ends.
    const win::DataResource page(AfxGetResourceHandle(), RT_HTML, win::MAKEINTRESOURCEW(301),
                                 reinterpret_cast<const BYTE*>(kResourcePage), sizeof kResourcePage - 1);
    const win::DataResource named(AfxGetResourceHandle(), RT_HTML, u"WELCOME.HTM",
                                  reinterpret_cast<const BYTE*>(kFirst), sizeof kFirst - 1);
    CRecordingView::Seen seen;
    auto* view = new CRecordingView(seen);
    ASSERT_TRUE(Make(view));

    EXPECT_FALSE(view->LoadFromResource(302));  // no such resource: nothing loads
    ASSERT_TRUE(view->LoadFromResource(301));
    // Exactly one document is expected, so a page loaded by the failed call above would show up
    // here or in the title.
    ASSERT_TRUE(PumpUntil([&] { return seen.completed.size() == 1; }, kPageBound));
    EXPECT_EQ(seen.titles[0], u"Aus der R\u00FCckkehr");
    // The name was registered in capitals and is asked for in small letters, so the lookup has to
    // ignore case.
    ASSERT_TRUE(view->LoadFromResource(u"welcome.htm"));
    ASSERT_TRUE(PumpUntil([&] { return seen.completed.size() == 2; }, kPageBound));
    EXPECT_EQ(seen.titles[1], u"First page");

    // Read while the view still exists, because the browser cannot be asked once the window is
    // destroyed.
    const pid_t program = static_cast<pid_t>(win::test::BrowserPageProcessId(view->GetBrowser()));
    ASSERT_GT(program, 0);
    const auto windows = win::test::LiveWindows().size();
    view->DestroyWindow();
    EXPECT_TRUE(seen.deleted);                            // a view goes with its window
    EXPECT_EQ(win::test::LiveWindows().size(), windows - 2);  // the view's and the control's
    // Signal 0 delivers nothing and only tests whether the process exists. A child that had ended
    // but was not yet waited for would still be found, so failure shows that it was reaped too.
    EXPECT_NE(::kill(program, 0), 0);                     // the page program ended and reaped
}

TEST_F(HtmlViewTest, ADerivedSitesHandlerIsAnsweredBeforeTheBaseSites) {
    // At 5000 pixels the content is far taller than the 300-pixel view, so a page that may scroll
    // needs a vertical bar.
    const std::u16string tall = u"<html><body><div style='height:5000px'>tall</div></body></html>";
    // Declared outside the loop so that it outlives the views whose sites it makes.
    CNoScrollManager manager;
    enum class Site { Base, OwnedByView, FromManager };
    struct Case {
        Site site;
        bool bar;
    };
    const Case cases[] = {{Site::Base, true}, {Site::OwnedByView, false}, {Site::FromManager, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.site));
        // Chosen before the view is made, because the site is created along with the view's
        // control. Null goes back to the default manager.
        AfxEnableControlContainer(c.site == Site::FromManager ? &manager : nullptr);
        CRecordingView::Seen seen;
        CHtmlView* view = c.site == Site::OwnedByView ? new CNoScrollView(seen) : new CRecordingView(seen);
        ASSERT_TRUE(Make(view));
        ASSERT_EQ(win::LoadHtmlIntoBrowser(view->GetBrowser(), tall.c_str(), u"http://kestrova.invalid/tall.html"), S_OK);
        ASSERT_TRUE(PumpUntil([&] { return !seen.completed.empty(); }, kPageBound));
        // innerWidth includes a vertical scroll bar and clientWidth does not. With a 15-pixel bar
        // in a 400-pixel view the result is 400 - 385 = 15, and without a bar it is 0.
        const int width =
            std::stoi(win::Utf16ToUtf8(Script(view, u"String(window.innerWidth - document.documentElement.clientWidth)")));
        EXPECT_EQ(width > 0, c.bar) << "scroll bar width " << width;
        // Destroyed within the round, since the view writes to this round's record as it goes.
        view->DestroyWindow();
        ASSERT_TRUE(seen.deleted);
    }
}

// Without the X server: what the view does before a page program runs.
class HtmlViewCreationTest : public kes::test::HeadlessWindows {};

// Queries a site directly, with no container or browser, so the interface map alone decides the
// answers.
TEST_F(HtmlViewCreationTest, ASitesInterfaceMapAnswersTheDerivedPartsFirstWithOneIdentity) {
    CNoScrollSite site(nullptr);
    void* handler = nullptr;
    ASSERT_EQ(site.ExternalQueryInterface(&win::IID_IDocHostUIHandler, &handler), static_cast<DWORD>(S_OK));
    EXPECT_EQ(handler, static_cast<win::IDocHostUIHandler*>(&site.m_xUiHandler));
    win::IOleClientSite* client = nullptr;
    ASSERT_EQ(static_cast<win::IDocHostUIHandler*>(handler)->QueryInterface(win::IID_IOleClientSite,
                                                                              reinterpret_cast<void**>(&client)),
              S_OK);
    EXPECT_EQ(client, &site.m_xOleClientSite);  // the base's part, through the derived one
    IUnknown* one = nullptr;
    IUnknown* two = nullptr;
    client->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&one));
    static_cast<win::IDocHostUIHandler*>(handler)->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&two));
    // COM requires a query for IUnknown to give the same pointer from whichever interface it is
    // made, and clients compare objects that way.
    EXPECT_EQ(one, two);
    // The site starts with one reference, and the queries for handler, client, one and two add
    // four: 1 + 4 = 5.
    EXPECT_EQ(site.m_dwRef, 5);  // every part counts on the site
    // Starts as a non-null value, so the check below proves that a failed query writes null and
    // does not leave the pointer alone.
    void* none = reinterpret_cast<void*>(1);
    EXPECT_EQ(site.ExternalQueryInterface(&win::IID_IHttpSecurity, &none), static_cast<DWORD>(E_NOINTERFACE));
    EXPECT_EQ(none, nullptr);
}

TEST_F(HtmlViewCreationTest, ABrowserThatCannotBeMadeFailsTheViewWithItsErrorAndNothingLeft) {
    SetDisplaySetting(":0");
    CoInitialize(nullptr);
    AfxEnableControlContainer();
    RegisterTestClass(u"ViewParent", DefWindowProcW);
    HWND parent = CreateWindowExW(0, u"ViewParent", u"Page", WS_POPUP, 0, 0, 400, 300, nullptr, nullptr, TestModule(),
                                  nullptr);
    ASSERT_NE(parent, nullptr);
    // Counted once the parent exists, so an equal count afterwards means that the failed view's
    // own window has gone.
    const auto windows = win::test::LiveWindows().size();
    win::test::FailNextBrowserCreation(E_OUTOFMEMORY);
    CRecordingView::Seen seen;
    auto* view = new CRecordingView(seen);
    CWnd parentWnd(parent);
    EXPECT_FALSE(view->Create(nullptr, nullptr, WS_CHILD, RECT{0, 0, 400, 300}, &parentWnd, 1));
    // Clears the borrowed handle so that the parent is destroyed once, by the explicit call below.
    // A plain assignment also leaves the last error untouched for the next check.
    parentWnd.m_hWnd = nullptr;
    // E_OUTOFMEMORY is 0x8007000E, whose low word, 14, is the Win32 code ERROR_OUTOFMEMORY.
    EXPECT_EQ(GetLastError(), ERROR_OUTOFMEMORY);
    // The failed creation has already deleted the view, so the pointer must not be used or deleted
    // after it.
    EXPECT_TRUE(seen.deleted);
    EXPECT_EQ(win::test::LiveWindows().size(), windows);
    DestroyWindow(parent);
    CoUninitialize();
}

}  // namespace
