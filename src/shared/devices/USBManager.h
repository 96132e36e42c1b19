// The one object per process through which the client and the agent drive the outside USB
// redirector: the service, the library in client or agent mode, the redirector's TCP port, a
// cache of the local devices that a monitor thread refreshes on the redirector's signal, and
// sharing those devices with remote desktops.
#pragma once
#include "platform/rt/WinTypes.h"
#include "platform/sync/CriticalSection.h"
#include "shared/devices/KSUSBApi.h"
#include "shared/devices/KSUSBDevice.h"
#include "shared/devices/KSUSBUserData.h"
#include "shared/foundation/KSList.h"
#include "shared/foundation/KSMap.h"
#include "shared/foundation/KSString.h"
#include "shared/foundation/KSVersion.h"

#include "shared/devices/KSUSBShareRequest.h"

#include <atomic>
#include <map>
#include <memory>
#include <string>

class IKSUSBCallback;

class USBManager {
public:
    static constexpr win::WORD kDefaultPort = 20020;
    static constexpr const win::WCHAR* kServiceName = u"ksusbredirectorsrv";

    // The process's manager, made on first use; every call is paired with one Release, the
    // last of which destroys it. Both take one process-wide lock.
    static USBManager* GetInstance();
    void Release();

    // The client: its policy's USB port, agentMode false; the agent: 20020, true. Answers the
    // initialised flag.
    bool Initialize(win::WORD port, bool agentMode);
    // Stops the monitor and all sharing, closes the callback connections, deinitialises the
    // library; false (with a warning) when not initialised.
    bool Uninitialize();
    // One service restart when the port is in use.
    bool SetPort(win::WORD port);

    // Whether the service opens for status query and is in that state (SERVICE_RUNNING...).
    static bool IsServiceInState(const win::WCHAR* serviceName, win::DWORD state);
    static bool IsServiceRunning();
    static bool StartService();  // whether the start request succeeded; the system error is left
    static bool StopService();   // whether the stop control was accepted
    static bool GetRedirectorVersion(CKSVersion* version);
    // urGetLastError; the extra error goes where a place is given.
    win::DWORD GetLastError(win::DWORD* extraError = nullptr);

    // The device cache. `changed` (optional) is set when the cache changed; `initial` marks the
    // first fill, whose records are not marked changed.
    bool UpdateUSBCache(bool* changed, bool initial);
    // Freshly allocated arrays (none when empty) and their counts.
    bool EnumLocalDevices(std::unique_ptr<KSUSBDEVICEDESC[]>& devices, win::DWORD& count);
    bool EnumClients(std::unique_ptr<KSUSBPEERDESC[]>& clients, win::DWORD& count);  // false when none
    // The record, refreshed, or empty.
    std::shared_ptr<CKSUSBDevice> FindDevice(win::DWORD deviceId);
    // Redirectable ids in ascending order (only the changed ones with changedOnly); clears the
    // changed mark of every redirectable record. True when the list is not empty.
    bool GetDeviceListSnapshot(CKSList<win::DWORD>& ids, bool changedOnly);
    // shared false: records with empty user data; shared true: those whose user data equals
    // the map, or with no map all with user data.
    int GetDeviceCount(bool shared, const CKSMap<int, CKSString>* userData);
    void CloseCallbackConnections();
    // A client's ANSI text: "host (a.b.c.d)", "host" or "a.b.c.d". True when an address or a
    // host name came out. The address is in network order.
    static bool ParseClientText(const char* text, win::DWORD& address, std::string& hostName,
                                std::string& addressText);

    // Sharing. Jobs run on detached threads and report through the callback.
    bool ShareDeviceAsync(win::DWORD deviceId, const CKSString& clientAddress, win::WORD port,
                          IKSUSBCallback* callback, const CKSUSBUserData& userData);
    bool ShareDevice(KSUSBShareRequest& request);
    bool UnshareDeviceAsync(win::DWORD deviceId, IKSUSBCallback* callback);
    bool UnshareDevice(win::DWORD deviceId, IKSUSBCallback* callback);
    void UnshareDeviceByUserData(CKSUSBUserData* userData);  // null: the devices without a tag
    bool StopSharingDevices();
    void GetUnsharedDevices(CKSList<win::DWORD>& ids);
    bool ConnectDevice(win::DWORD deviceId, const win::WCHAR* clientAddress, win::WORD port);
    bool CreateCallbackConnection(const win::WCHAR* address, win::WORD port, win::DWORD& connectionId);
    bool WaitForAgentReady(const CKSString& address, win::WORD port);

