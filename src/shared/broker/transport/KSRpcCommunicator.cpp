/*
 * Sends XML-RPC calls to a connection broker over SSL and keeps track of where that broker is.
 * SendRequest takes a snapshot of the address, discovering a new one first if it has expired, then
 * posts the call and parses the reply or sets a fault. CheckConnection and PortCheck test a broker
 * by opening its port and then fetching its version page. The address state is guarded by m_lock,
 * which has to be re-entrant because locked methods call one another; one discovery at a time is a
 * process-wide rule kept by DiscoveryState.
 */
#include "shared/broker/transport/KSRpcCommunicator.h"

#include "platform/rt/Clock.h"
#include "platform/text/FormatMessage.h"
#include "platform/text/Text.h"
#include "shared/broker/transport/KSHttp.h"
#include "shared/broker/rpc/KSRpcArgs.h"
#include "shared/broker/rpc/KSRpcXml.h"
#include "shared/foundation/KSAutoLock.h"
#include "shared/foundation/KSCriticalSectionRegistry.h"
#include "shared/foundation/KSHostAddress.h"
#include "shared/foundation/KSNetwork.h"
#include "shared/logging/Log.h"
#include "shared/logging/TraceScope.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

namespace {

constexpr win::DWORD kLangUserDefault = 0x0400;  // MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT)
constexpr const char* kVersionPagePath = "/index.pl?action=cb_version";
constexpr const win::WCHAR* kBrokerService = u"_connection_broker._tcp";
constexpr const char* kNoAddressText = "Failed to send request, broker address not configured";

// One automatic discovery runs in the process at a time. Every discovery raises the signal
// when it ends, so an endpoint that found another one running waits for that end (bounded)
// and then looks at its own address again, instead of waiting on an event nobody sets.
struct DiscoveryState {
    // Guards `running` and `generation`, and is released while the discovery itself runs. A thread
    // that takes both locks takes its endpoint's m_lock first and this one second; keep that
    // order, or two threads can block each other.
    std::mutex mutex;
    std::condition_variable ended;
    bool running = false;
    // Counts finished discoveries. A waiter compares it with the number it saw at first, and so
    // notices the end even when the next discovery has already set `running` again.
    std::uint64_t generation = 0;
};

DiscoveryState& Discovery() {
    static DiscoveryState* state = new DiscoveryState();  // outlives every endpoint
    return *state;
}

std::uintptr_t ObjectId(const void* object) { return reinterpret_cast<std::uintptr_t>(object); }

std::u16string Masked(const CKSString& address) { return kes::Log::Obfuscate(static_cast<const win::WCHAR*>(address)); }

// The system's text for an error code, without its line end; empty when it has none.
CKSString SystemMessage(std::int32_t code, win::DWORD language) {
    // 512 characters, of which the call is told 511, so a terminating zero remains. Inserts are
    // ignored because no arguments are passed for them.
    win::WCHAR buffer[512] = {};
    const win::DWORD n =
        win::FormatMessageW(win::FORMAT_MESSAGE_FROM_SYSTEM | win::FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                            static_cast<win::DWORD>(code), language, buffer, 511, nullptr);
    if (n == 0) return CKSString();
    CKSString text(buffer);
    text.TrimRight(u"\r\n ");
    return text;
}

// Replaces whatever fault `env` already carries, so the caller sees the latest one. A null `env`
// is accepted and the fault is then dropped.
void SetFault(xmlrpc_env* env, std::int32_t code, const CKSString& text) {
    if (!env) return;
    if (env->fault_occurred) {
        xmlrpc_env_clean(env);
        xmlrpc_env_init(env);
    }
    const std::string ansi = text.ToStdString();
    xmlrpc_env_set_fault(env, code, ansi.c_str());
}

// Members whose values never reach a log.
constexpr const char* kSecretMembers[] = {"PASSWORD", "ENCRYPTED_PASSWORD", "SECURE_PASSWORD", "PIN", "TOKEN",
                                          "CREDENTIALS", "SESSION_ID", "RADIUS_SESSION_ID"};

}  // namespace

// ---- construction ----

