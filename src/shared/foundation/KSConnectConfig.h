// The client's machine-wide settings: "Software\Kestrova\Kestrova Connect" under
// HKEY_LOCAL_MACHINE, the client's per-user settings, and the user-settings block that carries
// a signed-on user's credentials from the credential provider to the client.
#pragma once
#include "shared/foundation/KSConfig.h"
#include "shared/foundation/KSMappedMemory.h"
#include "shared/foundation/KSUserConfig.h"
#include "shared/foundation/KSUserSettingsBlock.h"
#include "shared/foundation/KSVersion.h"

class CKSConnectConfig : public CKSConfig {
public:
    // The client and the update service.
    explicit CKSConnectConfig(win::DWORD wow64Flag = 0);
    // The credential provider, with its own log file. Read only: the machine key is opened for
    // reading, the user's key is not made, and nothing is written while loading (no "ClientID").
    CKSConnectConfig(const win::WCHAR* logFileName, bool create, win::DWORD wow64Flag = 0, bool readOnly = false);
    ~CKSConnectConfig() override;

    // Reads every member with its default and limit; makes and writes "ClientID" when missing.
    void Load();

    // Getters read their value again.
    CKSString GetClientID();  // makes and writes one when none exists
    CKSString GetNXInstallPath();
    CKSString GetVNCInstallPath();
    CKSString GetCiscoVpnInstallPath();
    bool GetLoginConnectDefault();
    bool GetRunAsShell();
    bool GetHoverMenuEnabled();
    win::DWORD GetHoverMenuDelay();
    win::DWORD GetHoverMenuHideDelay();
    CKSString GetHoverMenuEdge();
    bool GetXyLocSupportEnabled();
    bool GetUpdateServiceEnabled();
    win::DWORD GetDisconnectOnLockTimeout();  // at most 3600
    bool GetIgnoreCurrentUser();
    bool GetSignOnEnabled();
    win::DWORD GetUsbConnectionTimeout();
    bool GetLogXyLocPassword();
    win::DWORD GetBrokerRegistryStorage();  // writes the member's value when missing
    // How the broker's certificate is checked: an extra PEM file of authorities (Windows-form
    // path, empty for none) and whether it is verified at all (missing: true; 0 turns it off).
    CKSString GetBrokerCAFile();
    bool GetBrokerCertificateCheck();
    const CKSVersion& GetClientVersion() const { return m_clientVersion; }

    // Setters store and write; true when the write succeeded. Folders get a trailing backslash.
    bool SetBrokerRegistryStorage(win::DWORD storage);
    bool SetLoginConnectDefault(bool flag);
    bool SetNXInstallPath(const win::WCHAR* folder);
    bool SetVNCInstallPath(const win::WCHAR* folder);
    bool SetCiscoVpnInstallPath(const win::WCHAR* folder);

    // Takes the client out of the Windows shell setting; always true.
    bool DisableRunAsShell();

    // The block's texts when it belongs to the current account (user and domain); the active
    // flag, or false. The block is cleared once read, and a block of another account that could
    // be read (by an administrator) removed.
    bool ReadUserSettings(CKSString& user, CKSString& domain, CKSString& password);
    // Writes the block to "UserSettings" (to registry) or to the named section, each readable only
    // by SYSTEM, administrators and the account of `user` and `domain`; false when that account
    // is not known here.
    bool WriteUserSettings(const win::WCHAR* user, const win::WCHAR* domain, const win::WCHAR* password,
                           bool toRegistry);
    // Deletes "UserSettings" and zeroes the section when it is open.
    void ClearUserSettings();

    CKSVersion m_clientVersion;
    CKSString m_clientID;
    CKSString m_nxInstallPath;
    CKSString m_vncInstallPath;
    CKSString m_ciscoVpnInstallPath;
    bool m_loginConnectDefault = true;
    bool m_runAsShell = false;
    bool m_hoverMenuEnabled = true;
    win::DWORD m_hoverMenuDelay = 2000;
    win::DWORD m_hoverMenuHideDelay = 0;
    CKSString m_hoverMenuEdge;
    bool m_xyLocSupportEnabled = false;
    bool m_updateServiceEnabled = false;
    win::DWORD m_disconnectOnLockTimeout = 0;
    bool m_ignoreCurrentUser = false;
    bool m_signOnEnabled = false;
    win::DWORD m_usbConnectionTimeout = 60000;
    bool m_logXyLocPassword = false;
    CKSString m_brokerCAFile;
    bool m_brokerCertificateCheck = true;
    win::DWORD m_brokerRegistryStorage = 0;
    CKSUserConfig m_userConfig;
    CKSMappedMemory m_userSettingsMemory;
    KSUserSettingsBlock* m_userSettingsBlock = nullptr;  // the mapped section, once opened

private:
    CKSString ReadText(const win::WCHAR* name, int limit);
    CKSString ReadFolder(const win::WCHAR* name, CKSString& member);
    bool WriteFolder(const win::WCHAR* name, const win::WCHAR* folder, CKSString& member);
    bool ReadFlag(const win::WCHAR* name, bool fallback, bool& member);
    bool OpenUserSettingsSection(bool create, win::SECURITY_ATTRIBUTES* security);
    void CloseUserSettingsSection();  // wipes and lets go of an open section
    bool WriteRegistryBlock(const win::BYTE* block, win::SECURITY_ATTRIBUTES* security);
    bool ReadRegistryBlock(win::BYTE* block);
};
