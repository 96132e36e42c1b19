// The installer library's one global object: the configurations of the client and the agent,
// made on first use and kept until the library is unloaded, the installer log, and the actions
// that the exports hand their texts to.
#pragma once
#include "installer/KSInstallParams.h"
#include "platform/rt/WinTypes.h"
#include "shared/foundation/KSString.h"

#include <memory>
#include <vector>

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

    // The services' definitions, their removal, Userinit and the firewall exceptions.
    bool RegisterAgent(const CKSString& programPath);
    bool RegisterUpdateService(const CKSString& programPath, const win::WCHAR* name, const win::WCHAR* displayName,
                               const win::WCHAR* description);
    bool UnregisterAgent();
    bool DeleteService(const win::WCHAR* name);  // true when there is nothing (left) to delete
    void EditUserinit(const CKSString& text, bool add, win::DWORD view);
    void RemoveUserinitValue(const CKSString& text);
    void UnloadFromFirewall(const CKSString& name, const CKSString& programPath);

    win::HMODULE m_module = nullptr;  // set by DllMain
    bool m_wow64 = false;

private:
    win::DWORD ViewFlag() const;
    // Creates or changes a service: Failed when the manager, the existing service or the
    // creation fails, ChangeFailed when a change of an existing definition was refused.
    enum class Defined { Done, ChangeFailed, Failed };
    Defined DefineService(const CKSString& programPath, const win::WCHAR* name, const win::WCHAR* displayName,
                       const win::WCHAR* description, const std::vector<CKSString>& dependencies,
                       win::DWORD existingAccess, bool failureActions);

    std::unique_ptr<CKSLog> m_log;
    std::unique_ptr<CKSConnectConfig> m_connectConfig;
    std::unique_ptr<CKSServiceConfig> m_serviceConfig;
    bool m_wow64Known = true;       // whether the WOW64 query answered
    win::DWORD m_wow64Error = 0;    // its error when it did not
};
