// The agent's settings: the values of the agent key
// "System\CurrentControlSet\Services\KestrovaAgent\Parameters" under HKEY_LOCAL_MACHINE, and
// lazy access to the desktop settings block. The applet, the session program, the credential
// provider and the installer library read the agent key through this class too.
#pragma once
#include "agent/core/settings/KSDesktopSettings.h"
#include "shared/foundation/KSConfig.h"
#include "shared/foundation/KSList.h"

#include <atomic>
#include <memory>
#include <mutex>

class CKSServiceConfig : public CKSConfig {
public:
    static constexpr win::WORD kDefaultRpcPort = 8080;
    static constexpr win::WORD kDefaultUSBPort = 20020;
    static constexpr win::DWORD kDefaultHeartbeatTimeout = 60000;

    // The agent, with its log file "KestrovaAgent.log"; the key is made when missing.
    // `wow64Flag` (KEY_WOW64_64KEY) gives 32-bit callers the 64-bit view.
    explicit CKSServiceConfig(win::DWORD wow64Flag = 0);
    // The credential provider and the installer library, with a log file of their own. Read
    // only: the key is opened for reading and nothing is written, not even a missing "AgentID".
    CKSServiceConfig(const win::WCHAR* logFileName, bool create, win::DWORD wow64Flag = 0, bool readOnly = false);
    ~CKSServiceConfig() override;

    // Reads every value below in the agent's order; makes and writes "AgentID" when missing.
    void Load();

    // Getters read their value again.
    const win::WCHAR* GetAgentID();  // 32 hexadecimal digits, made and written when missing
    bool SetAgentID(const win::WCHAR* id);
    win::DWORD GetHeartbeatTimeout();  // missing or 0xFFFFFFFF: 60000
    // The same value through a key of its own, for a thread other than the settings' owner.
    static win::DWORD ReadHeartbeatTimeout();
    void ReadHostUuid();
    bool ReadSignOnEnabled();  // whether the value exists
    win::WORD GetRpcPort();    // the low 16 bits of the value
    win::WORD GetUSBPort();
    bool SetRpcPort(win::WORD port);
    bool SetUSBPort(win::WORD port);
    // The broker's trust for every communicator the agent makes: an extra CA file (PEM,
    // Windows-form path; empty: the system store alone) and whether certificates are checked.
    CKSString GetBrokerCAFile();
    bool GetBrokerCertificateCheck();  // missing: true; 0 turns verification off
    // The cloud instance-metadata endpoints (host name or address); empty: the provider's
    // well-known endpoint.
    CKSString GetMetadataEndpointAWS();
    CKSString GetMetadataEndpointGoogleCloud();

    // Appends the display texts of the installed options, in their fixed order.
    void GetInstalledOptions(CKSList<CKSString>& options);

    // An opener of the desktop settings block, made on the first call and kept; null while its
    // block is not usable (a failed open is not tried again).
    CKSDesktopSettings* GetDesktopSettings();

    win::WCHAR m_agentID[33] = {};
    // The values the getters last read; the agent's threads read settings at once, so the
    // numbers are atomic and the texts are written under m_textLock.
    std::atomic<win::WORD> m_rpcPort{kDefaultRpcPort};
    std::atomic<win::WORD> m_usbPort{kDefaultUSBPort};
    std::atomic<win::DWORD> m_heartbeatTimeout{kDefaultHeartbeatTimeout};
    std::atomic<bool> m_signOnEnabled{false};
    int m_programVersion[4] = {};
    std::unique_ptr<CKSDesktopSettings> m_desktopSettings;
    std::atomic<win::DWORD> m_rdpPort{3389};
    CKSString m_hostUuid;  // when not empty, reported instead of the SMBIOS system UUID
    CKSString m_brokerCAFile;
    std::atomic<bool> m_brokerCertificateCheck{true};

private:
    std::mutex m_textLock;
    void ReadRdpPort();
    void ReadAgentID();
};
