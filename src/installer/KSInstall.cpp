/*
 * Carries out a setup program's work on the machine: it stores the client's and the agent's
 * settings, defines and removes services, and takes entries out of Userinit and the firewall.
 * Parameter text and the setup's file name are parsed into a CKSInstallParams, the file name last
 * so that its address wins, and the result goes through one of two configuration objects made on
 * first use. Those objects are kept for the life of CKSInstall, and their held values decide
 * whether a port or a login default is written at all. InitializeLog takes its path and levels
 * from a configuration that already exists, so one must have been obtained before it. Service
 * registration for agent and updater meets in DefineService, which changes an existing definition
 * or creates a new one.
 */
#include "installer/KSInstall.h"

#include "agent/core/settings/KSServiceConfig.h"
#include "platform/com/Com.h"
#include "platform/firewall/NetFw.h"
#include "platform/registry/Registry.h"
#include "platform/service/Service.h"
#include "platform/rt/WinError.h"
#include "platform/text/Text.h"
#include "shared/devices/KSFirewall.h"
#include "shared/foundation/KSConnectConfig.h"
#include "shared/foundation/KSRegistry.h"
#include "shared/foundation/KSServiceHandle.h"
#include "shared/foundation/KSSystem.h"
#include "shared/logging/KSLog.h"
#include "shared/logging/Log.h"
#include "shared/logging/TraceScope.h"

#include <cstring>
#include <string>
#include <vector>

using namespace win;

namespace {

// The %s takes a sub-key name of HKEY_USERS, which is one loaded user hive, so the client's key is
// reached without acting as that user.
constexpr const WCHAR* kClientUserKey = u"%s\\Software\\Kestrova\\Kestrova Connect";
constexpr DWORD kUserKeyChars = 260;
constexpr DWORD kEventLogMask = 0x8E;
constexpr int kNeverBackUp = 3;

// Names of parameters, sections, keys and Userinit entries are compared through this, so case does
// not count: "AUTO_DISCOVER" finds "auto_discover".
bool Is(const CKSString& text, const WCHAR* name) { return _wcsicmp(text, name) == 0; }

// Counts up to the next null or the end of the vector, whichever comes first, so a token ends
// where ParseParameters has put a null over a space.
std::size_t Length(const std::vector<WCHAR>& text, std::size_t at) {
    std::size_t n = 0;
    while (at + n < text.size() && text[at + n]) ++n;
    return n;
}

// The decimal number at the start of the text (after blanks and a sign), 0 when there is none
// or it does not fit a port; a negative number is no port either.
DWORD ReadPort(const WCHAR* text) {
    while (*text == u' ' || *text == u'\t') ++text;
    // The sign is consumed here but judged only at the end, so "-8443" is read through as 8443 and
    // then answered with 0.
    bool negative = false;
    if (*text == u'+' || *text == u'-') negative = *text++ == u'-';
    DWORD value = 0;
    for (; *text >= u'0' && *text <= u'9'; ++text) {
        value = value * 10 + static_cast<DWORD>(*text - u'0');
        // Checked after each digit, before the next multiplication, so the value cannot overflow
        // however long the text is. For "65537" the fifth digit gives 6553 * 10 + 7 = 65537, above
        // 65535, and the result is 0. Reading stops at the first character that is no digit, so
        // "8443x" is 8443.
        if (value > 0xFFFF) return 0;
    }
    return negative ? 0 : value;
}

// The file name of a path without its folder and extension.
CKSString FileTitle(const CKSString& path) {
    const std::u16string text = static_cast<const WCHAR*>(path);
    // Both separators count, and the folder has to go before the underscores are searched:
    // "C:\dl_x\Setup.exe" must not yield an address from its folder.
    const std::size_t slash = text.find_last_of(u"\\/");
    std::u16string name = slash == std::u16string::npos ? text : text.substr(slash + 1);
    // Only the last dot ends the name, which keeps a dotted host whole:
    // "KestrovaAgent_cb3.example.com.exe" becomes "KestrovaAgent_cb3.example.com".
    const std::size_t dot = name.rfind(u'.');
    if (dot != std::u16string::npos) name.resize(dot);
    return CKSString(name);
}

}  // namespace

