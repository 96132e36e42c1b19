// The firewall's COM objects over the shared model.
#include "platform/com/ComObject.h"
#include "platform/firewall/FirewallModel.h"
#include "platform/firewall/NetFw.h"
#include "platform/service/Service.h"

#include "platform/rt/Root.h"

#include <filesystem>
#include <fstream>
#include <new>
#include <vector>
#include <string>

namespace win {
namespace {

using detail::FirewallModel;
using detail::FwApplication;
using detail::FwPort;
using detail::FwRule;

// Serves the firewall's COM interfaces from the shared model, holding no cached copy of it.
// Collections and the profile and policy objects load the model to answer and go through
// UpdateFirewallModel to change it. A port, application or rule object has two modes: unbound,
// where it keeps its values in m_local, and bound, where it holds just a key and looks the stored
// entry up again for each access through ReadEntry and WriteEntry. Add on a collection turns the
// values of the object it is given into a stored entry, and Item returns a bound object. At the
// end, CreateFirewallObject picks the class for a CLSID and checks the service switch that
// SetFirewallServiceStopped writes.
template <typename I, const IID& Iid>
using Object = detail::ComObject<I, Iid>;

// Hands a new object out through an interface pointer (the reference it was made with).
template <typename T, typename I>
HRESULT HandOut(T* made, I** out) {
    // Callers allocate with new (std::nothrow), so a failed allocation arrives here as null. The
    // out pointer is not written in that case.
    if (!made) return E_OUTOFMEMORY;
    *out = made;
    return S_OK;
}

// Takes the length from the BSTR and not from a terminator, so embedded null characters survive. A
// null BSTR counts as an empty string, which is how COM treats it.
std::u16string Text(BSTR text) { return text ? std::u16string(text, SysStringLen(text)) : std::u16string(); }

// Allocates a new BSTR that the caller owns and must free with SysFreeString. An empty text gives
// an allocated empty string, so a null result means that memory ran out.
HRESULT PutText(const std::u16string& text, BSTR* out) {
    if (!out) return E_POINTER;
    *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return *out ? S_OK : E_OUTOFMEMORY;
}

// VARIANT_TRUE is -1, not 1, so a C++ bool must be mapped and not cast. The setters go the other
// way with "!= VARIANT_FALSE", which accepts 1 as well as -1 for true.
VARIANT_BOOL Bool(bool value) { return value ? VARIANT_TRUE : VARIANT_FALSE; }

bool ValidPort(LONG port) { return port >= 1 && port <= 65535; }
bool ValidPortProtocol(LONG protocol) { return protocol == NET_FW_IP_PROTOCOL_TCP || protocol == NET_FW_IP_PROTOCOL_UDP; }

// A value of a stored entry or of an object's own copy: `Find` locates the entry in a model
// (null when it is gone); the accessor reads or writes it.
template <typename Entry, typename Find, typename Read>
HRESULT ReadEntry(bool bound, Entry& local, Find find, Read read) {
    // An unbound object answers from its own copy without touching the file.
    if (!bound) return read(local);
    FirewallModel model;
    // The model is a local snapshot, so the entry pointer dies with this call. The accessor has to
    // copy out what it needs before it returns.
    const HRESULT hr = detail::LoadFirewallModel(model);
    if (FAILED(hr)) return hr;
    Entry* entry = find(model);
    return entry ? read(*entry) : FW_E_NOT_FOUND;
}

// The write counterpart of ReadEntry. The lookup runs inside the update, on the model just read
// under the exclusive lock, so an entry that another process has removed is noticed here and the
// failure keeps the file from being replaced.
template <typename Entry, typename Find, typename Write>
HRESULT WriteEntry(bool bound, Entry& local, Find find, Write write) {
    // The null model tells the accessor that the values are not stored yet. Checks against other
    // entries are skipped then, and a clash is settled when the object is added.
    if (!bound) return write(local, nullptr);
    return detail::UpdateFirewallModel([&](FirewallModel& model) -> HRESULT {
        Entry* entry = find(model);
        return entry ? write(*entry, &model) : FW_E_NOT_FOUND;
    });
}

// ---- open ports

class OpenPort final : public Object<INetFwOpenPort, IID_INetFwOpenPort> {
public:
    OpenPort() = default;
    // Binds to a stored entry by its key without checking that it exists. Item makes that check
    // first, and a later access looks the key up again.
    OpenPort(LONG port, LONG protocol) : m_bound(true), m_port(port), m_protocol(protocol) {}

