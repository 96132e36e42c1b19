/*
 * Loads the client's settings from the registry into members, and passes one signed-on user's
 * credentials from the process that writes them to the one that reads them. Getters read a value
 * again, apply a default or limit and store the result in a member; Load runs them once at
 * construction. The credentials travel as a block, an active flag followed by a DES-CBC encrypted
 * record, through a named section or a binary registry value. WriteUserSettings fills one of the
 * two; ReadUserSettings tries the section first, compares the account and then clears the block.
 * m_userSettingsMemory and m_userSettingsBlock describe the same mapping and have to change
 * together.
 */
#include "shared/foundation/KSConnectConfig.h"

#include "platform/registry/Registry.h"
#include "platform/security/Security.h"
#include "platform/sync/FileMapping.h"
#include "platform/sync/Handle.h"
#include "shared/foundation/KSHelpers.h"
#include "shared/foundation/KSIdentifiers.h"
#include "shared/foundation/KSSystem.h"
#include "shared/logging/Log.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace win;

namespace {

constexpr const WCHAR* kMachineKey = u"Software\\Kestrova\\Kestrova Connect";
// The block's own key below the machine key: its security names the one account it is for.
constexpr const WCHAR* kUserSettingsKey = u"Software\\Kestrova\\Kestrova Connect\\UserSettings";
constexpr const WCHAR* kProductName = u"Kestrova Connect";
constexpr const WCHAR* kLogFileName = u"KestrovaConnect.log";
constexpr DWORD kDefaultTraceLevel = 0xA0BF;
constexpr const WCHAR* kClientVersion = u"2024.1.3.0";
constexpr const WCHAR* kWinLogonKey = u"Software\\Microsoft\\Windows NT\\CurrentVersion\\WinLogon";
constexpr const WCHAR* kShellTarget = u"KestrovaConnect.exe";
// Text limits in characters, without the terminator: ReadText allocates limit + 1, so 259 gives a
// buffer of 260.
constexpr int kClientIdText = 32;
constexpr int kPathText = 259;
constexpr int kShortText = 255;
constexpr DWORD kMaxLockTimeout = 3600;

// Lowers a copy, because MakeLower changes the string it is called on.
CKSString Lower(const CKSString& text) {
    CKSString copy(static_cast<const WCHAR*>(text));
    copy.MakeLower();
    return copy;
}

// The lowered temporaries live until the end of the whole expression, so the two views stay valid
// while they are compared.
bool EqualNoCase(const CKSString& a, const CKSString& b) {
    return std::u16string_view(Lower(a)) == std::u16string_view(Lower(b));
}

// A NetBIOS name and a DNS name of one domain match: "CORP" and "corp.example.com".
bool SameDomain(const CKSString& a, const CKSString& b) {
    // Two empty names already match here and do not reach the check for empty names below.
    if (EqualNoCase(a, b)) return true;
    auto firstLabel = [](const CKSString& text) {
        const int dot = text.Find(u'.');
        return dot < 0 ? CKSString(static_cast<const WCHAR*>(text)) : text.Left(dot);
    };
    // Exactly one side must have a dot to go on. "CORP" and "corp.example.com" are compared as
    // "corp" and "corp"; "corp.example.com" and "corp.example.net" do not match, although their
    // first labels agree.
    const bool aDns = a.Find(u'.') >= 0, bDns = b.Find(u'.') >= 0;
    if (aDns == bDns) return false;  // two DNS names (or two NetBIOS names) must be equal
    // Without the checks for empty text, an empty name would match one that starts with a dot,
    // since the first label of ".local" is empty too.
    return !a.IsEmpty() && !b.IsEmpty() && EqualNoCase(firstLabel(a), firstLabel(b));
}

// The security of the block's key and section: SYSTEM and administrators with `full` rights, the
// account the block is for with `own` rights, nobody else. A block without a user name is for no
// account.
class BlockSecurity {
public:
    // The masks must be of the kind of the object to be protected: registry rights for the key,
    // mapping rights for the section.
    BlockSecurity(ACCESS_MASK full, ACCESS_MASK own) : m_full(full), m_own(own) {}
    ~BlockSecurity() {
        if (m_system) FreeSid(m_system);
        if (m_administrators) FreeSid(m_administrators);
    }
    // A copy would free the same SIDs twice, and its attributes would still point into the first
    // object.
    BlockSecurity(const BlockSecurity&) = delete;
    BlockSecurity& operator=(const BlockSecurity&) = delete;

