/*
 * Binds the USB redirector's library, usbrdrapi.dll, at run time and finds the version of the
 * redirector service. One shared CKSUSBApi object serves the process: GetInstance creates and
 * loads it or adds a reference, and each call must be paired with a Release, the last of which
 * frees the object and the library. Loading checks that the file exists, then its version, and
 * only then maps the library and looks up its functions. The wrappers at the end forward to the
 * pointers found and return 0 while a pointer is null, so callers can use an object whose load
 * failed.
 */
#include "shared/devices/KSUSBApi.h"

#include "platform/file/KnownFolders.h"
#include "platform/rt/Module.h"
#include "shared/foundation/KSFile.h"
#include "shared/foundation/KSRegistry.h"
#include "shared/logging/Log.h"

#include <mutex>

using namespace win;

namespace {

// Compared with major and minor only; build and revision may differ.
constexpr const WCHAR* kExpectedVersion = u"6.12";

// The system folder with a backslash, then the file name.
CKSString SystemFile(const WCHAR* name) {
    CKSString path = KnownFolderPath(KnownFolder::System).c_str();
    // The empty test comes first so that GetAt is never asked for index -1. A folder that already
    // ends in a backslash does not get a second one.
    if (path.IsEmpty() || path.GetAt(path.GetLength() - 1) != u'\\') path += u'\\';
    path += name;
    return path;
}

// Creation and the last release happen under one lock, so a release to zero never races a new
// reference.
std::mutex g_instanceLock;
// Null whenever no reference is held. It is read and written only under the lock above.
CKSUSBApi* g_instance = nullptr;

}  // namespace

// Tells whether the service's executable exists and, if asked, its version. The version pointer
// may be null for a plain presence check, and its target is left alone when the result is false.
bool KSGetUSBRedirectorVersion(CKSVersion* version) {
    CKSString path;
    {
        CKSRegistry service(u"SYSTEM\\CurrentControlSet\\Services\\ksusbredirectorsrv", HKEY_LOCAL_MACHINE, false,
                            true);
        // One character more than MAX_PATH and zeroed. The size handed to ReadString is in bytes,
        // not characters: 261 * 2 = 522.
        WCHAR image[MAX_PATH + 1] = {};
        // A missing key, an unreadable value and a path to a missing file are each logged and
        // leave the path empty, which leads to the default location below.
        if (!service.m_hKey) {
            kes::Log::Dig(u"Cannot obtain USB redirector path from registry (reason {}). Using default path",
                          service.m_lastError);
        } else if (!service.ReadString(u"ImagePath", image, sizeof image)) {
            kes::Log::Dig(u"Unable to read USB redirector install path, reason {}", service.m_lastError);
        } else if (KSFileExists(image)) {
            path = image;  // used exactly as stored: no quotes removed, nothing expanded
        } else {
            kes::Log::Dig(u"Unable to find USB redirector service({})", static_cast<const WCHAR*>(image));
        }
    }
    if (path.IsEmpty()) {
        // Second and last place to look. The result is false only when this file is missing too.
        path = SystemFile(u"ksusbredirectorsrv.exe");
        if (!KSFileExists(path)) {
            kes::Log::Dig(u"Unable to find USB redirector service");
            return false;
        }
    }
    if (version) {
        CKSVersion read;
        KSGetFileVersion(read, path, nullptr);  // zeros when the file has no version record
        *version = read;
    }
    return true;
}

// Works out the path only; the library is not touched until Load.
CKSUSBApi::CKSUSBApi() : m_path(SystemFile(u"usbrdrapi.dll")) {}

CKSUSBApi::~CKSUSBApi() {
    if (m_loaded) Unload();
}

CKSUSBApi* CKSUSBApi::GetInstance() {
    // The lock is held through creation and Load, so a second thread waits and never sees a
    // half-bound object.
    std::lock_guard<std::mutex> guard(g_instanceLock);
    if (g_instance) {
        // Only later callers are counted here. The creating caller's reference has to come from
        // the member's initial value.
        ++g_instance->m_refCount;
        return g_instance;
    }
    g_instance = new CKSUSBApi;
    // The result is ignored and the object is kept. Later GetInstance calls do not try the load
    // again; that takes a release of every reference and a new object.
    g_instance->Load();  // a binding that failed to load answers every call with 0
    return g_instance;
}

