// The embedded browser against its page program under a private X server: documents and their
// titles, navigations the host cancels, script dialogs and calls, host flags, TLS, the picture,
// and the page program's life.
#include "platform/com/WebBrowser.h"

#include "platform/com/PageScript.h"
#include "platform/com/WebBrowserTest.h"
#include "platform/file/Path.h"
#include "platform/gdi/Gdi.h"
#include "platform/registry/Registry.h"
#include "platform/text/FormatMessage.h"
#include "platform/text/Text.h"
#include "platform/ui/dialogs/Dialog.h"
#include "platform/ui/input/InputDefs.h"
#include "platform/ui/menus/MenuTest.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/dialogs/MessageBox.h"
#include "platform/ui/window/Paint.h"
#include "platform/ui/controls/StdControls.h"
#include "platform/ui/window/Window.h"
#include "platform/ui/window/WindowTest.h"
#include "support/HeadlessWindows.h"
#include "support/PeerProcess.h"
#include "support/TestPki.h"
#include "support/WaitUntil.h"
#include "support/Xvfb.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#ifndef KES_TEST_PEERS_DIR
#error "KES_TEST_PEERS_DIR must name tests/peers"
#endif

namespace {

using namespace win;

// Drives the browser control from creation to teardown: the main fixture starts an X server, names
// it in the browser's registry setting, places the control in a 400 by 300 popup window and pumps
// messages until an expected event arrives. TestHost is the other side, both client site and event
// sink: it answers the control from fields a test sets and records what it is told in lists the
// test reads afterwards. Create comes first, because Load waits on the sink that Create advises,
// and Script and Document need the browser pointer it stores. The remaining tests check failed
// creation, system message texts and the quoting of script arguments.
constexpr DWORD kPageBound = 60000;  // WebKit starts its processes for the first page

// Creates the key when it is absent, then writes one text value. ASSERT_EQ returns from this
// helper only, so after a failed key creation the test is marked failed but its body goes on.
void SetBrowserSetting(const char16_t* name, const std::u16string& value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Kestrova\\Platform\\Browser", 0, nullptr, 0, KEY_SET_VALUE,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // REG_SZ data counts the terminating null in bytes: ":0" is written as (2 + 1) * 2 = 6 bytes.
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
    RegCloseKey(key);
}

// Takes ownership of the string and frees it after copying, so the caller must not use it again.
// The copy goes by stored length, and a null BSTR has length 0 and may be freed, so it simply
// yields an empty text.
std::u16string TakeBstr(BSTR text) {
    std::u16string out(text ? text : u"", SysStringLen(text));
    SysFreeString(text);
    return out;
}

// The control's host: its client site with the document-host interfaces, and its event sink.
// It lives on the test's stack; reference counts are kept for the browser's sake only.
class TestHost : public IOleClientSite,
                 public IDocHostUIHandler2,
                 public IDocHostShowUI,
                 public IServiceProvider,
                 public IHttpSecurity,
                 public IKesBrowserTrust,
                 public IDispatch {
public:
    // Holds copies of the texts passed to ShowMessage, so that a test can compare them after the
    // call has returned.
    struct Shown {
        std::u16string text, caption;
        DWORD type;
    };

    // Handed out by GetHostInfo. The control asks during creation, so a test must set this before
    // Create for it to count.
    DWORD hostFlags = DOCHOSTUIFLAG_NO3DBORDER | DOCHOSTUIFLAG_THEME;
    // The button ShowMessage reports as pressed; IDCANCEL makes a page's confirm() return false.
    LRESULT messageAnswer = IDOK;
    // S_OK means the host has dealt with the menu and the browser shows none; S_FALSE lets the
    // browser show its own.
    HRESULT contextMenuAnswer = S_OK;
    WPARAM acceleratorKey = 0;  // the key TranslateAccelerator takes

    // Call counts that tests compare with exact numbers, so a callback made twice is noticed as
    // well as one never made.
    int hostInfoCalls = 0, keyPathCalls = 0, updateUiCalls = 0, contextMenuCalls = 0, acceleratorCalls = 0;
    std::vector<Shown> shown;
    std::vector<DWORD> securityProblems;
    // The control's own trust, answered when giveTrust is set.
    bool giveTrust = false;
    // Handed over as a null string when empty, which means that the control's own trust names no
    // authority.
    std::u16string trustCaFile;
    BOOL trustIgnore = FALSE;
    // Filled by Invoke in order of arrival: addresses about to be opened, addresses of finished
    // documents, and new titles. Tests wait for these lists to grow.
    std::vector<std::u16string> before, completed, titles;

    // IUnknown (one for all the interfaces)
    HRESULT QueryInterface(REFIID riid, void** object) override {
        *object = nullptr;
        // Each base has its own IUnknown part, so the cast must name the base whose table the
        // caller expects. IUnknown is answered with the IOleClientSite pointer each time, since
        // COM compares that pointer to tell objects apart. The security and trust interfaces are
        // not offered here but through QueryService.
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IOleClientSite))
            *object = static_cast<IOleClientSite*>(this);
        else if (IsEqualIID(riid, IID_IDocHostUIHandler) || IsEqualIID(riid, IID_IDocHostUIHandler2))
            *object = static_cast<IDocHostUIHandler2*>(this);
        else if (IsEqualIID(riid, IID_IDocHostShowUI))
            *object = static_cast<IDocHostShowUI*>(this);
        else if (IsEqualIID(riid, IID_IServiceProvider))
            *object = static_cast<IServiceProvider*>(this);
        else if (IsEqualIID(riid, IID_IDispatch) || IsEqualIID(riid, DIID_DWebBrowserEvents2))
            *object = static_cast<IDispatch*>(this);
        else
            return E_NOINTERFACE;
        // The caller receives a reference of its own with the pointer, which it gives back by
        // Release.
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++refs; }
    // Reaching zero deletes nothing, because the fixture owns the object as a member. It has to
    // outlive the controls that hold it as site or sink.
    ULONG Release() override { return --refs; }
    int refs = 1;

    // IOleClientSite
    HRESULT SaveObject() override { return E_NOTIMPL; }
    HRESULT GetMoniker(DWORD, DWORD, IMoniker**) override { return E_NOTIMPL; }
    HRESULT GetContainer(IOleContainer**) override { return E_NOINTERFACE; }
    HRESULT ShowObject() override { return S_OK; }
    HRESULT OnShowWindow(BOOL) override { return S_OK; }
    HRESULT RequestNewObjectLayout() override { return E_NOTIMPL; }

    // IDocHostUIHandler2
    HRESULT ShowContextMenu(DWORD id, POINT*, IUnknown*, IDispatch*) override {
        EXPECT_EQ(id, CONTEXT_MENU_DEFAULT);
        ++contextMenuCalls;
        return contextMenuAnswer;
    }
    HRESULT GetHostInfo(DOCHOSTUIINFO* info) override {
        ++hostInfoCalls;
        // Fills only the flags and the double-click behaviour; the other members stay as the
        // control set them.
        info->dwFlags = hostFlags;
        info->dwDoubleClick = DOCHOSTUIDBLCLK_DEFAULT;
        return S_OK;
    }
    HRESULT ShowUI(DWORD, IOleInPlaceActiveObject*, IOleCommandTarget*, IOleInPlaceFrame*, IOleInPlaceUIWindow*) override {
        return E_NOTIMPL;
    }
    HRESULT HideUI() override { return S_OK; }
    HRESULT UpdateUI() override {
        ++updateUiCalls;
        return S_OK;
    }
    HRESULT EnableModeless(BOOL) override { return E_NOTIMPL; }
    HRESULT OnDocWindowActivate(BOOL) override { return E_NOTIMPL; }
    HRESULT OnFrameWindowActivate(BOOL) override { return E_NOTIMPL; }
    HRESULT ResizeBorder(const RECT*, IOleInPlaceUIWindow*, BOOL) override { return E_NOTIMPL; }
    HRESULT TranslateAccelerator(LPMSG message, const GUID*, DWORD) override {
        // Counts each message offered, key down and key up alike. S_OK keeps the message from the
        // page and S_FALSE passes it on.
        ++acceleratorCalls;
        return message->wParam == acceleratorKey ? S_OK : S_FALSE;
    }
    HRESULT GetOptionKeyPath(LPOLESTR* key, DWORD) override {
        ++keyPathCalls;
        // The array's size includes the null: 17 characters and the null make 36 bytes. The copy
        // is made in CoTaskMem memory because the caller frees it.
        static const char16_t path[] = u"Software\\Kestrova";
        *key = static_cast<LPOLESTR>(CoTaskMemAlloc(sizeof path));
        std::memcpy(*key, path, sizeof path);
        return S_OK;
    }
    HRESULT GetDropTarget(IDropTarget*, IDropTarget**) override { return E_NOTIMPL; }
    HRESULT GetExternal(IDispatch** d) override {
        *d = nullptr;
        return E_NOTIMPL;
    }
    HRESULT TranslateUrl(DWORD, LPWSTR, LPWSTR*) override { return E_NOTIMPL; }
    HRESULT FilterDataObject(IDataObject*, IDataObject** d) override {
        *d = nullptr;
        return E_NOTIMPL;
    }
    HRESULT GetOverrideKeyPath(LPOLESTR*, DWORD) override { return E_NOTIMPL; }

    // IDocHostShowUI
    HRESULT ShowMessage(HWND, LPOLESTR text, LPOLESTR caption, DWORD type, LPOLESTR, DWORD, LRESULT* result) override {
        // S_OK tells the control that the host has shown the message, so the answer stored in the
        // result is taken as the user's choice.
        shown.push_back({text, caption, type});
        *result = messageAnswer;
        return S_OK;
    }
    HRESULT ShowHelp(HWND, LPOLESTR, UINT, DWORD, POINT, IDispatch*) override { return E_NOTIMPL; }

    // IServiceProvider: the site itself serves IHttpSecurity.
    HRESULT QueryService(REFGUID service, REFIID riid, void** object) override {
        *object = nullptr;
        // Service and interface must both match. Without giveTrust the request falls through to
        // E_NOINTERFACE, and the control is left with the CA file from the settings.
        if (giveTrust && IsEqualGUID(service, IID_IKesBrowserTrust) && IsEqualIID(riid, IID_IKesBrowserTrust)) {
            *object = static_cast<IKesBrowserTrust*>(this);
            AddRef();
            return S_OK;
        }
        if (!IsEqualGUID(service, IID_IHttpSecurity) || !IsEqualIID(riid, IID_IHttpSecurity)) return E_NOINTERFACE;
        *object = static_cast<IHttpSecurity*>(this);
        AddRef();
        return S_OK;
    }
    // IHttpSecurity
    HRESULT GetWindow(REFGUID, HWND* window) override {
        *window = nullptr;
        // Success with a null window: the host names no owner window for security questions.
        return S_OK;
    }
    HRESULT OnSecurityProblem(DWORD problem) override {
        // The problem is only recorded. S_FALSE leaves the decision to the control, which refuses
        // the page without going through ShowMessage.
        securityProblems.push_back(problem);
        return S_FALSE;
    }
    // IKesBrowserTrust
    HRESULT GetBrowserTrust(BSTR* caFile, BOOL* ignore) override {
        *caFile = trustCaFile.empty() ? nullptr : SysAllocString(trustCaFile.c_str());
        *ignore = trustIgnore;
        // The string now belongs to the caller, which frees it.
        return S_OK;
    }

    // IDispatch: DWebBrowserEvents2; local commands are cancelled, as the dialog host does.
    HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    // Sorts events by id into the lists above; other events are accepted and ignored. Arguments
    // arrive last one first, so in BeforeNavigate2's seven the cancel flag is at 0, the address at
    // 5 and the browser object at 6.
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* p, VARIANT*, EXCEPINFO*, UINT*) override {
        if (id == DISPID_BEFORENAVIGATE2) {
            EXPECT_EQ(p->cArgs, 7u);
            EXPECT_EQ(p->rgvarg[6].vt, VT_DISPATCH);
            // The address comes as a reference to another VARIANT, so the text lies one step
            // further, behind pvarVal.
            const VARIANT* url = p->rgvarg[5].pvarVal;
            const std::u16string text(url->bstrVal, SysStringLen(url->bstrVal));
            before.push_back(text);
            EXPECT_EQ(p->rgvarg[0].vt, VT_BYREF | VT_BOOL);
            // Writing through the reference is what cancels the navigation; the return value stays
            // S_OK either way. An address that merely contains the marker is enough.
            if (text.find(u"local_command=") != std::u16string::npos) *p->rgvarg[0].pboolVal = VARIANT_TRUE;
        } else if (id == DISPID_DOCUMENTCOMPLETE) {
            EXPECT_EQ(p->cArgs, 2u);
            // DocumentComplete has two arguments, the browser object and then the address, so
            // reversed order puts the address at 0.
            const VARIANT* url = p->rgvarg[0].pvarVal;
            completed.emplace_back(url->bstrVal, SysStringLen(url->bstrVal));
        } else if (id == DISPID_TITLECHANGE) {
            // Unlike the addresses, the title is passed by value and is read straight from the
            // argument.
            titles.emplace_back(p->rgvarg[0].bstrVal, SysStringLen(p->rgvarg[0].bstrVal));
        }
        return S_OK;
    }
};