    // False with the last error set, for one when the account is not known here.
    bool Build(const WCHAR* user, const WCHAR* domain) {
        SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
        // The destructor frees these SIDs, also when Build fails halfway and only the first one
        // was made.
        if (!AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &m_system) ||
            !AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0,
                                      0, &m_administrators))
            return false;
        if (user && *user) {
            PSID sid = nullptr;
            const bool found = KSGetAccountSid(user, domain, &sid);
            // Saved at once, because the calls below may change the thread's last error.
            const DWORD error = GetLastError();
            // The SID is copied into the vector so that the buffer from the lookup can be freed
            // right away, on success and failure alike.
            if (found) m_account.assign(static_cast<BYTE*>(sid), static_cast<BYTE*>(sid) + GetLengthSid(sid));
            std::free(sid);
            if (!found) {
                // A failed lookup that left no error code becomes ERROR_NONE_MAPPED, so the caller
                // never reports a failure with error 0.
                SetLastError(error ? error : ERROR_NONE_MAPPED);
                return false;
            }
        }
        auto* acl = reinterpret_cast<PACL>(m_acl);
        // The chain stops at the first failing call and leaves that call's last error. The
        // descriptor gets a DACL that is present, so accounts without an entry are refused. It
        // holds only a pointer to m_acl, and the attributes a pointer to it, so this object must
        // outlive every use of Attributes().
        if (!InitializeAcl(acl, sizeof m_acl, ACL_REVISION) ||
            !AddAccessAllowedAce(acl, ACL_REVISION, m_full, m_system) ||
            !AddAccessAllowedAce(acl, ACL_REVISION, m_full, m_administrators) ||
            (!m_account.empty() && !AddAccessAllowedAce(acl, ACL_REVISION, m_own, m_account.data())) ||
            !InitializeSecurityDescriptor(&m_descriptor, SECURITY_DESCRIPTOR_REVISION) ||
            !SetSecurityDescriptorDacl(&m_descriptor, TRUE, acl, FALSE))
            return false;
        // The final FALSE keeps child processes from inheriting a handle made with these
        // attributes.
        m_attributes = {sizeof(SECURITY_ATTRIBUTES), &m_descriptor, FALSE};
        return true;
    }
    // Of use only after Build has returned true; before that the structure is all zeros.
    SECURITY_ATTRIBUTES* Attributes() { return &m_attributes; }

private:
    ACCESS_MASK m_full;
    ACCESS_MASK m_own;
    PSID m_system = nullptr;
    PSID m_administrators = nullptr;
    // A copy of the account's SID; empty when the block has no user name, and then no third entry
    // is added.
    std::vector<BYTE> m_account;
    // An ACL must be DWORD-aligned. Three entries fit easily: a SID takes at most 68 bytes, its
    // entry 8 more, so with the 8-byte header the list needs at most 3 * 76 + 8 = 236 bytes.
    alignas(DWORD) BYTE m_acl[512] = {};
    SECURITY_DESCRIPTOR m_descriptor{};
    SECURITY_ATTRIBUTES m_attributes{};
};

// Looks for the file name anywhere in the value, whatever its case, so a full path or arguments
// around it do not matter.
bool ContainsShellTarget(const CKSString& value) {
    CKSString target(kShellTarget);
    target.MakeLower();
    return Lower(value).Find(target) >= 0;
}

// "Shell" of the WinLogon key of one root, read-only; false when the key or value is missing.
bool ReadShell(HKEY root, CKSString& value) {
    CKSRegistry key(kWinLogonKey, root, false, true);
    std::vector<WCHAR> buffer(kPathText + 1);
    // The size is given in bytes, not characters: 260 characters are 520 bytes.
    if (!key.ReadString(u"Shell", buffer.data(), static_cast<DWORD>(buffer.size() * sizeof(WCHAR)))) return false;
    value = buffer.data();
    return true;
}

