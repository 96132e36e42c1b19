// The outside USB redirector: where its service lives and which version it is, the records
// its library hands out, and the process-wide binding of that library ("usbrdrapi.dll").
#pragma once
#include "platform/rt/WinTypes.h"
#include "shared/foundation/KSString.h"
#include "shared/foundation/KSVersion.h"

#include <atomic>
#include <cstddef>

// True when the redirector service's executable is found (the service's "ImagePath", else
// "ksusbredirectorsrv.exe" in the system folder); the version, when asked for, then gets its
// file version (zeros when that cannot be read). False leaves the version as it was.
bool KSGetUSBRedirectorVersion(CKSVersion* version);

#pragma pack(push, 1)
// One device as the redirector lists it. Texts are ANSI and end at their first NUL.
struct KSUSBDEVICEDESC {
    win::DWORD deviceId;  // the redirector's handle for the device
    win::DWORD clientId;  // the connected client a redirected device is connected to
    win::DWORD state;     // a KSUSBDeviceState
    win::BYTE reserved1[20];
    win::WORD vendorId;
    win::WORD productId;
    win::BYTE reserved2[2];
    win::BYTE classCode;
    win::BYTE subclassCode;
    win::BYTE protocolCode;
    win::BYTE reserved3[4];
    char firstText[256];
    char secondText[256];
    char instance[768];  // the device's instance identity
};
// One connected client, callback connection or server.
struct KSUSBPEERDESC {
    win::DWORD id;
    win::DWORD connectionState;  // 0: connected (server descriptors only)
    win::BYTE reserved[20];
    win::WORD port;
    char address[256];  // host name, dotted address, or "name (address)"
};
#pragma pack(pop)
static_assert(sizeof(KSUSBDEVICEDESC) == 1325 && offsetof(KSUSBDEVICEDESC, vendorId) == 32 &&
              offsetof(KSUSBDEVICEDESC, classCode) == 38 && offsetof(KSUSBDEVICEDESC, firstText) == 45 &&
              offsetof(KSUSBDEVICEDESC, secondText) == 301 && offsetof(KSUSBDEVICEDESC, instance) == 557);
static_assert(sizeof(KSUSBPEERDESC) == 286 && offsetof(KSUSBPEERDESC, port) == 28 &&
              offsetof(KSUSBPEERDESC, address) == 30);

// The process-wide binding of the redirector's library, from the system folder, version 6.12.
// Reference counted: every GetInstance is paired with one Release. A binding whose load failed
// answers every call with 0.
class CKSUSBApi {
public:
    static CKSUSBApi* GetInstance();
    void Release();

    bool Load();  // true at once when loaded
    bool Unload();  // false when not loaded
    bool IsLoaded() const { return m_loaded; }

    // One call per entry point; 0 when it is not bound.
    win::DWORD urInitApi();
    win::DWORD urDeinitApi();
    win::DWORD urGetLastError(win::DWORD* extraError);
    win::DWORD urSetNotificationEvent(win::HANDLE event);
    win::DWORD urGetServerDescriptor(win::DWORD id, KSUSBPEERDESC* descriptor);
    win::DWORD urGetDeviceDescriptor(win::DWORD clientId, win::DWORD deviceId, KSUSBDEVICEDESC* descriptor);
    win::DWORD urEnumConnectedClients(void* buffer, win::DWORD* size);
    win::DWORD urEnumLocalDevices(void* buffer, win::DWORD* size);
    win::DWORD urShareDevice(win::DWORD deviceId);
    win::DWORD urShareDeviceEx(win::DWORD deviceId, win::DWORD option);
    win::DWORD urUnshareDevice(win::DWORD deviceId);
    win::DWORD urConnectDeviceToClient(win::DWORD deviceId, win::DWORD connectionId);
    win::DWORD urDisconnectDeviceFromClient(win::DWORD deviceId);
    win::DWORD urSetLocalTcpPort(win::WORD port);
    win::DWORD urCreateCallbackConnection(const char* address, win::WORD port, win::DWORD reserved,
                                          win::DWORD* connectionId);
    win::DWORD urCloseCallbackConnection(win::DWORD connectionId);
    win::DWORD urEnumCallbackConnections(void* buffer, win::DWORD* size);
    win::DWORD urAddServer(const char* address, win::WORD port, win::DWORD option, win::DWORD* serverId);
    win::DWORD urEnumServers(void* buffer, win::DWORD* size);
    win::DWORD urEnumRemoteDevices(win::DWORD serverId, void* buffer, win::DWORD* size);
    win::DWORD urServiceCall(win::DWORD code, void* data, win::DWORD size);
    win::DWORD urGetProgramVersion(win::DWORD* version);
    // Removes a server by id. Not among the library's required entry points: bound when the
    // library has it, otherwise 0.
    win::DWORD urRemoveServer(win::DWORD serverId);
    bool HasRemoveServer() const { return m_urRemoveServer != nullptr; }