// Gives each test its own X server, COM apartment and parent window, but no control: tests call
// Create themselves, so that they can set up the host first or expect creation to fail.
class WebBrowserTest : public kes::test::HeadlessWindows {
protected:
    void SetUp() override {
        HeadlessWindows::SetUp();
        // A skip ends SetUp here and the test body does not run, but TearDown still does, with the
        // window and control pointers null.
        if (!m_xvfb.Skip().empty()) GTEST_SKIP() << m_xvfb.Skip();
        // Has to be written before Create, since the browser takes the display to connect to from
        // this setting.
        SetBrowserSetting(u"Display", win::Utf8ToUtf16(m_xvfb.Display()));
        CoInitialize(nullptr);
        RegisterTestClass(u"BrowserParent", DefWindowProcW);
        m_parent = CreateWindowExW(0, u"BrowserParent", u"Page", WS_POPUP | WS_VISIBLE, 0, 0, 400, 300, nullptr,
                                   nullptr, TestModule(), nullptr);
        ASSERT_NE(m_parent, nullptr);
    }
    void TearDown() override {
        // Both pointers refer to one control and each holds a reference. The control is closed
        // before the last reference goes and before its parent window is destroyed.
        if (m_browser) m_browser->Release();
        if (m_object) {
            m_object->Close(OLECLOSE_NOSAVE);
            m_object->Release();
        }
        // A test may already have destroyed the parent, so the handle alone does not show that the
        // window exists.
        if (m_parent && IsWindow(m_parent)) DestroyWindow(m_parent);
        // The navigation record is not tied to one control, so it is emptied here to keep entries
        // out of the next test.
        win::test::ClearBrowserNavigations();
        CoUninitialize();
        HeadlessWindows::TearDown();
    }