    HRESULT get_Name(BSTR* name) override {
        if (!name) return E_POINTER;
        return Read([&](FwPort& p) { return PutText(p.name, name); });
    }
    HRESULT put_Name(BSTR name) override {
        return Write([&](FwPort& p, FirewallModel*) {
            p.name = Text(name);
            return S_OK;
        });
    }
    HRESULT get_Port(LONG* port) override {
        if (!port) return E_POINTER;
        return Read([&](FwPort& p) {
            *port = p.port;
            return S_OK;
        });
    }
    // Port and protocol together are the key of a stored port, so changing either one moves the
    // entry to another key. The new key must be free, and the object must follow it afterwards.
    HRESULT put_Port(LONG port) override {
        if (!ValidPort(port)) return E_INVALIDARG;
        const HRESULT hr = Write([&](FwPort& p, FirewallModel* model) {
            // Setting the number the entry already has is let through, since FindPort would
            // otherwise find the entry itself and report a clash. With TCP 80 and TCP 443 stored,
            // changing 80 to 443 fails, while setting 80 to 80 succeeds.
            if (model && port != p.port && model->FindPort(port, p.protocol))
                return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
            p.port = port;
            return S_OK;
        });
        // The stored entry now answers to the new number. Without this step the next access would
        // search for the old one and return FW_E_NOT_FOUND. It waits for success, because after a
        // failed update the file still holds the old key.
        if (SUCCEEDED(hr) && m_bound) m_port = port;
        return hr;
    }
    HRESULT get_Protocol(NET_FW_IP_PROTOCOL* protocol) override {
        if (!protocol) return E_POINTER;
        return Read([&](FwPort& p) {
            *protocol = static_cast<NET_FW_IP_PROTOCOL>(p.protocol);
            return S_OK;
        });
    }
    HRESULT put_Protocol(NET_FW_IP_PROTOCOL protocol) override {
        if (!ValidPortProtocol(protocol)) return E_INVALIDARG;
        const HRESULT hr = Write([&](FwPort& p, FirewallModel* model) {
            // The same clash test as for the number, with the roles swapped: UDP 53 cannot become
            // TCP while TCP 53 is stored.
            if (model && protocol != p.protocol && model->FindPort(p.port, protocol))
                return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
            p.protocol = protocol;
            return S_OK;
        });
        if (SUCCEEDED(hr) && m_bound) m_protocol = protocol;
        return hr;
    }
    HRESULT get_Enabled(VARIANT_BOOL* enabled) override {
        if (!enabled) return E_POINTER;
        return Read([&](FwPort& p) {
            *enabled = Bool(p.enabled);
            return S_OK;
        });
    }
    HRESULT put_Enabled(VARIANT_BOOL enabled) override {
        return Write([&](FwPort& p, FirewallModel*) {
            p.enabled = enabled != VARIANT_FALSE;
            return S_OK;
        });
    }

private:
    // Joins the two modes for the accessors above: the lambda finds the entry by the current
    // m_port and m_protocol, and ReadEntry ignores it when the object is unbound.
    template <typename F>
    HRESULT Read(F read) {
        return ReadEntry(m_bound, m_local, [this](FirewallModel& m) { return m.FindPort(m_port, m_protocol); }, read);
    }
    template <typename F>
    HRESULT Write(F write) {
        return WriteEntry(m_bound, m_local, [this](FirewallModel& m) { return m.FindPort(m_port, m_protocol); },
                          write);
    }