const WCHAR* ActiveText(BYTE flag) { return flag ? u"active" : u"inactive"; }

std::uintptr_t HandleNumber(HKEY key) { return reinterpret_cast<std::uintptr_t>(key); }

}  // namespace

CKSConnectConfig::CKSConnectConfig(DWORD wow64Flag) : CKSConnectConfig(kLogFileName, true, wow64Flag) {}

// Read-only wins over `create`: with both set, the base class is told not to create the key. Load
// runs in the body because the getters store into members and ask m_userConfig, which must be
// constructed by then.
CKSConnectConfig::CKSConnectConfig(const WCHAR* logFileName, bool create, DWORD wow64Flag, bool readOnly)
    : CKSConfig(kMachineKey, kProductName, logFileName, nullptr, kDefaultTraceLevel, create && !readOnly, readOnly,
                wow64Flag),
      m_userConfig(!readOnly) {
    Load();
}

// Lets go of the section without wiping it, unlike CloseUserSettingsSection, so a process that
// still has it mapped keeps its contents.
CKSConnectConfig::~CKSConnectConfig() {
    m_userSettingsBlock = nullptr;
    m_userSettingsMemory.Release();
}

// An empty result stands for a missing value, a failed read and an empty text alike; callers
// cannot tell them apart.
CKSString CKSConnectConfig::ReadText(const WCHAR* name, int limit) {
    std::vector<WCHAR> buffer(static_cast<std::size_t>(limit) + 1);
    if (!ReadString(name, buffer.data(), static_cast<DWORD>(buffer.size() * sizeof(WCHAR)))) return CKSString();
    return CKSString(buffer.data());
}

CKSString CKSConnectConfig::ReadFolder(const WCHAR* name, CKSString& member) {
    member = ReadText(name, kPathText);
    // "C:\NX" becomes "C:\NX\". An empty folder stays empty, because a lone backslash would name
    // the root of the current drive.
    if (!member.IsEmpty() && member.GetAt(member.GetLength() - 1) != u'\\') member += u'\\';
    return member;
}

// The member changes before the write and keeps the new folder even when the write fails. A null
// folder is stored as an empty text.
bool CKSConnectConfig::WriteFolder(const WCHAR* name, const WCHAR* folder, CKSString& member) {
    member = folder ? folder : u"";
    if (!member.IsEmpty() && member.GetAt(member.GetLength() - 1) != u'\\') member += u'\\';
    return WriteString(name, member);
}

// The fallback goes into the member only; it is not written to the registry.
bool CKSConnectConfig::ReadFlag(const WCHAR* name, bool fallback, bool& member) {
    if (!ReadBool(name, &member)) member = fallback;
    return member;
}

// The getters are called for what they store in the members; their results are not needed here.
void CKSConnectConfig::Load() {
    m_clientVersion = CKSVersion(kClientVersion);
    GetClientID();
    GetNXInstallPath();
    GetVNCInstallPath();
    GetCiscoVpnInstallPath();
    // Must come before the next line, which hands the fresh machine-wide value to the per-user
    // setting.
    GetLoginConnectDefault();
    m_userConfig.GetLoginConnect(m_loginConnectDefault);
    GetRunAsShell();
    GetHoverMenuEnabled();
    GetHoverMenuDelay();
    GetHoverMenuHideDelay();
    GetHoverMenuEdge();
    GetXyLocSupportEnabled();
    GetUpdateServiceEnabled();
    GetDisconnectOnLockTimeout();
    GetIgnoreCurrentUser();
    GetSignOnEnabled();
    GetUsbConnectionTimeout();
    GetLogXyLocPassword();
    GetBrokerCAFile();
    GetBrokerCertificateCheck();
    GetBrokerRegistryStorage();
}

CKSString CKSConnectConfig::GetClientID() {
    m_clientID = ReadText(u"ClientID", kClientIdText);  // a longer value counts as missing
    // An ID of more than 32 characters also ends up here and is replaced by a new one.
    if (m_clientID.IsEmpty()) {
        CKSString id;
        KSCreateGuidString(id);
        // The member takes the new ID only once it is stored. Otherwise this run would use an ID
        // that the next one could not find again; when the write fails, the result is empty.
        if (!id.IsEmpty() && WriteString(u"ClientID", id)) m_clientID = id;
    }
    return m_clientID;
}