    // CoCreateInstance, the site, in-place activation into the parent, the sink.
    HRESULT Create() {
        // Returns the first failing result for the test to check. Whatever was obtained by then
        // stays in the members, where TearDown releases it.
        HRESULT hr = CoCreateInstance(CLSID_WebBrowser, nullptr, CLSCTX_INPROC_SERVER, IID_IOleObject,
                                      reinterpret_cast<void**>(&m_object));
        if (FAILED(hr)) return hr;
        // The site must be in place before activation, because the control asks it for the host
        // flags and the option key path while it is being created.
        m_object->SetClientSite(&m_host);
        RECT where{0, 0, 400, 300};
        // Activation places the control in a window. Before it, Navigate answers OLE_E_NOTRUNNING,
        // as the creation test below shows.
        hr = m_object->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, &m_host, 0, m_parent, &where);
        if (FAILED(hr)) return hr;
        m_object->QueryInterface(IID_IWebBrowser2, reinterpret_cast<void**>(&m_browser));
        IConnectionPointContainer* container = nullptr;
        m_object->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container));
        IConnectionPoint* point = nullptr;
        container->FindConnectionPoint(DIID_DWebBrowserEvents2, &point);
        container->Release();
        DWORD cookie = 0;
        // The cookie is not kept, so there is no Unadvise: the host stays connected as sink until
        // the control is gone.
        hr = point->Advise(static_cast<IDispatch*>(&m_host), &cookie);
        point->Release();
        return hr;
    }

    // Shows the given text as a page whose address is the base. The number of completions is taken
    // before loading and then waited on to grow, so a second load in the same test is not
    // satisfied by the first one's event. False means the load was refused or nothing completed
    // within kPageBound.
    bool Load(const std::u16string& html, const char16_t* base = u"http://kestrova.invalid/page.html") {
        const std::size_t before = m_host.completed.size();
        if (FAILED(LoadHtmlIntoBrowser(m_browser, html.c_str(), base))) return false;
        return PumpUntil([&] { return m_host.completed.size() > before; }, kPageBound);
    }

    // Returns the value of the script's last expression as text: "alert('x'); 'after'" gives
    // "after". A failed run marks the test failed and names the script, but does not stop it.
    std::u16string Script(const char16_t* script) {
        std::u16string result;
        EXPECT_EQ(win::test::RunScriptInBrowser(m_browser, script, &result), S_OK) << win::Utf16ToUtf8(script);
        return result;
    }

    // The caller must release the returned document. Null means that there is none yet, or that it
    // lacks the interface; the first pointer's reference is given back here.
    IHTMLDocument2* Document() {
        IDispatch* d = nullptr;
        if (m_browser->get_Document(&d) != S_OK || !d) return nullptr;
        IHTMLDocument2* doc = nullptr;
        d->QueryInterface(IID_IHTMLDocument2, reinterpret_cast<void**>(&doc));
        d->Release();
        return doc;
    }

    // Finds the control's own window, to which tests send key and menu messages directly. Needs a
    // successful Create.
    HWND Control() {
        HWND w = nullptr;
        IOleWindow* ow = nullptr;
        m_object->QueryInterface(IID_IOleWindow, reinterpret_cast<void**>(&ow));
        ow->GetWindow(&w);
        ow->Release();
        return w;
    }

    // Declared first and so destroyed last: the X server is up before SetUp runs and is still
    // there while TearDown closes the browser.
    kes::test::Xvfb m_xvfb;
    TestHost m_host;
    HWND m_parent = nullptr;
    IOleObject* m_object = nullptr;
    IWebBrowser2* m_browser = nullptr;
};