void CKSUSBApi::Release() {
    std::lock_guard<std::mutex> guard(g_instanceLock);
    // The object stays alive while other references remain; the caller must not use its pointer
    // after this in either case.
    if (--m_refCount > 0) return;
    if (g_instance == this) g_instance = nullptr;
    // Deleting under the lock works because the mutex is a global, not a member: the guard can
    // still unlock it once the object is gone. The destructor unloads the library.
    delete this;
}

// Returns true at once when already loaded. The version is checked before LoadLibraryW, so a
// library of the wrong version never runs its start-up code in this process.
bool CKSUSBApi::Load() {
    if (m_loaded) return true;
    if (!KSFileExists(m_path)) {
        kes::Log::Trc(u"USB support not installed, not found: {}", m_path);
        return false;
    }
    DWORD error = 0;
    bool versionRead = KSGetFileVersion(m_version, m_path, &error);
    if (!versionRead) {
        // Only this error leads to the second source. Any other failure to read the version is
        // logged and leaves the version unknown.
        if (error == ERROR_RESOURCE_TYPE_NOT_FOUND) {
            // A library without a version record is judged by the service's executable.
            const CKSString service = SystemFile(u"ksusbredirectorsrv.exe");
            DWORD serviceError = 0;
            versionRead = KSGetFileVersion(m_version, service, &serviceError);
            if (!versionRead)
                kes::Log::Wrn(u"Unable get USB api version using({}), error {}", service, serviceError);
        } else {
            kes::Log::Err(u"Failed to get USB api version using({}), error {}", m_path, error);
        }
    }
    // The comparison needs a version from one of the two files. Without one it is skipped and
    // loading goes on, so an unreadable version does not by itself stop the load.
    if (versionRead) {
        // Only major and minor count.
        CKSString text;
        text.Format(u"%d.%d", m_version.m_major, m_version.m_minor);
        const CKSVersion installed(text);
        const CKSVersion expected(kExpectedVersion);
        if (installed.Compare(expected) != 0) {
            kes::Log::Err(u"Installed USB version({}.{}) does not match expected version({})", m_version.m_major,
                          m_version.m_minor, kExpectedVersion);
            return false;
        }
    }
    m_hModule = LoadLibraryW(m_path);
    if (!m_hModule) {
        kes::Log::Err(u"Unable to load '{}', error {}", m_path, GetLastError());
        return false;
    }
    CKSString text;
    text.Format(u"%d.%d.%d.%d", m_version.m_major, m_version.m_minor, m_version.m_build, m_version.m_revision);
    kes::Log::Dig(u"Loaded USB api library, version: {}", text);
    // Some pointers may already be set when a later lookup fails. They point into the library, so
    // they must be cleared once it is freed, or the wrappers would call into unmapped memory.
    if (!BindEntryPoints()) {
        FreeLibrary(m_hModule);
        m_hModule = nullptr;
        ClearEntryPoints();
        return false;
    }
    // Looked up apart from the others because it is optional: a library without it still counts as
    // loaded, and only urRemoveServer then answers 0.
    m_urRemoveServer = ProcCast<DeviceProc>(GetProcAddress(m_hModule, "urRemoveServer"));
    m_loaded = true;
    return true;
}

// False means there was nothing to unload. Clearing the pointers turns the wrappers back to
// returning 0 instead of jumping into a library that is gone.
bool CKSUSBApi::Unload() {
    if (!m_loaded) return false;
    FreeLibrary(m_hModule);
    m_hModule = nullptr;
    m_loaded = false;
    ClearEntryPoints();
    return true;
}

namespace {

// Looks up one required function and stores it in a slot whose type fixes the cast. On failure the
// slot becomes null and the message is logged with the system error, so each message needs one {}
// placeholder.
template <typename Proc>
bool Bind(HMODULE module, Proc& slot, const char* name, const WCHAR* message) {
    slot = ProcCast<Proc>(GetProcAddress(module, name));
    if (slot) return true;
    kes::Log::Err(message, GetLastError());
    return false;
}

}  // namespace