// Asks once whether the process runs under WOW64 and keeps the answer for both configurations. No
// log exists yet at this point, so a failure is only remembered, and InitializeLog reports it
// later.
CKSInstall::CKSInstall() {
    BOOL wow64 = FALSE;
    m_wow64Known = KSIsWow64Process(&wow64) != FALSE;
    // Read directly after the failed query, before another call can replace the thread's last
    // error.
    if (!m_wow64Known) m_wow64Error = GetLastError();
    m_wow64 = m_wow64Known && wow64;
}

// The resets fix the order. Left to the compiler, members would go in reverse order of declaration
// and the log would be destroyed last; here it goes before the configurations that supplied its
// settings.
CKSInstall::~CKSInstall() {
    m_log.reset();
    m_connectConfig.reset();
    m_serviceConfig.reset();
}

// Under WOW64 the system redirects a 32-bit process to a separate part of the registry; the flag
// makes it use the 64-bit view instead. Without WOW64 the answer is 0, the default view.
DWORD CKSInstall::ViewFlag() const { return m_wow64 ? KEY_WOW64_64KEY : 0; }

// The first call makes the object with the view flag of that moment, and later calls return the
// same one. The pointer stays owned by CKSInstall and must not be deleted or kept beyond it.
CKSConnectConfig* CKSInstall::GetConnectConfig() {
    if (!m_connectConfig) m_connectConfig = std::make_unique<CKSConnectConfig>(ViewFlag());
    return m_connectConfig.get();
}

CKSServiceConfig* CKSInstall::GetServiceConfig() {
    if (!m_serviceConfig) m_serviceConfig = std::make_unique<CKSServiceConfig>(ViewFlag());
    return m_serviceConfig.get();
}

// Walks from slash to slash. Each token begins after its slash and ends at the first null, and
// nulls appear only where spaces stood directly before a following slash. In "/CBADDRESS="cb1"
// /AGENTPORT=8443" the second slash is at index 17, the space at 16 becomes a null, and the first
// token is CBADDRESS="cb1". Fields without a matching parameter keep what the caller put in them,
// and a repeated parameter overwrites the earlier one.
void CKSInstall::ParseParameters(const CKSString& text, CKSInstallParams& params) {
    // Worked on a copy whose cut spaces become string ends, as the setup programs expect.
    const WCHAR* source = text;
    std::vector<WCHAR> copy(source, source + text.GetLength());
    copy.push_back(0);
    // The index of the added null. It also serves as "no further slash", so begin is at most end
    // and &copy[begin] is valid even for a slash that closes the text.
    const std::size_t end = copy.size() - 1;
    auto findSlash = [&](std::size_t from) {
        for (std::size_t i = from; i < end; ++i)
            if (copy[i] == u'/') return i;
        return end;
    };
    for (std::size_t slash = findSlash(0); slash < end;) {
        const std::size_t begin = slash + 1;
        const std::size_t next = findSlash(begin);
        // The scan runs backwards from the next slash and stops at the first character that is not
        // a space, so spaces inside a value remain. With no space before the slash nothing is cut,
        // and the token runs on through the following parameters.
        if (next < end)
            for (std::size_t i = next; i > begin && copy[i - 1] == u' '; --i) copy[i - 1] = 0;
        const std::u16string token(&copy[begin], Length(copy, begin));
        const std::u16string rest = next < end ? std::u16string(&copy[next + 1], Length(copy, next + 1)) : u"";
        slash = next;
        kes::Log::Dig(u"Cmd token({})", token);
        kes::Log::Dig(u"Cmd next token({})", rest);

        // The last "=" divides name and value. "/A=1/B=2" therefore gives the name "A=1/B" for its
        // first token, which matches nothing, and the walk then reaches "B=2" by itself.
        const std::size_t equals = token.rfind(u'=');
        if (equals == std::u16string::npos) continue;
        const CKSString name(token.substr(0, equals));
        std::u16string value = token.substr(equals + 1);
        // Drops leading quotes. For an empty value or one made of quotes alone the search returns
        // npos, and erase then clears the whole string.
        value.erase(0, value.find_first_not_of(u'"'));
        kes::Log::Dig(u"Parameter name({})", name);

        if (Is(name, u"CBADDRESS")) {
            CKSString address(value);
            // Removes the closing quote and those in between as well, so ""c"b"1" ends as cb1.
            address.Replace(u"\"", u"");
            params.m_brokerAddress = address;
            kes::Log::Trc(u"Found address({})", kes::Log::Obfuscate(address));
        } else if (Is(name, u"AGENTPORT")) {
            const DWORD port = ReadPort(value.c_str());
            // Port 0 stands for missing, malformed and out-of-range numbers alike. m_agentPort is
            // left untouched then, so the value that the caller started with survives.
            if (port == 0) {
                kes::Log::Err(u"Invalid AGENTPORT parameter specified");
            } else {
                params.m_agentPort = static_cast<std::uint16_t>(port);
                kes::Log::Trc(u"Found agent port({})", params.m_agentPort);
            }
        } else if (Is(name, u"CONNECTLOGIN")) {
            // One character decides: 1, T or t means on, and anything else, an empty value
            // included, means off. The field stays -1 only when the parameter has no "=" or is
            // absent.
            const WCHAR first = value.empty() ? 0 : value[0];
            params.m_connectLoginDefault = first == u'1' || first == u'T' || first == u't' ? 1 : 0;
            kes::Log::Trc(u"Found connect on login default({})", value.substr(0, 1));
        }
    }
}

