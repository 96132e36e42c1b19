/*
 * Implements the browser control as a COM object whose pages run in a separate program, reached
 * through an HtmlHostChannel. DoVerb creates the child window, starts the program and attaches the
 * channel; from then on calls such as Navigate send frames out, and incoming frames wake the
 * window procedure, which drains them into Handle. Handle updates the address, busy flag and
 * document and fires events at the advised sinks. The page appears either by plugging into a
 * socket over the window or as pictures that Paint draws. Close takes all of this down and also
 * runs on the last Release.
 */
#include "platform/com/WebBrowser.h"

#include "platform/com/HtmlDocument.h"
#include "platform/com/HtmlHostChannel.h"
#include "platform/com/PageScript.h"
#include "platform/com/WebBrowserTest.h"
#include "platform/file/Path.h"
#include "platform/gdi/Gdi.h"
#include "platform/registry/Registry.h"
#include "platform/text/Text.h"
#include "platform/rt/Module.h"
#include "platform/ui/window/EmbedSite.h"
#include "platform/ui/input/Input.h"
#include "platform/ui/input/InputDefs.h"
#include "platform/ui/menus/Menu.h"
#include "platform/ui/dialogs/MessageBox.h"
#include "platform/ui/window/Paint.h"
#include "platform/ui/window/Window.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <vector>

namespace win {

namespace {

using detail::HtmlDocument;
using detail::HtmlHostChannel;
using htmlhost::Frame;
using htmlhost::Kind;

constexpr const char16_t* kClassName = u"Shell Embedding";
constexpr const char16_t* kSettingsKey = u"Software\\Kestrova\\Platform\\Browser";
constexpr const char16_t* kMessageCaption = u"Message from webpage";
// Must not be 0, which TrackPopupMenu returns when the menu is dismissed without a choice.
constexpr UINT kRefreshCommand = 1;
constexpr std::size_t kKeptNavigations = 256;

// The private interface behind LoadHtmlIntoBrowser and the test hooks.
inline constexpr IID IID_IKesBrowserPage = {0x5B0C8E1D, 0x2F7A, 0x4C39, {0x9E, 0x61, 0x3D, 0x84, 0xA7, 0x12, 0xC5, 0x0F}};
// The helpers at the end of the file are given a plain IWebBrowser2 and query it for this
// interface, so a browser of another implementation is refused instead of being cast blindly. The
// protected destructor leaves Release as the way to let go of it.
struct IKesBrowserPage : IUnknown {
    virtual HRESULT LoadHtml(LPCWSTR html, LPCWSTR baseUrl) = 0;
    virtual HRESULT RunScript(const std::string& script, HtmlHostChannel::ScriptAnswer& answer) = 0;
    virtual DWORD PageProcessId() = 0;

protected:
    ~IKesBrowserPage() = default;
};

// Guards both g_navigations and g_failNext, which all the browsers of the process share.
std::mutex g_testLock;
std::vector<test::BrowserNavigation> g_navigations;
// Works once: CreateWebBrowser sets it back to S_OK when it returns the failure.
HRESULT g_failNext = S_OK;

// Asks for the size first and then for the text. A missing key or value, another type and an empty
// value all come back as the empty text, which callers take as "not set".
std::u16string ReadSetting(const char16_t* name) {
    HKEY key = nullptr;
    std::u16string value;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kSettingsKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return value;
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS && type == REG_SZ && size > 0) {
        // The size counts bytes, and a stored text need not end in a terminator. The extra zeroed
        // character makes c_str() stop in any case: 10 bytes give a buffer of 5 + 1 characters.
        std::u16string buffer(size / sizeof(WCHAR) + 1, u'\0');
        if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(buffer.data()), &size) ==
            ERROR_SUCCESS)
            value.assign(buffer.c_str());
    }
    RegCloseKey(key);
    return value;
}

DWORD ReadDwordSetting(const char16_t* name) {
    HKEY key = nullptr;
    DWORD value = 0;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kSettingsKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return value;
    DWORD type = 0, size = sizeof value;
    // A value of another type may already have been written into the buffer, so it is set back to
    // 0. A missing setting and a stored 0 therefore look the same.
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size) != ERROR_SUCCESS ||
        type != REG_DWORD)
        value = 0;
    RegCloseKey(key);
    return value;
}

// The screen's display when the window system runs on one (the page shows there); otherwise the
// setting's, then the environment's.
std::string Display() {
    if (std::string screen = ui_detail::ScreenDisplayName(); !screen.empty()) return screen;
    const std::u16string setting = ReadSetting(u"Display");
    if (!setting.empty()) return Utf16ToUtf8(setting);
    // An unset variable gives the empty text, which makes CreateWebBrowser refuse to create a
    // browser.
    const char* env = std::getenv("DISPLAY");
    return env ? env : "";
}

// kes_htmlhost beside the platform library, unless the setting names another program.
std::string PageProgram() {
    const std::u16string setting = ReadSetting(u"Program");
    if (!setting.empty()) return Utf16ToUtf8(setting);
    // The address of a function in this library leads dladdr to the library's own file. A path of
    // /opt/app/lib.so gives /opt/app/kes_htmlhost, and a path without a slash gives
    // ./kes_htmlhost.
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&detail::CreateWebBrowser), &info) == 0 || !info.dli_fname) return {};
    std::string path = info.dli_fname;
    const auto slash = path.rfind('/');
    return (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/kes_htmlhost";
}

