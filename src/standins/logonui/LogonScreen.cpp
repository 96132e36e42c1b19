/*
 * Shows a logon window built from the registered credential providers and signs the console
 * session on with what a tile hands over. Start prepares the session, the window and the
 * providers, then posts one kCredentialsChanged per provider, so the caller's message loop has to
 * run on the same thread. That message leads through Enumerate to Layout; typed text flows back
 * into the tile through WM_COMMAND, and a submit or auto-logon goes through LogOn to
 * CheckAndSignOn. Views refer to tiles by provider pointer and index, so they are dropped before
 * the tiles are released.
 */
#include "standins/logonui/LogonScreen.h"

#include "standins/logonui/LogonSerialization.h"
#include "platform/com/Com.h"
#include "platform/com/ComObject.h"
#include "platform/gdi/Gdi.h"
#include "platform/process/Process.h"
#include "platform/registry/Registry.h"
#include "platform/rt/Module.h"
#include "platform/rt/WinError.h"
#include "platform/security/Logon.h"
#include "platform/session/Wts.h"
#include "platform/sysinfo/ComputerName.h"
#include "platform/text/Text.h"
#include "platform/ui/controls/Controls.h"
#include "platform/ui/dialogs/Dialog.h"
#include "platform/ui/input/Focus.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/controls/StdControls.h"
#include "platform/ui/window/Window.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>

using namespace win;