CKSRpcCommunicator::CKSRpcCommunicator(const win::WCHAR* address, win::USHORT port, bool pinIp,
                                       const win::WCHAR* clientName)
    : m_strClientName(clientName ? clientName : u""), m_bPinIp(pinIp), m_langId(kLangUserDefault) {
    // Must come before SetAddress, which takes this lock.
    KSInitializeCriticalSection(&m_lock);
    SetAddress(address, port, 0, 0, true);
    const std::u16string path = u"/RPC2";
    // Copies the terminating zero as well: "/RPC2" is 5 characters, so 6 are written.
    std::memcpy(m_szRequestPath, path.c_str(), (path.size() + 1) * sizeof(win::WCHAR));
}

CKSRpcCommunicator::~CKSRpcCommunicator() { KSDeleteCriticalSection(&m_lock); }

// Seconds since the system started, not the time of day, so changing the clock does not age an
// address. A start time handed to SetAddress has to be on this scale.
std::int64_t CKSRpcCommunicator::NowSeconds() { return static_cast<std::int64_t>(win::GetTickCount64() / 1000); }

// ---- the address ----

bool CKSRpcCommunicator::SetAddress(const win::WCHAR* address, win::USHORT port, std::int64_t ttlSeconds,
                                    std::int64_t ttlStartSeconds, bool notify) {
    // RestoreConfiguredAddress, AutoDetectAddress and SendRequest come here with this lock already
    // held. Resolving the name also happens under it, so other callers of this endpoint wait for
    // the resolver.
    CKSAutoLock lock(&m_lock);
    bool changed = false;
    const std::uintptr_t self = ObjectId(this);
    // Null or empty text clears the address with all its derived forms. `changed` stays false, so
    // the callback is not told, and AddressExpired answers true from then on.
    if (!address || !*address) {
        m_strAddress.Empty();
        m_strConfiguredAddress.Empty();
        m_strResolvedAddress.Empty();
        m_strClusterId.Empty();
        m_nPort = port;
    } else if (win::_wcsicmp(address, m_strAddress) == 0) {
        // The same broker in other letters: nothing changes but the time to live.
    } else {
        const CKSString oldAddress = m_strAddress;
        const win::USHORT oldPort = m_nPort;
        const bool hadAddress = !oldAddress.IsEmpty();
        if (!hadAddress)
            kes::Log::Trc(u"Setting broker object({:#016x}) address to {}:{}", self, kes::Log::Obfuscate(address), port);
        else
            kes::Log::Trc(u"Changing broker object({:#016x}) address from {}:{} to {}:{}", self, Masked(oldAddress),
                          oldPort, kes::Log::Obfuscate(address), port);
        CKSString resolved;
        bool sameResolved = false;
        if (!KSResolveHostAddress(address, &resolved)) {
            const int reason = static_cast<int>(win::GetLastError());
            kes::Log::Wrn(u"Unable to resolve IP from broker object({:#016x}) address({}:{}), reason {}, using name", self,
                          kes::Log::Obfuscate(address), port, reason);
            // Not being resolvable does not reject the address: it is stored as a name, even when
            // pinning is on, with no resolved form.
            resolved.Empty();
        } else if (!resolved.IsEmpty() && resolved == m_strResolvedAddress && port == m_nPort) {
            // Another name of the same broker. On another port it is another endpoint, and
            // is taken below, so that the new port is not lost.
            kes::Log::Trc(u"Broker object({:#016x}) address not changed because resolved address did not change", self);
            sameResolved = true;
        }
        if (!sameResolved) {
            // With pinning the IP is what gets used, while the name stays in
            // m_strConfiguredAddress so that it can be resolved again later. Without pinning both
            // strings hold the same text.
            m_strAddress = (m_bPinIp && !resolved.IsEmpty()) ? resolved : CKSString(address);
            m_strConfiguredAddress = address;
            m_nPort = port;
            m_strResolvedAddress = resolved;
            if (!hadAddress)
                kes::Log::Trc(u"Broker object({:#016x}) address set to {}:{}", self, Masked(m_strAddress), m_nPort);
            else
                kes::Log::Trc(u"Broker object({:#016x}) address changed from {}:{} to {}:{}", self, Masked(oldAddress),
                              oldPort, Masked(m_strAddress), m_nPort);
            changed = true;
        }
    }
    // Reached on every path, so finding the same broker again still renews its time to live. A
    // start of 0 stands for now.
    m_nTtl = ttlSeconds;
    m_nTtlStart = ttlStartSeconds != 0 ? ttlStartSeconds : NowSeconds();
    // Runs after address, port and time to live are in place, so the callback sees the new state,
    // but still under m_lock. The flag keeps a SetAddress made from inside the callback from
    // calling it again.
    if (changed && m_pCallback && !m_bInCallback) {
        if (notify) {
            m_bInCallback = true;
            m_pCallback->OnAddressChanged(m_strAddress, m_nPort);
            m_bInCallback = false;
        } else {
            kes::Log::Dig(u"Broker address change callback is disabled");
        }
    }
    return changed;
}

