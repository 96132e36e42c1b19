// The installer library's one global object: the configurations of the client and the agent,
// made on first use and kept until the library is unloaded, the installer log, and the actions
// that the exports hand their texts to.
#pragma once
#include "installer/KSInstallParams.h"
#include "platform/rt/WinTypes.h"
#include "shared/foundation/KSString.h"

#include <memory>

class CKSLog;
class CKSConnectConfig;
class CKSServiceConfig;

class CKSInstall {
public:
    CKSInstall();
    virtual ~CKSInstall();
    CKSInstall(const CKSInstall&) = delete;
    CKSInstall& operator=(const CKSInstall&) = delete;

    // Both made with the 64-bit registry view when the process runs under WOW64.
    CKSConnectConfig* GetConnectConfig();
    CKSServiceConfig* GetServiceConfig();
    bool HasConnectConfig() const { return m_connectConfig != nullptr; }
    bool HasServiceConfig() const { return m_serviceConfig != nullptr; }
    bool HasLog() const { return m_log != nullptr; }
    CKSLog* GetLog() const { return m_log.get(); }

    // "/NAME=value" parameters, separated by at least one space before each slash.
    void ParseParameters(const CKSString& text, CKSInstallParams& params);
    // The parameters, then a broker address in the setup file's name ("Setup_cb1_17.exe").
    void FindBrokerAddress(const CKSString& setupPath, const CKSString& text, CKSInstallParams& params);
    // Deletes every user's "Software\Kestrova\Kestrova Connect\AddrMRU".
    void RemoveClientMRU();

    // The actions behind the exports, with texts already made wide.
    void ConfigureKestrovaAgent(const CKSString& setupPath, const CKSString& text);
    void ConfigureKestrovaConnect(const CKSString& setupPath, const CKSString& text, const CKSString& language);
    bool IsBrokerAddressSpecified(const CKSString& setupPath, const CKSString& text);
    bool GetBoolConfig(const CKSString& section, const CKSString& key);
    std::int32_t GetIntConfig(const CKSString& section, const CKSString& key);
    // Null buffer or size 0: nothing is written.
    void GetStringConfig(const CKSString& section, const CKSString& key, char* buffer, win::DWORD size);
    void WriteBoolConfig(const CKSString& section, const CKSString& key, bool value);
    void WriteIntConfig(const CKSString& section, const CKSString& key, std::int32_t value);
    void WriteStringConfig(const CKSString& section, const CKSString& key, const CKSString& value);
    void InitializeLog(int kind, const CKSString& folder);

    win::HMODULE m_module = nullptr;  // set by DllMain
    bool m_wow64 = false;

private:
    win::DWORD ViewFlag() const;

    std::unique_ptr<CKSLog> m_log;
    std::unique_ptr<CKSConnectConfig> m_connectConfig;
    std::unique_ptr<CKSServiceConfig> m_serviceConfig;
    bool m_wow64Known = true;       // whether the WOW64 query answered
    win::DWORD m_wow64Error = 0;    // its error when it did not
};