namespace logonui {
namespace {

constexpr UINT kCredentialsChanged = WM_APP + 1;  // wParam: the provider's index
constexpr UINT kSubmit = WM_APP + 2;              // wParam: the tile's index in the window
constexpr const char16_t* kClassName = u"KesLogonUI";
constexpr int kMargin = 20;
constexpr int kRow = 28;
constexpr int kLabelWidth = 110;
constexpr int kControlWidth = 250;
// Three margins enclose the label and control columns: 3 x 20 + 110 + 250 = 420.
constexpr int kClientWidth = kMargin * 3 + kLabelWidth + kControlWidth;
constexpr int kStatusHeight = 40;
// Control ids are handed out in blocks of 64 per tile, from 1000: the second tile starts at 1064,
// and its field 3 becomes 1067. Ids within a tile stay distinct while its field ids are below 64.
constexpr int kIdsPerTile = 64;
constexpr int kFirstId = 1000;
constexpr NTSTATUS kStatusSuccess = 0;
constexpr NTSTATUS kStatusLogonFailure = static_cast<NTSTATUS>(0xC000006Du);

std::string Narrow(const std::u16string& text) { return Utf16ToUtf8(text); }

// The text form has 38 characters, braces included, plus the terminator.
std::string GuidText(const GUID& guid) {
    WCHAR text[39] = {};
    StringFromGUID2(guid, text, 39);
    return Narrow(text);
}

// Writing through a volatile pointer keeps the compiler from dropping the zeros as dead stores
// before the string is freed.
void WipeBuffer(std::u16string& text) {
    volatile char16_t* p = text.data();
    for (std::size_t i = 0; i < text.size(); ++i) p[i] = 0;
}

// Takes over a string a provider allocated: copies it, zeroes the original and frees it, as such
// texts may hold what the user typed. Null gives an empty string, so an unset out parameter can be
// passed straight in.
std::u16string TakeText(LPWSTR text) {
    std::u16string out = text ? std::u16string(text) : std::u16string();
    if (text) {
        std::memset(text, 0, out.size() * sizeof(WCHAR));
        CoTaskMemFree(text);
    }
    return out;
}

}  // namespace

// One loaded provider with its two event sinks, its field descriptions and its current tiles. The
// references held here are released by ReleaseProviders and ReleaseTiles, not by a destructor.
struct LogonScreen::Provider {
    struct Field {
        DWORD id = 0;
        CREDENTIAL_PROVIDER_FIELD_TYPE type = CPFT_INVALID;
        std::u16string label;
    };
    GUID clsid{};
    // Doubles as the Advise context, and so comes back as the wParam of kCredentialsChanged.
    std::size_t index = 0;
    ICredentialProvider* object = nullptr;
    ProviderSink* sink = nullptr;
    TileSink* tileSink = nullptr;
    std::vector<Field> fields;
    // One reference is held per tile; Enumerate replaces the whole list.
    std::vector<ICredentialProviderCredential*> tiles;
};

// What Layout made for one tile. The pair of provider and index is valid only until that
// provider's tiles are released.
struct LogonScreen::TileView {
    Provider* provider = nullptr;
    std::size_t tile = 0;
    std::map<DWORD, HWND> controls;  // by field id
    std::map<DWORD, CREDENTIAL_PROVIDER_FIELD_TYPE> types;
    // 0 when the tile showed no submit button; DM_GETDEFID tests for that.
    int submitId = 0;
};

// LogonUI's provider events: CredentialsChanged comes from any thread and is handed to the
// window's thread.
class LogonScreen::ProviderSink final
    : public detail::ComObject<ICredentialProviderEvents, IID_ICredentialProviderEvents> {
public:
    HRESULT CredentialsChanged(UINT_PTR context) override {
        // Read once into a local, since Detach can clear the member on another thread between the
        // test and the post.
        const HWND window = m_window.load();
        if (!window) return E_UNEXPECTED;
        // Posting instead of calling keeps the enumeration and the window work on the window's
        // thread, and returns to the provider without waiting.
        return PostMessageW(window, kCredentialsChanged, static_cast<WPARAM>(context), 0) ? S_OK : E_FAIL;
    }
    // A provider that holds on to the sink longer than expected then gets E_UNEXPECTED instead of
    // reaching a dead window.
    void Detach() { m_window = nullptr; }
    explicit ProviderSink(HWND window) : m_window(window) {}

private:
    std::atomic<HWND> m_window;
};

// The tiles' field events: a text a tile changes on the window's thread is shown at once;
// changes from other threads wait for the next enumeration.
class LogonScreen::TileSink final
    : public detail::ComObject<ICredentialProviderCredentialEvents2, IID_ICredentialProviderCredentialEvents2> {
public:
    // Created on the window's thread, whose id is remembered to tell its calls from those of other
    // threads.
    explicit TileSink(LogonScreen* screen) : m_screen(screen), m_thread(GetCurrentThreadId()) {}
    HRESULT QueryInterface(REFIID riid, void** object) override {
        // The newer interface extends the older one, so the same pointer serves a provider that
        // asks for the older.
        if (object && IsEqualIID(riid, IID_ICredentialProviderCredentialEvents)) {
            *object = static_cast<ICredentialProviderCredentialEvents2*>(this);
            AddRef();
            return S_OK;
        }
        return ComObject::QueryInterface(riid, object);
    }
    HRESULT SetFieldState(ICredentialProviderCredential*, DWORD, CREDENTIAL_PROVIDER_FIELD_STATE) override { return S_OK; }
    HRESULT SetFieldInteractiveState(ICredentialProviderCredential*, DWORD,
                                     CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE) override {
        return S_OK;
    }
    HRESULT SetFieldString(ICredentialProviderCredential* credential, DWORD field, LPCWSTR text) override {
        LogonScreen* screen = m_screen.load();
        // m_views has no lock and belongs to the window's thread, so calls from elsewhere return
        // before touching it.
        if (!screen || GetCurrentThreadId() != m_thread) return S_OK;
        for (const TileView& view : screen->m_views) {
            // Tiles are matched by pointer. One that has been enumerated but not laid out yet has
            // no view, and its text is fetched by Layout instead.
            if (view.provider->tiles[view.tile] != credential) continue;
            const auto control = view.controls.find(field);
            // Layout fills both maps for the same fields, so a control that was found has a type
            // as well.
            const auto type = view.types.find(field);
            // A password edit is never filled from a provider's text.
            if (control != view.controls.end() && type->second != CPFT_PASSWORD_TEXT)
                SetWindowTextW(control->second, text ? text : u"");
        }
        return S_OK;
    }
    HRESULT SetFieldCheckbox(ICredentialProviderCredential*, DWORD, BOOL, LPCWSTR) override { return S_OK; }
    HRESULT SetFieldBitmap(ICredentialProviderCredential*, DWORD, HBITMAP) override { return S_OK; }
    HRESULT SetFieldComboBoxSelectedItem(ICredentialProviderCredential*, DWORD, DWORD) override { return S_OK; }
    HRESULT DeleteFieldComboBoxItem(ICredentialProviderCredential*, DWORD, DWORD) override { return S_OK; }
    HRESULT AppendFieldComboBoxItem(ICredentialProviderCredential*, DWORD, LPCWSTR) override { return S_OK; }
    HRESULT SetFieldSubmitButton(ICredentialProviderCredential*, DWORD, DWORD) override { return S_OK; }
    // Gives a tile the parent for windows of its own, or null once the screen has detached.
    HRESULT OnCreatingWindow(HWND* window) override {
        if (!window) return E_INVALIDARG;
        LogonScreen* screen = m_screen.load();
        *window = screen ? screen->m_window : nullptr;
        return S_OK;
    }
    HRESULT BeginFieldUpdates() override { return S_OK; }
    HRESULT EndFieldUpdates() override { return S_OK; }
    HRESULT SetFieldOptions(ICredentialProviderCredential*, DWORD, CREDENTIAL_PROVIDER_CREDENTIAL_FIELD_OPTIONS) override {
        return S_OK;
    }
    void Detach() { m_screen = nullptr; }

private:
    std::atomic<LogonScreen*> m_screen;
    DWORD m_thread;
};

LogonScreen::LogonScreen(Printer print) : m_print(std::move(print)) {}

// Providers go first, while the window their sinks point to still exists. WM_CLOSE may have
// destroyed the window earlier, so IsWindow is asked before destroying it here.
LogonScreen::~LogonScreen() {
    ReleaseProviders();
    if (m_window && IsWindow(m_window)) DestroyWindow(m_window);
    m_window = nullptr;
}

void LogonScreen::Print(const std::string& line) const {
    if (m_print) m_print(line);
}

// Returns true when the window is up with at least one provider. After a failure a window already
// made stays until the destructor.
bool LogonScreen::Start() {
    // The console session this screen signs on: the table's, else this process's own, made
    // the console with nobody on it yet.
    DWORD own = 1;
    // Falls back to session 1 when the process's own session cannot be found.
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &own)) own = 1;
    detail::SessionTable table = test::Sessions();
    // This value stands for no console session. One is then made and the table read again, as the
    // copy taken above does not show it.
    if (table.console == 0xFFFFFFFF) {
        if (!test::AddSession(test::MakeSession(own, u"Console", WTSActive, u"", u"", WTS_PROTOCOL_TYPE_CONSOLE)) ||
            !test::SetConsoleSession(own)) {
            Print("the console session " + std::to_string(own) + " could not be made, error " +
                  std::to_string(GetLastError()));
            return false;
        }
        table = test::Sessions();
    }
    m_console = table.console;
    if (const detail::SessionRecord* console = table.Find(m_console); console && console->signedOn)
        Print("the console session " + std::to_string(m_console) + " is signed on as " + Narrow(console->user) +
              " already");
    Print("logon screen of the console session " + std::to_string(m_console));

    const HINSTANCE module = reinterpret_cast<HINSTANCE>(GetModuleHandleW(nullptr));
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &LogonScreen::Proc;
    wc.hInstance = module;
    wc.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
    wc.lpszClassName = kClassName;
    RegisterClassExW(&wc);
    // Passing this pointer lets Proc find the object in WM_NCCREATE. The height of 200 is
    // provisional, since Layout fits the window to its rows.
    m_window = CreateWindowExW(0, kClassName, kWindowTitle, WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU, 120, 100,
                               kClientWidth, 200, nullptr, nullptr, module, this);
    if (!m_window) {
        Print("the logon window could not be made, error " + std::to_string(GetLastError()));
        return false;
    }
    // Kept apart from m_window because Close reads it through an atomic load.
    m_closeTarget = m_window;
    // Made once and kept by Layout, which moves it below the rows instead of making it anew.
    m_status = CreateWindowExW(0, u"STATIC", u"", WS_CHILD | WS_VISIBLE | SS_LEFT, kMargin, 0,
                               kClientWidth - 2 * kMargin, kStatusHeight, m_window, nullptr, module, nullptr);
    LoadProviders();
    if (m_providers.empty()) {
        Print("no credential provider is left to show");
        return false;
    }
    ShowWindow(m_window, SW_SHOW);
    // The first enumeration runs in the message loop, as every later one does.
    for (const auto& provider : m_providers)
        PostMessageW(m_window, kCredentialsChanged, static_cast<WPARAM>(provider->index), 0);
    return true;
}