    // Set once by the constructor. Adding an unbound object does not bind it, so it goes on
    // working on m_local afterwards.
    bool m_bound = false;
    LONG m_port = 0;  // the key of the stored entry
    LONG m_protocol = 0;
    FwPort m_local;  // an unadded port's values
};

class OpenPorts final : public Object<INetFwOpenPorts, IID_INetFwOpenPorts> {
public:
    HRESULT Add(INetFwOpenPort* port) override {
        if (!port) return E_POINTER;
        FwPort entry;
        BSTR name = nullptr;
        NET_FW_IP_PROTOCOL protocol = NET_FW_IP_PROTOCOL_TCP;
        VARIANT_BOOL enabled = VARIANT_FALSE;
        // The values are fetched before the update starts. The given port may itself be bound, and
        // its getters then load the model under the shared lock, which must not happen while this
        // call holds the exclusive one.
        HRESULT hr = port->get_Port(&entry.port);
        if (SUCCEEDED(hr)) hr = port->get_Protocol(&protocol);
        if (SUCCEEDED(hr)) hr = port->get_Enabled(&enabled);
        if (SUCCEEDED(hr)) hr = port->get_Name(&name);
        if (FAILED(hr)) return hr;
        // The getter passed ownership of the BSTR, so it is copied into the entry and then freed.
        entry.name = Text(name);
        SysFreeString(name);
        entry.protocol = protocol;
        entry.enabled = enabled != VARIANT_FALSE;
        // A port object fresh from CoCreateInstance has number 0 and an empty name, so both must
        // be set before it can be added. Its protocol starts as 6 (TCP) and passes as it is.
        if (!ValidPort(entry.port) || !ValidPortProtocol(entry.protocol) || entry.name.empty()) return E_INVALIDARG;
        return detail::UpdateFirewallModel([&](FirewallModel& model) {
            // Replacing in place keeps one entry for a port and protocol, which FindPort and the
            // bound objects rely on. Bound objects for that key see the new name and enabled state
            // on their next access.
            if (FwPort* existing = model.FindPort(entry.port, entry.protocol))
                *existing = entry;
            else
                model.ports.push_back(entry);
            return S_OK;
        });
    }
    HRESULT Remove(LONG port, NET_FW_IP_PROTOCOL protocol) override {
        return detail::UpdateFirewallModel([&](FirewallModel& model) {
            for (auto it = model.ports.begin(); it != model.ports.end(); ++it)
                if (it->port == port && it->protocol == protocol) {
                    // erase invalidates the iterator, so the loop has to end here.
                    model.ports.erase(it);
                    return S_OK;
                }
            return FW_E_NOT_FOUND;
        });
    }
    HRESULT Item(LONG port, NET_FW_IP_PROTOCOL protocol, INetFwOpenPort** openPort) override {
        if (!openPort) return E_POINTER;
        *openPort = nullptr;
        // The snapshot serves to prove that the entry exists. The object handed out carries the
        // key and loads the model afresh when it is used.
        FirewallModel model;
        const HRESULT hr = detail::LoadFirewallModel(model);
        if (FAILED(hr)) return hr;
        if (!model.FindPort(port, protocol)) return FW_E_NOT_FOUND;
        return HandOut(new (std::nothrow) OpenPort(port, protocol), openPort);
    }
};

// ---- authorized applications

class AuthorizedApplication final : public Object<INetFwAuthorizedApplication, IID_INetFwAuthorizedApplication> {
public:
    AuthorizedApplication() = default;
    explicit AuthorizedApplication(std::u16string imageFileName) : m_bound(true), m_key(std::move(imageFileName)) {}

    HRESULT get_Name(BSTR* name) override {
        if (!name) return E_POINTER;
        return Read([&](FwApplication& a) { return PutText(a.name, name); });
    }
    HRESULT put_Name(BSTR name) override {
        return Write([&](FwApplication& a, FirewallModel*) {
            a.name = Text(name);
            return S_OK;
        });
    }
    HRESULT get_ProcessImageFileName(BSTR* imageFileName) override {
        if (!imageFileName) return E_POINTER;
        return Read([&](FwApplication& a) { return PutText(a.imageFileName, imageFileName); });
    }
    // The path is the key of an application, so it must not be empty, and a bound object has to
    // follow the change as a port object does.
    HRESULT put_ProcessImageFileName(BSTR imageFileName) override {
        const std::u16string path = Text(imageFileName);
        if (path.empty()) return E_INVALIDARG;
        const HRESULT hr = Write([&](FwApplication& a, FirewallModel* model) {
            if (model) {
                const FwApplication* other = model->FindApplication(path);
                // Both pointers point into the same model, so comparing addresses tells the entry
                // from a different one. That allows a change of case alone: "C:\App.exe" to
                // "c:\app.exe" finds the entry itself and is accepted, although the lookup ignores
                // case.
                if (other && other != &a) return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
            }
            a.imageFileName = path;
            return S_OK;
        });
        // Later lookups use the new path. It is taken over after a successful update, since a
        // failed one leaves the old path stored.
        if (SUCCEEDED(hr) && m_bound) m_key = path;
        return hr;
    }
    HRESULT get_Enabled(VARIANT_BOOL* enabled) override {
        if (!enabled) return E_POINTER;
        return Read([&](FwApplication& a) {
            *enabled = Bool(a.enabled);
            return S_OK;
        });
    }
    HRESULT put_Enabled(VARIANT_BOOL enabled) override {
        return Write([&](FwApplication& a, FirewallModel*) {
            a.enabled = enabled != VARIANT_FALSE;
            return S_OK;
        });
    }

private:
    template <typename F>
    HRESULT Read(F read) {
        return ReadEntry(m_bound, m_local, [this](FirewallModel& m) { return m.FindApplication(m_key); }, read);
    }
    template <typename F>
    HRESULT Write(F write) {
        return WriteEntry(m_bound, m_local, [this](FirewallModel& m) { return m.FindApplication(m_key); }, write);
    }

