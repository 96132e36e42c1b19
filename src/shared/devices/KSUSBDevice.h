// The system's record of one USB device known to the redirector: its descriptor, a cached
// description, the caller's user data and a lock. Held through shared pointers
// (std::make_shared, one allocation).
#pragma once
#include "platform/sync/CriticalSection.h"
#include "shared/devices/KSUSBApi.h"
#include "shared/devices/KSUSBDeviceState.h"
#include "shared/devices/KSUSBUserData.h"
#include "shared/foundation/KSString.h"

#include <string>

class CKSUSBDevice {
public:
    CKSUSBDevice();  // an all-zero descriptor
    explicit CKSUSBDevice(const KSUSBDEVICEDESC& descriptor);
    ~CKSUSBDevice();
    CKSUSBDevice(const CKSUSBDevice&) = delete;
    CKSUSBDevice& operator=(const CKSUSBDevice&) = delete;

    // On the current descriptor. Texts end at their first NUL inside their field.
    win::DWORD GetDeviceId() const;
    win::DWORD GetClientId() const;
    KSUSBDeviceState GetState() const;
    win::WORD GetVendorId() const;
    win::WORD GetProductId() const;
    win::BYTE GetClass() const;
    win::BYTE GetSubclass() const;
    win::BYTE GetProtocol() const;
    std::string GetInstance() const;    // ANSI
    std::string GetSecondText() const;  // ANSI
    KSUSBDEVICEDESC GetDescriptor() const;
    // A new descriptor from the redirector's list; the ids follow it.
    void SetDescriptor(const KSUSBDEVICEDESC& descriptor);

    bool IsPluggedIn() const;
    bool HasNoDriver() const;
    bool IsSharing() const;
    bool IsReadyToShare() const;
    bool IsRedirected() const;
    bool IsSharedUnplugged() const;
    bool IsConnected() const;
    bool IsUnsharing() const;
    bool IsShared() const;  // ReadyToShare or Redirected

    // The cached description, looked up first while it is empty.
    CKSString GetDescription();
    // The description by the same lookup, leaving the cache alone.
    CKSString LookupDescription() const;
    // Keyboards, mice and wireless controllers stay with the machine.
    bool IsRedirectable();

    bool Share();
    bool Unshare();     // disconnects a redirected device first
    bool Disconnect();  // true when the device is no longer Redirected at the end
    bool Refresh();     // the redirector's current descriptor

    // With no map: whether the user data is empty. Neither map is changed.
    bool IsUserDataEqual(const CKSMap<int, CKSString>* other) const;
    CKSUSBUserData GetUserData() const;
    void SetUserData(const CKSMap<int, CKSString>& values);
    void ClearUserData();

    win::DWORD GetClientAddress() const;
    void SetClientAddress(win::DWORD address);  // IPv4, network order
    bool IsChanged() const;
    void SetChanged(bool changed);

private:
    void DisconnectWait();

    win::DWORD m_deviceId = 0;
    win::DWORD m_clientId = 0;
    KSUSBDEVICEDESC m_descriptor{};
    win::DWORD m_clientAddress = 0;
    bool m_changed = true;
    CKSString m_description;
    CKSUSBUserData m_userData;
    mutable win::CRITICAL_SECTION m_lock;
};