// Posts the close rather than doing it, so the teardown runs on the window's thread. After
// WM_DESTROY the target is null and the call does nothing.
void LogonScreen::Close() {
    if (const HWND window = m_closeTarget.load()) PostMessageW(window, WM_CLOSE, 0, 0);
}

// Collects the subkeys of path whose names parse as class ids; others are printed and skipped. A
// key that cannot be opened gives an empty list, so no filters is an ordinary case.
std::vector<GUID> LogonScreen::RegisteredClasses(const char16_t* path) const {
    std::vector<GUID> found;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return found;
    // The enumeration stops at the first result other than success, which includes the normal end
    // of the list.
    for (DWORD i = 0;; ++i) {
        WCHAR name[256] = {};
        DWORD chars = 256;
        if (RegEnumKeyExW(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        GUID clsid{};
        if (SUCCEEDED(CLSIDFromString(name, &clsid))) found.push_back(clsid);
        else Print("not a class id under \"" + Narrow(path) + "\": " + Narrow(name));
    }
    RegCloseKey(key);
    return found;
}

// Runs the filters over the registered classes first and creates only what they leave, so a hidden
// provider is not even loaded. Filters or providers that fail are printed and passed over.
void LogonScreen::LoadProviders() {
    std::vector<GUID> classes = RegisteredClasses(kCredentialProvidersKey);
    std::vector<BOOL> allow(classes.size(), TRUE);
    for (const GUID& filterClass : RegisteredClasses(kCredentialProviderFiltersKey)) {
        ICredentialProviderFilter* filter = nullptr;
        HRESULT hr = CoCreateInstance(filterClass, nullptr, CLSCTX_INPROC_SERVER, IID_ICredentialProviderFilter,
                                      reinterpret_cast<void**>(&filter));
        if (FAILED(hr)) {
            Print("filter " + GuidText(filterClass) + " not made, error " + std::to_string(static_cast<unsigned>(hr)));
            continue;
        }
        // The filters share one list and see what earlier ones decided; comparing with this copy
        // names the filter that hid a provider.
        std::vector<BOOL> before = allow;
        filter->Filter(CPUS_LOGON, 0, classes.data(), allow.data(), static_cast<DWORD>(classes.size()));
        filter->Release();
        for (std::size_t i = 0; i < classes.size(); ++i)
            if (before[i] && !allow[i]) Print("filter " + GuidText(filterClass) + " hid provider " + GuidText(classes[i]));
    }
    for (std::size_t i = 0; i < classes.size(); ++i) {
        if (!allow[i]) continue;
        auto provider = std::make_unique<Provider>();
        provider->clsid = classes[i];
        // Taken when the object is made, but a provider that fails is not stored, so numbers stay
        // equal to positions. With A, B and C where B fails, A gets 0 and C gets 1.
        provider->index = m_providers.size();
        HRESULT hr = CoCreateInstance(classes[i], nullptr, CLSCTX_INPROC_SERVER, IID_ICredentialProvider,
                                      reinterpret_cast<void**>(&provider->object));
        // The scenario is set before anything else is asked; a provider that refuses it is left
        // out like one that could not be created.
        if (SUCCEEDED(hr)) hr = provider->object->SetUsageScenario(CPUS_LOGON, 0);
        if (FAILED(hr)) {
            Print("provider " + GuidText(classes[i]) + " left out, error " + std::to_string(static_cast<unsigned>(hr)));
            if (provider->object) provider->object->Release();
            continue;
        }
        // The references from creation belong to the Provider until ReleaseProviders gives them
        // up.
        provider->sink = new ProviderSink(m_window);
        provider->tileSink = new TileSink(this);
        // The index passed as context is what CredentialsChanged posts back, and it tells Handle
        // which provider to read again.
        provider->object->Advise(provider->sink, static_cast<UINT_PTR>(provider->index));
        DWORD count = 0;
        if (SUCCEEDED(provider->object->GetFieldDescriptorCount(&count))) {
            for (DWORD f = 0; f < count; ++f) {
                CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR* d = nullptr;
                if (FAILED(provider->object->GetFieldDescriptorAt(f, &d)) || !d) continue;
                // TakeText frees the label; the descriptor around it is a separate block and is
                // freed next.
                provider->fields.push_back({d->dwFieldID, d->cpft, TakeText(d->pszLabel)});
                CoTaskMemFree(d);
            }
        }
        m_providers.push_back(std::move(provider));
    }
}

// Replaces the provider's tiles with its current ones and returns the tile to log on with at once,
// or -1 for none. It changes no controls, so callers follow it with Layout.
int LogonScreen::Enumerate(Provider& provider) {
    ReleaseTiles(provider);
    DWORD count = 0, defaultTile = CREDENTIAL_PROVIDER_NO_DEFAULT;
    BOOL autoLogon = FALSE;
    if (FAILED(provider.object->GetCredentialCount(&count, &defaultTile, &autoLogon))) return -1;
    for (DWORD i = 0; i < count; ++i) {
        ICredentialProviderCredential* tile = nullptr;
        if (FAILED(provider.object->GetCredentialAt(i, &tile)) || !tile) continue;
        // Advised before being stored, so the tile can report changes from the start.
        tile->Advise(provider.tileSink);
        provider.tiles.push_back(tile);
        std::string labels;
        for (const Provider::Field& field : provider.fields) labels += (labels.empty() ? "" : ", ") + Narrow(field.label);
        Print("tile shown: provider " + GuidText(provider.clsid) + " tile " + std::to_string(i) + " (" + labels + ")");
    }
    // The value for no default is the largest DWORD and fails the range test, as does any default
    // when there are no tiles.
    return autoLogon && defaultTile < provider.tiles.size() ? static_cast<int>(defaultTile) : -1;
}

// Drops the views first, because SetFieldString and Submit index the tile list through them and
// would run past its end. The controls themselves remain until the next Layout.
void LogonScreen::ReleaseTiles(Provider& provider) {
    std::vector<TileView> kept;
    for (TileView& view : m_views)
        if (view.provider != &provider) kept.push_back(std::move(view));
    m_views.swap(kept);
    for (ICredentialProviderCredential* tile : provider.tiles) {
        tile->UnAdvise();
        tile->Release();
    }
    provider.tiles.clear();
}

// Undoes LoadProviders and Enumerate: tiles, then the provider, then its sinks. The lists end up
// empty, so a second call, as from the destructor after WM_CLOSE, finds nothing to do.
void LogonScreen::ReleaseProviders() {
    for (auto& provider : m_providers) {
        ReleaseTiles(*provider);
        provider->object->UnAdvise();
        provider->object->Release();
        // Detached before being released, as a provider may still hold a reference and call in
        // later.
        provider->sink->Detach();
        provider->sink->Release();
        provider->tileSink->Detach();
        provider->tileSink->Release();
    }
    m_providers.clear();
    m_views.clear();
}

// The window's children made anew: each tile's fields in rows, the status text below them.
void LogonScreen::Layout() {
    if (!m_window) return;
    // Collected first and destroyed afterwards, since destroying a child during the walk would
    // break the chain GetWindow follows.
    std::vector<HWND> old;
    for (HWND child = GetWindow(m_window, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT))
        if (child != m_status) old.push_back(child);
    for (HWND child : old) DestroyWindow(child);
    m_views.clear();
    const HINSTANCE module = reinterpret_cast<HINSTANCE>(GetModuleHandleW(nullptr));
    const HFONT font = reinterpret_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
    // Makes one visible child in the dialog font. Labels pass id 0 and are not entered in a view,
    // so no message is matched to them.
    auto make = [&](const char16_t* cls, const std::u16string& text, DWORD style, int x, int y, int w, int h, int id) {
        HWND control = CreateWindowExW(0, cls, text.c_str(), WS_CHILD | WS_VISIBLE | style, x, y, w, h, m_window,
                                       reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), module, nullptr);
        SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
        return control;
    };
    // Top of the next row. A tile with a text, a name, a password and a button takes four rows: 20
    // + 4 x 28 + 10 = 142, where the status text then starts.
    int y = kMargin;
    HWND first = nullptr;
    HWND password = nullptr;
    for (auto& owned : m_providers) {
        Provider& provider = *owned;
        for (std::size_t t = 0; t < provider.tiles.size(); ++t) {
            ICredentialProviderCredential* tile = provider.tiles[t];
            TileView view;
            view.provider = &provider;
            view.tile = t;
            // The count runs across providers, so tiles of different providers do not share a
            // block of ids.
            const int base = kFirstId + static_cast<int>(m_views.size()) * kIdsPerTile;
            for (const Provider::Field& field : provider.fields) {
                CREDENTIAL_PROVIDER_FIELD_STATE state = CPFS_HIDDEN;
                CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE interactive = CPFIS_NONE;
                // A field that is hidden, or whose state cannot be read, gets neither a control
                // nor a row.
                if (FAILED(tile->GetFieldState(field.id, &state, &interactive)) || state == CPFS_HIDDEN) continue;
                const int id = base + static_cast<int>(field.id % kIdsPerTile);
                HWND control = nullptr;
                LPWSTR value = nullptr;
                switch (field.type) {
                case CPFT_LARGE_TEXT:
                case CPFT_SMALL_TEXT:
                    tile->GetStringValue(field.id, &value);
                    control = make(u"STATIC", TakeText(value), SS_LEFT, kMargin, y, kClientWidth - 2 * kMargin, kRow - 6, id);
                    break;
                case CPFT_EDIT_TEXT:
                case CPFT_PASSWORD_TEXT: {
                    make(u"STATIC", field.label, SS_LEFT, kMargin, y + 3, kLabelWidth, kRow - 6, 0);
                    std::u16string text;
                    // Only a plain edit is filled from the tile; a password edit starts empty.
                    if (field.type == CPFT_EDIT_TEXT && SUCCEEDED(tile->GetStringValue(field.id, &value)))
                        text = TakeText(value);
                    const DWORD style = WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL |
                                        (field.type == CPFT_PASSWORD_TEXT ? ES_PASSWORD : 0);
                    control = make(u"EDIT", text, style, kMargin * 2 + kLabelWidth, y, kControlWidth, kRow - 4, id);
                    if (!first) first = control;
                    if (!password && field.type == CPFT_PASSWORD_TEXT) password = control;
                    break;
                }
                case CPFT_SUBMIT_BUTTON:
                    control = make(u"BUTTON", field.label.empty() ? u"Submit" : field.label,
                                   WS_TABSTOP | BS_DEFPUSHBUTTON, kMargin * 2 + kLabelWidth + kControlWidth - 90, y, 90,
                                   kRow - 2, id);
                    view.submitId = id;
                    break;
                // This continues the field loop, not the switch, so other field types take no row
                // and enter no map.
                default: continue;
                }
                // Both maps are filled together; SetFieldString relies on finding a type for each
                // control.
                view.controls[field.id] = control;
                view.types[field.id] = field.type;
                y += kRow;
            }
            m_views.push_back(std::move(view));
            y += kMargin / 2;
        }
    }
    MoveWindow(m_status, kMargin, y, kClientWidth - 2 * kMargin, kStatusHeight, TRUE);
    // Client height is the rows, the status text and one margin: 142 + 40 + 20 = 202 in the
    // example above.
    RECT frame{0, 0, kClientWidth, y + kStatusHeight + kMargin};
    // Adds caption and borders to the client size. The styles must match those used in Start, or
    // the rows would not fit.
    AdjustWindowRectEx(&frame, WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU, FALSE, 0);
    RECT at{};
    // The window keeps its place on the screen; only its size changes.
    GetWindowRect(m_window, &at);
    MoveWindow(m_window, at.left, at.top, frame.right - frame.left, frame.bottom - frame.top, TRUE);
    // After a failed logon the user name stays and the password is typed again.
    if (m_retyping && password) SetFocus(password);
    else if (first) SetFocus(first);
    // Applies to one layout, so a later change of the tiles puts the keyboard back in the first
    // edit.
    m_retyping = false;
}

std::size_t LogonScreen::TileCount() const { return m_views.size(); }

// Null for a tile out of range or for a field that got no control.
HWND LogonScreen::FieldControl(std::size_t tile, DWORD field) const {
    if (tile >= m_views.size()) return nullptr;
    const auto found = m_views[tile].controls.find(field);
    return found == m_views[tile].controls.end() ? nullptr : found->second;
}

std::u16string LogonScreen::Status() const {
    WCHAR text[512] = {};
    if (m_status) GetWindowTextW(m_status, text, 512);
    return text;
}

void LogonScreen::SetStatus(const std::u16string& text) {
    if (m_status) SetWindowTextW(m_status, text.c_str());
}

// The index was posted earlier and the views may have been rebuilt since, hence the range check.
void LogonScreen::Submit(std::size_t index) {
    if (index >= m_views.size()) return;
    TileView& view = m_views[index];
    LogOn(*view.provider, view.provider->tiles[view.tile], view.tile, false);
}

// Asks a tile for its credential, tries it, reports the outcome to the tile and shows the result.
// When the tile hands over no finished credential, the tiles and typed text stay as they are and
// only the status may change.
void LogonScreen::LogOn(Provider& provider, ICredentialProviderCredential* tile, std::size_t index, bool automatic) {
    // A tile may run its own message loop inside GetSerialization and let a second submit in;
    // m_inLogon stops that. Once someone is signed on, further attempts are ignored.
    if (m_inLogon || !m_signedOnUser.empty()) return;
    m_inLogon = true;
    // Messages handled during the call can enumerate again and release the provider's reference,
    // so one is held here until the work with the tile is done.
    tile->AddRef();
    Print(std::string(automatic ? "auto logon" : "submitted") + ": provider " + GuidText(provider.clsid) + " tile " +
          std::to_string(index));
    CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE response = CPGSR_NO_CREDENTIAL_NOT_FINISHED;
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION serialization{};
    LPWSTR statusText = nullptr;
    CREDENTIAL_PROVIDER_STATUS_ICON icon = CPSI_NONE;
    const HRESULT hr = tile->GetSerialization(&response, &serialization, &statusText, &icon);
    const std::u16string providerText = TakeText(statusText);
    bool signedOn = false;
    bool tried = false;
    std::u16string who;
    if (SUCCEEDED(hr) && response == CPGSR_RETURN_CREDENTIAL_FINISHED) {
        // who is filled on failure too, for the line printed below.
        tried = true;
        signedOn = CheckAndSignOn(serialization, who);
    } else {
        Print("no credential from provider " + GuidText(provider.clsid) + ", error " +
              std::to_string(static_cast<unsigned>(hr)) + ", response " + std::to_string(response));
        if (!providerText.empty()) SetStatus(providerText);
    }
    if (serialization.rgbSerialization) {
        // The block can hold the password, so it is zeroed before being freed. The class id in the
        // structure is not part of the block and is still read further down.
        std::memset(serialization.rgbSerialization, 0, serialization.cbSerialization);
        CoTaskMemFree(serialization.rgbSerialization);
    }
    if (tried) {
        LPWSTR resultText = nullptr;
        CREDENTIAL_PROVIDER_STATUS_ICON resultIcon = CPSI_NONE;
        // The tile learns the outcome and may supply a text of its own, which is preferred to the
        // standard wrong-password message.
        tile->ReportResult(signedOn ? kStatusSuccess : kStatusLogonFailure, 0, &resultText, &resultIcon);
        const std::u16string reported = TakeText(resultText);
        if (signedOn) {
            WCHAR clsid[39] = {};
            StringFromGUID2(serialization.clsidCredentialProvider, clsid, 39);
            HKEY key = nullptr;
            if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kLogonUIKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                nullptr) == ERROR_SUCCESS) {
                // The size counts bytes with the terminator: 39 characters of two bytes make 78.
                RegSetValueExW(key, u"LastLoggedOnProvider", 0, REG_SZ, reinterpret_cast<const BYTE*>(clsid),
                               static_cast<DWORD>(sizeof clsid));
                RegCloseKey(key);
            }
            // From here on the guard at the top turns further logons away.
            m_signedOnUser = who;
            Print("signed on: " + Narrow(who) + " in the console session " + std::to_string(m_console));
            SetStatus(u"Welcome, " + who);
        } else {
            Print("sign-on failed: " + Narrow(who) + ": " + Narrow(reported.empty() ? kWrongPassword : reported));
            SetStatus(reported.empty() ? kWrongPassword : reported);
            // The typed password goes; the tiles are shown again.
            for (const Provider::Field& field : provider.fields)
                if (field.type == CPFT_PASSWORD_TEXT) tile->SetStringValue(field.id, u"");
        }
    }
    // The password fields above were cleared through this reference, so it goes only now, before
    // the tiles are replaced.
    tile->Release();
    m_inLogon = false;
    if (signedOn) {
        // With the providers gone, Layout leaves the status text alone in the window. This also
        // ends the caller's provider reference, so callers must not use it after LogOn returns.
        ReleaseProviders();
        Layout();
    } else if (tried) {
        // No auto-logon right after a failure: the screen waits for the user.
        Enumerate(provider);
        // Set between the enumeration and the layout, which reads it to choose the focus and then
        // clears it.
        m_retyping = true;
        Layout();
    }
}