    bool m_bound = false;
    // Path of the stored entry, matched without regard to case. Unused while the object is
    // unbound.
    std::u16string m_key;
    FwApplication m_local;
};

class AuthorizedApplications final : public Object<INetFwAuthorizedApplications, IID_INetFwAuthorizedApplications> {
public:
    HRESULT Add(INetFwAuthorizedApplication* app) override {
        if (!app) return E_POINTER;
        BSTR path = nullptr;
        BSTR name = nullptr;
        VARIANT_BOOL enabled = VARIANT_FALSE;
        // As with ports, the getters run before the update takes the exclusive lock, because a
        // bound application loads the model itself.
        HRESULT hr = app->get_ProcessImageFileName(&path);
        if (SUCCEEDED(hr)) hr = app->get_Name(&name);
        if (SUCCEEDED(hr)) hr = app->get_Enabled(&enabled);
        FwApplication entry;
        entry.imageFileName = Text(path);
        entry.name = Text(name);
        entry.enabled = enabled != VARIANT_FALSE;
        // The strings are freed before hr is examined, so a path already received is released even
        // when a later getter fails. SysFreeString accepts null for those that were not fetched.
        SysFreeString(path);
        SysFreeString(name);
        if (FAILED(hr)) return hr;
        if (entry.imageFileName.empty() || entry.name.empty()) return E_INVALIDARG;
        return detail::UpdateFirewallModel([&](FirewallModel& model) {
            // A path that differs from a stored one in case alone replaces that entry, and the new
            // spelling is stored with it.
            if (FwApplication* existing = model.FindApplication(entry.imageFileName))
                *existing = entry;
            else
                model.applications.push_back(entry);
            return S_OK;
        });
    }
    HRESULT Remove(BSTR imageFileName) override {
        const std::u16string path = Text(imageFileName);
        return detail::UpdateFirewallModel([&](FirewallModel& model) {
            const FwApplication* found = model.FindApplication(path);
            if (!found) return FW_E_NOT_FOUND;
            // Turns the pointer into an index for erase: for the third entry, found minus data()
            // is 2. This works because FindApplication returns a pointer into this same vector.
            model.applications.erase(model.applications.begin() + (found - model.applications.data()));
            return S_OK;
        });
    }
    HRESULT Item(BSTR imageFileName, INetFwAuthorizedApplication** app) override {
        if (!app) return E_POINTER;
        *app = nullptr;
        FirewallModel model;
        const HRESULT hr = detail::LoadFirewallModel(model);
        if (FAILED(hr)) return hr;
        const FwApplication* found = model.FindApplication(Text(imageFileName));
        if (!found) return FW_E_NOT_FOUND;
        // Binds to the stored spelling of the path, not to the one the caller passed.
        return HandOut(new (std::nothrow) AuthorizedApplication(found->imageFileName), app);
    }
};

// ---- the profile interfaces

class Profile final : public Object<INetFwProfile, IID_INetFwProfile> {
public:
    // The index selects an element of FirewallModel::profiles and comes from the model's
    // currentProfile. An existing object stays on its profile when the current one changes, so a
    // caller must ask the policy again to follow it.
    explicit Profile(int index) : m_index(index) {}

