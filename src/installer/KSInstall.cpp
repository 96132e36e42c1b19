#include "installer/KSInstall.h"

#include "agent/core/settings/KSServiceConfig.h"
#include "platform/registry/Registry.h"
#include "platform/rt/WinError.h"
#include "platform/text/Text.h"
#include "shared/foundation/KSConnectConfig.h"
#include "shared/foundation/KSRegistry.h"
#include "shared/foundation/KSSystem.h"
#include "shared/logging/KSLog.h"
#include "shared/logging/Log.h"
#include "shared/logging/TraceScope.h"

#include <cstring>
#include <string>
#include <vector>

using namespace win;

namespace {

constexpr const WCHAR* kClientUserKey = u"%s\\Software\\Kestrova\\Kestrova Connect";
constexpr DWORD kUserKeyChars = 260;
constexpr DWORD kEventLogMask = 0x8E;
constexpr int kNeverBackUp = 3;

bool Is(const CKSString& text, const WCHAR* name) { return _wcsicmp(text, name) == 0; }

std::size_t Length(const std::vector<WCHAR>& text, std::size_t at) {
    std::size_t n = 0;
    while (at + n < text.size() && text[at + n]) ++n;
    return n;
}

// The decimal number at the start of the text (after blanks and a sign), 0 when there is none
// or it does not fit a port; a negative number is no port either.
DWORD ReadPort(const WCHAR* text) {
    while (*text == u' ' || *text == u'\t') ++text;
    bool negative = false;
    if (*text == u'+' || *text == u'-') negative = *text++ == u'-';
    DWORD value = 0;
    for (; *text >= u'0' && *text <= u'9'; ++text) {
        value = value * 10 + static_cast<DWORD>(*text - u'0');
        if (value > 0xFFFF) return 0;
    }
    return negative ? 0 : value;
}

// The file name of a path without its folder and extension.
CKSString FileTitle(const CKSString& path) {
    const std::u16string text = static_cast<const WCHAR*>(path);
    const std::size_t slash = text.find_last_of(u"\\/");
    std::u16string name = slash == std::u16string::npos ? text : text.substr(slash + 1);
    const std::size_t dot = name.rfind(u'.');
    if (dot != std::u16string::npos) name.resize(dot);
    return CKSString(name);
}

}  // namespace

CKSInstall::CKSInstall() {
    BOOL wow64 = FALSE;
    m_wow64Known = KSIsWow64Process(&wow64) != FALSE;
    if (!m_wow64Known) m_wow64Error = GetLastError();
    m_wow64 = m_wow64Known && wow64;
}

CKSInstall::~CKSInstall() {
    m_log.reset();
    m_connectConfig.reset();
    m_serviceConfig.reset();
}

DWORD CKSInstall::ViewFlag() const { return m_wow64 ? KEY_WOW64_64KEY : 0; }

CKSConnectConfig* CKSInstall::GetConnectConfig() {
    if (!m_connectConfig) m_connectConfig = std::make_unique<CKSConnectConfig>(ViewFlag());
    return m_connectConfig.get();
}

CKSServiceConfig* CKSInstall::GetServiceConfig() {
    if (!m_serviceConfig) m_serviceConfig = std::make_unique<CKSServiceConfig>(ViewFlag());
    return m_serviceConfig.get();
}

void CKSInstall::ParseParameters(const CKSString& text, CKSInstallParams& params) {
    // Worked on a copy whose cut spaces become string ends, as the setup programs expect.
    const WCHAR* source = text;
    std::vector<WCHAR> copy(source, source + text.GetLength());
    copy.push_back(0);
    const std::size_t end = copy.size() - 1;
    auto findSlash = [&](std::size_t from) {
        for (std::size_t i = from; i < end; ++i)
            if (copy[i] == u'/') return i;
        return end;
    };
    for (std::size_t slash = findSlash(0); slash < end;) {
        const std::size_t begin = slash + 1;
        const std::size_t next = findSlash(begin);
        if (next < end)
            for (std::size_t i = next; i > begin && copy[i - 1] == u' '; --i) copy[i - 1] = 0;
        const std::u16string token(&copy[begin], Length(copy, begin));
        const std::u16string rest = next < end ? std::u16string(&copy[next + 1], Length(copy, next + 1)) : u"";
        slash = next;
        kes::Log::Dig(u"Cmd token({})", token);
        kes::Log::Dig(u"Cmd next token({})", rest);

        const std::size_t equals = token.rfind(u'=');
        if (equals == std::u16string::npos) continue;
        const CKSString name(token.substr(0, equals));
        std::u16string value = token.substr(equals + 1);
        value.erase(0, value.find_first_not_of(u'"'));
        kes::Log::Dig(u"Parameter name({})", name);

        if (Is(name, u"CBADDRESS")) {
            CKSString address(value);
            address.Replace(u"\"", u"");
            params.m_brokerAddress = address;
            kes::Log::Trc(u"Found address({})", kes::Log::Obfuscate(address));
        } else if (Is(name, u"AGENTPORT")) {
            const DWORD port = ReadPort(value.c_str());
            if (port == 0) {
                kes::Log::Err(u"Invalid AGENTPORT parameter specified");
            } else {
                params.m_agentPort = static_cast<std::uint16_t>(port);
                kes::Log::Trc(u"Found agent port({})", params.m_agentPort);
            }
        } else if (Is(name, u"CONNECTLOGIN")) {
            const WCHAR first = value.empty() ? 0 : value[0];
            params.m_connectLoginDefault = first == u'1' || first == u'T' || first == u't' ? 1 : 0;
            kes::Log::Trc(u"Found connect on login default({})", value.substr(0, 1));
        }
    }
}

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
    if (last != first) {
        bool digits = true;
        for (int i = last + 1; i < name.GetLength(); ++i)
            if (name.GetAt(i) < u'0' || name.GetAt(i) > u'9') digits = false;
        if (digits) name = name.Left(last);
    }
    // An empty name part ("Setup_.exe") names no broker; an address the parameters gave stays.
    const CKSString address = name.Mid(first + 1);
    if (address.IsEmpty()) return;
    params.m_brokerAddress = address;
    kes::Log::Trc(u"Found CB address({})", kes::Log::Obfuscate(address));
}