// Unpacks the credential, checks it with LogonUserW and marks the console session as signed on.
// True requires all three steps; who receives the name to show in either case.
bool LogonScreen::CheckAndSignOn(const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION& serialization, std::u16string& who) {
    LogonCredentials credentials;
    if (!UnpackSerialization(serialization, credentials)) {
        who = u"(unreadable credentials)";
        return false;
    }
    std::u16string domain = credentials.domain;
    // An empty domain or a dot means this computer, whose name is shown instead. LogonUserW still
    // gets the domain as it was entered.
    if (domain.empty() || domain == u".") domain = detail::NetBiosName();
    who = domain + u"\\" + credentials.user;
    HANDLE token = nullptr;
    const BOOL ok = LogonUserW(credentials.user.c_str(), credentials.domain.c_str(), credentials.password.c_str(),
                               LOGON32_LOGON_INTERACTIVE, LOGON32_PROVIDER_DEFAULT, &token);
    // Read at once, before the wipe or another call can change it.
    const DWORD error = GetLastError();
    credentials.Wipe();
    if (!ok) {
        // A wrong name or password is an everyday result that LogOn reports itself; other errors
        // are printed here.
        if (error != ERROR_LOGON_FAILURE) Print("LogonUserW failed, error " + std::to_string(error));
        return false;
    }
    // The logon served as the check, so its token is not kept.
    CloseHandle(token);
    // Taken from who, so nothing is read from the credentials after the wipe. With domain "PC" and
    // who "PC\anna", the cut is at 2 + 1 and gives "anna".
    const std::u16string user = who.substr(domain.size() + 1);
    if (!test::LogOnSession(m_console, user, domain)) {
        Print("the console session " + std::to_string(m_console) + " could not be signed on, error " +
              std::to_string(GetLastError()));
        return false;
    }
    return true;
}

