// The client's settings for one Windows user: "Software\Kestrova\Kestrova Connect" under
// HKEY_CURRENT_USER, with the saved login, the user's choices and the window placements.
#pragma once
#include "platform/ui/window/WindowPlacement.h"
#include "shared/foundation/KSRegistry.h"

class CKSUserConfig : public CKSRegistry {
public:
    // Opens the key (made when create is set) and reads every value with its default.
    explicit CKSUserConfig(bool create);
    ~CKSUserConfig() override;

    // Each getter reads its value again; a missing text empties the member.
    CKSString GetUsername();
    CKSString GetDomain();
    CKSString GetEPD();  // the saved password as CKSDataProtector hex text
    CKSString GetSessionImageId();
    CKSString GetLanguage();
    bool GetStartupLogin();
    bool GetAutoSCLogin();
    bool GetLoginConnect(bool defaultValue);
    win::DWORD GetUSBOnConnectOption();
    win::DWORD GetUSBOnAttachOption();
    bool GetUSBDisconnectOnTermination();
    bool GetSavePassword();
    bool GetStopOnExit();
    bool GetDisconnectOnExit();
    bool GetCheckUpdate();
    bool GetRunAsShell();
    win::DWORD GetIdleTimeout();
    win::DWORD GetActionsOnIdle();
    CKSString GetHotkeys();

    // Each setter keeps the value and writes it at once; true when the write succeeded.
    // A null text is written as the empty text.
    bool SetUsername(const win::WCHAR* text);
    bool SetDomain(const win::WCHAR* text);
    bool SetEPD(const win::WCHAR* text);
    bool SetSessionImageId(const win::WCHAR* text);
    bool SetLanguage(const win::WCHAR* text);
    bool SetStartupLogin(bool flag);
    bool SetAutoSCLogin(bool flag);
    bool SetLoginConnect(bool flag);
    bool SetUSBOnConnectOption(win::DWORD option);
    bool SetUSBOnAttachOption(win::DWORD option);
    bool SetUSBDisconnectOnTermination(bool flag);
    bool SetSavePassword(bool flag);
    bool SetStopOnExit(bool flag);
    bool SetDisconnectOnExit(bool flag);
    bool SetCheckUpdate(bool flag);
    bool SetIdleTimeout(win::DWORD timeout);
    bool SetActionsOnIdle(win::DWORD actions);
    bool SetHotkeys(const win::WCHAR* text);

    // Writes the record (its length field set first) as REG_BINARY under the window's name;
    // nothing for a null name or record.
    bool SaveWindowPlacement(const win::WCHAR* valueName, win::WINDOWPLACEMENT* placement);
    // The window's placement as it is now, saved under the name in the key (made if need be);
    // nothing, and false, when the window's placement cannot be read.
    static bool SaveWindowPlacementOf(win::HWND window, const win::WCHAR* valueName);
    // Up to 44 bytes of a REG_BINARY (or REG_SZ) value; restore the window only on true.
    bool ReadWindowPlacement(const win::WCHAR* valueName, win::WINDOWPLACEMENT* placement);

    CKSString m_username;
    CKSString m_domain;
    CKSString m_epd;
    CKSString m_sessionImageId;
    CKSString m_language;
    bool m_startupLogin = true;
    bool m_autoSCLogin = true;
    bool m_loginConnect = true;
    win::DWORD m_usbOnConnectOption = 0;
    win::DWORD m_usbOnAttachOption = 0;
    bool m_usbDisconnectOnTermination = true;
    bool m_savePassword = true;
    bool m_stopOnExit = true;
    bool m_disconnectOnExit = true;
    bool m_checkUpdate = true;
    bool m_runAsShell = false;
    win::DWORD m_idleTimeout = 0xFFFFFFFFu;
    win::DWORD m_actionsOnIdle = 0xFFFFFFFFu;
    CKSString m_hotkeys;

private:
    CKSString& ReadText(const win::WCHAR* name, int limit, CKSString& member, const win::WCHAR* fallback);
    bool& ReadFlag(const win::WCHAR* name, bool fallback, bool& member);
    win::DWORD& ReadNumber(const win::WCHAR* name, win::DWORD fallback, win::DWORD& member);
    bool WriteText(const win::WCHAR* name, const win::WCHAR* text, CKSString& member);
};