// Each function gives the script-call test one kind of outcome: joined arguments, an array's
// length and items, no value, and a thrown error. The word in the body is there to show that page
// text is not taken for a function name.
constexpr char16_t kGreeting[] =
    u"<html><head><title>Greeting</title><script>"
    u"function join(a, b) { return a + '+' + b; }"
    u"function count(list) { return list.length + ':' + list.join('|'); }"
    u"function nothing() { }"
    u"function fails() { throw new Error('broken'); }"
    u"</script></head><body><p>Hello</p></body></html>";

TEST_F(WebBrowserTest, PageFromHtmlCompletesWithItsTitleAndTheHostIsAskedAtCreation) {
    ASSERT_EQ(Create(), S_OK);
    // Both questions are asked exactly once, and before any page is loaded.
    EXPECT_EQ(m_host.hostInfoCalls, 1);
    EXPECT_EQ(m_host.keyPathCalls, 1);
    ASSERT_TRUE(Load(kGreeting));

    // One completion only: nothing but the loaded page has been reported since the sink was
    // advised.
    ASSERT_EQ(m_host.completed.size(), 1u);
    EXPECT_EQ(m_host.completed[0], u"http://kestrova.invalid/page.html");
    EXPECT_EQ(m_host.updateUiCalls, 1);  // after the document
    IHTMLDocument2* doc = Document();
    ASSERT_NE(doc, nullptr);
    BSTR title = nullptr, url = nullptr;
    EXPECT_EQ(doc->get_title(&title), S_OK);
    EXPECT_EQ(TakeBstr(title), u"Greeting");
    EXPECT_EQ(doc->get_URL(&url), S_OK);
    EXPECT_EQ(TakeBstr(url), u"http://kestrova.invalid/page.html");
    doc->Release();
    BSTR location = nullptr;
    m_browser->get_LocationURL(&location);
    EXPECT_EQ(TakeBstr(location), u"http://kestrova.invalid/page.html");
    // Starts as true, so a call that leaves it untouched fails the check.
    VARIANT_BOOL busy = VARIANT_TRUE;
    m_browser->get_Busy(&busy);
    EXPECT_EQ(busy, VARIANT_FALSE);

    // A later title change reaches the document and the sink.
    Script(u"document.title = 'Changed'");
    // The title travels back from the page later than the script's result, so it has to be waited
    // for. Only the last entry is compared, because the page's first title may be in the list too.
    ASSERT_TRUE(PumpUntil([&] { return !m_host.titles.empty() && m_host.titles.back() == u"Changed"; }, kPageBound));
    doc = Document();
    doc->get_title(&title);
    EXPECT_EQ(TakeBstr(title), u"Changed");
    doc->Release();
}

TEST_F(WebBrowserTest, LinksGoThroughBeforeNavigate2AndACancelledOneLeavesTheDocument) {
    ASSERT_EQ(Create(), S_OK);
    ASSERT_TRUE(Load(kGreeting));
    struct Case {
        const char16_t* link;
        bool cancelled;
    };
    // The cancelled link has to come first: it checks that the greeting page is still there, and
    // the second link replaces that page.
    const Case cases[] = {
        {u"local_command=invite@12;close", true},
        {u"about:blank", false},
    };
    for (const Case& c : cases) {
        // Emptied for each link, so that entry 0 below belongs to the link just followed.
        win::test::ClearBrowserNavigations();
        const std::size_t documents = m_host.completed.size();
        ASSERT_EQ(win::test::FollowLinkInBrowser(m_browser, c.link), S_OK);
        ASSERT_TRUE(PumpUntil([] { return !win::test::BrowserNavigations().empty(); }, kPageBound));
        const auto navigations = win::test::BrowserNavigations();
        // Searched for rather than compared, since a relative link is resolved against the page's
        // address and arrives as a longer one.
        EXPECT_NE(navigations[0].url.find(c.link), std::u16string::npos);
        EXPECT_EQ(navigations[0].cancelled, c.cancelled);
        if (c.cancelled) {
            // The decision went out before this script: the first document is still shown.
            EXPECT_EQ(Script(u"location.href"), u"http://kestrova.invalid/page.html");
            EXPECT_EQ(Script(u"document.title"), u"Greeting");
            // An unchanged count shows that the cancelled link finished no document of its own.
            EXPECT_EQ(m_host.completed.size(), documents);
        } else {
            ASSERT_TRUE(PumpUntil([&] { return m_host.completed.size() > documents; }, kPageBound));
            EXPECT_EQ(m_host.completed.back(), c.link);
        }
    }
}