// Joins the window to its object: WM_NCCREATE stores the pointer given to CreateWindowExW, and
// later messages fetch it. Messages arriving earlier find none and get the default handling.
LRESULT LogonScreen::Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        auto* cs = reinterpret_cast<CREATESTRUCTW*>(lParam);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* screen = reinterpret_cast<LogonScreen*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (!screen || (screen->m_window && screen->m_window != window)) return DefWindowProcW(window, message, wParam, lParam);
    // Set during creation, before CreateWindowExW returns, because Handle already uses m_window
    // for those messages.
    if (!screen->m_window) screen->m_window = window;
    return screen->Handle(message, wParam, lParam);
}

LRESULT LogonScreen::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case kCredentialsChanged: {
        const std::size_t index = static_cast<std::size_t>(wParam);
        for (auto& provider : m_providers) {
            // An index with no provider, as after a sign-on released them, falls through the loop
            // and does nothing.
            if (provider->index != index) continue;
            const int automatic = Enumerate(*provider);
            Layout();
            // Layout comes first, so the tiles are on show while an automatic logon runs. LogOn
            // may empty m_providers, and the break below leaves the loop before the iterator is
            // used again.
            if (automatic >= 0) {
                const auto tile = static_cast<std::size_t>(automatic);
                LogOn(*provider, provider->tiles[tile], tile, true);
            }
            break;
        }
        return 0;
    }
    case kSubmit:
        Submit(static_cast<std::size_t>(wParam));
        return 0;
    // Two things matter here: a tile's submit button, and a changed edit whose text goes to the
    // tile as it is typed.
    case WM_COMMAND: {
        const int id = LOWORD(wParam);
        const WORD code = HIWORD(wParam);
        const auto from = reinterpret_cast<HWND>(lParam);
        for (std::size_t i = 0; i < m_views.size(); ++i) {
            TileView& view = m_views[i];
            if (id == view.submitId && (code == BN_CLICKED || !from)) {
                // Later, out of the button's own click.
                PostMessageW(m_window, kSubmit, static_cast<WPARAM>(i), 0);
                return 0;
            }
            for (const auto& [field, control] : view.controls) {
                // Edits are recognised by window handle; other notifications from the same control
                // are passed over.
                if (control != from || code != EN_CHANGE) continue;
                const int length = GetWindowTextLengthW(control);
                // One more character than the text, as GetWindowTextW writes a terminator; the
                // resize after it cuts that off again.
                std::u16string text(static_cast<std::size_t>(length) + 1, u'\0');
                GetWindowTextW(control, text.data(), length + 1);
                text.resize(static_cast<std::size_t>(length));
                view.provider->tiles[view.tile]->SetStringValue(field, text.c_str());
                // The text may be a password, so the copy is zeroed once the tile has it.
                WipeBuffer(text);
                return 0;
            }
        }
        return 0;
    }
    // Answers the dialog manager's question about which button Enter presses: the id in the low
    // word and DC_HASDEFID in the high one, or 0 for none.
    case DM_GETDEFID: {
        // The submit button of the tile holding the keyboard, else of the first tile.
        const HWND focus = GetFocus();
        for (const TileView& view : m_views)
            for (const auto& entry : view.controls)
                if (entry.second == focus && view.submitId) return MAKELONG(view.submitId, DC_HASDEFID);
        return m_views.empty() || !m_views[0].submitId ? 0 : MAKELONG(m_views[0].submitId, DC_HASDEFID);
    }
    case WM_NEXTDLGCTL:
        // Handles only the form in which wParam is the window to focus.
        if (lParam) SetFocus(reinterpret_cast<HWND>(wParam));
        return 0;
    case WM_CLOSE:
        // Released while the window is still alive; destroying it then leads to WM_DESTROY, which
        // ends the message loop.
        ReleaseProviders();
        DestroyWindow(m_window);
        return 0;
    case WM_DESTROY:
        // Cleared first, so a Close from now on posts nothing to the dying window.
        m_closeTarget = nullptr;
        m_window = nullptr;
        PostQuitMessage(0);
        return 0;
    default: return DefWindowProcW(m_window, message, wParam, lParam);
    }
}

}  // namespace logonui
