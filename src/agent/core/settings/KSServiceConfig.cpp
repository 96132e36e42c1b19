/*
 * Reads the service's settings from the registry into members, with defaults for what is missing,
 * and writes some of them back. The constructor calls Load, which reads the values once; the
 * getters used there read the registry again on later calls and refresh their member. Host UUID
 * and CA file are stored under m_textLock. The desktop settings block is opened only on first
 * request.
 */
#include "agent/core/settings/KSServiceConfig.h"

#include "platform/registry/Registry.h"
#include "shared/devices/KSUSBApi.h"
#include "shared/foundation/KSIdentifiers.h"

#include <cstdio>
#include <vector>

using namespace win;

namespace {

constexpr const WCHAR* kAgentKey = u"System\\CurrentControlSet\\Services\\KestrovaAgent\\Parameters";
constexpr const WCHAR* kProductName = u"Kestrova Windows Agent";
constexpr const WCHAR* kLogFileName = u"KestrovaAgent.log";
constexpr DWORD kDefaultTraceLevel = 0xA0BF;
constexpr const char* kProgramVersion = "2024.1.4.0";
constexpr const WCHAR* kRdpKey = u"SYSTEM\\CurrentControlSet\\Control\\Terminal Server\\WinStations\\RDP-Tcp";
constexpr DWORD kDefaultRdpPort = 3389;
constexpr const WCHAR* kWinlogonKey = u"Software\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon";
constexpr const WCHAR* kSessionProgram = u"kestrovadesktop.exe";
// Marks the time-out as not set; a stored value equal to it is treated like a missing one and
// gives the default.
constexpr DWORD kHeartbeatUnset = 0xFFFFFFFF;
constexpr DWORD kHostUuidBytes = 256;  // so at most 127 characters
// Without the terminator: the buffer made from it has 260 characters.
constexpr int kPathText = 259;

}  // namespace

CKSServiceConfig::CKSServiceConfig(DWORD wow64Flag) : CKSServiceConfig(kLogFileName, true, wow64Flag) {}

// A null log name falls back to the agent's own, and readOnly wins over create, so a read-only
// config never creates the key.
CKSServiceConfig::CKSServiceConfig(const WCHAR* logFileName, bool create, DWORD wow64Flag, bool readOnly)
    : CKSConfig(kAgentKey, kProductName, logFileName ? logFileName : kLogFileName, nullptr, kDefaultTraceLevel,
                create && !readOnly, readOnly, wow64Flag) {
    Load();
}

CKSServiceConfig::~CKSServiceConfig() { m_desktopSettings.reset(); }

// Can be run again to refresh the members. Dropping the desktop settings makes the next
// GetDesktopSettings open the block anew, and pointers it returned earlier are then no longer
// valid.
void CKSServiceConfig::Load() {
    ReadRdpPort();
    m_desktopSettings.reset();
    // Splits the text into numbers: 2024.1.4.0 gives 2024, 1, 4 and 0.
    std::sscanf(kProgramVersion, "%d.%d.%d.%d", &m_programVersion[0], &m_programVersion[1], &m_programVersion[2],
                &m_programVersion[3]);
    ReadHostUuid();
    GetHeartbeatTimeout();
    ReadAgentID();
    GetRpcPort();
    GetUSBPort();
    ReadSignOnEnabled();
    GetBrokerCAFile();
    GetBrokerCertificateCheck();
}

void CKSServiceConfig::ReadRdpPort() {
    CKSRegistry rdp(kRdpKey, HKEY_LOCAL_MACHINE, false, true, m_wow64Flag);
    m_rdpPort = rdp.GetDWORD(u"PortNumber", kDefaultRdpPort);
}

// A value that is missing, not text, longer than 32 characters or empty gets a new id. When
// the id cannot be written it still serves this run; the next start makes another.
void CKSServiceConfig::ReadAgentID() {
    if (ReadString(u"AgentID", m_agentID, sizeof m_agentID) && m_agentID[0]) return;
    // Room for 32 characters and the terminator.
    WCHAR id[33] = {};
    if (!KSCreateGuidText(id, 33, false)) return;
    std::copy(id, id + 33, m_agentID);
    WriteString(u"AgentID", m_agentID);
}

// Reads the registry on each call and returns a pointer into the object, so its text can change
// with a later call.
const WCHAR* CKSServiceConfig::GetAgentID() {
    ReadAgentID();
    return m_agentID;
}

// Keeps at most 32 characters. A null or empty id is stored as empty, which the next ReadAgentID
// takes as missing and replaces with a new one.
bool CKSServiceConfig::SetAgentID(const WCHAR* id) {
    std::size_t n = 0;
    if (id)
        while (n < 32 && id[n]) ++n;
    std::fill(std::begin(m_agentID), std::end(m_agentID), WCHAR(0));
    if (n) std::copy(id, id + n, m_agentID);
    return WriteString(u"AgentID", m_agentID);
}

