/*
 * Opens, closes and looks up Windows Firewall exceptions through COM. Initialize must come first:
 * it starts COM on the thread and fetches the current profile, which ports, switches and flags go
 * through, and on Windows 7 or later the newer policy, which holds the program rules. The HRESULT
 * methods are single steps that look up, add, change or remove one entry, while SetPortException
 * and SetApplicationException chain them into read, decide and write, and log what happened. Until
 * the profile is there, operations answer S_FALSE or false and write nothing. S_FALSE passes
 * SUCCEEDED, so a caller has to compare for it.
 */
#include "shared/devices/KSFirewall.h"

#include "platform/sysinfo/Version.h"
#include "shared/foundation/KSString.h"
#include "shared/logging/Log.h"

using namespace win;

namespace {

NET_FW_IP_PROTOCOL ProtocolOf(int selector) { return selector == 1 ? NET_FW_IP_PROTOCOL_UDP : NET_FW_IP_PROTOCOL_TCP; }

// The {:#010x} format needs an unsigned value to print the usual form: FW_E_NOT_FOUND is negative
// as an HRESULT and comes out as 0x80070002.
std::uint32_t Hex(HRESULT hr) { return static_cast<std::uint32_t>(hr); }

bool Empty(const WCHAR* text) { return !text || !*text; }

// A reference released when the scope ends.
template <typename T>
class Ref {
public:
    Ref() = default;
    ~Ref() {
        if (m_p) m_p->Release();
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    // Out parameter for the COM getters. It hands out the bare slot without releasing what is in
    // it, so it may be used only while the reference is still empty.
    T** operator&() { return &m_p; }
    T* operator->() const { return m_p; }
    T* get() const { return m_p; }

private:
    T* m_p = nullptr;
};

// A COM text held for one call.
class Bstr {
public:
    // Null becomes an empty text first, so a null m_text afterwards means that the allocation
    // failed and nothing else; Made() depends on that.
    explicit Bstr(const WCHAR* text) : m_text(SysAllocString(text ? text : u"")) {}
    ~Bstr() { SysFreeString(m_text); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    operator BSTR() const { return m_text; }
    bool Made() const { return m_text != nullptr; }

private:
    BSTR m_text;
};

// Windows 7 (6.1, any service pack) or later.
bool IsWindows7OrLater() {
    // The three fields are compared in order of weight, and a greater major version decides alone:
    // 10.0 passes although its minor version is below 1, while 6.0 fails on the minor version.
    OSVERSIONINFOEXW info{};
    info.dwOSVersionInfoSize = sizeof info;
    info.dwMajorVersion = 6;
    info.dwMinorVersion = 1;
    info.wServicePackMajor = 0;
    DWORDLONG mask = 0;
    mask = VerSetConditionMask(mask, VER_MAJORVERSION, VER_GREATER_EQUAL);
    mask = VerSetConditionMask(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
    mask = VerSetConditionMask(mask, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
    return VerifyVersionInfoW(&info, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR, mask) != FALSE;
}

}  // namespace

CKSFirewall::CKSFirewall() : m_profile(nullptr), m_policy2(nullptr), m_comInitialized(false) {}

// The interfaces go before CoUninitialize, because releasing them after COM has been closed on the
// thread could call into unloaded code. An object must therefore be destroyed on the thread that
// initialised it.
CKSFirewall::~CKSFirewall() {
    if (m_profile) m_profile->Release();
    if (m_policy2) m_policy2->Release();
    if (m_comInitialized) CoUninitialize();
}

// A failure part way keeps what was already reached: COM stays recorded for the destructor, and
// the profile stays usable when just the newer policy could not be created. In that last case the
// result is a failure, yet program operations work with the path as key.
HRESULT CKSFirewall::Initialize(DWORD coInit) {
    HRESULT hr = CoInitializeEx(nullptr, coInit);
    // S_FALSE, COM already initialised on this thread in the same mode, is a success that must be
    // balanced as well, so it sets the flag below. RPC_E_CHANGED_MODE is a failure and must not be
    // balanced, or the caller's own initialisation would be undone.
    if (FAILED(hr)) return hr;
    m_comInitialized = true;

    kes::Log::Dig(u"Getting INetFwMgr");
    Ref<INetFwMgr> manager;
    hr = CoCreateInstance(CLSID_NetFwMgr, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwMgr,
                          reinterpret_cast<void**>(&manager));
    if (FAILED(hr)) return hr;

    kes::Log::Dig(u"Getting INetFwPolicy");
    Ref<INetFwPolicy> policy;
    hr = manager->get_LocalPolicy(&policy);
    if (SUCCEEDED(hr)) hr = policy->get_CurrentProfile(&m_profile);
    // Every operation needs the profile, so its failure is the result on every system.
    if (FAILED(hr)) return hr;

    if (!IsWindows7OrLater()) return hr;
    kes::Log::Dig(u"Getting INetFwPolicy2");
    hr = CoCreateInstance(CLSID_NetFwPolicy2, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwPolicy2,
                          reinterpret_cast<void**>(&m_policy2));
    if (SUCCEEDED(hr)) m_policy2->put_FirewallEnabled(NET_FW_PROFILE2_ALL, VARIANT_TRUE);
    return hr;
}

HRESULT CKSFirewall::IsEnabled(bool& enabled) {
    enabled = false;
    if (!m_profile) return S_FALSE;
    VARIANT_BOOL on = VARIANT_FALSE;
    const HRESULT hr = m_profile->get_FirewallEnabled(&on);
    // VARIANT_TRUE is -1, not 1, so flags are compared with VARIANT_FALSE throughout.
    if (SUCCEEDED(hr)) enabled = on != VARIANT_FALSE;
    return hr;
}

// Needs a profile: the callers test m_profile first. On success the caller owns the reference in
// entry; a missing port comes back as FW_E_NOT_FOUND.
HRESULT CKSFirewall::FindPort(std::uint16_t port, int protocol, INetFwOpenPort** entry) {
    Ref<INetFwOpenPorts> ports;
    HRESULT hr = m_profile->get_GloballyOpenPorts(&ports);
    if (SUCCEEDED(hr)) hr = ports->Item(port, ProtocolOf(protocol), entry);
    return hr;
}

// Reads the present state first and writes just what is missing: no entry leads to an add, a
// disabled entry to an enable, an open one to no write. Disabling skips the reading and goes
// straight to EnablePort, so a port without an entry counts as a failure there.
bool CKSFirewall::SetPortException(std::uint16_t port, bool enable, const WCHAR* label) {
    // Nothing can be written without the profile, so that is no success in either direction.
    if (!m_profile) return false;
    const WCHAR* what = label ? label : u"";
    if (!enable) {
        const HRESULT hr = EnablePort(port, 0, false);
        if (FAILED(hr)) {
            kes::Log::Wrn(u"Unable to disable {} port in Windows Firewall, error {:#010x}", what, Hex(hr));
            return false;
        }
        return true;
    }

    bool found = false;
    bool open = false;
    {
        Ref<INetFwOpenPort> entry;
        HRESULT hr = FindPort(port, 0, &entry);
        // Not found is an answer, and leaves found and open false. After another error the state
        // is unknown, so nothing is written.
        if (FAILED(hr) && hr != FW_E_NOT_FOUND) {
            kes::Log::Wrn(u"Unable to determine if Windows Firewall is blocking {} port, error {:#010x}", what, Hex(hr));
            return false;
        }
        if (SUCCEEDED(hr)) {
            found = true;
            VARIANT_BOOL on = VARIANT_FALSE;
            hr = entry->get_Enabled(&on);
            if (FAILED(hr)) {
                kes::Log::Wrn(u"Unable to determine if Windows Firewall is blocking {} port, error {:#010x}", what,
                              Hex(hr));
                return false;
            }
            open = on != VARIANT_FALSE;
        }
    }
    kes::Log::Inf(u"Windows Firewall is {}blocking port {}", open ? u"not " : u"", port);

    if (!found) {
        CKSString name;
        name.Format(u"Kestrova %s Port", what);
        kes::Log::Dig(u"Add {} to firewall", name);
        // Looks the port up again and adds it only when it is still not open.
        const HRESULT hr = AddPort(port, 0, name);
        if (FAILED(hr)) {
            kes::Log::Wrn(u"Unable to add {} port to Windows Firewall, error {:#010x}", what, Hex(hr));
            return false;
        }
        return true;
    }
    if (open) return true;
    kes::Log::Dig(u"Unblocking port {}", port);
    const HRESULT hr = EnablePort(port, 0, true);
    if (FAILED(hr)) {
        kes::Log::Wrn(u"Unable to enable {} port in Windows Firewall, error {:#010x}", what, Hex(hr));
        return false;
    }
    return true;
}

// Changes an existing entry and never creates one: FW_E_NOT_FOUND from the lookup becomes the
// result. The present value is not compared, so enabling an enabled port writes again.
HRESULT CKSFirewall::EnablePort(std::uint16_t port, int protocol, bool enable) {
    if (!m_profile) return S_FALSE;
    Ref<INetFwOpenPort> entry;
    HRESULT hr = FindPort(port, protocol, &entry);
    if (SUCCEEDED(hr)) hr = entry->put_Enabled(enable ? VARIANT_TRUE : VARIANT_FALSE);
    return hr;
}

HRESULT CKSFirewall::AddPort(std::uint16_t port, int protocol, const WCHAR* name) {
    if (!m_profile) return S_FALSE;
    bool enabled = false;
    HRESULT hr = IsPortEnabled(port, protocol, enabled);
    // FW_E_NOT_FOUND is the normal way on; other errors end the call before something is added on
    // top of an unknown state.
    if (FAILED(hr) && hr != FW_E_NOT_FOUND) return hr;
    if (SUCCEEDED(hr) && enabled) return S_OK;

    Ref<INetFwOpenPort> entry;
    hr = CoCreateInstance(CLSID_NetFwOpenPort, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwOpenPort,
                          reinterpret_cast<void**>(&entry));
    if (FAILED(hr)) return hr;
    const Bstr text(Empty(name) ? u"Kestrova Specified Port" : name);
    if (!text.Made()) return E_OUTOFMEMORY;
    // The entry is filled in before Add hands it to the collection. The first failing step stays
    // in hr and the remaining ones are skipped, so a half-filled entry is not added.
    hr = entry->put_Port(port);
    if (SUCCEEDED(hr)) hr = entry->put_Protocol(ProtocolOf(protocol));
    if (SUCCEEDED(hr)) hr = entry->put_Name(text);
    Ref<INetFwOpenPorts> ports;
    if (SUCCEEDED(hr)) hr = m_profile->get_GloballyOpenPorts(&ports);
    if (SUCCEEDED(hr)) hr = ports->Add(entry.get());
    return hr;
}

HRESULT CKSFirewall::IsPortEnabled(std::uint16_t port, int protocol, bool& enabled) {
    enabled = false;
    if (!m_profile) return S_FALSE;
    Ref<INetFwOpenPort> entry;
    HRESULT hr = FindPort(port, protocol, &entry);
    if (FAILED(hr)) return hr;
    VARIANT_BOOL on = VARIANT_FALSE;
    hr = entry->get_Enabled(&on);
    if (SUCCEEDED(hr)) enabled = on != VARIANT_FALSE;
    return hr;
}

HRESULT CKSFirewall::RemovePort(std::uint16_t port, int protocol) {
    if (!m_profile) return S_FALSE;
    Ref<INetFwOpenPorts> ports;
    HRESULT hr = m_profile->get_GloballyOpenPorts(&ports);
    if (SUCCEEDED(hr)) hr = ports->Remove(port, ProtocolOf(protocol));
    // A port that is already gone is the wanted state, so removing twice succeeds both times.
    return hr == FW_E_NOT_FOUND ? S_OK : hr;
}

// Follows the policy object, not the Windows version, because the two stores look entries up
// differently: rules by name, authorized applications by image path. The choice must be the same
// for adding, finding and removing, or an entry would not be found again.
const WCHAR* CKSFirewall::KeyOf(const WCHAR* path, const WCHAR* name) const { return m_policy2 ? name : path; }

// Has no result, so its log lines are the sole report. Without a profile or a key it returns
// without a line.
void CKSFirewall::SetApplicationException(const WCHAR* path, const WCHAR* name, bool enable) {
    const WCHAR* key = KeyOf(path, name);
    if (!m_profile || Empty(key)) return;
    const WCHAR* who = name ? name : u"";
    if (!enable) {
        const HRESULT hr = EnableApplication(key, false);
        if (FAILED(hr)) kes::Log::Wrn(u"Unable to disable application in Windows Firewall, error {:#010x}", Hex(hr));
        return;
    }
    bool enabled = false;
    HRESULT hr = IsApplicationEnabled(key, enabled);
    // Tested before the general failure check, since FW_E_NOT_FOUND is itself a failure code and
    // here means that the program is to be added.
    if (hr == FW_E_NOT_FOUND) {
        kes::Log::Wrn(u"{} not found in Windows Firewall settings", who);
        kes::Log::Trc(u"Adding {} exception to Windows Firewall", who);
        hr = AddApplication(path, name);
        if (FAILED(hr)) kes::Log::Wrn(u"Unable to add application to Windows Firewall, error {:#010x}", Hex(hr));
        return;
    }
    if (FAILED(hr)) {
        kes::Log::Wrn(u"Unable to determine if Windows Firewall is blocking the Agent, error {:#010x}", Hex(hr));
        return;
    }
    kes::Log::Inf(u"Windows Firewall is {}blocking the {}", enabled ? u"not " : u"", who);
    if (enabled) return;
    kes::Log::Trc(u"Enable {} exception in Windows Firewall", who);
    hr = EnableApplication(key, true);
    if (FAILED(hr)) kes::Log::Wrn(u"Unable to enable application in Windows Firewall, error {:#010x}", Hex(hr));
}

HRESULT CKSFirewall::IsApplicationEnabled(const WCHAR* key, bool& enabled) {
    enabled = false;
    if (!m_profile || Empty(key)) return S_FALSE;
    const Bstr text(key);
    if (!text.Made()) return E_OUTOFMEMORY;
    VARIANT_BOOL on = VARIANT_FALSE;
    HRESULT hr;
    if (m_policy2) {
        Ref<INetFwRules> rules;
        Ref<INetFwRule> rule;
        hr = m_policy2->get_Rules(&rules);
        if (SUCCEEDED(hr)) hr = rules->Item(text, &rule);
        if (SUCCEEDED(hr)) hr = rule->get_Enabled(&on);
    } else {
        Ref<INetFwAuthorizedApplications> apps;
        Ref<INetFwAuthorizedApplication> app;
        hr = m_profile->get_AuthorizedApplications(&apps);
        if (SUCCEEDED(hr)) hr = apps->Item(text, &app);
        if (SUCCEEDED(hr)) hr = app->get_Enabled(&on);
    }
    if (SUCCEEDED(hr)) enabled = on != VARIANT_FALSE;
    return hr;
}

HRESULT CKSFirewall::AddApplication(const WCHAR* path, const WCHAR* name) {
    const WCHAR* key = KeyOf(path, name);
    if (!m_profile || Empty(key)) return S_FALSE;
    bool enabled = false;
    HRESULT hr = IsApplicationEnabled(key, enabled);
    // enabled can be true only after a successful lookup, so hr is a success when the second half
    // returns it.
    if ((FAILED(hr) && hr != FW_E_NOT_FOUND) || enabled) return hr;

    if (m_policy2) {
        Ref<INetFwRule> rule;
        hr = CoCreateInstance(CLSID_NetFwRule, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwRule,
                              reinterpret_cast<void**>(&rule));
        if (FAILED(hr)) return hr;
        CKSString description;
        // name is not null here: with the newer policy it is the key, which was checked above.
        description.Format(u"Allow %s", name);
        const Bstr ruleName(name), application(path), text(description), grouping(name);
        if (!ruleName.Made() || !application.Made() || !text.Made() || !grouping.Made()) return E_OUTOFMEMORY;
        // As on Windows, the property writes are not checked: the add reports the outcome.
        rule->put_Name(ruleName);
        rule->put_ApplicationName(application);
        rule->put_Description(text);
        rule->put_Grouping(grouping);
        rule->put_Action(NET_FW_ACTION_ALLOW);
        rule->put_Enabled(VARIANT_TRUE);
        rule->put_Protocol(NET_FW_IP_PROTOCOL_TCP);
        rule->put_Profiles(NET_FW_PROFILE2_ALL);
        Ref<INetFwRules> rules;
        hr = m_policy2->get_Rules(&rules);
        if (SUCCEEDED(hr)) hr = rules->Add(rule.get());
        return hr;
    }

    // A program exception without a name cannot be added; saying so beats a success that added nothing.
    if (Empty(name)) return E_INVALIDARG;
    Ref<INetFwAuthorizedApplication> app;
    hr = CoCreateInstance(CLSID_NetFwAuthorizedApplication, nullptr, CLSCTX_INPROC_SERVER,
                          IID_INetFwAuthorizedApplication, reinterpret_cast<void**>(&app));
    if (FAILED(hr)) return hr;
    if (!Empty(path)) {
        const Bstr image(path);
        hr = image.Made() ? app->put_ProcessImageFileName(image) : E_OUTOFMEMORY;
        if (FAILED(hr)) return hr;
    }
    const Bstr appName(name);
    hr = appName.Made() ? app->put_Name(appName) : E_OUTOFMEMORY;
    Ref<INetFwAuthorizedApplications> apps;
    if (SUCCEEDED(hr)) hr = m_profile->get_AuthorizedApplications(&apps);
    if (SUCCEEDED(hr)) hr = apps->Add(app.get());
    return hr;
}

// Like EnablePort, works on an existing entry and writes the value without reading the old one.
HRESULT CKSFirewall::EnableApplication(const WCHAR* key, bool enable) {
    if (!m_profile || Empty(key)) return S_FALSE;
    const Bstr text(key);
    if (!text.Made()) return E_OUTOFMEMORY;
    const VARIANT_BOOL value = enable ? VARIANT_TRUE : VARIANT_FALSE;
    HRESULT hr;
    if (m_policy2) {
        Ref<INetFwRules> rules;
        Ref<INetFwRule> rule;
        hr = m_policy2->get_Rules(&rules);
        if (SUCCEEDED(hr)) hr = rules->Item(text, &rule);
        if (SUCCEEDED(hr)) hr = rule->put_Enabled(value);
    } else {
        Ref<INetFwAuthorizedApplications> apps;
        Ref<INetFwAuthorizedApplication> app;
        hr = m_profile->get_AuthorizedApplications(&apps);
        if (SUCCEEDED(hr)) hr = apps->Item(text, &app);
        if (SUCCEEDED(hr)) hr = app->put_Enabled(value);
    }
    return hr;
}

HRESULT CKSFirewall::RemoveApplication(const WCHAR* key) {
    if (!m_profile || Empty(key)) return S_FALSE;
    const Bstr text(key);
    if (!text.Made()) return E_OUTOFMEMORY;
    HRESULT hr;
    if (m_policy2) {
        Ref<INetFwRules> rules;
        hr = m_policy2->get_Rules(&rules);
        if (SUCCEEDED(hr)) hr = rules->Remove(text);
    } else {
        Ref<INetFwAuthorizedApplications> apps;
        hr = m_profile->get_AuthorizedApplications(&apps);
        if (SUCCEEDED(hr)) hr = apps->Remove(text);
    }
    return hr;
}

// Acts on the current profile, not on every profile as Initialize does with the newer policy. A
// state that cannot be read gives false without a write, and a firewall that is already on gives
// true without one.
bool CKSFirewall::EnableFirewall() {
    bool on = false;
    if (!GetFlag(&INetFwProfile::get_FirewallEnabled, on)) return false;
    return on || SetFlag(&INetFwProfile::put_FirewallEnabled, true);
}

// Mirror image of EnableFirewall: off already is success without a write. A later Initialize with
// the newer policy switches the firewall on again.
bool CKSFirewall::DisableFirewall() {
    bool on = false;
    if (!GetFlag(&INetFwProfile::get_FirewallEnabled, on)) return false;
    return !on || SetFlag(&INetFwProfile::put_FirewallEnabled, false);
}

// Shared by the flag getters and the firewall switches; the member pointer selects the property.
// value is written on success alone, so unlike IsEnabled a failure leaves the caller's variable as
// it was.
bool CKSFirewall::GetFlag(HRESULT (INetFwProfile::*get)(VARIANT_BOOL*), bool& value) {
    if (!m_profile) return false;
    VARIANT_BOOL on = VARIANT_FALSE;
    if (FAILED((m_profile->*get)(&on))) return false;
    value = on != VARIANT_FALSE;
    return true;
}

bool CKSFirewall::SetFlag(HRESULT (INetFwProfile::*put)(VARIANT_BOOL), bool value) {
    return m_profile && SUCCEEDED((m_profile->*put)(value ? VARIANT_TRUE : VARIANT_FALSE));
}

bool CKSFirewall::GetExceptionsNotAllowed(bool& notAllowed) {
    return GetFlag(&INetFwProfile::get_ExceptionsNotAllowed, notAllowed);
}
bool CKSFirewall::GetNotificationsDisabled(bool& disabled) {
    return GetFlag(&INetFwProfile::get_NotificationsDisabled, disabled);
}
bool CKSFirewall::GetUnicastResponsesDisabled(bool& disabled) {
    return GetFlag(&INetFwProfile::get_UnicastResponsesToMulticastBroadcastDisabled, disabled);
}
bool CKSFirewall::SetExceptionsNotAllowed(bool notAllowed) {
    return SetFlag(&INetFwProfile::put_ExceptionsNotAllowed, notAllowed);
}
bool CKSFirewall::SetNotificationsDisabled(bool disabled) {
    return SetFlag(&INetFwProfile::put_NotificationsDisabled, disabled);
}
bool CKSFirewall::SetUnicastResponsesDisabled(bool disabled) {
    return SetFlag(&INetFwProfile::put_UnicastResponsesToMulticastBroadcastDisabled, disabled);
}