    using InitApiProc = win::DWORD (*)();
    using DeinitApiProc = win::DWORD (*)();
    using GetLastErrorProc = win::DWORD (*)(win::DWORD*);
    using SetNotificationEventProc = win::DWORD (*)(win::HANDLE);
    using GetServerDescriptorProc = win::DWORD (*)(win::DWORD, KSUSBPEERDESC*);
    using GetDeviceDescriptorProc = win::DWORD (*)(win::DWORD, win::DWORD, KSUSBDEVICEDESC*);
    using EnumProc = win::DWORD (*)(void*, win::DWORD*);
    using DeviceProc = win::DWORD (*)(win::DWORD);
    using ShareDeviceExProc = win::DWORD (*)(win::DWORD, win::DWORD);
    using ConnectDeviceToClientProc = win::DWORD (*)(win::DWORD, win::DWORD);
    using SetLocalTcpPortProc = win::DWORD (*)(win::WORD);
    using PeerProc = win::DWORD (*)(const char*, win::WORD, win::DWORD, win::DWORD*);
    using EnumRemoteDevicesProc = win::DWORD (*)(win::DWORD, void*, win::DWORD*);
    using ServiceCallProc = win::DWORD (*)(win::DWORD, void*, win::DWORD);
    using GetProgramVersionProc = win::DWORD (*)(win::DWORD*);

private:
    CKSUSBApi();
    ~CKSUSBApi();
    CKSUSBApi(const CKSUSBApi&) = delete;
    CKSUSBApi& operator=(const CKSUSBApi&) = delete;
    bool BindEntryPoints();
    void ClearEntryPoints();

    win::HMODULE m_hModule = nullptr;
    CKSVersion m_version;
    CKSString m_path;
    bool m_loaded = false;
    std::atomic<win::LONG> m_refCount{1};
    InitApiProc m_urInitApi = nullptr;
    DeinitApiProc m_urDeinitApi = nullptr;
    GetLastErrorProc m_urGetLastError = nullptr;
    SetNotificationEventProc m_urSetNotificationEvent = nullptr;
    GetServerDescriptorProc m_urGetServerDescriptor = nullptr;
    GetDeviceDescriptorProc m_urGetDeviceDescriptor = nullptr;
    EnumProc m_urEnumConnectedClients = nullptr;
    EnumProc m_urEnumLocalDevices = nullptr;
    DeviceProc m_urShareDevice = nullptr;
    ShareDeviceExProc m_urShareDeviceEx = nullptr;
    DeviceProc m_urUnshareDevice = nullptr;
    ConnectDeviceToClientProc m_urConnectDeviceToClient = nullptr;
    DeviceProc m_urDisconnectDeviceFromClient = nullptr;
    SetLocalTcpPortProc m_urSetLocalTcpPort = nullptr;
    PeerProc m_urCreateCallbackConnection = nullptr;
    DeviceProc m_urCloseCallbackConnection = nullptr;
    EnumProc m_urEnumCallbackConnections = nullptr;
    PeerProc m_urAddServer = nullptr;
    EnumProc m_urEnumServers = nullptr;
    EnumRemoteDevicesProc m_urEnumRemoteDevices = nullptr;
    ServiceCallProc m_urServiceCall = nullptr;
    GetProgramVersionProc m_urGetProgramVersion = nullptr;
    DeviceProc m_urRemoveServer = nullptr;  // bound apart, optional
};
