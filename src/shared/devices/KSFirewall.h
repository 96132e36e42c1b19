// Windows Firewall exceptions for the system's own traffic: the USB redirector's TCP port and
// the agent's program. Made, initialised, used and destroyed on one thread.
#pragma once
#include "platform/firewall/NetFw.h"

#include <cstdint>

class CKSFirewall {
public:
    CKSFirewall();
    ~CKSFirewall();
    CKSFirewall(const CKSFirewall&) = delete;
    CKSFirewall& operator=(const CKSFirewall&) = delete;

    // COM for the calling thread, the current profile and, on Windows 7 or later, the newer
    // policy (which switches the firewall on for every profile).
    win::HRESULT Initialize(win::DWORD coInit);

    win::HRESULT IsEnabled(bool& enabled);  // S_FALSE without a profile
    // A TCP port exception named "Kestrova <label> Port", added or enabled, or disabled.
    bool SetPortException(std::uint16_t port, bool enable, const win::WCHAR* label);
    // Protocol selector: 1 is UDP, any other value TCP.
    win::HRESULT EnablePort(std::uint16_t port, int protocol, bool enable);

    // The key of the program operations is the name with the newer policy, else the path.
    void SetApplicationException(const win::WCHAR* path, const win::WCHAR* name, bool enable);
    win::HRESULT IsApplicationEnabled(const win::WCHAR* key, bool& enabled);
    win::HRESULT AddApplication(const win::WCHAR* path, const win::WCHAR* name);
    win::HRESULT EnableApplication(const win::WCHAR* key, bool enable);

    // Named "Kestrova Specified Port" when no name is given.
    win::HRESULT AddPort(std::uint16_t port, int protocol, const win::WCHAR* name = nullptr);
    win::HRESULT IsPortEnabled(std::uint16_t port, int protocol, bool& enabled);
    win::HRESULT RemovePort(std::uint16_t port, int protocol);  // no entry counts as success
    win::HRESULT RemoveApplication(const win::WCHAR* key);
    bool EnableFirewall();
    bool DisableFirewall();
    bool GetExceptionsNotAllowed(bool& notAllowed);
    bool GetNotificationsDisabled(bool& disabled);
    bool GetUnicastResponsesDisabled(bool& disabled);
    bool SetExceptionsNotAllowed(bool notAllowed);
    bool SetNotificationsDisabled(bool disabled);
    bool SetUnicastResponsesDisabled(bool disabled);

private:
    const win::WCHAR* KeyOf(const win::WCHAR* path, const win::WCHAR* name) const;
    win::HRESULT FindPort(std::uint16_t port, int protocol, win::INetFwOpenPort** entry);
    bool GetFlag(win::HRESULT (win::INetFwProfile::*get)(win::VARIANT_BOOL*), bool& value);
    bool SetFlag(win::HRESULT (win::INetFwProfile::*put)(win::VARIANT_BOOL), bool value);

    win::INetFwProfile* m_profile;  // the local policy's current profile; null when it could not be had
    win::INetFwPolicy2* m_policy2;  // Windows 7 or later only
    bool m_comInitialized;          // this object's Initialize initialised COM on the thread
};