// A time to live of 0 never expires; otherwise 300 seconds started at 1000 end at exactly 1300.
// Takes no lock itself: AutoDetectAddress and SendRequest call it with m_lock held.
bool CKSRpcCommunicator::AddressExpired() const {
    return m_strAddress.IsEmpty() || (m_nTtl != 0 && NowSeconds() - m_nTtlStart >= m_nTtl);
}

bool CKSRpcCommunicator::RestoreConfiguredAddress() {
    CKSAutoLock lock(&m_lock);
    // The two differ when an IP was pinned in place of the name. Equal strings leave nothing to go
    // back to.
    if (m_strAddress == m_strConfiguredAddress) return false;
    // A copy, because SetAddress assigns to m_strConfiguredAddress while it still reads its
    // argument. The result is true only when the name now leads elsewhere; if it resolves to the
    // same IP on the same port, the pinned address stays.
    const CKSString configured = m_strConfiguredAddress;
    return SetAddress(configured, m_nPort, m_nTtl, 0, false);
}

bool CKSRpcCommunicator::IsBrokerAddress(const win::WCHAR* address) {
    CKSAutoLock lock(&m_lock);
    if (!address) return false;
    if (win::_wcsicmp(address, m_strAddress) == 0) return true;
    // Resolves late when SetAddress could not, and keeps the answer for later calls. A failure
    // leaves the field empty, so the next call that gets this far tries again.
    if (m_strResolvedAddress.IsEmpty() && !m_strAddress.IsEmpty()) {
        CKSString resolved;
        if (KSResolveHostAddress(m_strAddress, &resolved)) m_strResolvedAddress = resolved;
    }
    return KSEqualAddress(address, m_strAddress);
}

CKSString CKSRpcCommunicator::GetAddress() {
    CKSAutoLock lock(&m_lock);
    return m_strAddress;
}
CKSString CKSRpcCommunicator::GetConfiguredAddress() {
    CKSAutoLock lock(&m_lock);
    return m_strConfiguredAddress;
}
CKSString CKSRpcCommunicator::GetResolvedAddress() {
    CKSAutoLock lock(&m_lock);
    return m_strResolvedAddress;
}
win::USHORT CKSRpcCommunicator::GetPort() {
    CKSAutoLock lock(&m_lock);
    return m_nPort;
}
std::int64_t CKSRpcCommunicator::GetTtl() {
    CKSAutoLock lock(&m_lock);
    return m_nTtl;
}
std::int64_t CKSRpcCommunicator::GetTtlStart() {
    CKSAutoLock lock(&m_lock);
    return m_nTtlStart;
}
void CKSRpcCommunicator::SetClientName(const win::WCHAR* clientName) {
    CKSAutoLock lock(&m_lock);
    m_strClientName = clientName ? clientName : u"";
}
CKSString CKSRpcCommunicator::GetClientName() {
    CKSAutoLock lock(&m_lock);
    return m_strClientName;
}
void CKSRpcCommunicator::SetLangId(win::DWORD langId) {
    CKSAutoLock lock(&m_lock);
    m_langId = langId;
}
win::DWORD CKSRpcCommunicator::GetLangId() {
    CKSAutoLock lock(&m_lock);
    return m_langId;
}
void CKSRpcCommunicator::SetAutoDiscover(bool autoDiscover) {
    CKSAutoLock lock(&m_lock);
    m_bAutoDiscover = autoDiscover;
}
bool CKSRpcCommunicator::GetAutoDiscover() {
    CKSAutoLock lock(&m_lock);
    return m_bAutoDiscover;
}

// ---- discovery ----