CKSString CKSConnectConfig::GetNXInstallPath() { return ReadFolder(u"NXInstallPath", m_nxInstallPath); }
CKSString CKSConnectConfig::GetVNCInstallPath() { return ReadFolder(u"VNCInstallPath", m_vncInstallPath); }
CKSString CKSConnectConfig::GetCiscoVpnInstallPath() {
    return ReadFolder(u"CiscoVpnInstallPath", m_ciscoVpnInstallPath);
}
bool CKSConnectConfig::GetLoginConnectDefault() {
    return ReadFlag(u"LoginConnectDefault", true, m_loginConnectDefault);
}

bool CKSConnectConfig::GetRunAsShell() {
    // Only a true in the user's settings decides. A false there leaves the answer to the machine's
    // value and then to the Windows shell setting.
    if (m_userConfig.GetRunAsShell()) return m_runAsShell = true;
    // When this value can be read it is final, even if it is false; the shell setting is looked at
    // only without it.
    if (ReadBool(u"RunAsShell", &m_runAsShell)) return m_runAsShell;
    m_runAsShell = false;
    CKSString shell;
    // The first root that has a value decides: a user's shell that names another program hides a
    // machine-wide one that names the client.
    if (ReadShell(HKEY_CURRENT_USER, shell) || ReadShell(HKEY_LOCAL_MACHINE, shell))
        m_runAsShell = ContainsShellTarget(shell);
    return m_runAsShell;
}

bool CKSConnectConfig::GetHoverMenuEnabled() { return ReadFlag(u"HoverMenuEnabled", true, m_hoverMenuEnabled); }
DWORD CKSConnectConfig::GetHoverMenuDelay() { return m_hoverMenuDelay = GetDWORD(u"HoverMenuDelay", 2000); }
DWORD CKSConnectConfig::GetHoverMenuHideDelay() {
    return m_hoverMenuHideDelay = GetDWORD(u"HoverMenuHideDelay", 0);
}
CKSString CKSConnectConfig::GetHoverMenuEdge() { return m_hoverMenuEdge = ReadText(u"HoverMenuEdge", kShortText); }
bool CKSConnectConfig::GetXyLocSupportEnabled() {
    return ReadFlag(u"XyLocSupportEnabled", false, m_xyLocSupportEnabled);
}
bool CKSConnectConfig::GetUpdateServiceEnabled() {
    return ReadFlag(u"UpdateServiceEnabled", false, m_updateServiceEnabled);
}
DWORD CKSConnectConfig::GetDisconnectOnLockTimeout() {
    // A stored 7200 is returned as 3600; the registry value itself is left as it is.
    const DWORD timeout = GetDWORD(u"DisconnectOnLockTimeout", 0);
    return m_disconnectOnLockTimeout = timeout > kMaxLockTimeout ? kMaxLockTimeout : timeout;
}
bool CKSConnectConfig::GetIgnoreCurrentUser() { return ReadFlag(u"IgnoreCurrentUser", false, m_ignoreCurrentUser); }
bool CKSConnectConfig::GetSignOnEnabled() { return ReadFlag(u"SignOnEnabled", false, m_signOnEnabled); }
DWORD CKSConnectConfig::GetUsbConnectionTimeout() {
    return m_usbConnectionTimeout = GetDWORD(u"UsbConnectionTimeout", 60000);
}
CKSString CKSConnectConfig::GetBrokerCAFile() { return m_brokerCAFile = ReadText(u"BrokerCAFile", kPathText); }
bool CKSConnectConfig::GetBrokerCertificateCheck() {
    return m_brokerCertificateCheck = GetDWORD(u"BrokerCertificateCheck", 1) != 0;
}
bool CKSConnectConfig::GetLogXyLocPassword() { return ReadFlag(u"LogXyLocPassword", false, m_logXyLocPassword); }
DWORD CKSConnectConfig::GetBrokerRegistryStorage() {
    DWORD value = 0;
    // When the value cannot be read, the member keeps what it has, 0 unless it was set before, and
    // that is written so the value exists from then on.
    if (ReadDWORD(u"BrokerRegistryStorage", &value))
        m_brokerRegistryStorage = value;
    else
        WriteDWORD(u"BrokerRegistryStorage", m_brokerRegistryStorage);
    return m_brokerRegistryStorage;
}