// Order matters here: the parameters are parsed first, and an address found in the file name then
// replaces theirs. The name's address starts after the first underscore; a last part made of
// digits is taken as a counter and cut off.
void CKSInstall::FindBrokerAddress(const CKSString& setupPath, const CKSString& text, CKSInstallParams& params) {
    kes::Log::Trc(u"Setup({}), params({})", setupPath, text);
    ParseParameters(text, params);
    CKSString name = FileTitle(setupPath);
    kes::Log::Trc(u"Setup filename({})", name);
    const int first = name.Find(u'_');
    if (first < 0) {
        kes::Log::Trc(u"Setup filename does not contain CB address");
        return;
    }
    const int last = name.ReverseFind(u'_');
    // With a single underscore the digits are the address itself, so "Setup_123" gives 123 and
    // nothing is cut.
    if (last != first) {
        bool digits = true;
        for (int i = last + 1; i < name.GetLength(); ++i)
            if (name.GetAt(i) < u'0' || name.GetAt(i) > u'9') digits = false;
        // For "Setup_cb1_17" first is 5 and last is 9, so Left(9) leaves "Setup_cb1" and Mid(6)
        // gives "cb1". "Setup_cb1_v2" keeps its ending. An ending with no characters passes as
        // digits, so "Setup_cb1_" gives "cb1" too.
        if (digits) name = name.Left(last);
    }
    // An empty name part ("Setup_.exe") names no broker; an address the parameters gave stays.
    const CKSString address = name.Mid(first + 1);
    if (address.IsEmpty()) return;
    params.m_brokerAddress = address;
    kes::Log::Trc(u"Found CB address({})", kes::Log::Obfuscate(address));
}

// Goes through the sub-keys of HKEY_USERS and deletes the client's AddrMRU key below each. The
// deletion happens deeper than the level being enumerated, so the index i stays right while keys
// disappear.
void CKSInstall::RemoveClientMRU() {
    CKSRegistry users;
    users.m_wow64Flag = ViewFlag();
    if (!users.Open(u"", HKEY_USERS, false, true, true, ViewFlag())) return;
    // One element more than the longest name accepted, for the terminating null.
    WCHAR name[kUserKeyChars + 1];
    for (DWORD i = 0; users.EnumKey(i, name, kUserKeyChars + 1) == ERROR_SUCCESS; ++i) {
        CKSString path;
        path.Format(kClientUserKey, name);
        if (CKSRegistry::DeleteKey(path, u"AddrMRU", true, HKEY_USERS, 0)) continue;
        // Taken at once after the failed deletion. A hive without this key is the ordinary case,
        // for instance a user who never ran the client, and is passed over without a warning.
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND)
            kes::Log::Wrn(u"Unable to remove key({}), error {}", path + u"\\AddrMRU", error);
    }
}

// Applies what FindBrokerAddress found to the agent's configuration. A given address also turns
// auto-discovery off; without one both settings are left as they are.
void CKSInstall::ConfigureKestrovaAgent(const CKSString& setupPath, const CKSString& text) {
    kes::TraceScope trace(u"ConfigureKestrovaAgent");
    CKSServiceConfig* config = GetServiceConfig();
    CKSInstallParams params;
    // Starting from the held port makes "not given" and "invalid" look like "unchanged", so the
    // comparison at the end writes only a port that is valid and different.
    params.m_agentPort = config->m_rpcPort;
    FindBrokerAddress(setupPath, text, params);
    if (!params.m_brokerAddress.IsEmpty()) {
        config->SetBrokerAddress(params.m_brokerAddress);
        config->SetAutoDiscover(false);
    }
    if (params.m_agentPort != config->m_rpcPort) config->SetRpcPort(params.m_agentPort);
}