bool CKSRpcCommunicator::AutoDetectAddress(bool tryCurrentFirst) {
    // Held through the wait and the whole discovery, so the address cannot change between the
    // expiry check and the new value, and other users of this endpoint wait as long.
    CKSAutoLock lock(&m_lock);
    DiscoveryState& state = Discovery();
    {
        std::unique_lock<std::mutex> guard(state.mutex);
        if (state.running) {
            kes::Log::Dig(u"Already auto-detecting broker address, waiting");
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kDiscoveryWaitSeconds);
            // Woken by the end of the discovery that runs now (or of any later one).
            const std::uint64_t seen = state.generation;
            // Loops because a condition variable may wake without cause. The deadline is fixed
            // before the loop, so repeated wakings do not lengthen the wait.
            while (state.running && state.generation == seen)
                if (state.ended.wait_until(guard, deadline) == std::cv_status::timeout) break;
            if (state.running && state.generation == seen) {
                kes::Log::Wrn(u"Broker address discovery of another endpoint did not end within {} s",
                              kDiscoveryWaitSeconds);
                // After a timeout no second discovery is started. An address that is already known
                // counts as good enough, even if expired.
                return !m_strAddress.IsEmpty();
            }
            // That discovery found its own endpoint's broker; this endpoint still needs one
            // when its address is missing or expired.
            if (!AddressExpired()) return true;
            // Yet another discovery began before this thread got the mutex back. It is not waited
            // for; the answer depends only on whether there is an address at all.
            if (state.running) return !m_strAddress.IsEmpty();
        }
        // Set under the same hold of the mutex that found it false, so two threads cannot both
        // start a discovery.
        state.running = true;
    }

    bool result = false;
    {
        CKSDns dns(kBrokerService);
        dns.FlushResolverCache();
        KSSrvRecord record{};
        const CKSString current = m_strAddress;
        // The current address is offered as a candidate only on request; callers whose check of it
        // has just failed pass false.
        const bool found = dns.FindActiveAddress(record, this, tryCurrentFirst && !current.IsEmpty() ? static_cast<const win::WCHAR*>(current) : nullptr);
        // Only a record that answered is taken; the fallback record of a failed discovery is not.
        if (found && record.found) result = SetAddress(record.target, 443, record.ttl, 0, false);
    }

    {
        // Both fields change in one hold of the mutex, so a waiter cannot see the discovery ended
        // without the count having moved.
        std::lock_guard<std::mutex> guard(state.mutex);
        state.running = false;
        ++state.generation;
    }
    state.ended.notify_all();
    return result;
}

// ---- sending ----

void CKSRpcCommunicator::MaskSecrets(char* text, std::size_t length) {
    // Overwrites in place with as many stars as there were characters, so the length and all later
    // offsets stay valid. The caller has to pass a copy if it still needs the text.
    if (!text) return;
    const std::size_t end = ::strnlen(text, length);
    std::string_view all(text, end);
    for (const char* member : kSecretMembers) {
        // The tags are part of the search, so PIN does not match inside a longer member name. Each
        // member is searched through the whole text, which covers repeated occurrences.
        const std::string name = std::string("<name>") + member + "</name>";
        std::size_t at = 0;
        while ((at = all.find(name, at)) != std::string_view::npos) {
            at += name.size();
            const std::size_t value = all.find("<value>", at);
            if (value == std::string_view::npos) break;
            std::size_t start = value + 7;
            // "<value><string>x</string>" or the bare "<value>x</value>" of an untyped string.
            if (start < end && text[start] == '<' && all.compare(start, 8, "</value>") != 0) {
                const std::size_t close = all.find('>', start);
                if (close == std::string_view::npos) break;
                start = close + 1;
            }
            // In "<value><string>1234</string></value>" the inner tag closes at 14, the text
            // starts at 15 and the next '<' is at 19, so four characters are starred. If the text
            // breaks off inside a value, everything up to its end is starred.
            const std::size_t stop = all.find('<', start);
            const std::size_t last = stop == std::string_view::npos ? end : stop;
            for (std::size_t i = start; i < last; ++i) text[i] = '*';
            at = last;
        }
    }
}