// Goes by length, so an empty text gives an allocated empty BSTR, not a null one. The caller must
// free the result or hand it to a VARIANT that gets cleared.
BSTR NewBstr(const std::u16string& text) { return SysAllocStringLen(text.data(), static_cast<UINT>(text.size())); }

// GTK key values of the keys the page takes from the control window.
unsigned KeyValue(WPARAM key) {
    // GetKeyState sets the top bit while a key is down, which makes the SHORT negative. Letter
    // keys arrive as upper-case codes, so without shift 'A' (65) becomes 'a' (97).
    const bool shift = GetKeyState(0x10) < 0;
    if (key >= 'A' && key <= 'Z') return static_cast<unsigned>(shift ? key : key + ('a' - 'A'));
    if (key >= '0' && key <= '9') return static_cast<unsigned>(key);
    switch (key) {
    case 0x08: return 0xFF08;  // back space
    case 0x09: return 0xFF09;  // tab
    case 0x0D: return 0xFF0D;  // return
    case 0x1B: return 0xFF1B;  // escape
    case 0x20: return 0x20;
    case 0x23: return 0xFF57;  // end
    case 0x24: return 0xFF50;  // home
    case 0x25: return 0xFF51;  // left
    case 0x26: return 0xFF52;  // up
    case 0x27: return 0xFF53;  // right
    case 0x28: return 0xFF54;  // down
    case 0x2E: return 0xFFFF;  // delete
    // Zero marks a key without a page counterpart, and Key does not send it.
    default: return 0;
    }
}

// The OnSecurityProblem code for the certificate flags the page program reports.
DWORD SecurityProblem(unsigned flags) {
    // The order of the tests is the priority when several flags are set: 0x05 reports the invalid
    // CA, not the date. Flags outside those tested fall through to the general code.
    if (flags & 0x01) return ERROR_INTERNET_INVALID_CA;
    if (flags & 0x02) return ERROR_INTERNET_SEC_CERT_CN_INVALID;
    if (flags & (0x04 | 0x08)) return ERROR_INTERNET_SEC_CERT_DATE_INVALID;
    if (flags & 0x10) return ERROR_INTERNET_SEC_CERT_REVOKED;
    return ERROR_INTERNET_SEC_INVALID_CERT;
}