// The client's counterpart, which adds the login default and the language. A refused address is
// logged as a warning and the remaining settings are still applied.
void CKSInstall::ConfigureKestrovaConnect(const CKSString& setupPath, const CKSString& text,
                                          const CKSString& language) {
    kes::TraceScope trace(u"ConfigureKestrovaConnect");
    CKSConnectConfig* config = GetConnectConfig();
    CKSInstallParams params;
    FindBrokerAddress(setupPath, text, params);
    if (!params.m_brokerAddress.IsEmpty()) {
        if (m_log) kes::Log::Trc(u"Saving broker address settings");
        if (!config->SetBrokerAddress(params.m_brokerAddress))
            kes::Log::Wrn(u"Unable to save CB address, error {}", config->m_lastError);
        config->SetAutoDiscover(false);
        // The users' remembered address lists belong to the former configuration, so a newly given
        // address clears them even when it equals the old one; WriteStringConfig compares first.
        RemoveClientMRU();
    }
    // -1 means the parameter was not given and must not be read as off. A given value is written
    // only if it differs from the held one.
    if (params.m_connectLoginDefault >= 0 && (params.m_connectLoginDefault == 1) != config->m_loginConnectDefault)
        config->SetLoginConnectDefault(params.m_connectLoginDefault == 1);
    CKSString trimmed = language;
    trimmed.Trim();
    if (!trimmed.IsEmpty()) config->m_userConfig.SetLanguage(trimmed);
}

// Answers from the parameters and the file name alone and throws the parsed values away; no
// configuration object is made or changed.
bool CKSInstall::IsBrokerAddressSpecified(const CKSString& setupPath, const CKSString& text) {
    kes::TraceScope trace(u"IsBrokerAddressSpecified");
    CKSInstallParams params;
    FindBrokerAddress(setupPath, text, params);
    return !params.m_brokerAddress.IsEmpty();
}

// An unknown section or key gives false, which the caller cannot tell from a setting that is off.
// Asking for a known setting makes the configuration object if it is not there yet.
bool CKSInstall::GetBoolConfig(const CKSString& section, const CKSString& key) {
    if (!Is(key, u"auto_discover")) return false;
    if (Is(section, u"connect")) return GetConnectConfig()->m_autoDiscover;
    if (Is(section, u"agent")) return GetServiceConfig()->m_autoDiscover;
    return false;
}

std::int32_t CKSInstall::GetIntConfig(const CKSString& section, const CKSString& key) {
    if (Is(section, u"connect") && Is(key, u"broker_registry_storage"))
        return static_cast<std::int32_t>(GetConnectConfig()->m_brokerRegistryStorage);
    return 0;
}

// Writes a narrow, null-terminated text into the caller's buffer. An unknown key or section
// returns before the buffer is touched, while a known but empty address fills it with zeros.
void CKSInstall::GetStringConfig(const CKSString& section, const CKSString& key, char* buffer, DWORD size) {
    if (!buffer || size == 0 || !Is(key, u"broker_address")) return;
    CKSString text;
    if (Is(section, u"connect"))
        text = GetConnectConfig()->GetBrokerAddress();
    else if (Is(section, u"agent"))
        text = CKSString::Join(GetServiceConfig()->GetBrokerAddresses(), u',');
    else
        return;
    std::string narrow;
    // The first call only measures. The length is passed explicitly, so no terminating null is
    // counted; an empty text yields 0 and skips the conversion.
    const int bytes = WideCharToMultiByte(CP_THREAD_ACP, 0, text, text.GetLength(), nullptr, 0, nullptr, nullptr);
    if (bytes > 0) {
        narrow.resize(static_cast<std::size_t>(bytes));
        WideCharToMultiByte(CP_THREAD_ACP, 0, text, text.GetLength(), narrow.data(), bytes, nullptr, nullptr);
    }
    // Cut to size - 1 bytes, never inside a character's byte sequence.
    std::size_t n = std::min<std::size_t>(narrow.size(), size - 1);
    while (n > 0 && n < narrow.size() && (static_cast<unsigned char>(narrow[n]) & 0xC0) == 0x80) --n;
    // Clearing all size bytes first supplies the terminator, because n is at most size - 1 and the
    // byte after the copied text is already zero.
    std::memset(buffer, 0, size);
    std::memcpy(buffer, narrow.data(), n);
}