xmlrpc_value* CKSRpcCommunicator::SendRequest(xmlrpc_env* env, char* bytes, std::size_t count, bool shortTimeout,
                                              bool retry) {
    // Copies taken under the lock, so that the slow network call below runs without it and a
    // change of address in the meantime does not disturb this request.
    CKSString address;
    win::USHORT port = 0;
    CKSString clientName;
    {
        CKSAutoLock lock(&m_lock);
        // The result of the discovery is not looked at: if it fails, an expired address is still
        // tried, and only an empty one stops the request.
        if (m_bAutoDiscover && AddressExpired()) {
            kes::Log::Dig(u"Broker address ttl({}), ttl_start({}) has elapsed, discovering", m_nTtl, m_nTtlStart);
            AutoDetectAddress(m_bPinIp);
        }
        address = m_strAddress;
        port = m_nPort;
        clientName = m_strClientName;
    }

    // The call holds the request's secrets: it is wiped however this ends.
    struct Wipe {
        char* bytes;
        std::size_t count;
        ~Wipe() {
            if (bytes && count) ::explicit_bzero(bytes, count);
        }
    } wipe{bytes, count};

    if (address.IsEmpty()) {
        kes::Log::Err(u"Failed to send request, broker address not configured");
        SetFault(env, KS_RPC_NETWORK_ERROR, CKSString(kNoAddressText));
        return nullptr;
    }

    xmlrpc_value* result = nullptr;
    CKSHttp http(static_cast<const win::WCHAR*>(clientName));
    http.SetUseSsl(true);
    http.m_certificateFolder = static_cast<const win::WCHAR*>(m_strCertificateFolder);
    http.m_trust = m_trust;
    // The same field is filled in seconds by GetVersionPage, so this is 5 seconds. Otherwise no
    // timeout is set here.
    if (shortTimeout) {
        http.m_useTimeout = true;
        http.m_timeout = 5;
    }
    const std::string host = address.ToStdString();
    const std::string path = CKSString(m_szRequestPath).ToStdString();
    const int status = http.Post(host.c_str(), path.c_str(), port, bytes, count);
    // A redirected post answers with the first status; the reply it kept is the last one's.
    if (status == 200 || (http.GetResponse() && http.GetStatusCode() == 200)) {
        std::uint64_t length = 0;
        const char* body = http.GetBody(&length, false);
        // Clears an older fault, since the check after parsing would otherwise take it for a fault
        // of this reply and discard a good result.
        if (env->fault_occurred) {
            xmlrpc_env_clean(env);
            xmlrpc_env_init(env);
        }
        const std::string_view reply(body ? body : "", body ? static_cast<std::size_t>(length) : 0);
        if (!kes::rpc::RefuseXml(env, reply)) {
            std::string parsed = kes::rpc::WireToLibrary(reply);
            result = xmlrpc_parse_response(env, parsed.data(), parsed.size());
            if (!parsed.empty()) ::explicit_bzero(parsed.data(), parsed.size());  // a reply may hold secrets
        }
        // A fault and a result are never handed back together; the caller gets nullptr and reads
        // the reason from `env`.
        if (env->fault_occurred) result = nullptr;
    } else {
        const int code = http.GetErrorCode();
        const CKSString httpText = http.GetErrorText();
        if (retry) {
            kes::Log::Dig(u"Unable to connect to broker({}), reason {}, auto-detecting new address", Masked(address), code);
            bool again = false;
            {
                CKSAutoLock lock(&m_lock);
                // Follows the same steps as RestoreConfiguredAddress: the configured name is
                // resolved once more, and no discovery runs. It helps an endpoint that pinned an
                // IP when the name has since moved to another one.
                if (!(m_strAddress == m_strConfiguredAddress)) {
                    const CKSString configured = m_strConfiguredAddress;
                    again = SetAddress(configured, m_nPort, m_nTtl, 0, false);
                }
            }
            if (again) {
                wipe.bytes = nullptr;  // the repeated call dumps and wipes them
                // Passes false for `retry`, so a request is repeated at most once. No fault has
                // been set yet, and the second attempt alone decides the outcome.
                return SendRequest(env, bytes, count, shortTimeout, false);
            }
        }
        if (http.IsSslFailure()) {
            kes::Log::Err(u"Send data failed, broker({}:{}), SSL {}, error {}, {}", Masked(address), port,
                          http.GetSsl() ? u"initialized" : u"uninitialized", code, httpText);
            SetFault(env, code, httpText.IsEmpty() ? CKSString(u"Failed to initialize SSL") : httpText);
        } else {
            kes::Log::Err(u"Send data failed, broker({}:{}) failed, error {}, {}", Masked(address), port, code, httpText);
            CKSString text;
            // An HTTP status is the broker's answer: its own text, not a system message that
            // happens to share the number.
            const bool httpStatus = status != 0;
            // Looked up only when no HTTP status came back, because only then can the code be a
            // system error. A code without a system text falls through to the general message
            // below.
            if (code != 0 && !httpStatus) text = SystemMessage(code, GetLangId());
            if (httpStatus && !httpText.IsEmpty()) text = httpText;
            if (text.IsEmpty()) text.Format(u"Host unreachable, error %d, %s", code, static_cast<const win::WCHAR*>(httpText));
            SetFault(env, code, text);
        }
    }

    // Done last, while `bytes` is still intact: `wipe` clears it only on return. Masking needs a
    // copy of its own, and the level is tested first so that this copy is not made for nothing.
    if (kes::Log::Instance()->enabled && (kes::Log::Instance()->levelMask & kes::Log::kDmp)) {
        std::unique_ptr<char[]> copy(new char[count + 1]);
        std::memcpy(copy.get(), bytes, count);
        copy[count] = '\0';
        MaskSecrets(copy.get(), count);
        kes::Log::Dmp(u"XML-RPC request data", copy.get(), static_cast<std::int32_t>(count));
        ::explicit_bzero(copy.get(), count + 1);
    }
    return result;
}