// Opens the key itself and leaves m_heartbeatTimeout alone, unlike GetHeartbeatTimeout, which
// stores what it read.
DWORD CKSServiceConfig::ReadHeartbeatTimeout() {
    CKSRegistry key(kAgentKey, HKEY_LOCAL_MACHINE, false);
    DWORD value = kHeartbeatUnset;
    if (!key.ReadDWORD(u"HeartbeatTimeout", &value) || value == kHeartbeatUnset) value = kDefaultHeartbeatTimeout;
    return value;
}

DWORD CKSServiceConfig::GetHeartbeatTimeout() {
    DWORD value = kHeartbeatUnset;
    if (!ReadDWORD(u"HeartbeatTimeout", &value) || value == kHeartbeatUnset) value = kDefaultHeartbeatTimeout;
    return m_heartbeatTimeout = value;
}

void CKSServiceConfig::ReadHostUuid() {
    WCHAR buffer[kHostUuidBytes / sizeof(WCHAR)] = {};
    const CKSString read = ReadString(u"host_uuid", buffer, kHostUuidBytes) ? buffer : u"";
    // The registry is read before the lock is taken, so the lock covers only the assignment.
    std::lock_guard<std::mutex> hold(m_textLock);
    m_hostUuid = read;
}

// Returns whether the value exists, not whether it is on; a missing value counts as off in
// m_signOnEnabled.
bool CKSServiceConfig::ReadSignOnEnabled() {
    bool on = false;
    const bool exists = ReadBool(u"SignOnEnabled", &on);
    m_signOnEnabled = exists && on;
    return exists;
}

// Keeps the low 16 bits of the stored number, so 70000 becomes port 4464.
WORD CKSServiceConfig::GetRpcPort() {
    return m_rpcPort = static_cast<WORD>(GetDWORD(u"RpcPort", kDefaultRpcPort) & 0xFFFF);
}

WORD CKSServiceConfig::GetUSBPort() {
    return m_usbPort = static_cast<WORD>(GetDWORD(u"USBPort", kDefaultUSBPort) & 0xFFFF);
}

// The member takes the new port before the write, so it changes even when the write fails.
bool CKSServiceConfig::SetRpcPort(WORD port) { return WriteDWORD(u"RpcPort", m_rpcPort = port); }
bool CKSServiceConfig::SetUSBPort(WORD port) { return WriteDWORD(u"USBPort", m_usbPort = port); }

CKSString CKSServiceConfig::GetBrokerCAFile() {
    std::vector<WCHAR> buffer(kPathText + 1);
    const CKSString read =
        ReadString(u"BrokerCAFile", buffer.data(), static_cast<DWORD>(buffer.size() * sizeof(WCHAR))) ? buffer.data()
                                                                                                       : u"";
    std::lock_guard<std::mutex> hold(m_textLock);
    m_brokerCAFile = read;
    return read;
}

// A missing value reads as 1, so the check is on unless the registry holds 0.
bool CKSServiceConfig::GetBrokerCertificateCheck() {
    return m_brokerCertificateCheck = GetDWORD(u"BrokerCertificateCheck", 1) != 0;
}

CKSString CKSServiceConfig::GetMetadataEndpointAWS() {
    WCHAR buffer[256] = {};
    return ReadString(u"MetadataEndpointAWS", buffer, sizeof buffer) ? CKSString(buffer) : CKSString();
}

CKSString CKSServiceConfig::GetMetadataEndpointGoogleCloud() {
    WCHAR buffer[256] = {};
    return ReadString(u"MetadataEndpointGoogleCloud", buffer, sizeof buffer) ? CKSString(buffer) : CKSString();
}

void CKSServiceConfig::GetInstalledOptions(CKSList<CKSString>& options) {
    CKSRegistry winlogon(kWinlogonKey, HKEY_LOCAL_MACHINE, false, true, m_wow64Flag);
    DWORD size = 0;
    if (winlogon.m_hKey && winlogon.GetValueSize(u"Userinit", &size) && size > 0) {
        // One character more than the stored size, so text saved without a terminator still fits
        // with one.
        std::vector<WCHAR> buffer(size / sizeof(WCHAR) + 1);
        if (winlogon.ReadString(u"Userinit", buffer.data(), static_cast<DWORD>(buffer.size() * sizeof(WCHAR)))) {
            CKSString userinit(buffer.data());
            // The program name searched for is in lower case, so the text is lowered first to
            // ignore its case.
            userinit.MakeLower();
            if (userinit.Find(kSessionProgram) >= 0) options.AddTail(CKSString(u"End-user experience extension"));
        }
    }
    if (KSGetUSBRedirectorVersion(nullptr)) options.AddTail(CKSString(u"USB over IP"));
    if (m_signOnEnabled) options.AddTail(CKSString(u"Single sign-on for PCoIP and VNC"));
}

// The object is kept even when its block cannot be used, so the result then stays null without
// another open until Load drops it. The config owns what it returns.
CKSDesktopSettings* CKSServiceConfig::GetDesktopSettings() {
    if (!m_desktopSettings) m_desktopSettings = std::make_unique<CKSDesktopSettings>(false);
    return m_desktopSettings->GetBlock() ? m_desktopSettings.get() : nullptr;
}