void CKSInstall::WriteBoolConfig(const CKSString& section, const CKSString& key, bool value) {
    if (!Is(key, u"auto_discover")) return;
    if (Is(section, u"connect"))
        GetConnectConfig()->SetAutoDiscover(value);
    else if (Is(section, u"agent"))
        GetServiceConfig()->SetAutoDiscover(value);
}

void CKSInstall::WriteIntConfig(const CKSString& section, const CKSString& key, std::int32_t value) {
    if (Is(section, u"connect") && Is(key, u"broker_registry_storage"))
        GetConnectConfig()->SetBrokerRegistryStorage(static_cast<DWORD>(value));
}

// Stores a broker address for either section. The agent holds a list, the client a single value,
// so the text is split for the agent only.
void CKSInstall::WriteStringConfig(const CKSString& section, const CKSString& key, const CKSString& value) {
    if (m_log) kes::Log::Trc(u"Writing config: '{}'->'{}'", key, value);
    if (!Is(key, u"broker_address")) return;
    if (Is(section, u"agent")) {
        // A comma anywhere makes commas the separators and leaves spaces inside the pieces: "a,b
        // c" gives "a" and "b c", while "a b" gives "a" and "b".
        const std::vector<CKSString> pieces = value.Split(value.Find(u',') >= 0 ? u',' : u' ');
        // Doubled separators leave empty pieces; an empty broker address is none.
        std::vector<CKSString> addresses;
        for (const CKSString& piece : pieces)
            if (!piece.IsEmpty()) addresses.push_back(piece);
        GetServiceConfig()->SetBrokerAddresses(addresses);
    } else if (Is(section, u"connect")) {
        CKSConnectConfig* config = GetConnectConfig();
        // Has to be compared before SetBrokerAddress, which replaces the held value. Writing the
        // same address again keeps the users' lists.
        if (!(config->GetBrokerAddress() == value)) RemoveClientMRU();
        config->SetBrokerAddress(value);
    }
}

// Kind 1 takes the client's configuration and kind 2 the agent's; neither is made here. If the
// chosen one does not exist, or the kind is another, no log starts and a later call may still
// start one. Once a log exists further calls change nothing.
void CKSInstall::InitializeLog(int kind, const CKSString& folder) {
    if (m_log) return;
    CKSConfig* config = nullptr;
    DWORD traceLevel = 0;
    if (kind == 1 && m_connectConfig) {
        config = m_connectConfig.get();
        traceLevel = config->GetTraceLevel();
    } else if (kind == 2 && m_serviceConfig) {
        config = m_serviceConfig.get();
        traceLevel = config->GetTraceLevel() | 0x8000;
    } else {
        return;
    }
    const CKSString path = config->InitLogFilePath(folder);
    m_log = std::make_unique<CKSLog>(path, CKSLog::MaxFileSizeFromMegabytes(config->GetTraceFileSize()), traceLevel,
                                     nullptr, 0, nullptr, kNeverBackUp, 0, 0, kEventLogMask, 0);
    m_log->Start(nullptr, nullptr, false, nullptr);
    kes::Log::Inf(u"------ Running installer ------");
    // Reports the error that the constructor kept, since this is the first moment at which it can
    // be logged.
    if (!m_wow64Known) kes::Log::Wrn(u"Unable to get wow64 information, error {}", m_wow64Error);
    kes::Log::Inf(m_wow64 ? u"Running 64 bit windows" : u"Running 32 bit windows");
}

namespace {

constexpr const WCHAR* kAgentService = u"KestrovaAgent";
constexpr const WCHAR* kServiceKey = u"SYSTEM\\CurrentControlSet\\Services\\%s";
constexpr const WCHAR* kWinlogonKey = u"Software\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon";
// A limit in bytes for the whole dependency list; DependencyList turns it into 1024 characters.
constexpr DWORD kDependencyBytes = 2048;
constexpr std::uint16_t kUsbPort = 20020;

// Opens the service to learn whether it is there. With a status pointer the answer is true only if
// the status was read too, so the caller may rely on its contents.
bool ServiceExists(const WCHAR* name, SERVICE_STATUS* status = nullptr) {
    CKSServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) return false;
    // Reading the status needs its own right beside the configuration's.
    CKSServiceHandle service(OpenServiceW(manager.Get(), name, SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS));
    if (!service) return false;
    return !status || QueryServiceStatus(service.Get(), status);
}