bool CKSConnectConfig::SetBrokerRegistryStorage(DWORD storage) {
    // The member is assigned while the argument is evaluated, so it holds the new value even if
    // the write fails.
    return WriteDWORD(u"BrokerRegistryStorage", m_brokerRegistryStorage = storage);
}
bool CKSConnectConfig::SetLoginConnectDefault(bool flag) {
    return WriteDWORD(u"LoginConnectDefault", (m_loginConnectDefault = flag) ? 1 : 0);
}
bool CKSConnectConfig::SetNXInstallPath(const WCHAR* folder) {
    return WriteFolder(u"NXInstallPath", folder, m_nxInstallPath);
}
bool CKSConnectConfig::SetVNCInstallPath(const WCHAR* folder) {
    return WriteFolder(u"VNCInstallPath", folder, m_vncInstallPath);
}
bool CKSConnectConfig::SetCiscoVpnInstallPath(const WCHAR* folder) {
    return WriteFolder(u"CiscoVpnInstallPath", folder, m_ciscoVpnInstallPath);
}

// The user's shell value is deleted, so that the machine-wide one applies again, while the
// machine's value is replaced by the standard Windows shell. Failures are logged and do not stop
// the later steps.
bool CKSConnectConfig::DisableRunAsShell() {
    bool userDeleted = false;
    CKSString shell;
    // A shell value that names some other program is left alone.
    if (ReadShell(HKEY_CURRENT_USER, shell) && ContainsShellTarget(shell)) {
        // Opened a second time because ReadShell uses a key opened for reading only.
        CKSRegistry key(kWinLogonKey, HKEY_CURRENT_USER, false, false);
        userDeleted = key.DeleteValue(u"Shell");
    }

    bool machineRead = false;
    CKSRegistry machine(kWinLogonKey, HKEY_LOCAL_MACHINE, false, true);
    if (!machine.m_hKey) {
        kes::Log::Err(u"Read from key 'WinLogon' error: '{}' (handle: {:#x})", machine.m_lastError,
                      std::uintptr_t{0});
    } else {
        std::vector<WCHAR> buffer(kPathText + 1);
        machineRead = machine.ReadString(u"Shell", buffer.data(), static_cast<DWORD>(buffer.size() * sizeof(WCHAR)));
        if (!machineRead) {
            kes::Log::Err(u"Read from key 'WinLogon' error: '{}' (handle: {:#x})", machine.m_lastError,
                          HandleNumber(machine.m_hKey));
        } else if (ContainsShellTarget(CKSString(buffer.data()))) {
            CKSRegistry writer;
            if (!writer.Open(kWinLogonKey, HKEY_LOCAL_MACHINE, false, true, false))
                writer.Open(kWinLogonKey, HKEY_LOCAL_MACHINE, false, true, false, 0, true);
            if (!writer.WriteString(u"Shell", u"explorer.exe"))
                kes::Log::Err(u"Write to key 'WinLogon' error: '{}' (handle: {})", writer.m_lastError,
                              HandleNumber(writer.m_hKey));
        }
    }

    // machineRead is true for every machine value that could be read, whether or not it named the
    // client, so the setting is reset in that case too. The ValueExists check avoids adding a
    // value that was never there.
    if (machineRead || userDeleted) {
        m_runAsShell = false;
        if (ValueExists(u"RunAsShell")) WriteBool(u"RunAsShell", false);
    }
    return true;
}

