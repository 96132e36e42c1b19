// The library's entry points. Nothing thrown inside crosses them.
#include "standins/usbredirector/Redirector.h"

#include <cstdint>
#include <sstream>
#include <string>

using usbrdr::Redirector;
using DWORD = std::uint32_t;

// C linkage keeps the plain names that callers look up, and default visibility exports them even
// when the library is built with hidden symbols.
#define UR_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Runs one call into the Redirector and turns anything thrown into the result 0. Callers use a C
// interface, which has no way to receive a C++ exception; with noexcept, one that did get out
// would end the process.
template <typename F>
DWORD Guarded(F f) noexcept {
    try {
        return f();
    } catch (...) {
        return 0;
    }
}

// Joins the numbers with single spaces: {7, 2} becomes "7 2", and an empty list an empty text. The
// 64-bit elements take DWORD arguments without narrowing.
std::string Args(std::initializer_list<std::uint64_t> values) {
    std::string text;
    for (std::uint64_t v : values) text += (text.empty() ? "" : " ") + std::to_string(v);
    return text;
}

// Called inside the guarded lambdas, so an exception from Instance() is caught as well. Keep it
// there in new entry points.
Redirector& R() { return Redirector::Instance(); }

}  // namespace

UR_EXPORT DWORD urInitApi() { return Guarded([] { return R().Init(); }); }
UR_EXPORT DWORD urDeinitApi() { return Guarded([] { return R().Deinit(); }); }
UR_EXPORT DWORD urGetLastError(DWORD* extra) { return Guarded([&] { return R().LastError(extra); }); }
UR_EXPORT DWORD urSetNotificationEvent(void* event) { return Guarded([&] { return R().SetEvent(event); }); }
UR_EXPORT DWORD urGetServerDescriptor(DWORD id, usbrdr::PeerRecord* record) {
    return Guarded([&] { return R().GetServerDescriptor(id, record); });
}
UR_EXPORT DWORD urGetDeviceDescriptor(DWORD clientId, DWORD deviceId, usbrdr::DeviceRecord* record) {
    return Guarded([&] { return R().GetDeviceDescriptor(clientId, deviceId, record); });
}
// As in the other entry points with a buffer, pointer and size go on unchanged; the Redirector
// decides what a null or a short buffer leads to.
UR_EXPORT DWORD urEnumConnectedClients(void* buffer, DWORD* size) {
    return Guarded([&] { return R().EnumConnectedClients(buffer, size); });
}
UR_EXPORT DWORD urEnumLocalDevices(void* buffer, DWORD* size) {
    return Guarded([&] { return R().EnumLocalDevices(buffer, size); });
}
UR_EXPORT DWORD urShareDevice(DWORD deviceId) {
    // Both share functions end in the same Share call, which is told the entry point's name and
    // its arguments as text.
    return Guarded([&] { return R().Share("urShareDevice", deviceId, Args({deviceId})); });
}
UR_EXPORT DWORD urShareDeviceEx(DWORD deviceId, DWORD option) {
    // The option travels only in the text: sharing device 3 with option 1 passes "3 1".
    return Guarded([&] { return R().Share("urShareDeviceEx", deviceId, Args({deviceId, option})); });
}
UR_EXPORT DWORD urUnshareDevice(DWORD deviceId) { return Guarded([&] { return R().Unshare(deviceId); }); }
UR_EXPORT DWORD urConnectDeviceToClient(DWORD deviceId, DWORD connectionId) {
    return Guarded([&] { return R().ConnectDeviceToClient(deviceId, connectionId); });
}
UR_EXPORT DWORD urDisconnectDeviceFromClient(DWORD deviceId) {
    return Guarded([&] { return R().Disconnect(deviceId); });
}
UR_EXPORT DWORD urSetLocalTcpPort(std::uint16_t port) {
    return Guarded([&] { return R().SetLocalTcpPort(port); });
}
UR_EXPORT DWORD urCreateCallbackConnection(const char* address, std::uint16_t port, DWORD reserved, DWORD* id) {
    return Guarded([&] { return R().CreateCallbackConnection(address, port, reserved, id); });
}
UR_EXPORT DWORD urCloseCallbackConnection(DWORD connectionId) {
    return Guarded([&] { return R().CloseCallbackConnection(connectionId); });
}
UR_EXPORT DWORD urEnumCallbackConnections(void* buffer, DWORD* size) {
    return Guarded([&] { return R().EnumCallbackConnections(buffer, size); });
}
UR_EXPORT DWORD urAddServer(const char* address, std::uint16_t port, DWORD option, DWORD* id) {
    return Guarded([&] { return R().AddServer(address, port, option, id); });
}
UR_EXPORT DWORD urEnumServers(void* buffer, DWORD* size) { return Guarded([&] { return R().EnumServers(buffer, size); }); }
UR_EXPORT DWORD urEnumRemoteDevices(DWORD serverId, void* buffer, DWORD* size) {
    return Guarded([&] { return R().EnumRemoteDevices(serverId, buffer, size); });
}
#ifndef USBRDR_WITHOUT_SERVICE_CALL
UR_EXPORT DWORD urServiceCall(DWORD code, void* data, DWORD size) {
    return Guarded([&] {
        std::string args = Args({code, size});
        // The data is read only when the pointer is set and the caller states exactly four bytes.
        // Code 5 with the value 1 gives "5 4 1"; any other size leaves just the code and the size.
        if (data && size == 4) args += " " + std::to_string(*static_cast<const DWORD*>(data));  // a 32-bit value
        return R().Accept("urServiceCall", args);
    });
}
#endif
UR_EXPORT DWORD urGetProgramVersion(DWORD* version) {
    return Guarded([&] {
        // The stored value is 0x0006000C. A null pointer skips the store, but the call still goes
        // to Accept and returns its result.
        if (version) *version = (6u << 16) | 12u;  // 6.12 in the high and low words
        return R().Accept("urGetProgramVersion", "");
    });
}
// Removing a server: ours, beside the 22 that every redirector library has.
UR_EXPORT DWORD urRemoveServer(DWORD serverId) {
    return Guarded([&] { return R().RemoveServer(serverId); });
}