TEST_F(WebBrowserTest, ScriptDialogsReachShowMessageAndItsAnswerIsTheScripts) {
    ASSERT_EQ(Create(), S_OK);
    ASSERT_TRUE(Load(kGreeting));
    struct Case {
        const char16_t* script;
        LRESULT answer;
        const char16_t* result;
        const char16_t* text;
        DWORD type;
    };
    // The script's last expression shows what the page saw. With IDCANCEL, confirm() is false and
    // the third script yields 'no', though its text and buttons are the same as in the second.
    const Case cases[] = {
        {u"alert('Look out'); 'after'", IDOK, u"after", u"Look out", MB_OK | MB_ICONWARNING},
        {u"confirm('Go on?') ? 'yes' : 'no'", IDOK, u"yes", u"Go on?", MB_OKCANCEL | MB_ICONQUESTION},
        {u"confirm('Go on?') ? 'yes' : 'no'", IDCANCEL, u"no", u"Go on?", MB_OKCANCEL | MB_ICONQUESTION},
    };
    for (const Case& c : cases) {
        // Cleared for each script, so that a size of 1 below means exactly one dialog for this
        // one.
        m_host.shown.clear();
        // Set before the script runs, because ShowMessage is called and answers while Script is
        // still waiting for its result.
        m_host.messageAnswer = c.answer;
        // The script waits in the page for the dialog, which the control serves meanwhile.
        EXPECT_EQ(Script(c.script), c.result);
        ASSERT_EQ(m_host.shown.size(), 1u);
        EXPECT_EQ(m_host.shown[0].text, c.text);
        EXPECT_EQ(m_host.shown[0].caption, u"Message from webpage");
        EXPECT_EQ(m_host.shown[0].type, c.type);
    }
}