bool CKSUSBApi::BindEntryPoints() {
    const HMODULE m = m_hModule;
    // The chain stops at the first function that is missing, so at most one error is logged and
    // the slots after it are not touched. Load treats false as a failure of the whole library and
    // clears everything.
    return Bind(m, m_urInitApi, "urInitApi", u"Unable to bind to urInitApi(), error {}") &&
           Bind(m, m_urDeinitApi, "urDeinitApi", u"Unable to bind to urDeinitApi(), error {}") &&
           Bind(m, m_urGetLastError, "urGetLastError", u"Unable to bind to urGetLastError(), error {}") &&
           Bind(m, m_urSetNotificationEvent, "urSetNotificationEvent",
                u"Unable to bind to urSetNotificationEvent(), error {}") &&
           Bind(m, m_urGetServerDescriptor, "urGetServerDescriptor",
                u"Unable to bind to urGetServerDescriptor(), error {}") &&
           Bind(m, m_urGetDeviceDescriptor, "urGetDeviceDescriptor",
                u"Unable to bind to urGetDeviceDescriptor(), error {}") &&
           Bind(m, m_urEnumConnectedClients, "urEnumConnectedClients",
                u"Unable to bind to urEnumConnectedClients(), error {}") &&
           Bind(m, m_urEnumLocalDevices, "urEnumLocalDevices", u"Unable to bind to urEnumLocalDevices(), error {}") &&
           Bind(m, m_urShareDevice, "urShareDevice", u"Unable to bind to urShareDevice(), error {}") &&
           Bind(m, m_urShareDeviceEx, "urShareDeviceEx", u"Unable to bind to urShareDeviceEx(), error {}") &&
           Bind(m, m_urUnshareDevice, "urUnshareDevice", u"Unable to bind to urUnshareDevice(), error {}") &&
           Bind(m, m_urConnectDeviceToClient, "urConnectDeviceToClient",
                u"Unable to bind to urConnectDeviceToClient(), error {}") &&
           Bind(m, m_urDisconnectDeviceFromClient, "urDisconnectDeviceFromClient",
                u"Unable to bind to urDisconnectDeviceFromClient(), error {}") &&
           Bind(m, m_urSetLocalTcpPort, "urSetLocalTcpPort", u"Unable to bind to urSetLocalTcpPort(), error {}") &&
           Bind(m, m_urCreateCallbackConnection, "urCreateCallbackConnection",
                u"Unable to bind to urCreateCallbackConnection(), error {}") &&
           Bind(m, m_urCloseCallbackConnection, "urCloseCallbackConnection",
                u"Unable to bind to urCloseCallbackConnection(), error {}") &&
           Bind(m, m_urEnumCallbackConnections, "urEnumCallbackConnections",
                u"Unable to bind to urEnumCallbackConnections(), error {}") &&
           Bind(m, m_urAddServer, "urAddServer", u"Unable to bind to urAddServer(), error {}") &&
           Bind(m, m_urEnumServers, "urEnumServers", u"Unable to bind to urEnumServers(), error {}") &&
           Bind(m, m_urEnumRemoteDevices, "urEnumRemoteDevices", u"Unable to bind to urEnumRemoteDevices(), error {}") &&
           Bind(m, m_urServiceCall, "urServiceCall", u"Unable to bind to urServiceCall(), error {}") &&
           Bind(m, m_urGetProgramVersion, "urGetProgramVersion", u"Unable to bind to urGetProgramVersion(), error {}");
}

// Has to name every pointer the object holds, the optional m_urRemoveServer included. A new entry
// point needs a line here as well as its lookup and wrapper, or it would dangle after an unload.
void CKSUSBApi::ClearEntryPoints() {
    m_urInitApi = nullptr;
    m_urDeinitApi = nullptr;
    m_urGetLastError = nullptr;
    m_urSetNotificationEvent = nullptr;
    m_urGetServerDescriptor = nullptr;
    m_urGetDeviceDescriptor = nullptr;
    m_urEnumConnectedClients = nullptr;
    m_urEnumLocalDevices = nullptr;
    m_urShareDevice = nullptr;
    m_urShareDeviceEx = nullptr;
    m_urUnshareDevice = nullptr;
    m_urConnectDeviceToClient = nullptr;
    m_urDisconnectDeviceFromClient = nullptr;
    m_urSetLocalTcpPort = nullptr;
    m_urCreateCallbackConnection = nullptr;
    m_urCloseCallbackConnection = nullptr;
    m_urEnumCallbackConnections = nullptr;
    m_urAddServer = nullptr;
    m_urEnumServers = nullptr;
    m_urEnumRemoteDevices = nullptr;
    m_urServiceCall = nullptr;
    m_urGetProgramVersion = nullptr;
    m_urRemoveServer = nullptr;
}