    HRESULT get_FirewallEnabled(VARIANT_BOOL* enabled) override { return Get(&detail::FwProfileState::firewallEnabled, enabled); }
    HRESULT put_FirewallEnabled(VARIANT_BOOL enabled) override { return Put(&detail::FwProfileState::firewallEnabled, enabled); }
    HRESULT get_ExceptionsNotAllowed(VARIANT_BOOL* notAllowed) override {
        return Get(&detail::FwProfileState::exceptionsNotAllowed, notAllowed);
    }
    HRESULT put_ExceptionsNotAllowed(VARIANT_BOOL notAllowed) override {
        return Put(&detail::FwProfileState::exceptionsNotAllowed, notAllowed);
    }
    HRESULT get_NotificationsDisabled(VARIANT_BOOL* disabled) override {
        return Get(&detail::FwProfileState::notificationsDisabled, disabled);
    }
    HRESULT put_NotificationsDisabled(VARIANT_BOOL disabled) override {
        return Put(&detail::FwProfileState::notificationsDisabled, disabled);
    }
    HRESULT get_UnicastResponsesToMulticastBroadcastDisabled(VARIANT_BOOL* disabled) override {
        return Get(&detail::FwProfileState::unicastResponsesDisabled, disabled);
    }
    HRESULT put_UnicastResponsesToMulticastBroadcastDisabled(VARIANT_BOOL disabled) override {
        return Put(&detail::FwProfileState::unicastResponsesDisabled, disabled);
    }
    HRESULT get_GloballyOpenPorts(INetFwOpenPorts** openPorts) override {
        if (!openPorts) return E_POINTER;
        // The collection gets no profile index, because ports and applications are stored once for
        // the machine.
        return HandOut(new (std::nothrow) OpenPorts, openPorts);
    }
    HRESULT get_AuthorizedApplications(INetFwAuthorizedApplications** apps) override {
        if (!apps) return E_POINTER;
        return HandOut(new (std::nothrow) AuthorizedApplications, apps);
    }

private:
    // The member pointer chooses which of the profile's switches to read, so the four properties
    // share one path. The caller's value is written only when the model could be loaded.
    HRESULT Get(bool detail::FwProfileState::*field, VARIANT_BOOL* value) {
        if (!value) return E_POINTER;
        FirewallModel model;
        const HRESULT hr = detail::LoadFirewallModel(model);
        if (SUCCEEDED(hr)) *value = Bool(model.profiles[m_index].*field);
        return hr;
    }
    HRESULT Put(bool detail::FwProfileState::*field, VARIANT_BOOL value) {
        // Changes one switch in the model just read under the lock, so settings that other
        // processes made in the meantime are kept.
        return detail::UpdateFirewallModel([&](FirewallModel& model) {
            model.profiles[m_index].*field = value != VARIANT_FALSE;
            return S_OK;
        });
    }

    int m_index;  // the profile that was current when the object was made
};

class Policy final : public Object<INetFwPolicy, IID_INetFwPolicy> {
public:
    HRESULT get_CurrentProfile(INetFwProfile** profile) override {
        if (!profile) return E_POINTER;
        *profile = nullptr;
        FirewallModel model;
        const HRESULT hr = detail::LoadFirewallModel(model);
        if (FAILED(hr)) return hr;
        // The current profile is read from the model at this moment and fixed in the new object.
        return HandOut(new (std::nothrow) Profile(model.currentProfile), profile);
    }
};

class Manager final : public Object<INetFwMgr, IID_INetFwMgr> {
public:
    HRESULT get_LocalPolicy(INetFwPolicy** localPolicy) override {
        if (!localPolicy) return E_POINTER;
        return HandOut(new (std::nothrow) Policy, localPolicy);
    }
};

// ---- the rules

class Rule final : public Object<INetFwRule, IID_INetFwRule> {
public:
    Rule() = default;
    // A rule is bound by id and not by name, since names may repeat. Renaming a stored rule
    // therefore needs no key update here, unlike a new port number or application path.
    explicit Rule(ULONG id) : m_bound(true), m_id(id) {}