TEST_F(WebBrowserTest, TheScriptObjectCallsPageFunctionsByName) {
    ASSERT_EQ(Create(), S_OK);
    ASSERT_TRUE(Load(kGreeting));
    IHTMLDocument2* doc = Document();
    ASSERT_NE(doc, nullptr);
    IDispatch* script = nullptr;
    ASSERT_EQ(doc->get_Script(&script), S_OK);
    doc->Release();
    ASSERT_NE(script, nullptr);

    // Looks the name up and then calls it by id, returning the first failure. An unknown name
    // therefore fails before anything is invoked, and must leave the id at DISPID_UNKNOWN.
    auto call = [&](const char16_t* name, VARIANT* args, UINT count, VARIANT* result) {
        DISPID id = 0;
        LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
        HRESULT hr = script->GetIDsOfNames(IID_IUnknown, names, 1, LOCALE_SYSTEM_DEFAULT, &id);
        if (FAILED(hr)) {
            EXPECT_EQ(id, DISPID_UNKNOWN);
            return hr;
        }
        // In order: the arguments, no named-argument ids, the number of arguments, and zero named
        // ones.
        DISPPARAMS params{args, nullptr, count, 0};
        EXCEPINFO info{};
        hr = script->Invoke(id, IID_IUnknown, LOCALE_SYSTEM_DEFAULT, DISPATCH_METHOD, &params, result, &info, nullptr);
        // The caller owns the error description. After a call without an exception it is still
        // null from the initialisation, which SysFreeString accepts.
        SysFreeString(info.bstrDescription);
        return hr;
    };

    // Two texts, the last one first as Invoke takes them.
    VARIANT args[2];
    // The function's parameter b comes from element 0 and a from element 1, so the result begins
    // with the text stored second.
    args[0].vt = VT_BSTR;
    args[0].bstrVal = SysAllocString(u"second");
    args[1].vt = VT_BSTR;
    // Quotation marks and a letter beyond ASCII check that an argument reaches the page unchanged,
    // although it travels inside script text.
    args[1].bstrVal = SysAllocString(u"first \"quoted\" \u00e9");
    VARIANT result;
    VariantInit(&result);
    ASSERT_EQ(call(u"join", args, 2, &result), S_OK);
    ASSERT_EQ(result.vt, VT_BSTR);
    EXPECT_EQ(std::u16string(result.bstrVal), u"first \"quoted\" \u00e9+second");
    // Clearing frees the string and resets the type to empty, so the same variable can take the
    // next result. The arguments stay the caller's and are freed here as well.
    VariantClear(&result);
    VariantClear(&args[0]);
    VariantClear(&args[1]);

    // One array of texts.
    VARIANT list;
    VariantInit(&list);
    list.vt = VT_ARRAY | VT_BSTR;
    // A one-dimensional array of two strings with lower bound 0, which the page receives as a
    // single list argument.
    list.parray = SafeArrayCreateVector(VT_BSTR, 0, 2);
    const char16_t* items[] = {u"b", u"a"};
    for (LONG i = 0; i < 2; ++i) {
        BSTR item = SysAllocString(items[i]);
        // The array stores its own copy of the string, so the original is freed straight after.
        SafeArrayPutElement(list.parray, &i, item);
        SysFreeString(item);
    }
    ASSERT_EQ(call(u"count", &list, 1, &result), S_OK);
    EXPECT_EQ(std::u16string(result.bstrVal), u"2:b|a");
    VariantClear(&result);
    // Frees the array together with the strings in it.
    VariantClear(&list);

    // No string: an empty result; unknown names and thrown errors fail.
    ASSERT_EQ(call(u"nothing", nullptr, 0, &result), S_OK);
    EXPECT_EQ(result.vt, VT_EMPTY);
    EXPECT_EQ(call(u"missing", nullptr, 0, &result), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(call(u"Hello", nullptr, 0, &result), DISP_E_UNKNOWNNAME);  // not a function of the page
    EXPECT_EQ(call(u"fails", nullptr, 0, &result), DISP_E_EXCEPTION);
    script->Release();
}

TEST_F(WebBrowserTest, ScrollNoHidesTheScrollBarsOfATallPage) {
    // At 5000 pixels the content is far taller than the 300-pixel control, so it has to scroll
    // unless the host forbids scroll bars.
    const std::u16string tall = u"<html><body><div style='height:5000px'>tall</div></body></html>";
    struct Case {
        DWORD flags;
        bool bar;
    };
    const Case cases[] = {
        {DOCHOSTUIFLAG_NO3DBORDER | DOCHOSTUIFLAG_THEME, true},
        {DOCHOSTUIFLAG_NO3DBORDER | DOCHOSTUIFLAG_THEME | DOCHOSTUIFLAG_SCROLL_NO, false},
    };
    for (const Case& c : cases) {
        // Resets counters, lists and the reference count in place. This fits only between
        // controls, since a live one would have its references forgotten.
        m_host = TestHost{};
        m_host.hostFlags = c.flags;
        ASSERT_EQ(Create(), S_OK);
        ASSERT_TRUE(Load(tall));
        // innerWidth includes the vertical scroll bar and clientWidth does not, so the difference
        // is the bar's width: 400 against 385 would give 15, and without a bar it is 0. String()
        // makes the number a text, which stoi reads back.
        const int width = std::stoi(win::Utf16ToUtf8(Script(u"String(window.innerWidth - document.documentElement.clientWidth)")));
        EXPECT_EQ(width > 0, c.bar) << "scroll bar width " << width;
        // Each round needs a new control with other flags. The pointers are set to null so that
        // TearDown does not release them a second time.
        m_browser->Release();
        m_browser = nullptr;
        m_object->Close(OLECLOSE_NOSAVE);
        m_object->Release();
        m_object = nullptr;
    }
}

TEST_F(WebBrowserTest, AnHttpsPageNeedsItsAuthorityFromTheCaFile) {
    kes::test::TestPki pki(RootPath() + "/pki");
    const auto ca = pki.MakeAuthority("page-ca");
    // The certificate names localhost, the host in the address below, so the name check passes and
    // only the issuing authority decides the outcome.
    const auto leaf = pki.MakeLeaf("page", "/CN=localhost", "DNS:localhost,IP:127.0.0.1", ca);
    ASSERT_FALSE(leaf.certificate.empty());
    kes::test::PeerProcess server({"/usr/bin/python3", std::string(KES_TEST_PEERS_DIR) + "/https_page.py",
                                   leaf.certificate, leaf.key, "Secure"});
    // Waits for the end of the line, so that the port number is complete before it is cut out.
    ASSERT_TRUE(server.WaitForOutput("\n", std::chrono::seconds(30))) << server.Output();
    // Skips the five characters of "port " and, in the next line, cuts at the line end: "port
    // 4711\n" becomes "4711".
    const std::string port = server.Output().substr(server.Output().find("port ") + 5);
    const std::u16string url = win::Utf8ToUtf16("https://localhost:" + port.substr(0, port.find('\n')) + "/");

    // The settings' authority, or the control's own trust in their place.
    struct Case {
        bool caFile;
        bool controlTrust;
        bool controlCaFile;
        bool controlIgnore;
        bool shown;
    };
    // The first two rows use the settings alone: refused without the authority, shown with it. In
    // the third the control brings its own file. The fourth shows that the control's trust
    // replaces the settings: it names no file, so the page is refused although the settings have
    // the right one. The fifth is shown because the control says to ignore certificate problems.
    const Case cases[] = {
        {false, false, false, false, false},
        {true, false, false, false, true},
        {false, true, true, false, true},
        {true, true, false, false, false},
        {false, true, false, true, true},
    };
    for (const Case c : cases) {
        m_host = TestHost{};
        // Written in each round, because the value from the round before would otherwise still be
        // in the registry.
        SetBrowserSetting(u"CAFile", c.caFile ? win::Utf8ToUtf16(ca.certificate) : u"");
        m_host.giveTrust = c.controlTrust;
        if (c.controlCaFile) m_host.trustCaFile = win::ToZPath(ca.certificate);
        m_host.trustIgnore = c.controlIgnore ? TRUE : FALSE;
        ASSERT_EQ(Create(), S_OK);
        BSTR target = SysAllocString(url.c_str());
        ASSERT_EQ(m_browser->Navigate(target, nullptr, nullptr, nullptr, nullptr), S_OK);
        SysFreeString(target);
        if (c.shown) {
            ASSERT_TRUE(PumpUntil([&] { return !m_host.completed.empty(); }, kPageBound));
            EXPECT_EQ(m_host.completed.back(), url);
            EXPECT_EQ(Script(u"document.title"), u"Secure");
            EXPECT_TRUE(m_host.securityProblems.empty());
        } else {
            // A refused page finishes no document, so the wait is for the reported problem
            // instead.
            ASSERT_TRUE(PumpUntil([&] { return !m_host.securityProblems.empty(); }, kPageBound));
            EXPECT_EQ(m_host.securityProblems[0], ERROR_INTERNET_INVALID_CA);
            EXPECT_TRUE(m_host.completed.empty());
            EXPECT_TRUE(m_host.shown.empty());  // refused without a prompt
            // The control still runs scripts after the refusal, which makes it possible to check
            // that the server's page is not the one shown.
            EXPECT_NE(Script(u"document.title"), u"Secure");
        }
        m_browser->Release();
        m_browser = nullptr;
        m_object->Close(OLECLOSE_NOSAVE);
        m_object->Release();
        m_object = nullptr;
    }
}

// Dark pixels of the parent's picture (the control covers it).
int DarkPixels(HWND window) {
    int dark = 0;
    // Samples every second pixel in both directions, 200 by 150 = 30000 of them over the parent's
    // 400 by 300.
    for (int y = 0; y < 300; y += 2)
        for (int x = 0; x < 400; x += 2) {
            const COLORREF c = win::test::WindowPixel(window, x, y);
            // A COLORREF keeps red in its low byte, then green, then blue, and all three must be
            // below 80. Black counts; pure red, 0x0000FF, does not. A pixel that cannot be read is
            // not counted.
            if (c != CLR_INVALID && (c & 0xFF) < 80 && ((c >> 8) & 0xFF) < 80 && ((c >> 16) & 0xFF) < 80) ++dark;
        }
    return dark;
}

TEST_F(WebBrowserTest, TheControlsPictureHoldsThePagesText) {
    ASSERT_EQ(Create(), S_OK);
    ASSERT_TRUE(Load(u"<html><body style='background:white'></body></html>"));
    UpdateWindow(m_parent);
    // A blank white page must give no dark pixel at all, so those counted later can only come from
    // the text.
    EXPECT_EQ(DarkPixels(m_parent), 0);
    ASSERT_TRUE(Load(u"<html><body style='background:white;color:black;font:bold 60px sans-serif'>WWWW</body></html>"));
    // The picture follows the document shortly.
    EXPECT_TRUE(PumpUntil([&] {
        UpdateWindow(m_parent);
        // Repainted and counted again on each try, because the finished document may come before
        // its picture. More than 200 of the 30000 samples must be dark.
        return DarkPixels(m_parent) > 200;
    }, kPageBound));
    // The picture is written only when the environment names a directory; otherwise the test
    // leaves no file.
    if (const char* dir = std::getenv("KES_PICTURE_DIR")) {  // to look at
        EXPECT_TRUE(win::test::WriteWindowPng(m_parent, std::string(dir) + "/browser-page.png"));
    }
}

TEST_F(WebBrowserTest, KeysGoToTheHostFirstThenToThePage) {
    m_host.acceleratorKey = 'B';
    ASSERT_EQ(Create(), S_OK);
    ASSERT_TRUE(Load(u"<html><body><input id='field' autofocus></body></html>"));
    Script(u"document.getElementById('field').focus(); ''");
    // The host's key goes first on purpose: had it reached the page, the field would read "ba" and
    // never become "a".
    for (WPARAM key : {WPARAM('B'), WPARAM('A')}) {
        SendMessageW(Control(), WM_KEYDOWN, key, 0);
        SendMessageW(Control(), WM_KEYUP, key, 0);
    }
    // Two keys with a down and an up message each: the host is asked about all 4, including those
    // for the key it takes.
    EXPECT_EQ(m_host.acceleratorCalls, 4);
    // The page takes the keys in order; the host's one never arrives.
    const bool typed = kes::test::WaitUntil(
        [&] { return Script(u"document.getElementById('field').value") == u"a"; }, std::chrono::seconds(30));
    EXPECT_TRUE(typed) << win::Utf16ToUtf8(Script(u"document.getElementById('field').value"));
}

TEST_F(WebBrowserTest, TheHostMaySuppressTheBrowsersOwnContextMenu) {
    ASSERT_EQ(Create(), S_OK);
    ASSERT_TRUE(Load(kGreeting));
    struct Case {
        HRESULT answer;
        bool menu;
    };
    for (const Case c : {Case{S_OK, false}, Case{S_FALSE, true}}) {
        m_host.contextMenuCalls = 0;
        m_host.contextMenuAnswer = c.answer;
        // Cleared so that entry 0 below is the navigation started by Refresh and not an earlier
        // one.
        m_host.before.clear();
        bool chosen = false;
        // The menu runs its own loop on this thread; a person chooses in it from another.
        std::thread person([&] {
            // The thread has to be running before the message is sent, since SendMessageW does not
            // return while the menu is open. The flag is read only after join, so the two threads
            // do not touch it at once.
            if (c.menu && win::test::WaitForMenu(30000)) chosen = win::test::ChooseMenuItemByText({u"Refresh"});
        });
        SendMessageW(Control(), WM_CONTEXTMENU, reinterpret_cast<WPARAM>(Control()), MAKELPARAM(10, 10));
        person.join();
        EXPECT_EQ(m_host.contextMenuCalls, 1);
        EXPECT_EQ(chosen, c.menu);
        if (c.menu) {
            // Refresh loads the page's address again, through BeforeNavigate2.
            ASSERT_TRUE(PumpUntil([&] { return !m_host.before.empty(); }, kPageBound));
            EXPECT_EQ(m_host.before[0], u"http://kestrova.invalid/page.html");
        }
        // "#32768" is the window class of menus; none may be left open, whether the host
        // suppressed the menu or an item was chosen.
        win::test::WindowQuery menus;
        menus.className = u"#32768";
        EXPECT_EQ(win::test::FindWindowMatching(menus), nullptr);
    }
}

TEST_F(WebBrowserTest, DestroyingTheControlEndsThePageProgram) {
    ASSERT_EQ(Create(), S_OK);
    const pid_t page = static_cast<pid_t>(win::test::BrowserPageProcessId(m_browser));
    ASSERT_GT(page, 0);
    // Signal 0 delivers nothing and only tells whether the process exists. A process that has
    // ended but has not been waited for would still be found this way.
    ASSERT_EQ(::kill(page, 0), 0);
    DestroyWindow(m_parent);  // the control with it
    EXPECT_EQ(win::test::BrowserPageProcessId(m_browser), 0u);
    EXPECT_NE(::kill(page, 0), 0);  // ended and reaped
    BSTR url = SysAllocString(u"about:blank");
    // The test still holds its references, so the object can be called after its window is gone
    // and has to answer with an error.
    EXPECT_EQ(m_browser->Navigate(url, nullptr, nullptr, nullptr, nullptr), OLE_E_NOTRUNNING);
    SysFreeString(url);
}

TEST_F(WebBrowserTest, CreationWithoutAReachableDisplayFails) {
    // Replaces the display that SetUp wrote; this must happen before Create.
    SetBrowserSetting(u"Display", u":9876");  // no server there
    // Counted before creation, so the parent window is included and only one left by the failed
    // attempt would change the number.
    const auto before = win::test::LiveWindows().size();
    EXPECT_EQ(Create(), HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_AVAILABLE));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_AVAILABLE);
    EXPECT_EQ(win::test::LiveWindows().size(), before);  // no control window left
}