// The section is made afresh for each block, with security that admits only the block's
// account: a section that already exists was made by someone else, under security we did not
// choose, and is not written to.
bool CKSConnectConfig::OpenUserSettingsSection(bool create, SECURITY_ATTRIBUTES* security) {
    if (create) {
        // Our own handle to an earlier section would keep it alive, and the creation below would
        // then end with ERROR_ALREADY_EXISTS.
        CloseUserSettingsSection();
        // A failure here is only logged; whether the section can be made is decided by the call
        // below.
        if (!KSEnablePrivilege(u"SeCreateGlobalPrivilege"))
            kes::Log::Wrn(u"Unable to enable global privilege, error {}", GetLastError());
    } else if (m_userSettingsBlock) {
        return true;
    }
    HANDLE mapping = nullptr;
    if (create) {
        mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, security, PAGE_READWRITE, 0,
                                     static_cast<DWORD>(KS_USER_SETTINGS_BLOCK_SIZE), KS_USER_SETTINGS_SECTION);
        // CreateFileMappingW returns a valid handle even for a name that exists already; only the
        // last error tells the difference, so it must be read before any other call.
        if (mapping && GetLastError() == ERROR_ALREADY_EXISTS) {
            CloseHandle(mapping);
            // Set again because CloseHandle may change it and the caller logs it.
            SetLastError(ERROR_ALREADY_EXISTS);
            return false;
        }
    } else {
        // ERROR_FILE_NOT_FOUND from this call is what sends ReadUserSettings on to the registry,
        // so the last error must reach it unchanged.
        mapping = OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, KS_USER_SETTINGS_SECTION);
    }
    if (!mapping) return false;
    void* view = MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, KS_USER_SETTINGS_BLOCK_SIZE);
    if (!view) {
        const DWORD error = GetLastError();
        CloseHandle(mapping);
        SetLastError(error);
        return false;
    }
    // From here on m_userSettingsMemory holds the handle and the view; m_userSettingsBlock is just
    // a typed pointer to the same view.
    m_userSettingsMemory.m_hMapping = mapping;
    m_userSettingsMemory.m_pView = view;
    m_userSettingsBlock = static_cast<KSUserSettingsBlock*>(view);
    // The active flag reads 0 until WriteUserSettings has put a finished record in place.
    if (create) std::memset(m_userSettingsBlock, 0, KS_USER_SETTINGS_BLOCK_SIZE);
    return true;
}

void CKSConnectConfig::CloseUserSettingsSection() {
    // The wipe has to come first, while the view is still mapped.
    if (m_userSettingsBlock) KSWipe(m_userSettingsBlock, KS_USER_SETTINGS_BLOCK_SIZE);
    m_userSettingsBlock = nullptr;
    m_userSettingsMemory.Release();
}

// The block's key is made new for every block: a handle opened while it admitted an earlier
// account dies with the old key.
bool CKSConnectConfig::WriteRegistryBlock(const BYTE* block, SECURITY_ATTRIBUTES* security) {
    LSTATUS st = RegDeleteKeyW(HKEY_LOCAL_MACHINE, kUserSettingsKey);
    // A missing key is the normal case for the first block; any other error ends the write, since
    // the old key would remain.
    if (st != ERROR_SUCCESS && st != ERROR_FILE_NOT_FOUND) {
        m_lastError = st;
        return false;
    }
    HKEY key = nullptr;
    DWORD disposition = 0;
    // Windows applies `security` only to a key it creates, hence the look at the disposition
    // below. WRITE_DAC is requested so that RegSetKeySecurity can work on this handle.
    st = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kUserSettingsKey, 0, nullptr, 0, KEY_SET_VALUE | WRITE_DAC | m_wow64Flag,
                         security, &key, &disposition);
    // Another writer made it meanwhile: it gets this block's security.
    if (st == ERROR_SUCCESS && disposition != REG_CREATED_NEW_KEY)
        st = RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, security->lpSecurityDescriptor);
    // The value is written last, once the key's security is in place, so the credentials are not
    // stored under other permissions.
    if (st == ERROR_SUCCESS)
        st = RegSetValueExW(key, KS_USER_SETTINGS_VALUE, 0, REG_BINARY, block,
                            static_cast<DWORD>(KS_USER_SETTINGS_BLOCK_SIZE));
    if (key) RegCloseKey(key);
    m_lastError = st;
    return st == ERROR_SUCCESS;
}