// The names, each ending in a null, the list in a second one; cut to the buffer's size.
std::vector<WCHAR> DependencyList(const std::vector<CKSString>& names) {
    std::vector<WCHAR> list;
    constexpr std::size_t room = kDependencyBytes / sizeof(WCHAR);
    for (const CKSString& name : names) {
        // The 2 covers the name's own null and the one that ends the list, so the result never
        // exceeds the limit. A name that does not fit ends the list; names are never cut in the
        // middle.
        if (list.size() + static_cast<std::size_t>(name.GetLength()) + 2 > room) break;
        const WCHAR* text = name;
        list.insert(list.end(), text, text + name.GetLength());
        list.push_back(0);
    }
    list.push_back(0);
    return list;
}

}  // namespace

// Changes the service if it can be opened and creates it if the manager says it does not exist;
// any other open error stops, since creating would then be wrong. A refused change gives
// ChangeFailed but still goes on to the failure actions. existingAccess applies to an existing
// service only, a new one is opened with full access.
CKSInstall::Defined CKSInstall::DefineService(const CKSString& programPath, const WCHAR* name,
                                              const WCHAR* displayName, const WCHAR* description,
                                              const std::vector<CKSString>& dependencies, DWORD existingAccess,
                                              bool failureActions) {
    CKSServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) {
        kes::Log::Err(u"Unable to open service manager, error {}", GetLastError());
        return Defined::Failed;
    }
    // The quotes keep a path with spaces in one piece, so that /service arrives as the argument.
    const CKSString binaryPath = u"\"" + programPath + u"\" /service";
    const std::vector<WCHAR> list = DependencyList(dependencies);
    Defined result = Defined::Done;
    SC_HANDLE existing = OpenServiceW(manager.Get(), name, existingAccess);
    // Saved right after the open, because the error decides between creating and giving up. It has
    // a meaning only when existing is null.
    const DWORD openError = GetLastError();
    if (!existing && openError != ERROR_SERVICE_DOES_NOT_EXIST) {
        kes::Log::Err(u"Unable to open service({}), error {}", name, openError);
        return Defined::Failed;
    }
    SC_HANDLE made = existing;
    if (existing) {
        // Own process, not interactive, whatever an older installation defined.
        if (!ChangeServiceConfigW(existing, SERVICE_WIN32_OWN_PROCESS, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                  binaryPath, nullptr, nullptr, list.data(), nullptr, nullptr, displayName)) {
            kes::Log::Err(u"Unable to modify service({}) configuration, error {}", name, GetLastError());
            result = Defined::ChangeFailed;
        }
    } else {
        made = CreateServiceW(manager.Get(), name, displayName, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                              SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, binaryPath, nullptr, nullptr, list.data(),
                              nullptr, nullptr);
        if (!made) {
            kes::Log::Err(u"Unable to create service({}), error {}", name, GetLastError());
            return Defined::Failed;
        }
        SERVICE_DESCRIPTIONW text{const_cast<WCHAR*>(description)};
        ChangeServiceConfig2W(made, SERVICE_CONFIG_DESCRIPTION, &text);  // a service without one still runs
    }
    // Takes over the handle of either branch; the returns above happen only while there is no
    // service handle to close.
    CKSServiceHandle service(made);
    if (failureActions) {
        SC_ACTION actions[] = {{SC_ACTION_RESTART, 0}, {SC_ACTION_RESTART, 0}, {SC_ACTION_NONE, 0}};
        // The first and second failure restart the service without delay, and from the third on
        // nothing is done, as the last action applies to later failures too. INFINITE means that
        // the failure count is not reset after a time without failures.
        SERVICE_FAILURE_ACTIONSW failure{INFINITE, nullptr, nullptr, 3, actions};
        if (!ChangeServiceConfig2W(service.Get(), SERVICE_CONFIG_FAILURE_ACTIONS, &failure))
            kes::Log::Err(u"Unable to set 'SERVICE_CONFIG_FAILURE_ACTIONS', error {}", GetLastError());
    }
    return result;
}