    // The desktop side: the USB server on the user's machine, its devices and the callback
    // connections. Each listing replaces the array the caller held.
    win::DWORD GetServerHandle(const win::WCHAR* host, win::WORD port);  // 0 on failure; port 0: 20020
    bool EnumRemoteDevices(win::DWORD serverId, std::unique_ptr<KSUSBDEVICEDESC[]>& devices, win::DWORD& count);
    bool EnumCallbackClients(std::unique_ptr<KSUSBPEERDESC[]>& clients, win::DWORD& count);
    // False when fewer of the requested instances were connected (or found connected).
    bool ConnectRemoteDevices(const win::WCHAR* host, win::WORD port, const CKSList<CKSString>& instances);
    bool DisconnectRemoteDevice(const win::WCHAR* host, win::WORD port, const win::WCHAR* instance);
    bool StartUSBEventMonitor();
    void StopUSBEventMonitor();

    // After a device change the monitor posts the message (both parameters 0) to the window.
    void SetNotifyWindow(win::HWND window, win::UINT message);
    void SetBusyWaitLimit(win::DWORD milliseconds);
    win::DWORD GetBusyWaitLimit() const;
    const CKSVersion& GetVersion() const { return m_version; }
    win::WORD GetPort() const { return m_port; }
    bool IsInstalled() const { return m_installed; }
    bool IsInitialized() const { return m_initialized.load(); }
    // How many references are held: the owners' and one per running job.
    win::LONG GetReferenceCount() const;

private:
    USBManager();
    ~USBManager();
    USBManager(const USBManager&) = delete;
    USBManager& operator=(const USBManager&) = delete;

    void AddReference();
    bool StartJob(win::DWORD (*entry)(win::LPVOID), std::unique_ptr<KSUSBShareRequest> request, bool share);
    void FindRedirectedClient(CKSUSBDevice& device);
    template <typename Job>
    static win::DWORD RunJob(win::LPVOID parameter, Job job, const win::WCHAR* abnormal);
    static win::DWORD ShareDeviceThread(win::LPVOID parameter);
    static win::DWORD UnshareDeviceThread(win::LPVOID parameter);
    static win::DWORD _MonitorUSBEvents(win::LPVOID parameter);
    void MonitorUSBEvents();
    void CreateStopEvent();
    bool SetLocalTcpPort(win::WORD port, win::DWORD& error, win::DWORD& extraError);
    bool RestartService();
    // One requested remote device: awaited until it can be connected, then connected unless it
    // already is; whether it ends connected.
    bool ConnectRemoteDevice(win::DWORD server, const KSUSBDEVICEDESC& descriptor);

    CKSVersion m_version;
    win::WORD m_port = kDefaultPort;
    bool m_installed = false;
    std::atomic<bool> m_initialized{false};
    std::map<win::DWORD, std::shared_ptr<CKSUSBDevice>> m_devices;
    CKSMap<win::DWORD, bool> m_callbackConnections{10};
    win::HANDLE m_notificationEvent = nullptr;
    win::HANDLE m_stopEvent = nullptr;
    win::HANDLE m_monitorThread = nullptr;
    win::CRITICAL_SECTION m_lock;
    CKSMap<win::DWORD, bool> m_busyServers{10};
    std::atomic<win::DWORD> m_busyWaitLimit{35000};
    std::atomic<win::LONG> m_refCount{1};
    std::atomic<win::HWND> m_notifyWindow{nullptr};
    std::atomic<win::UINT> m_notifyMessage{0};
    CKSUSBApi* m_api = nullptr;
};