// One reference count serves all the interfaces, and the connection point is this same object, so
// a sink's host holding the point keeps the browser alive. The site, the sinks and the document
// are raw counted pointers, which Close has to release because the destructor does not.
class WebBrowser final : public IWebBrowser2,
                         public IOleObject,
                         public IOleWindow,
                         public IConnectionPointContainer,
                         public IConnectionPoint,
                         public IKesBrowserPage {
public:
    WebBrowser() = default;

    // IUnknown
    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        // COM compares IUnknown pointers to tell whether two interfaces belong to one object, so
        // IUnknown must come out through the same base each time. Several bases derive from it, so
        // the cast has to name one.
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch) || IsEqualIID(riid, IID_IWebBrowser2))
            *object = static_cast<IWebBrowser2*>(this);
        else if (IsEqualIID(riid, IID_IOleObject))
            *object = static_cast<IOleObject*>(this);
        else if (IsEqualIID(riid, IID_IOleWindow))
            *object = static_cast<IOleWindow*>(this);
        else if (IsEqualIID(riid, IID_IConnectionPointContainer))
            *object = static_cast<IConnectionPointContainer*>(this);
        else if (IsEqualIID(riid, IID_IKesBrowserPage))
            *object = static_cast<IKesBrowserPage*>(this);
        else
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override {
        const ULONG left = --m_refs;
        if (left == 0) {
            // The defaulted destructor releases no COM pointers and destroys no window, so this
            // has to come before the delete.
            Close(OLECLOSE_NOSAVE);
            delete this;
        }
        return left;
    }

    // IDispatch: the browser is called through its interface, not by name.
    HRESULT GetTypeInfoCount(UINT* count) override {
        if (!count) return E_POINTER;
        *count = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
        if (info) *info = nullptr;
        return E_NOTIMPL;
    }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT count, LCID, DISPID* ids) override {
        if (ids)
            for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
        return DISP_E_UNKNOWNNAME;
    }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return DISP_E_MEMBERNOTFOUND;
    }

    // IWebBrowser2
    HRESULT Navigate(BSTR url, VARIANT*, VARIANT*, VARIANT*, VARIANT*) override {
        if (!url) return E_INVALIDARG;
        // Before DoVerb and after the page has ended there is no channel, hence OLE_E_NOTRUNNING.
        // Success means that the request was sent; how the load goes arrives later as frames, and
        // those clear the busy flag set here. The optional variants are ignored.
        if (!m_channel || !m_channel->Send(Kind::Navigate, {Utf16ToUtf8(std::u16string_view(url, SysStringLen(url)))}))
            return OLE_E_NOTRUNNING;
        m_busy = true;
        return S_OK;
    }
    HRESULT Navigate2(VARIANT* url, VARIANT* flags, VARIANT* target, VARIANT* postData, VARIANT* headers) override {
        if (!url) return E_INVALIDARG;
        // Script hosts may pass the address as a reference to another VARIANT. One such level is
        // followed, and what it leads to must be a BSTR.
        const VARIANT* value = url->vt == (VT_BYREF | VT_VARIANT) ? url->pvarVal : url;
        if (!value || value->vt != VT_BSTR) return E_INVALIDARG;
        return Navigate(value->bstrVal, flags, target, postData, headers);
    }
    HRESULT Stop() override {
        if (!m_channel || !m_channel->Send(Kind::Stop, {})) return OLE_E_NOTRUNNING;
        m_busy = false;
        return S_OK;
    }
    HRESULT get_Document(IDispatch** document) override {
        if (!document) return E_POINTER;
        *document = nullptr;
        // Until a first document has completed, the caller gets null together with S_OK.
        // QueryInterface adds the reference that the caller must release.
        if (m_document) m_document->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(document));
        return S_OK;
    }
    HRESULT get_LocationURL(BSTR* url) override {
        if (!url) return E_POINTER;
        *url = NewBstr(m_url);
        return S_OK;
    }
    HRESULT get_Busy(VARIANT_BOOL* busy) override {
        if (!busy) return E_POINTER;
        *busy = m_busy ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    // Ends the page program; the control window stays, empty.
    HRESULT Quit() override {
        EndPage();
        return S_OK;
    }

    // IOleObject
    HRESULT SetClientSite(IOleClientSite* site) override {
        // The new site gains its reference before the old one loses its own, so setting the same
        // site again cannot destroy it in between.
        if (site) site->AddRef();
        if (m_site) m_site->Release();
        m_site = site;
        if (!site) return S_OK;
        // What the host wants of the page's look, and where it keeps its options (recorded only).
        IDocHostUIHandler* handler = UiHandler();
        if (handler) {
            // Zeroed first, so the string pointers stay null unless the host fills them; what it
            // allocates is freed here. The flags take effect when DoVerb builds the program's
            // arguments, so a site set after activation does not change the scroll bars of the
            // running page.
            DOCHOSTUIINFO info{};
            info.cbSize = sizeof info;
            if (handler->GetHostInfo(&info) == S_OK) m_hostFlags = info.dwFlags;
            if (info.pchHostCss) CoTaskMemFree(info.pchHostCss);
            if (info.pchHostNS) CoTaskMemFree(info.pchHostNS);
            LPOLESTR keyPath = nullptr;
            if (handler->GetOptionKeyPath(&keyPath, 0) == S_OK && keyPath) m_optionKeyPath = keyPath;
            if (keyPath) CoTaskMemFree(keyPath);
            handler->Release();
        }
        return S_OK;
    }
    HRESULT GetClientSite(IOleClientSite** site) override {
        if (!site) return E_POINTER;
        *site = m_site;
        if (m_site) m_site->AddRef();
        return S_OK;
    }
    HRESULT Close(DWORD) override {
        // Each member is cleared once it has been released, so the Close made by the last Release
        // finds nothing left to do after an explicit one.
        if (m_window) {
            // A window whose parent is being destroyed goes later: it must not reach this object.
            SetWindowLongPtrW(m_window, GWLP_USERDATA, 0);
            DestroyWindow(m_window);
            m_window = nullptr;
        }
        EndPage();
        if (m_document) {
            m_document->Release();
            m_document = nullptr;
        }
        for (auto& sink : m_sinks) sink.second->Release();
        m_sinks.clear();
        if (m_site) {
            m_site->Release();
            m_site = nullptr;
        }
        return S_OK;
    }
    HRESULT DoVerb(LONG verb, LPMSG, IOleClientSite* activeSite, LONG, HWND parent, const RECT* position) override {
        if (verb != OLEIVERB_INPLACEACTIVATE && verb != OLEIVERB_SHOW && verb != OLEIVERB_PRIMARY) return E_NOTIMPL;
        // An active control answers success without moving or restarting; the position given is
        // not looked at.
        if (m_window) return S_OK;
        if (!parent || !position) return E_INVALIDARG;
        // Goes through SetClientSite so that the host's flags are known before the arguments are
        // put together below. A site set earlier stays in place.
        if (activeSite && !m_site) SetClientSite(activeSite);
        if (!RegisterWindowClass()) return HRESULT_FROM_WIN32(GetLastError());
        // An empty or inverted rectangle still gives one pixel: left 10 and right 10 become width
        // 1.
        const int width = std::max<LONG>(1, position->right - position->left);
        const int height = std::max<LONG>(1, position->bottom - position->top);
        HWND window = CreateWindowExW(0, kClassName, u"", WS_CHILD | WS_VISIBLE, position->left, position->top, width,
                                      height, parent, nullptr, GetModuleHandleW(nullptr), nullptr);
        if (!window) return HRESULT_FROM_WIN32(GetLastError());

        HtmlHostChannel::Options options;
        options.program = PageProgram();
        options.display = Display();
        options.arguments = {"--width=" + std::to_string(width), "--height=" + std::to_string(height)};
        if (m_hostFlags & DOCHOSTUIFLAG_SCROLL_NO) options.arguments.push_back("--no-scroll-bars");
        // The settings are the starting values and the site may replace them, so SiteTrust has to
        // run before either argument is added.
        std::u16string caFile = ReadSetting(u"CAFile");
        bool ignoreCertificateErrors = ReadDwordSetting(u"IgnoreCertificateErrors") == 1;
        SiteTrust(caFile, ignoreCertificateErrors);
        if (!caFile.empty()) options.arguments.push_back("--ca-file=" + Utf16ToUtf8(caFile));
        if (ignoreCertificateErrors) options.arguments.push_back("--ignore-certificate-errors");
        // On a screen the page plugs its window into a socket over the control's and takes its
        // input there; headless it sends pictures.
        const ui_detail::EmbedSite site = ui_detail::OpenEmbedSite(window);
        if (site.window) {
            // The socket's window number has meaning on its own display, so that display replaces
            // the one chosen above.
            options.display = site.display;
            options.arguments.push_back("--plug=" + std::to_string(site.window));
        }
        DWORD error = ERROR_SUCCESS;
        m_channel = HtmlHostChannel::Start(options, error);
        // The start error is kept in a local variable, because the clean-up calls can change the
        // thread's last error. m_window is still null at this point, so the host can activate the
        // control again.
        if (!m_channel) {
            if (site.window) ui_detail::CloseEmbedSite(window);
            DestroyWindow(window);
            SetLastError(error);
            return HRESULT_FROM_WIN32(error);
        }
        m_window = window;
        // Until this pointer is set, WindowProc leaves all messages to the default handling. It is
        // set before Attach so that a frames message finds the object. The callback captures this
        // object without a reference; the one taken in WindowProc keeps it alive while frames are
        // drained.
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        m_channel->Attach(window, [this](Frame& f) { Handle(f); });
        return S_OK;
    }

    // IOleWindow
    HRESULT GetWindow(HWND* window) override {
        if (!window) return E_POINTER;
        *window = m_window;
        return m_window ? S_OK : E_FAIL;
    }
    HRESULT ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }

    // IConnectionPointContainer: the one point, DWebBrowserEvents2.
    HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** point) override {
        if (!point) return E_POINTER;
        *point = nullptr;
        if (!IsEqualIID(iid, DIID_DWebBrowserEvents2)) return CONNECT_E_NOCONNECTION;
        *point = static_cast<IConnectionPoint*>(this);
        // The point is this object itself, so the caller's reference counts on the browser.
        AddRef();
        return S_OK;
    }

    // IConnectionPoint
    HRESULT GetConnectionInterface(IID* iid) override {
        if (!iid) return E_POINTER;
        *iid = DIID_DWebBrowserEvents2;
        return S_OK;
    }
    HRESULT GetConnectionPointContainer(IConnectionPointContainer** container) override {
        if (!container) return E_POINTER;
        *container = static_cast<IConnectionPointContainer*>(this);
        AddRef();
        return S_OK;
    }
    HRESULT Advise(IUnknown* sink, DWORD* cookie) override {
        if (!sink || !cookie) return E_POINTER;
        IDispatch* dispatch = nullptr;
        // A sink may know the events interface by its own IID or be a plain IDispatch; either will
        // do, since events are delivered through Invoke.
        if (FAILED(sink->QueryInterface(DIID_DWebBrowserEvents2, reinterpret_cast<void**>(&dispatch))) &&
            FAILED(sink->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch))))
            return E_NOINTERFACE;  // CONNECT_E_CANNOTCONNECT's meaning
        *cookie = m_nextCookie++;
        // The reference gained from QueryInterface moves into the list; Unadvise or Close gives it
        // back.
        m_sinks.emplace_back(*cookie, dispatch);
        return S_OK;
    }
    HRESULT Unadvise(DWORD cookie) override {
        for (auto it = m_sinks.begin(); it != m_sinks.end(); ++it)
            if (it->first == cookie) {
                it->second->Release();
                m_sinks.erase(it);
                return S_OK;
            }
        return CONNECT_E_NOCONNECTION;
    }

    // IKesBrowserPage
    HRESULT LoadHtml(LPCWSTR html, LPCWSTR baseUrl) override {
        if (!html) return E_INVALIDARG;
        // A null base address travels as an empty field, so the frame has two fields either way.
        if (!m_channel || !m_channel->Send(Kind::LoadHtml, {Utf16ToUtf8(html), baseUrl ? Utf16ToUtf8(baseUrl) : ""}))
            return OLE_E_NOTRUNNING;
        m_busy = true;
        return S_OK;
    }
    HRESULT RunScript(const std::string& script, HtmlHostChannel::ScriptAnswer& answer) override {
        if (!m_channel) return OLE_E_NOTRUNNING;
        return m_channel->RunScript(script, answer);
    }
    DWORD PageProcessId() override {
        // A program that has already ended counts as none, even while its channel is still held.
        return m_channel && !m_channel->Ended() ? static_cast<DWORD>(m_channel->Pid()) : 0;
    }