// `block` must have room for KS_USER_SETTINGS_BLOCK_SIZE bytes. A larger value fails with
// ERROR_MORE_DATA; a shorter one leaves the remaining bytes as the caller set them.
bool CKSConnectConfig::ReadRegistryBlock(BYTE* block) {
    HKEY key = nullptr;
    LSTATUS st = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kUserSettingsKey, 0, KEY_QUERY_VALUE | m_wow64Flag, &key);
    if (st == ERROR_SUCCESS) {
        DWORD size = static_cast<DWORD>(KS_USER_SETTINGS_BLOCK_SIZE);
        st = RegQueryValueExW(key, KS_USER_SETTINGS_VALUE, nullptr, nullptr, block, &size);
        RegCloseKey(key);
    }
    m_lastError = st;
    return st == ERROR_SUCCESS;
}

bool CKSConnectConfig::WriteUserSettings(const WCHAR* user, const WCHAR* domain, const WCHAR* password,
                                         bool toRegistry) {
    KSUserSettingsRecord record;
    KSBuildUserSettingsRecord(record, user, domain, password);
    // Looks at the pointers only: an empty password still gives 1, a null one gives 0. With 0 the
    // block is written all the same, but ReadUserSettings returns false for it.
    const BYTE active = user && domain && password ? 1 : 0;
    std::string key;
    CKSString reason;
    // The key is fetched before anything is stored, so a failure leaves an earlier block
    // untouched. The record holds the password in plain text and is wiped on every way out.
    if (!KSGetUserSettingsKey(key, reason)) {
        KSWipe(&record, sizeof record);
        kes::Log::Wrn(u"Unable to save user settings, reason {}", static_cast<const WCHAR*>(reason));
        return false;
    }
    // The account needs more than read access. ReadUserSettings maps the section for writing in
    // order to wipe it, and ClearUserSettings needs KEY_SET_VALUE to delete the registry value.
    BlockSecurity security(toRegistry ? KEY_ALL_ACCESS : FILE_MAP_ALL_ACCESS,
                           toRegistry ? KEY_READ | KEY_SET_VALUE : FILE_MAP_READ | FILE_MAP_WRITE);
    if (!security.Build(user, domain)) {
        const DWORD error = GetLastError();
        KSWipe(&record, sizeof record);
        KSWipe(key.data(), key.size());
        kes::Log::Wrn(u"Unable to save user settings, reason {}", error);
        return false;
    }
    const BYTE* keyBytes = reinterpret_cast<const BYTE*>(key.data());
    bool done = false;
    if (toRegistry) {
        // Byte 0 is the active flag and the encrypted record starts at byte 1, the layout that
        // ReadUserSettings expects from both places.
        std::vector<BYTE> block(KS_USER_SETTINGS_BLOCK_SIZE, 0);
        if (KSDesCbcEncrypt(keyBytes, reinterpret_cast<const BYTE*>(&record), block.data() + 1,
                            KS_USER_SETTINGS_RECORD_SIZE)) {
            block[0] = active;
            kes::Log::Dig(u"Saving user settings");
            done = WriteRegistryBlock(block.data(), security.Attributes());
        }
        KSWipe(block.data(), block.size());
    } else if (!OpenUserSettingsSection(true, security.Attributes())) {
        kes::Log::Wrn(u"Unable to create user settings, reason {}", GetLastError());
    } else {
        kes::Log::Dig(u"Shared memory user settings: {}", ActiveText(m_userSettingsBlock->active));
        done = KSDesCbcEncrypt(keyBytes, reinterpret_cast<const BYTE*>(&record), m_userSettingsBlock->record,
                               KS_USER_SETTINGS_RECORD_SIZE);
        // Set after the encryption has succeeded, so the flag does not mark a record that was not
        // written.
        if (done) m_userSettingsBlock->active = active;
    }
    // The section stays open on return. A named section disappears with its last handle, so this
    // object has to live until the reader has opened it.
    KSWipe(&record, sizeof record);
    KSWipe(key.data(), key.size());
    return done;
}