    HRESULT get_Name(BSTR* name) override { return GetText(&FwRule::name, name); }
    HRESULT put_Name(BSTR name) override {
        // Add refuses a rule without a name, and this check keeps a later rename from emptying it.
        if (Text(name).empty()) return E_INVALIDARG;
        return PutText(&FwRule::name, name);
    }
    HRESULT get_Description(BSTR* desc) override { return GetText(&FwRule::description, desc); }
    HRESULT put_Description(BSTR desc) override { return PutText(&FwRule::description, desc); }
    HRESULT get_ApplicationName(BSTR* imageFileName) override { return GetText(&FwRule::applicationName, imageFileName); }
    HRESULT put_ApplicationName(BSTR imageFileName) override { return PutText(&FwRule::applicationName, imageFileName); }
    HRESULT get_Grouping(BSTR* context) override { return GetText(&FwRule::grouping, context); }
    HRESULT put_Grouping(BSTR context) override { return PutText(&FwRule::grouping, context); }
    HRESULT get_Protocol(LONG* protocol) override { return GetNumber(&FwRule::protocol, protocol); }
    HRESULT put_Protocol(LONG protocol) override {
        if (protocol < 0 || protocol > NET_FW_IP_PROTOCOL_ANY) return E_INVALIDARG;
        return PutNumber(&FwRule::protocol, protocol);
    }
    HRESULT get_Profiles(LONG* profiles) override { return GetNumber(&FwRule::profiles, profiles); }
    HRESULT put_Profiles(LONG profiles) override {
        // NET_FW_PROFILE2_ALL is tested first because its bits above 0x7 would fail the mask test.
        // Otherwise at least one of the three low bits must be set and no other: 3 (domain and
        // private) passes, while 0 and 8 are refused.
        if (profiles != NET_FW_PROFILE2_ALL && (profiles <= 0 || (profiles & ~0x7) != 0)) return E_INVALIDARG;
        return PutNumber(&FwRule::profiles, profiles);
    }
    HRESULT get_Action(NET_FW_ACTION* action) override {
        if (!action) return E_POINTER;
        // The model keeps the action as a LONG, so it is read into a local of that type and
        // converted once the read has succeeded.
        LONG value = 0;
        const HRESULT hr = GetNumber(&FwRule::action, &value);
        if (SUCCEEDED(hr)) *action = static_cast<NET_FW_ACTION>(value);
        return hr;
    }
    HRESULT put_Action(NET_FW_ACTION action) override {
        if (action != NET_FW_ACTION_BLOCK && action != NET_FW_ACTION_ALLOW) return E_INVALIDARG;
        return PutNumber(&FwRule::action, action);
    }
    HRESULT get_Enabled(VARIANT_BOOL* enabled) override {
        if (!enabled) return E_POINTER;
        return Read([&](FwRule& r) {
            *enabled = Bool(r.enabled);
            return S_OK;
        });
    }
    HRESULT put_Enabled(VARIANT_BOOL enabled) override {
        return Write([&](FwRule& r, FirewallModel*) {
            r.enabled = enabled != VARIANT_FALSE;
            return S_OK;
        });
    }

private:
    HRESULT GetText(std::u16string FwRule::*field, BSTR* out) {
        if (!out) return E_POINTER;
        // The win:: qualifier is needed: the member PutText below hides the free function that
        // allocates the BSTR.
        return Read([&](FwRule& r) { return win::PutText(r.*field, out); });
    }
    HRESULT PutText(std::u16string FwRule::*field, BSTR value) {
        return Write([&](FwRule& r, FirewallModel*) {
            r.*field = Text(value);
            return S_OK;
        });
    }
    HRESULT GetNumber(LONG FwRule::*field, LONG* out) {
        if (!out) return E_POINTER;
        return Read([&](FwRule& r) {
            *out = r.*field;
            return S_OK;
        });
    }
    HRESULT PutNumber(LONG FwRule::*field, LONG value) {
        return Write([&](FwRule& r, FirewallModel*) {
            r.*field = value;
            return S_OK;
        });
    }
    template <typename F>
    HRESULT Read(F read) {
        return ReadEntry(m_bound, m_local, [this](FirewallModel& m) { return m.FindRule(m_id); }, read);
    }
    template <typename F>
    HRESULT Write(F write) {
        return WriteEntry(m_bound, m_local, [this](FirewallModel& m) { return m.FindRule(m_id); }, write);
    }