// Collects the dependencies that fit this machine, defines the service, then tidies its key.
// Naming a service that does not exist as a dependency would keep the agent from starting, hence
// the checks for the optional ones.
bool CKSInstall::RegisterAgent(const CKSString& programPath) {
    std::vector<CKSString> dependencies;
    if (ServiceExists(u"MpsSvc")) {
        CKSFirewall firewall;
        // Being installed is not enough: the firewall service becomes a dependency only if the
        // firewall interface can actually be initialized.
        if (SUCCEEDED(firewall.Initialize(COINIT_MULTITHREADED))) {
            kes::Log::Trc(u"Creating a dependency on Windows Firewall");
            dependencies.push_back(u"MpsSvc");
        }
    }
    if (ServiceExists(u"wmiApSrv")) {
        kes::Log::Trc(u"Creating a dependency on WMI service");
        dependencies.push_back(u"wmiApSrv");
    }
    if (ServiceExists(u"ksusbredirectorsrv")) {
        kes::Log::Trc(u"Creating a dependency on USB service");
        dependencies.push_back(u"ksusbredirectorsrv");
    }
    SERVICE_STATUS status{};
    // Must be running now, not just defined. As a dependency the system would start it along with
    // the agent, even where it is normally left stopped.
    if (ServiceExists(u"TermService", &status) && status.dwCurrentState == SERVICE_RUNNING) {
        kes::Log::Trc(u"Creating a dependency on Remote Desktop Services service");
        dependencies.push_back(u"TermService");
    }
    for (const WCHAR* always : {u"LanmanWorkstation", u"NetBIOS", u"RPCSS"}) dependencies.push_back(always);

    // SERVICE_START is asked for besides SERVICE_CHANGE_CONFIG because Windows requires it on a
    // handle that sets a restart action.
    const Defined defined = DefineService(programPath, kAgentService, u"Kestrova Agent",
                                          u"Executes Kestrova Connection Broker requests.", dependencies,
                                          SERVICE_START | SERVICE_CHANGE_CONFIG, true);
    if (defined == Defined::Failed) return false;
    // Queried anew instead of using m_wow64. The value is also removed after ChangeFailed, as only
    // Failed has returned before this.
    BOOL wow64 = FALSE;
    if (KSIsWow64Process(&wow64) && wow64) {
        CKSString path;
        path.Format(kServiceKey, kAgentService);
        CKSRegistry key(path, HKEY_LOCAL_MACHINE, false, false);
        if (key.m_hKey && key.ValueExists(u"WOW64") && !key.DeleteValue(u"WOW64"))
            kes::Log::Err(u"Unable to delete WOW64 service value, error {}", key.m_lastError);
    }
    return defined == Defined::Done;
}

bool CKSInstall::RegisterUpdateService(const CKSString& programPath, const WCHAR* name, const WCHAR* displayName,
                                       const WCHAR* description) {
    const std::vector<CKSString> dependencies = {u"LanmanWorkstation", u"NetBIOS", u"RPCSS"};
    // No restart actions are set here, so the right to change the configuration is enough on an
    // existing service.
    return DefineService(programPath, name, displayName, description, dependencies, SERVICE_CHANGE_CONFIG, false) ==
           Defined::Done;
}

// Stops the service, marks it for deletion and then removes its event source. The event source
// stays if the deletion is refused.
bool CKSInstall::DeleteService(const WCHAR* name) {
    if (!ServiceExists(name)) return true;
    CKSServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) return false;
    CKSServiceHandle service(OpenServiceW(manager.Get(), name, DELETE | SERVICE_STOP));
    if (!service) return false;
    SERVICE_STATUS status{};
    // The result is ignored on purpose: a service that is not running refuses the stop, and that
    // must not prevent its deletion.
    ControlService(service.Get(), SERVICE_CONTROL_STOP, &status);  // the deletion waits for the stop
    // Qualified because the plain name would find this class's own DeleteService, which takes a
    // name and not a handle.
    if (!::win::DeleteService(service.Get())) return false;
    CKSRegistry::UnregisterEventSource(name, 0);
    return true;
}

// Removes three service names, but only the result for KestrovaAgent is returned; a failure with
// one of the other two does not show.
bool CKSInstall::UnregisterAgent() {
    DeleteService(u"KestrovaWindowsAgent");
    DeleteService(u"KestrovaHostAgent");
    return DeleteService(kAgentService);
}