void CKSInstall::RemoveClientMRU() {
    CKSRegistry users;
    users.m_wow64Flag = ViewFlag();
    if (!users.Open(u"", HKEY_USERS, false, true, true, ViewFlag())) return;
    WCHAR name[kUserKeyChars + 1];
    for (DWORD i = 0; users.EnumKey(i, name, kUserKeyChars + 1) == ERROR_SUCCESS; ++i) {
        CKSString path;
        path.Format(kClientUserKey, name);
        if (CKSRegistry::DeleteKey(path, u"AddrMRU", true, HKEY_USERS, 0)) continue;
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND)
            kes::Log::Wrn(u"Unable to remove key({}), error {}", path + u"\\AddrMRU", error);
    }
}

void CKSInstall::ConfigureKestrovaAgent(const CKSString& setupPath, const CKSString& text) {
    kes::TraceScope trace(u"ConfigureKestrovaAgent");
    CKSServiceConfig* config = GetServiceConfig();
    CKSInstallParams params;
    params.m_agentPort = config->m_rpcPort;
    FindBrokerAddress(setupPath, text, params);
    if (!params.m_brokerAddress.IsEmpty()) {
        config->SetBrokerAddress(params.m_brokerAddress);
        config->SetAutoDiscover(false);
    }
    if (params.m_agentPort != config->m_rpcPort) config->SetRpcPort(params.m_agentPort);
}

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
        RemoveClientMRU();
    }
    if (params.m_connectLoginDefault >= 0 && (params.m_connectLoginDefault == 1) != config->m_loginConnectDefault)
        config->SetLoginConnectDefault(params.m_connectLoginDefault == 1);
    CKSString trimmed = language;
    trimmed.Trim();
    if (!trimmed.IsEmpty()) config->m_userConfig.SetLanguage(trimmed);
}

bool CKSInstall::IsBrokerAddressSpecified(const CKSString& setupPath, const CKSString& text) {
    kes::TraceScope trace(u"IsBrokerAddressSpecified");
    CKSInstallParams params;
    FindBrokerAddress(setupPath, text, params);
    return !params.m_brokerAddress.IsEmpty();
}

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
    const int bytes = WideCharToMultiByte(CP_THREAD_ACP, 0, text, text.GetLength(), nullptr, 0, nullptr, nullptr);
    if (bytes > 0) {
        narrow.resize(static_cast<std::size_t>(bytes));
        WideCharToMultiByte(CP_THREAD_ACP, 0, text, text.GetLength(), narrow.data(), bytes, nullptr, nullptr);
    }
    // Cut to size - 1 bytes, never inside a character's byte sequence.
    std::size_t n = std::min<std::size_t>(narrow.size(), size - 1);
    while (n > 0 && n < narrow.size() && (static_cast<unsigned char>(narrow[n]) & 0xC0) == 0x80) --n;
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

void CKSInstall::WriteStringConfig(const CKSString& section, const CKSString& key, const CKSString& value) {
    if (m_log) kes::Log::Trc(u"Writing config: '{}'->'{}'", key, value);
    if (!Is(key, u"broker_address")) return;
    if (Is(section, u"agent")) {
        const std::vector<CKSString> pieces = value.Split(value.Find(u',') >= 0 ? u',' : u' ');
        // Doubled separators leave empty pieces; an empty broker address is none.
        std::vector<CKSString> addresses;
        for (const CKSString& piece : pieces)
            if (!piece.IsEmpty()) addresses.push_back(piece);
        GetServiceConfig()->SetBrokerAddresses(addresses);
    } else if (Is(section, u"connect")) {
        CKSConnectConfig* config = GetConnectConfig();
        if (!(config->GetBrokerAddress() == value)) RemoveClientMRU();
        config->SetBrokerAddress(value);
    }
}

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
    if (!m_wow64Known) kes::Log::Wrn(u"Unable to get wow64 information, error {}", m_wow64Error);
    kes::Log::Inf(m_wow64 ? u"Running 64 bit windows" : u"Running 32 bit windows");
}