private:
    ~WebBrowser() = default;

    static bool RegisterWindowClass() {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        // The class is registered once per process and shared by all the controls. If another
        // thread registers it between this look and the call below, ERROR_CLASS_ALREADY_EXISTS
        // counts as success.
        if (GetClassInfoExW(nullptr, kClassName, &wc)) return true;
        // The lookup may have written into the structure, so it starts again from zero.
        wc = WNDCLASSEXW{};
        wc.cbSize = sizeof wc;
        wc.style = CS_GLOBALCLASS;
        wc.lpfnWndProc = WindowProc;
        wc.lpszClassName = kClassName;
        return RegisterClassExW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
    }

    static LRESULT WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        auto* self = reinterpret_cast<WebBrowser*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        // True during creation, before DoVerb has stored the pointer, and again after Close or
        // WM_DESTROY has cleared it.
        if (!self) return DefWindowProcW(window, message, wParam, lParam);
        switch (message) {
        case HtmlHostChannel::kFramesMessage:
            if (self->m_channel) {
                self->AddRef();  // a handler may release the host's last reference
                // A handler may call Quit or Close, which empty m_channel; this copy keeps the
                // channel alive until Drain has returned.
                auto channel = self->m_channel;
                channel->Drain();
                self->Release();
            }
            return 0;
        case WM_PAINT: self->Paint(); return 0;
        // Claims the background as erased, because Paint fills the whole client area itself;
        // erasing here as well would flicker.
        case WM_ERASEBKGND: return 1;
        case WM_SIZE:
            // The low word is the width and the high word the height: 0x01E00280 means 640 by 480.
            if (self->m_channel)
                self->m_channel->Send(Kind::Resize, {std::to_string(LOWORD(static_cast<DWORD_PTR>(lParam))),
                                                     std::to_string(HIWORD(static_cast<DWORD_PTR>(lParam)))});
            return 0;
        case WM_KEYDOWN:
        case WM_KEYUP:
            self->Key(window, message, wParam, lParam);
            return 0;
        case WM_CONTEXTMENU: self->ContextMenu(window, lParam); return 0;
        // Reached when the window goes without Close, for instance along with its parent. The
        // object lives on while it is referenced, and with m_window null again DoVerb can build a
        // new window.
        case WM_DESTROY:
            SetWindowLongPtrW(window, GWLP_USERDATA, 0);
            self->m_window = nullptr;
            self->EndPage();
            ui_detail::CloseEmbedSite(window);
            return 0;
        default: return DefWindowProcW(window, message, wParam, lParam);
        }
    }

    void EndPage() {
        if (!m_channel) return;
        // The member is emptied before the channel closes, so anything that runs during Close
        // already finds the browser without a page.
        auto channel = std::move(m_channel);
        channel->Close();
        m_busy = false;
    }

    template <typename Interface>
    Interface* SiteInterface(REFIID iid) {
        // Null stands both for no site and for a site without the interface, so callers treat the
        // two alike. A non-null result carries a reference that the caller releases.
        if (!m_site) return nullptr;
        Interface* p = nullptr;
        if (FAILED(m_site->QueryInterface(iid, reinterpret_cast<void**>(&p)))) return nullptr;
        return p;
    }
    IDocHostUIHandler* UiHandler() { return SiteInterface<IDocHostUIHandler>(IID_IDocHostUIHandler); }

    // The site's own trust for this control, when it gives one.
    void SiteTrust(std::u16string& caFile, bool& ignoreCertificateErrors) {
        auto* provider = SiteInterface<IServiceProvider>(IID_IServiceProvider);
        if (!provider) return;
        IKesBrowserTrust* trust = nullptr;
        if (SUCCEEDED(provider->QueryService(IID_IKesBrowserTrust, IID_IKesBrowserTrust,
                                             reinterpret_cast<void**>(&trust))) &&
            trust) {
            BSTR file = nullptr;
            BOOL ignore = FALSE;
            // S_OK replaces both values together: an empty file name drops the CAFile setting
            // instead of keeping it. With any other result the settings stand.
            if (trust->GetBrowserTrust(&file, &ignore) == S_OK) {
                caFile = file && *file ? Utf8ToUtf16(ToLinuxPath(file)) : std::u16string();
                ignoreCertificateErrors = ignore != FALSE;
            }
            if (file) SysFreeString(file);
            trust->Release();
        }
        provider->Release();
    }

    // Sends one DWebBrowserEvents2 member to every sink (arguments last first, as Invoke takes them).
    void Fire(DISPID id, VARIANT* args, UINT count) {
        // A sink may advise or unadvise while it handles the event, which changes m_sinks. The
        // copy keeps the loop steady, and the added references keep each sink alive until its turn
        // is over. All the sinks get the same argument array, so a later one sees what an earlier
        // one wrote through a reference. The caller keeps ownership of the arguments.
        auto sinks = m_sinks;
        for (auto& s : sinks) s.second->AddRef();
        for (auto& s : sinks) {
            DISPPARAMS params{args, nullptr, count, 0};
            s.second->Invoke(id, IID_IUnknown, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr);
            s.second->Release();
        }
    }

    void Handle(Frame& f) {
        // Sinks and the site can drop the host's references during any of these cases. The
        // matching Release may therefore destroy the object, so nothing may touch its members
        // after it.
        AddRef();
        switch (f.kind) {
        case Kind::BeforeNavigate: BeforeNavigate(f); break;
        case Kind::Document: DocumentComplete(f); break;
        case Kind::Title: {
            const std::u16string title = Utf8ToUtf16(f.Field(0));
            // The document gets the title before the event goes out, so a sink that reads it there
            // sees the new one.
            if (m_document) m_document->SetTitle(title);
            VARIANT arg;
            VariantInit(&arg);
            arg.vt = VT_BSTR;
            arg.bstrVal = NewBstr(title);
            Fire(DISPID_TITLECHANGE, &arg, 1);
            VariantClear(&arg);
            break;
        }
        case Kind::Dialog: Dialog(f); break;
        case Kind::CertificateProblem: {
            m_busy = false;
            // Told for its information: the page stays unloaded whatever it answers.
            if (auto* provider = SiteInterface<IServiceProvider>(IID_IServiceProvider)) {
                IHttpSecurity* security = nullptr;
                if (SUCCEEDED(provider->QueryService(IID_IHttpSecurity, IID_IHttpSecurity,
                                                     reinterpret_cast<void**>(&security))) &&
                    security) {
                    // The flags arrive as decimal text: "2" is reported as
                    // ERROR_INTERNET_SEC_CERT_CN_INVALID.
                    security->OnSecurityProblem(SecurityProblem(static_cast<unsigned>(std::strtoul(f.Field(1).c_str(), nullptr, 10))));
                    security->Release();
                }
                provider->Release();
            }
            break;
        }
        case Kind::LoadFailed: m_busy = false; break;
        case Kind::Picture: Picture(f); break;
        default: break;  // new-window requests are refused by the page program itself
        }
        Release();
    }

    void BeforeNavigate(const Frame& f) {
        const std::u16string url = Utf8ToUtf16(f.Field(1));
        VARIANT urlValue, flags, target, postData, headers;
        // These five own what is put into them and are cleared after the event, including anything
        // a sink has put in their place. postData stays VT_EMPTY.
        for (VARIANT* v : {&urlValue, &flags, &target, &postData, &headers}) VariantInit(v);
        urlValue.vt = VT_BSTR;
        urlValue.bstrVal = NewBstr(url);
        flags.vt = VT_I4;
        flags.lVal = 0;
        target.vt = VT_BSTR;
        target.bstrVal = NewBstr(u"");
        headers.vt = VT_BSTR;
        headers.bstrVal = NewBstr(u"");
        VARIANT_BOOL cancel = VARIANT_FALSE;
        VARIANT args[7];
        for (VARIANT& a : args) VariantInit(&a);
        args[6].vt = VT_DISPATCH;
        // Lent without an added reference, which is why args itself must not be cleared with
        // VariantClear.
        args[6].pdispVal = static_cast<IWebBrowser2*>(this);
        VARIANT* refs[] = {&urlValue, &flags, &target, &postData, &headers};
        // Arguments go last first: i = 0, the address, lands in args[5] and i = 4, the headers, in
        // args[1], leaving args[0] for the cancel flag and args[6] for the browser.
        for (int i = 0; i < 5; ++i) {
            args[5 - i].vt = VT_BYREF | VT_VARIANT;
            args[5 - i].pvarVal = refs[i];
        }
        args[0].vt = VT_BYREF | VT_BOOL;
        args[0].pboolVal = &cancel;
        Fire(DISPID_BEFORENAVIGATE2, args, 7);
        for (VARIANT* v : {&urlValue, &flags, &target, &postData, &headers}) VariantClear(v);
        // The cancel flag is the one value read back. An address changed by a sink has no effect
        // on the navigation.
        const bool cancelled = cancel != VARIANT_FALSE;
        {
            // Kept for the test hooks; only the latest ones, so that a long run does not grow it.
            std::lock_guard<std::mutex> guard(g_testLock);
            if (g_navigations.size() >= kKeptNavigations) g_navigations.erase(g_navigations.begin());
            g_navigations.push_back({url, cancelled});
        }
        // Navigations without this mark leave the busy state alone, though the sinks are asked
        // about them too.
        if (f.Field(2) == "1") m_busy = !cancelled;
        // The answer repeats the request's own field 0, with "1" to go on and "0" to stop. A sink
        // may have closed the browser during the event, hence the check.
        if (m_channel) m_channel->Send(Kind::Decide, {f.Field(0), cancelled ? "0" : "1"});
    }

    void DocumentComplete(const Frame& f) {
        // Address, busy flag and document are all updated before the events, so a sink that asks
        // the browser for them gets the finished page.
        m_url = Utf8ToUtf16(f.Field(0));
        m_busy = false;
        // Gives up this object's own reference; a host that still holds the old document keeps it
        // alive.
        if (m_document) m_document->Release();
        m_document = new HtmlDocument(m_channel, m_url, Utf8ToUtf16(f.Field(1)));
        VARIANT urlValue;
        VariantInit(&urlValue);
        urlValue.vt = VT_BSTR;
        urlValue.bstrVal = NewBstr(m_url);
        VARIANT args[2];
        VariantInit(&args[0]);
        VariantInit(&args[1]);
        args[1].vt = VT_DISPATCH;
        args[1].pdispVal = static_cast<IWebBrowser2*>(this);
        args[0].vt = VT_BYREF | VT_VARIANT;
        args[0].pvarVal = &urlValue;
        // Both events take the same two arguments, the browser in args[1] and a reference to the
        // address in args[0], so one array serves for both.
        Fire(DISPID_NAVIGATECOMPLETE2, args, 2);
        Fire(DISPID_DOCUMENTCOMPLETE, args, 2);
        VariantClear(&urlValue);
        if (IDocHostUIHandler* handler = UiHandler()) {
            handler->UpdateUI();
            handler->Release();
        }
    }

    // alert and confirm: the host's message box when it shows one, otherwise the browser's own.
    void Dialog(const Frame& f) {
        // Any kind other than "confirm" is shown as an alert, with an OK button alone.
        const bool confirm = f.Field(1) == "confirm";
        std::u16string text = Utf8ToUtf16(f.Field(2));
        std::u16string caption = kMessageCaption;
        const DWORD type = confirm ? (MB_OKCANCEL | MB_ICONQUESTION) : (MB_OK | MB_ICONWARNING);
        LRESULT answer = 0;
        bool shown = false;
        if (auto* showUi = SiteInterface<IDocHostShowUI>(IID_IDocHostShowUI)) {
            // S_OK means that the host has shown the message and filled in the answer. With any
            // other result the text would go unseen, so the message box below takes over.
            shown = showUi->ShowMessage(m_window, text.data(), caption.data(), type, nullptr, 0, &answer) == S_OK;
            showUi->Release();
        }
        if (!shown) answer = MessageBoxW(m_window, text.c_str(), caption.c_str(), type);
        // The browser may have been closed while the message was open, so the channel is checked
        // again. A cancelled confirm sends "0".
        if (m_channel) m_channel->Send(Kind::DialogAnswer, {f.Field(0), answer == IDOK ? "1" : "0"});
    }

    void Picture(const Frame& f) {
        const long width = std::strtol(f.Field(0).c_str(), nullptr, 10);
        const long height = std::strtol(f.Field(1).c_str(), nullptr, 10);
        const long stride = std::strtol(f.Field(2).c_str(), nullptr, 10);
        // The numbers arrive as text, and strtol turns unreadable text into 0, which is refused
        // here. A row must hold 4 bytes per pixel, so a width of 100 needs a stride of at least
        // 400.
        if (f.fd < 0 || width <= 0 || height <= 0 || width > 16384 || height > 16384 || stride < width * 4) return;
        const std::size_t size = static_cast<std::size_t>(stride) * static_cast<std::size_t>(height);
        struct stat st{};
        // Reading a mapping beyond the end of its file raises SIGBUS, so the file must cover all
        // the rows before it is mapped.
        if (::fstat(f.fd, &st) != 0 || static_cast<std::size_t>(st.st_size) < size) return;
        void* block = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, f.fd, 0);
        if (block == MAP_FAILED) return;
        m_pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
        // Rows are packed while copying, because StretchDIBits expects 32-bit rows without
        // padding. With width 100 and stride 512, row 1 is read from byte 512 and stored from
        // pixel 100.
        for (long y = 0; y < height; ++y)
            std::memcpy(&m_pixels[static_cast<std::size_t>(y * width)], static_cast<const char*>(block) + y * stride,
                        static_cast<std::size_t>(width) * 4);
        ::munmap(block, size);
        m_pictureWidth = static_cast<int>(width);
        m_pictureHeight = static_cast<int>(height);
        if (m_window) InvalidateRect(m_window, nullptr, FALSE);
    }

    void Paint() {
        PAINTSTRUCT ps{};
        HDC dc = BeginPaint(m_window, &ps);
        RECT client{};
        GetClientRect(m_window, &client);
        // The picture can be smaller than the window, for instance just after a resize, and
        // nothing else clears the rest.
        FillRect(dc, &client, reinterpret_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
        if (!m_pixels.empty()) {
            BITMAPINFO info{};
            info.bmiHeader.biSize = sizeof info.bmiHeader;
            info.bmiHeader.biWidth = m_pictureWidth;
            info.bmiHeader.biHeight = -m_pictureHeight;  // top-down rows
            info.bmiHeader.biPlanes = 1;
            info.bmiHeader.biBitCount = 32;
            info.bmiHeader.biCompression = BI_RGB;
            // Source and target sizes are equal, so nothing is scaled; an outdated picture is
            // drawn at its own size until the next one arrives.
            StretchDIBits(dc, 0, 0, m_pictureWidth, m_pictureHeight, 0, 0, m_pictureWidth, m_pictureHeight,
                          m_pixels.data(), &info, DIB_RGB_COLORS, SRCCOPY);
        }
        EndPaint(m_window, &ps);
    }

    // The host sees each key first; what it does not take goes to the page.
    void Key(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        if (IDocHostUIHandler* handler = UiHandler()) {
            MSG msg{};
            msg.hwnd = window;
            msg.message = message;
            msg.wParam = wParam;
            msg.lParam = lParam;
            const HRESULT hr = handler->TranslateAccelerator(&msg, nullptr, 0);
            handler->Release();
            if (hr == S_OK) return;
        }
        const unsigned keyValue = KeyValue(wParam);
        if (keyValue && m_channel)
            m_channel->Send(Kind::Key, {"0", std::to_string(keyValue), message == WM_KEYDOWN ? "1" : "0"});
    }

    // The host may suppress the browser's own menu (S_OK); that menu offers to load the page again.
    void ContextMenu(HWND window, LPARAM lParam) {
        // These macros keep the sign, which matters on a screen left of or above the primary one:
        // a low word of 0xFFFF is x = -1, not 65535.
        POINT point{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
        if (IDocHostUIHandler* handler = UiHandler()) {
            const HRESULT hr = handler->ShowContextMenu(CONTEXT_MENU_DEFAULT, &point, nullptr, nullptr);
            handler->Release();
            if (hr == S_OK) return;
        }
        HMENU menu = CreatePopupMenu();
        if (!menu) return;
        AppendMenuW(menu, MF_STRING, kRefreshCommand, u"&Refresh");
        // The menu runs its own message loop, in which the host may release the browser, and m_url
        // and Navigate are still needed afterwards.
        AddRef();
        const UINT chosen = static_cast<UINT>(
            TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON, point.x, point.y, 0, window, nullptr));
        DestroyMenu(menu);
        // Before a first page has completed there is no address to load again, so the choice does
        // nothing.
        if (chosen == kRefreshCommand && !m_url.empty()) {
            BSTR url = NewBstr(m_url);
            Navigate(url, nullptr, nullptr, nullptr, nullptr);
            SysFreeString(url);
        }
        Release();
    }

    // Starts at 1 for the creator; CreateWebBrowser gives that reference back after its
    // QueryInterface.
    std::atomic<ULONG> m_refs{1};
    IOleClientSite* m_site = nullptr;
    std::vector<std::pair<DWORD, IDispatch*>> m_sinks;
    DWORD m_nextCookie = 1;
    // Null until DoVerb has fully succeeded, and again after Close or the window's destruction.
    HWND m_window = nullptr;
    // Null before activation and after EndPage, so each use needs a check, above all after a call
    // into the host.
    std::shared_ptr<HtmlHostChannel> m_channel;
    // Holds one reference. It stays after Quit, so the last document can still be asked for once
    // its page has ended.
    HtmlDocument* m_document = nullptr;
    std::u16string m_url;
    bool m_busy = false;
    DWORD m_hostFlags = 0;
    std::u16string m_optionKeyPath;
    // Packed rows of m_pictureWidth pixels, top row first; empty until a picture has arrived.
    std::vector<std::uint32_t> m_pixels;
    int m_pictureWidth = 0;
    int m_pictureHeight = 0;
};