// Without Xvfb: what does not reach the page program.
class WebBrowserCreationTest : public kes::test::HeadlessWindows {};

TEST_F(WebBrowserCreationTest, TheNextCreationFailsWhenATestSaysSo) {
    // Some display has to be named, since without any the class cannot be created at all, as the
    // next test shows. Nothing needs to listen there, because no page is started.
    SetBrowserSetting(u"Display", u":0");
    CoInitialize(nullptr);
    // Holds for one creation only: the first attempt below fails with this result and the second
    // succeeds.
    win::test::FailNextBrowserCreation(E_OUTOFMEMORY);
    IWebBrowser2* browser = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_WebBrowser, nullptr, CLSCTX_INPROC_SERVER, IID_IWebBrowser2,
                               reinterpret_cast<void**>(&browser)),
              E_OUTOFMEMORY);
    EXPECT_EQ(browser, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_OUTOFMEMORY);
    ASSERT_EQ(CoCreateInstance(CLSID_WebBrowser, nullptr, CLSCTX_INPROC_SERVER, IID_IWebBrowser2,
                               reinterpret_cast<void**>(&browser)),
              S_OK);
    // Not yet placed in a window: nothing runs.
    BSTR url = SysAllocString(u"about:blank");
    EXPECT_EQ(browser->Navigate(url, nullptr, nullptr, nullptr, nullptr), OLE_E_NOTRUNNING);
    SysFreeString(url);
    // Starts as a pointer that is not null, so the check below proves that the call itself wrote
    // null.
    IDispatch* doc = reinterpret_cast<IDispatch*>(1);
    EXPECT_EQ(browser->get_Document(&doc), S_OK);
    EXPECT_EQ(doc, nullptr);
    browser->Release();
    CoUninitialize();
}