// Adds or removes one program in the comma-separated Userinit value of one registry view. A
// missing or empty value is left alone in both directions, and so is the value when the text is
// blank.
void CKSInstall::EditUserinit(const CKSString& text, bool add, DWORD view) {
    CKSRegistry winlogon(kWinlogonKey, HKEY_LOCAL_MACHINE, false, false, view);
    DWORD size = 0;
    if (!winlogon.m_hKey || !winlogon.GetValueSize(u"Userinit", &size) || size == 0) return;
    // size is in bytes, so the division gives characters; the extra zeroed element leaves room for
    // a terminator.
    std::vector<WCHAR> buffer(size / sizeof(WCHAR) + 1);
    if (!winlogon.ReadString(u"Userinit", buffer.data(), static_cast<DWORD>(buffer.size() * sizeof(WCHAR)))) return;
    CKSString value(buffer.data());
    value.Trim();
    kes::Log::Dig(u"Found '{}' userinit value", value);
    CKSString wanted = text;
    wanted.Trim();
    if (wanted.IsEmpty()) return;

    // Whole entries only: a program whose path merely contains the text stays.
    std::vector<CKSString> kept;
    bool found = false;
    std::vector<CKSString> entries;
    const std::u16string all = static_cast<const WCHAR*>(value);
    // Splits at each comma and keeps empty pieces. "userinit.exe," gives "userinit.exe" and "",
    // and joining them again restores the final comma, which would be lost if empty pieces were
    // dropped.
    for (std::size_t start = 0;;) {
        const std::size_t comma = all.find(u',', start);
        CKSString entry(all.substr(start, comma == std::u16string::npos ? std::u16string::npos : comma - start));
        entry.Trim();
        entries.push_back(entry);
        if (comma == std::u16string::npos) break;
        start = comma + 1;
    }
    for (const CKSString& entry : entries) {
        if (Is(entry, wanted)) {
            found = true;
            continue;
        }
        kept.push_back(entry);
    }
    if (!add) {
        // Nothing is written when the program is not listed, so the value keeps its exact spacing.
        // After a removal the entries are written trimmed.
        if (!found) return;
        kes::Log::Trc(u"Removing '{}' to userinit value", wanted);
        winlogon.WriteString(u"Userinit", CKSString::Join(kept, u','));
        return;
    }
    if (found) return;
    kes::Log::Trc(u"Adding '{}' to userinit value", wanted);
    // The lowered copy serves the search only; the written text is taken from value, so the case
    // of the paths is kept.
    CKSString lower = value;
    lower.MakeLower();
    const int at = lower.Find(u"userinit.exe");
    CKSString written;
    if (at >= 0) {
        const int end = at + 12;
        written = value.Left(end) + u"," + wanted + value.Mid(end);
    } else {
        written = value.IsEmpty() ? wanted : wanted + u"," + value;
    }
    kes::Log::Dig(u"Writing '{}' to userinit", written);
    winlogon.WriteString(u"Userinit", written);
}

// Both views are edited by explicit flags, so the result does not depend on whether the process
// itself is 32-bit or 64-bit.
void CKSInstall::RemoveUserinitValue(const CKSString& text) {
    EditUserinit(text, false, KEY_WOW64_64KEY);
    EditUserinit(text, false, KEY_WOW64_32KEY);
}

// The client owns a port exception and the agent a program exception, so the name selects what is
// removed and programPath counts for the agent only. Other names, and a firewall that cannot be
// initialized, end the call without a change.
void CKSInstall::UnloadFromFirewall(const CKSString& name, const CKSString& programPath) {
    kes::TraceScope trace(u"UnloadFromFirewall");
    const bool client = Is(name, u"Kestrova Connect");
    if (!client && !Is(name, u"Kestrova Agent")) return;
    CKSFirewall firewall;
    if (FAILED(firewall.Initialize(COINIT_APARTMENTTHREADED))) return;
    if (client) {
        const HRESULT hr = firewall.RemovePort(kUsbPort, NET_FW_IP_PROTOCOL_TCP);
        if (FAILED(hr) && m_log)
            kes::Log::Trc(u"Did not remove USB port({}) from firewall, info {:#010x}", kUsbPort,
                          static_cast<std::uint32_t>(hr));
        return;
    }
    // With the newer policy the agent's rule carries its name, not its path.
    HRESULT hr = firewall.RemoveApplication(programPath);
    // The second attempt, by name, is made only if the path was not removed; a failure is logged
    // only when both have failed.
    if (FAILED(hr)) hr = firewall.RemoveApplication(u"Kestrova Agent");
    if (FAILED(hr) && m_log)
        kes::Log::Trc(u"Did not remove({}) from firewall, info {:#010x}", programPath, static_cast<std::uint32_t>(hr));
}