// A result that is not null carries a reference, which the caller must release.
IKesBrowserPage* PageOf(IWebBrowser2* browser) {
    IKesBrowserPage* page = nullptr;
    if (!browser || FAILED(browser->QueryInterface(IID_IKesBrowserPage, reinterpret_cast<void**>(&page)))) return nullptr;
    return page;
}

}  // namespace

HRESULT LoadHtmlIntoBrowser(IWebBrowser2* browser, LPCWSTR html, LPCWSTR baseUrl) {
    IKesBrowserPage* page = PageOf(browser);
    // Tells a missing browser from one that is not this implementation.
    if (!page) return browser ? E_NOINTERFACE : E_POINTER;
    const HRESULT hr = page->LoadHtml(html, baseUrl);
    page->Release();
    return hr;
}

namespace detail {

HRESULT CreateWebBrowser(REFIID riid, void** object) {
    {
        std::lock_guard<std::mutex> guard(g_testLock);
        if (FAILED(g_failNext)) {
            const HRESULT hr = g_failNext;
            g_failNext = S_OK;
            // An HRESULT made from a Win32 error carries that error in its low word: 0x80070005
            // sets 5, while 0x80004005 has another facility and sets 31.
            SetLastError((static_cast<DWORD>(hr) & 0xFFFF0000u) == 0x80070000u ? (static_cast<DWORD>(hr) & 0xFFFFu) : 31);  // ERROR_GEN_FAILURE
            return hr;
        }
    }
    if (Display().empty()) {  // pages need an X display, even under a headless window system
        SetLastError(ERROR_DEVICE_NOT_AVAILABLE);
        return HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_AVAILABLE);
    }
    auto* browser = new WebBrowser;
    const HRESULT hr = browser->QueryInterface(riid, object);
    // QueryInterface took a reference of its own for the caller. Dropping the first one leaves the
    // caller as the owner, or destroys the browser when the interface was refused.
    browser->Release();
    return hr;
}

}  // namespace detail