    bool m_bound = false;
    // Key of the stored rule. The model hands out ids from 1, so 0 stands for none here.
    ULONG m_id = 0;
    FwRule m_local;
};

class Rules final : public Object<INetFwRules, IID_INetFwRules> {
public:
    HRESULT Add(INetFwRule* rule) override {
        if (!rule) return E_POINTER;
        FwRule entry;
        // Slots for name, application, description and grouping in that order. They start as null,
        // so the loop below can free the whole array whichever getter failed.
        BSTR texts[4] = {};
        NET_FW_ACTION action = NET_FW_ACTION_ALLOW;
        VARIANT_BOOL enabled = VARIANT_FALSE;
        // The getters run before the update for the same reason as with ports: a bound rule loads
        // the model by itself.
        HRESULT hr = rule->get_Name(&texts[0]);
        if (SUCCEEDED(hr)) hr = rule->get_ApplicationName(&texts[1]);
        if (SUCCEEDED(hr)) hr = rule->get_Description(&texts[2]);
        if (SUCCEEDED(hr)) hr = rule->get_Grouping(&texts[3]);
        if (SUCCEEDED(hr)) hr = rule->get_Action(&action);
        if (SUCCEEDED(hr)) hr = rule->get_Enabled(&enabled);
        if (SUCCEEDED(hr)) hr = rule->get_Protocol(&entry.protocol);
        if (SUCCEEDED(hr)) hr = rule->get_Profiles(&entry.profiles);
        entry.name = Text(texts[0]);
        entry.applicationName = Text(texts[1]);
        entry.description = Text(texts[2]);
        entry.grouping = Text(texts[3]);
        for (BSTR t : texts) SysFreeString(t);
        if (FAILED(hr)) return hr;
        if (entry.name.empty()) return E_INVALIDARG;
        entry.action = action;
        entry.enabled = enabled != VARIANT_FALSE;
        return detail::UpdateFirewallModel([&](FirewallModel& model) {
            // Stops the counter before it can wrap to 0 and give out ids that are already in use.
            // The last id given is 0xFFFFFFFE; after that, adding a rule fails.
            if (model.nextRuleId == 0xFFFFFFFFu) return E_OUTOFMEMORY;
            // The id is taken under the exclusive lock and the raised counter is saved with the
            // rule, so two processes cannot get the same one. Nothing is replaced: adding a stored
            // rule again makes a second rule with its own id.
            entry.id = model.nextRuleId++;
            model.rules.push_back(entry);
            return S_OK;
        });
    }
    HRESULT Remove(BSTR name) override {
        const std::u16string wanted = Text(name);
        return detail::UpdateFirewallModel([&](FirewallModel& model) {
            HRESULT hr = FW_E_NOT_FOUND;
            // The search restarts after each removal, because erase shifts the later rules and
            // leaves the old pointer invalid. One match is enough for S_OK; with none, the initial
            // error stands and the file is not rewritten.
            while (const FwRule* found = model.FindRuleByName(wanted)) {
                model.rules.erase(model.rules.begin() + (found - model.rules.data()));
                hr = S_OK;
            }
            return hr;
        });
    }
    HRESULT Item(BSTR name, INetFwRule** rule) override {
        if (!rule) return E_POINTER;
        *rule = nullptr;
        FirewallModel model;
        const HRESULT hr = detail::LoadFirewallModel(model);
        if (FAILED(hr)) return hr;
        const FwRule* found = model.FindRuleByName(Text(name));
        if (!found) return FW_E_NOT_FOUND;
        // The name may match several rules, so the object is bound to the id of the one found and
        // stays with it even if it is renamed.
        return HandOut(new (std::nothrow) Rule(found->id), rule);
    }
};

class Policy2 final : public Object<INetFwPolicy2, IID_INetFwPolicy2> {
public:
    HRESULT get_FirewallEnabled(NET_FW_PROFILE_TYPE2 type, VARIANT_BOOL* enabled) override {
        if (!enabled) return E_POINTER;
        const int index = IndexOf(type);
        if (index < 0) return E_INVALIDARG;
        FirewallModel model;
        const HRESULT hr = detail::LoadFirewallModel(model);
        if (SUCCEEDED(hr)) *enabled = Bool(model.profiles[index].firewallEnabled);
        return hr;
    }
    HRESULT put_FirewallEnabled(NET_FW_PROFILE_TYPE2 type, VARIANT_BOOL enabled) override {
        // The "all" value is narrowed to the three bits that have a profile, so it passes the
        // check below, which refuses zero, negative values and other bits.
        const LONG mask = type == NET_FW_PROFILE2_ALL ? 0x7 : type;
        if (mask <= 0 || (mask & ~0x7) != 0) return E_INVALIDARG;
        return detail::UpdateFirewallModel([&](FirewallModel& model) {
            // Relies on bit i of the mask matching profile index i: domain is 0x1 and 0, private
            // 0x2 and 1, public 0x4 and 2. A mask of 5 sets domain and public and leaves private
            // alone. One update covers them, so they change together or not at all.
            for (int i = 0; i < detail::kFwProfileCount; ++i)
                if (mask & (1 << i)) model.profiles[i].firewallEnabled = enabled != VARIANT_FALSE;
            return S_OK;
        });
    }
    HRESULT get_Rules(INetFwRules** rules) override {
        if (!rules) return E_POINTER;
        return HandOut(new (std::nothrow) Rules, rules);
    }

private:
    // Maps a single profile type to its index in the model. A combination such as 3, or
    // NET_FW_PROFILE2_ALL, gives -1, since one answer could not stand for several profiles.
    static int IndexOf(LONG type) {
        switch (type) {
        case NET_FW_PROFILE2_DOMAIN: return detail::kFwDomain;
        case NET_FW_PROFILE2_PRIVATE: return detail::kFwPrivate;
        case NET_FW_PROFILE2_PUBLIC: return detail::kFwPublic;
        default: return -1;
        }
    }
};

template <typename T>
HRESULT Make(REFIID riid, void** object) {
    T* made = new (std::nothrow) T;
    if (!made) return E_OUTOFMEMORY;
    // The new object starts with one reference and QueryInterface adds the caller's. Releasing the
    // first leaves the caller as sole owner, or destroys the object when the interface is not
    // supported.
    const HRESULT hr = made->QueryInterface(riid, object);
    made->Release();
    return hr;
}

}  // namespace

namespace detail {

// Must list the same classes as the chain in CreateFirewallObject, so a new class has to be added
// in both places.
bool IsFirewallClass(REFCLSID clsid) {
    return IsEqualCLSID(clsid, CLSID_NetFwMgr) || IsEqualCLSID(clsid, CLSID_NetFwPolicy2) ||
           IsEqualCLSID(clsid, CLSID_NetFwRule) || IsEqualCLSID(clsid, CLSID_NetFwOpenPort) ||
           IsEqualCLSID(clsid, CLSID_NetFwAuthorizedApplication);
}

namespace {
constexpr const char* kServiceStopped = "service=stopped";

std::string SettingsPath() { return PlatformRoot() + "/firewall/settings"; }

// The root's firewall settings hold "service=stopped" while the firewall service is not running.
bool FirewallServiceStopped() {
    // A missing settings file cannot be opened, so the loop does not run and the service counts as
    // running.
    std::ifstream in(SettingsPath());
    for (std::string line; std::getline(in, line);) {
        // Drops the carriage return of a file with Windows line ends, which would make the
        // comparison fail.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line == kServiceStopped) return true;
    }
    return false;
}
}  // namespace

HRESULT CreateFirewallObject(REFCLSID clsid, REFIID riid, void** object) {
    // The manager and the policy answer through the firewall service, as on Windows.
    const bool policy = IsEqualCLSID(clsid, CLSID_NetFwMgr) || IsEqualCLSID(clsid, CLSID_NetFwPolicy2);
    // The switch is looked at when the object is made; the methods of the classes above do not
    // test it again. Rules, ports and applications can be created while the service is stopped, as
    // they begin as plain values.
    if (policy && FirewallServiceStopped()) {
        if (object) *object = nullptr;
        return HRESULT_FROM_WIN32(ERROR_SERVICE_NOT_ACTIVE);
    }
    if (IsEqualCLSID(clsid, CLSID_NetFwMgr)) return Make<Manager>(riid, object);
    if (IsEqualCLSID(clsid, CLSID_NetFwPolicy2)) return Make<Policy2>(riid, object);
    if (IsEqualCLSID(clsid, CLSID_NetFwRule)) return Make<Rule>(riid, object);
    if (IsEqualCLSID(clsid, CLSID_NetFwOpenPort)) return Make<OpenPort>(riid, object);
    if (IsEqualCLSID(clsid, CLSID_NetFwAuthorizedApplication)) return Make<AuthorizedApplication>(riid, object);
    return REGDB_E_CLASSNOTREG;
}

}  // namespace detail
namespace test {
void SetFirewallServiceStopped(bool stopped) {
    // Collects the other settings, such as "nftables=1", so that they survive the rewrite.
    // Dropping the old service line here means that stopping twice still leaves one such line, and
    // that starting again needs nothing more.
    std::vector<std::string> lines;
    {
        // The inner block closes the file before it is opened again for writing. The reading has
        // to come first, because opening with trunc empties the file.
        std::ifstream in(detail::SettingsPath());
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line != detail::kServiceStopped) lines.push_back(line);
        }
    }
    if (stopped) lines.push_back(detail::kServiceStopped);
    std::error_code ignored;
    // A fresh root may have no firewall directory, and opening the file for writing would not
    // create it. A directory that already exists is no error.
    std::filesystem::create_directories(PlatformRoot() + "/firewall", ignored);
    std::ofstream out(detail::SettingsPath(), std::ios::trunc);
    for (const std::string& line : lines) out << line << "\n";
}
}  // namespace test

}  // namespace win