bool CKSConnectConfig::ReadUserSettings(CKSString& user, CKSString& domain, CKSString& password) {
    std::vector<BYTE> block(KS_USER_SETTINGS_BLOCK_SIZE, 0);
    // Only a section that does not exist leads to the registry. Any other error, such as denied
    // access, means that one is there, and the read ends with false.
    if (OpenUserSettingsSection(false, nullptr)) {
        // The work goes on with a private copy, so later changes to the shared memory do not
        // affect the flag or the record.
        std::memcpy(block.data(), m_userSettingsBlock, block.size());
        kes::Log::Dig(u"Shared memory user settings {}", ActiveText(block[0]));
    } else if (GetLastError() == ERROR_FILE_NOT_FOUND) {
        if (!ReadRegistryBlock(block.data())) {
            kes::Log::Wrn(u"Unable to read user settings, reason {}", m_lastError);
            return false;
        }
        kes::Log::Dig(u"Registry user settings {}", ActiveText(block[0]));
    } else {
        kes::Log::Wrn(u"Unable to open user settings, reason {}", GetLastError());
        return false;
    }

    std::string key;
    CKSString reason;
    KSUserSettingsRecord record{};
    const bool decrypted = KSGetUserSettingsKey(key, reason) &&
                           KSDesCbcDecrypt(reinterpret_cast<const BYTE*>(key.data()), block.data() + 1,
                                           reinterpret_cast<BYTE*>(&record), KS_USER_SETTINGS_RECORD_SIZE);
    KSWipe(key.data(), key.size());
    const BYTE active = block[0];
    KSWipe(block.data(), block.size());
    // This exit and the next one wipe and release the section, but leave a block in the registry
    // where it is.
    if (!decrypted) {
        KSWipe(&record, sizeof record);
        CloseUserSettingsSection();
        // `reason` is filled when the key is not available; if it is empty, the decryption itself
        // failed.
        kes::Log::Wrn(u"Unable to read user settings, reason {}",
                      reason.IsEmpty() ? u"the cipher is not available" : static_cast<const WCHAR*>(reason));
        return false;
    }
    // A damaged record may lack terminators.
    record.user[255] = record.domain[255] = record.password[63] = 0;

    CKSString currentUser, currentDomain;
    if (!KSGetTokenUser(currentUser, currentDomain, nullptr)) {
        KSWipe(&record, sizeof record);
        CloseUserSettingsSection();
        kes::Log::Wrn(u"Unable to get current user information, reason {}", GetLastError());
        return false;
    }
    // The credentials go only to the account they belong to: user and domain must match.
    const bool mine = EqualNoCase(CKSString(record.user), currentUser) &&
                      SameDomain(CKSString(record.domain), currentDomain);
    // The outputs are filled whenever the account matches, even with an inactive flag, so the
    // caller has to go by the return value. For another account they stay unchanged.
    if (mine) {
        user = record.user;
        domain = record.domain;
        password = record.password;
    } else {
        kes::Log::Dig(u"User settings not applicable to current user({}\\{})",
                      kes::Log::Obfuscate(static_cast<const WCHAR*>(currentDomain)),
                      kes::Log::Obfuscate(static_cast<const WCHAR*>(currentUser)));
    }
    KSWipe(&record, sizeof record);
    // Read once: the credentials are not left for anyone to take later, and the section is let
    // go so that the next sign-on can make it anew.
    ClearUserSettings();
    CloseUserSettingsSection();
    return mine && active != 0;
}

// Deletes the value but keeps the key, which WriteRegistryBlock replaces for the next block. If
// the key cannot be opened, that part is skipped without an error and m_lastError keeps its
// earlier value.
void CKSConnectConfig::ClearUserSettings() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kUserSettingsKey, 0, KEY_SET_VALUE | m_wow64Flag, &key) == ERROR_SUCCESS) {
        m_lastError = RegDeleteValueW(key, KS_USER_SETTINGS_VALUE);
        RegCloseKey(key);
    }
    // This also sets the active flag to 0 for other processes that have the section mapped. The
    // mapping stays open here; CloseUserSettingsSection lets go of it.
    if (m_userSettingsBlock) KSWipe(m_userSettingsBlock, KS_USER_SETTINGS_BLOCK_SIZE);
}