// True means the call failed. Rely on that and not on the code alone: a reply without a struct is
// a failure even when its own error code is 0. Both output pointers may be null.
bool CKSRpcCommunicator::CheckResponseError(CKSRpcArgs& reply, std::int32_t* errorCode, CKSString* errorText) {
    if (reply.GetErrorCode() != 0 || !reply.GetStruct()) {
        if (errorCode) *errorCode = reply.GetErrorCode();
        if (errorText) *errorText = reply.GetErrorText();
        return true;
    }
    CKSRpcValue error = reply.GetMember(u"ERROR");
    error.SetStrictType(true);
    // A reply without an ERROR member counts as success, with code 0 and an emptied text.
    const std::int32_t code = error.GetValue() ? error.GetInt() : 0;
    if (errorCode) *errorCode = code;
    if (code != 0) {
        if (errorText) {
            CKSRpcValue text = reply.GetMember(u"ERROR_TEXT");
            const win::WCHAR* value = text.GetValue() ? text.GetString() : nullptr;
            *errorText = value ? value : u"";
        }
        return true;
    }
    if (errorText) errorText->Empty();
    return false;
}

// ---- checking a broker ----

CKSRpcCommunicator::VersionPage CKSRpcCommunicator::GetVersionPage(const win::WCHAR* host, win::USHORT port,
                                                                   int timeoutSeconds) {
    // Everything the caller may want is copied into the page, because the HTTP object ends with
    // this method. An empty body is the sign of failure; the other fields then say why.
    VersionPage page;
    CKSHttp http(static_cast<const win::WCHAR*>(GetClientName()));
    http.SetUseSsl(true);
    http.m_certificateFolder = static_cast<const win::WCHAR*>(m_strCertificateFolder);
    http.m_trust = m_trust;
    http.m_useTimeout = true;
    // Zero or a negative number selects the default timeout instead of an endless or immediate
    // one.
    http.m_timeout = static_cast<win::DWORD>(timeoutSeconds > 0 ? timeoutSeconds : kVersionPageTimeoutSeconds);
    const std::string hostText = CKSString(host).ToStdString();
    std::uint64_t length = 0;
    const char* body = http.Get(hostText.c_str(), kVersionPagePath, port, &length, false, true, nullptr, nullptr, false);
    if (body && length) page.body.assign(body, static_cast<std::size_t>(length));
    page.errorCode = http.GetErrorCode();
    page.errorText = http.GetErrorText();
    page.sslFailure = http.IsSslFailure();
    page.sslInitialized = http.GetSsl() != nullptr;
    return page;
}