// The 0 for an unbound function looks the same as a 0 returned by the library. The wrappers take
// no lock, so a caller must hold its reference for the length of the call; otherwise a last
// Release on another thread could free the library under it.
DWORD CKSUSBApi::urInitApi() { return m_urInitApi ? m_urInitApi() : 0; }
DWORD CKSUSBApi::urDeinitApi() { return m_urDeinitApi ? m_urDeinitApi() : 0; }
// While unbound, this leaves extraError unwritten, so the caller should set it beforehand.
DWORD CKSUSBApi::urGetLastError(DWORD* extraError) { return m_urGetLastError ? m_urGetLastError(extraError) : 0; }
DWORD CKSUSBApi::urSetNotificationEvent(HANDLE event) {
    return m_urSetNotificationEvent ? m_urSetNotificationEvent(event) : 0;
}
DWORD CKSUSBApi::urGetServerDescriptor(DWORD id, KSUSBPEERDESC* descriptor) {
    return m_urGetServerDescriptor ? m_urGetServerDescriptor(id, descriptor) : 0;
}
DWORD CKSUSBApi::urGetDeviceDescriptor(DWORD clientId, DWORD deviceId, KSUSBDEVICEDESC* descriptor) {
    return m_urGetDeviceDescriptor ? m_urGetDeviceDescriptor(clientId, deviceId, descriptor) : 0;
}
// Without the library neither the buffer nor the size is changed. A size left at its input value
// therefore does not mean that data was returned; the same holds for the other enumerations.
DWORD CKSUSBApi::urEnumConnectedClients(void* buffer, DWORD* size) {
    return m_urEnumConnectedClients ? m_urEnumConnectedClients(buffer, size) : 0;
}
DWORD CKSUSBApi::urEnumLocalDevices(void* buffer, DWORD* size) {
    return m_urEnumLocalDevices ? m_urEnumLocalDevices(buffer, size) : 0;
}
DWORD CKSUSBApi::urShareDevice(DWORD deviceId) { return m_urShareDevice ? m_urShareDevice(deviceId) : 0; }
DWORD CKSUSBApi::urShareDeviceEx(DWORD deviceId, DWORD option) {
    return m_urShareDeviceEx ? m_urShareDeviceEx(deviceId, option) : 0;
}
DWORD CKSUSBApi::urUnshareDevice(DWORD deviceId) { return m_urUnshareDevice ? m_urUnshareDevice(deviceId) : 0; }
DWORD CKSUSBApi::urConnectDeviceToClient(DWORD deviceId, DWORD connectionId) {
    return m_urConnectDeviceToClient ? m_urConnectDeviceToClient(deviceId, connectionId) : 0;
}
DWORD CKSUSBApi::urDisconnectDeviceFromClient(DWORD deviceId) {
    return m_urDisconnectDeviceFromClient ? m_urDisconnectDeviceFromClient(deviceId) : 0;
}
DWORD CKSUSBApi::urSetLocalTcpPort(WORD port) { return m_urSetLocalTcpPort ? m_urSetLocalTcpPort(port) : 0; }
// The connection id is an output of the library call and keeps its old value when the function is
// not bound.
DWORD CKSUSBApi::urCreateCallbackConnection(const char* address, WORD port, DWORD reserved, DWORD* connectionId) {
    return m_urCreateCallbackConnection ? m_urCreateCallbackConnection(address, port, reserved, connectionId) : 0;
}
DWORD CKSUSBApi::urCloseCallbackConnection(DWORD connectionId) {
    return m_urCloseCallbackConnection ? m_urCloseCallbackConnection(connectionId) : 0;
}
DWORD CKSUSBApi::urEnumCallbackConnections(void* buffer, DWORD* size) {
    return m_urEnumCallbackConnections ? m_urEnumCallbackConnections(buffer, size) : 0;
}
DWORD CKSUSBApi::urAddServer(const char* address, WORD port, DWORD option, DWORD* serverId) {
    return m_urAddServer ? m_urAddServer(address, port, option, serverId) : 0;
}
DWORD CKSUSBApi::urEnumServers(void* buffer, DWORD* size) { return m_urEnumServers ? m_urEnumServers(buffer, size) : 0; }
DWORD CKSUSBApi::urEnumRemoteDevices(DWORD serverId, void* buffer, DWORD* size) {
    return m_urEnumRemoteDevices ? m_urEnumRemoteDevices(serverId, buffer, size) : 0;
}
DWORD CKSUSBApi::urServiceCall(DWORD code, void* data, DWORD size) {
    return m_urServiceCall ? m_urServiceCall(code, data, size) : 0;
}
DWORD CKSUSBApi::urGetProgramVersion(DWORD* version) {
    return m_urGetProgramVersion ? m_urGetProgramVersion(version) : 0;
}
// The one wrapper whose pointer can be null even after a successful Load.
DWORD CKSUSBApi::urRemoveServer(DWORD serverId) { return m_urRemoveServer ? m_urRemoveServer(serverId) : 0; }