namespace test {

std::vector<BrowserNavigation> BrowserNavigations() {
    std::lock_guard<std::mutex> guard(g_testLock);
    return g_navigations;
}

void ClearBrowserNavigations() {
    std::lock_guard<std::mutex> guard(g_testLock);
    g_navigations.clear();
}

HRESULT FollowLinkInBrowser(IWebBrowser2* browser, LPCWSTR url) {
    if (!url) return E_INVALIDARG;
    // Clicks a temporary link, so the navigation starts inside the page and not through Navigate.
    // The address is quoted by JsStringLiteral, and the document element takes the link when there
    // is no body.
    const std::string script = "(function(){var a=document.createElement(\"a\");a.href=" +
                               detail::JsStringLiteral(url) +
                               ";(document.body||document.documentElement).appendChild(a);a.click();a.remove();})()";
    IKesBrowserPage* page = PageOf(browser);
    if (!page) return E_NOINTERFACE;
    detail::HtmlHostChannel::ScriptAnswer answer;
    HRESULT hr = page->RunScript(script, answer);
    page->Release();
    // A script that throws still counts as a successful exchange with the page program, so its
    // error answer is turned into a failure here.
    if (SUCCEEDED(hr) && answer.kind == "error") hr = DISP_E_EXCEPTION;
    return hr;
}

HRESULT RunScriptInBrowser(IWebBrowser2* browser, LPCWSTR script, std::u16string* result) {
    if (!script) return E_INVALIDARG;
    IKesBrowserPage* page = PageOf(browser);
    if (!page) return E_NOINTERFACE;
    detail::HtmlHostChannel::ScriptAnswer answer;
    HRESULT hr = page->RunScript(Utf16ToUtf8(script), answer);
    page->Release();
    if (SUCCEEDED(hr) && answer.kind == "error") hr = DISP_E_EXCEPTION;
    // Once the script has been sent, the result is written in every case: a failure or an answer
    // that is not a string empties it.
    if (result) *result = SUCCEEDED(hr) && answer.kind == "string" ? Utf8ToUtf16(answer.text) : std::u16string();
    return hr;
}

DWORD BrowserPageProcessId(IWebBrowser2* browser) {
    IKesBrowserPage* page = PageOf(browser);
    if (!page) return 0;
    const DWORD pid = page->PageProcessId();
    page->Release();
    return pid;
}

void FailNextBrowserCreation(HRESULT hr) {
    std::lock_guard<std::mutex> guard(g_testLock);
    // CreateWebBrowser tests with FAILED, so a success code here withdraws a failure that is still
    // pending.
    g_failNext = hr;
}

}  // namespace test

}  // namespace win