TEST_F(WebBrowserCreationTest, WithoutAnyDisplayTheClassCannotBeCreated) {
    // With no display setting written here, the environment's DISPLAY could serve instead, and the
    // expected failure would not come.
    if (std::getenv("DISPLAY")) GTEST_SKIP() << "DISPLAY is set in this environment";
    CoInitialize(nullptr);
    IWebBrowser2* browser = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_WebBrowser, nullptr, CLSCTX_INPROC_SERVER, IID_IWebBrowser2,
                               reinterpret_cast<void**>(&browser)),
              HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_AVAILABLE));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_AVAILABLE);
    CoUninitialize();
}

TEST(ScriptErrorTexts, FormatMessageKnowsTheScriptCallsResults) {
    struct Case {
        HRESULT hr;
        const char16_t* text;
    };
    const Case cases[] = {
        {DISP_E_UNKNOWNNAME, u"Unknown name.\r\n"},
        {DISP_E_EXCEPTION, u"Exception occurred.\r\n"},
        {DISP_E_TYPEMISMATCH, u"Type mismatch.\r\n"},
        {DISP_E_MEMBERNOTFOUND, u"Member not found.\r\n"},
        {RPC_E_DISCONNECTED, u"The object invoked has disconnected from its clients.\r\n"},
    };
    for (const Case& c : cases) {
        WCHAR buffer[256] = {};
        // The count returned leaves out the terminating null, so it gives the text's exact length,
        // including the line end each message carries. An unknown code returns 0 and fails the
        // comparison.
        const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                       static_cast<DWORD>(c.hr), LOCALE_SYSTEM_DEFAULT, buffer, 256, nullptr);
        EXPECT_EQ(std::u16string(buffer, n), c.text);
    }
}

TEST(JsStringLiteral, NoTextEndsTheLiteral) {
    // (through the script object's page calls: every argument travels as such a literal)
    struct Case {
        std::u16string text;
        std::string literal;
    };
    const Case cases[] = {
        {u"plain", "\"plain\""},
        {u"a\"b\\c", "\"a\\u0022b\\u005Cc\""},
        {u"line\nnext\u2028", "\"line\\u000Anext\\u2028\""},
        {u"</script>", "\"</script>\""},
    };
    for (const Case& c : cases) EXPECT_EQ(win::detail::JsStringLiteral(c.text), c.literal);
}

}  // namespace