// Returns 0 when the broker answers, otherwise the error code of the step that failed. A null host
// means the endpoint's current address, and port 0 its current port. Network work runs outside
// m_lock, except for a discovery, which takes the lock itself.
std::int32_t CKSRpcCommunicator::CheckConnection(const win::WCHAR* host, win::USHORT port, CKSVersion* version,
                                                 CKSString* errorText, int timeoutSeconds, bool autoDetect) {
    kes::TraceScope trace(u"RpcCommunicator::CheckConnection");
    const bool current = !host;
    CKSString target = host ? CKSString(host) : GetAddress();
    if (port == 0) port = GetPort();
    // Only a check of the current address may move it.
    const bool mayRediscover = current && autoDetect && GetAutoDiscover();

    int socketError = 0;
    // The plain port test comes first, so a host that does not listen is reported with its socket
    // error and the page is not requested.
    if (!KSCheckTcpPortW(target, port, timeoutSeconds, &socketError)) {
        if (mayRediscover) {
            kes::Log::Dig(u"Port check broker({}) failed, reason {}, auto-detecting new address", Masked(target),
                          socketError);
            // Null host and port 0 make the second round read the address just discovered. It
            // passes false for `autoDetect`, so there is one rediscovery at most. If discovery
            // brings no new address, the original error is reported.
            if (AutoDetectAddress(false)) return CheckConnection(nullptr, 0, nullptr, errorText, timeoutSeconds, false);
        }
        if (errorText) {
            const CKSString message = SystemMessage(socketError, GetLangId());
            if (!message.IsEmpty()) *errorText = message;
        }
        return socketError;
    }

    const VersionPage page = GetVersionPage(target, port, timeoutSeconds);
    // Any text at all proves that the broker answers, so the result is 0 even when no version can
    // be read from it.
    if (!page.body.empty()) {
        if (version) {
            const std::size_t open = page.body.find("<body>");
            if (open != std::string::npos) {
                // Skips the 6 characters of "<body>". Without a closing tag the rest of the page
                // is used.
                std::string inner = page.body.substr(open + 6);
                const std::size_t close = inner.find("</body>");
                if (close != std::string::npos) inner.resize(close);
                // Zeros stand in for parts that the page does not give: "7.2" becomes 7.2.0.0.
                // Without a "<body>" tag `version` keeps what it held.
                int parts[4] = {};
                std::sscanf(inner.c_str(), "%d.%d.%d.%d", &parts[0], &parts[1], &parts[2], &parts[3]);
                version->m_major = parts[0];
                version->m_minor = parts[1];
                version->m_build = parts[2];
                version->m_revision = parts[3];
            }
        }
        return 0;
    }
    // Tested before rediscovery, so an SSL failure is reported as it is and does not move the
    // endpoint to another broker.
    if (page.sslFailure) {
        if (page.sslInitialized) {
            kes::Log::Err(u"Port check unable to connect to broker({}:{}) using SSL, error {}, {}", Masked(target), port,
                          page.errorCode, page.errorText);
        } else {
            kes::Log::Err(u"Port check failed, unable to initialize SSL module, error {}, {}", page.errorCode,
                          page.errorText);
            if (errorText) *errorText = u"Port check failed, unable to initialize SSL module";
        }
        return page.errorCode;
    }
    // The port was open but no page came, so something other than a working broker may be
    // listening there; the current address gets its one chance to be replaced.
    if (mayRediscover) {
        kes::Log::Dig(u"Unable check broker({}), reason {}, auto-detecting new address", Masked(target), page.errorCode);
        if (AutoDetectAddress(false)) return CheckConnection(nullptr, 0, nullptr, errorText, timeoutSeconds, false);
    }
    kes::Log::Err(u"Broker({}:{}) port check failed, error {}", Masked(target), port, page.errorCode);
    if (errorText) *errorText = page.errorText;
    return page.errorCode;
}

// Tests exactly the host and port given and never starts a discovery, so unlike CheckConnection it
// cannot change the endpoint's address. On success `errorText` is left as it was.
std::int32_t CKSRpcCommunicator::PortCheck(const win::WCHAR* host, win::WORD port, CKSString& errorText,
                                           int timeoutSeconds) {
    kes::TraceScope trace(u"RpcCommunicator::PortCheck");
    int socketError = 0;
    if (!KSCheckTcpPortW(host, port, timeoutSeconds, &socketError)) {
        const CKSString message = SystemMessage(socketError, GetLangId());
        // An error without a system text leaves the caller's string alone, so the returned code is
        // what to go by.
        if (!message.IsEmpty()) errorText = message;
        return socketError;
    }
    const VersionPage page = GetVersionPage(host, port, timeoutSeconds);
    if (!page.body.empty()) return 0;
    const CKSString target(host);
    if (page.sslFailure)
        kes::Log::Err(u"Port check failed, broker({}:{}), SSL {}, error {}", Masked(target), port,
                      page.sslInitialized ? u"initialized" : u"uninitialized", page.errorCode);
    else
        kes::Log::Err(u"Broker({}:{}) port check failed, error {}, {}", Masked(target), port, page.errorCode,
                      page.errorText);
    // SSL failures and missing pages end in the same text form for the caller; only the log line
    // tells them apart.
    errorText.Format(u"Port check failed, %s", static_cast<const win::WCHAR*>(page.errorText));
    return page.errorCode;
}
