// The USB manager on the desktop side: the USB server of the user's machine (found among the
// redirector's servers or added), the devices it offers, connecting them into this desktop and
// disconnecting them, and the callback connections the redirector holds.
#include "shared/devices/USBManager.h"

#include "platform/process/Thread.h"
#include "platform/rt/Clock.h"
#include "platform/rt/WinError.h"
#include "platform/sync/Wait.h"
#include "platform/text/Text.h"
#include "shared/foundation/KSAutoLock.h"
#include "shared/foundation/KSHostAddress.h"
#include "shared/logging/Log.h"
#include "shared/logging/TraceScope.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

using namespace win;

namespace {

// The limit is looked at only after a failed try for the mark, so waits come in whole steps. With
// a limit of 3000 ms the tries fall at about 0, 2000 and 4000 ms, and the caller goes on after the
// third.
constexpr DWORD kBusyRetryMs = 2000;
constexpr ULONGLONG kServerWaitMs = 45000;
constexpr DWORD kServerRetryMs = 1000;
// Tested only between rounds of ConnectRemoteDevices. One device inside a round can take up to
// kRemoteDeviceWaitMs on its own, so the whole call may last longer than this.
constexpr ULONGLONG kRemoteDevicesWaitMs = 60000;
constexpr ULONGLONG kRemoteDeviceWaitMs = 30000;
constexpr DWORD kRemoteRetryMs = 1500;
constexpr DWORD kServerAddresses = 256;
constexpr DWORD kCallNotImplemented = 120;   // ERROR_CALL_NOT_IMPLEMENTED

// A text field of a redirector record, read within the field.
std::string FieldText(const char* field, std::size_t size) { return std::string(field, strnlen(field, size)); }

std::u16string Shown(const std::string& ansi) { return kes::Log::Obfuscate(Utf8ToUtf16(ansi)); }

// The sizes are compared first because this form of std::equal reads as many characters from b as
// a holds. The casts keep negative char values away from std::tolower, which is undefined for
// them. DisconnectRemoteDevice matches this way, while ConnectRemoteDevices compares exactly.
bool SameIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

// Returns the redirector's id for the server, or 0 if the host does not resolve or no entry could
// be found or added. A non-zero id does not promise a connection: it is also returned when the
// wait below times out or the descriptor cannot be read.
DWORD USBManager::GetServerHandle(const WCHAR* host, WORD port) {
    DWORD address = 0, found = 0;
    // One address is asked for, and it is the key for both the busy mark and the search through
    // the listed servers. Leaving here is harmless to other callers because no mark has been set
    // yet.
    if (!host || !KSResolveIPv4Addresses(host, &address, 1, &found) || found == 0) return 0;
    if (port == 0) port = kDefaultPort;
    const std::string ansiHost = Utf16ToUtf8(host);
    const std::u16string shownHost = kes::Log::Obfuscate(host);

    // Two callers setting up one server wait for each other, up to the busy-wait limit.
    bool marked = false;
    const ULONGLONG gateStart = GetTickCount64();
    for (;;) {
        {
            // The lock covers only the look at the map and the setting of the mark, which must be
            // one step or two callers could both claim the address. It is released before the
            // sleep, so the holder of the mark can take it to clear the mark.
            CKSAutoLock lock(&m_lock);
            bool busy = false;
            if (!m_busyServers.Lookup(address, busy) || !busy) {
                m_busyServers[address] = true;
                marked = true;
                break;
            }
        }
        if (GetTickCount64() - gateStart >= m_busyWaitLimit.load()) break;   // go on without the mark
        Sleep(kBusyRetryMs);
    }

    DWORD serverId = 0;
    DWORD extra = 0;
    DWORD size = 0;
    std::unique_ptr<KSUSBPEERDESC[]> servers;
    DWORD count = 0;
    // The first call has no buffer and only reports the size in bytes. If it fails, or there is no
    // binding, count stays 0, the search is skipped and the code falls through to adding the
    // server.
    if (!m_api || !m_api->urEnumServers(nullptr, &size)) {
        kes::Log::Err(u"Unable to get server buffer size");
    } else {
        count = size / sizeof(KSUSBPEERDESC);
        // The nothrow form makes the null test below meaningful. At least one record is allocated,
        // so an empty list still has a valid buffer to pass to the second call.
        servers.reset(new (std::nothrow) KSUSBPEERDESC[count ? count : 1]);
        if (!servers) {
            kes::Log::Err(u"Unable to allocate server descriptor array, out of memory");
            count = 0;
        } else {
            kes::Log::Dig(u"Enumerating {} USB servers", count);
            size = count * static_cast<DWORD>(sizeof(KSUSBPEERDESC));
            if (!m_api->urEnumServers(servers.get(), &size)) {
                kes::Log::Err(u"Errors enumerating USB servers");
                count = 0;
            } else {
                // The list can change between the two calls. The smaller of the allocated and the
                // returned count is used: with room for 3 records and 2 returned, only 2 are read,
                // and a larger returned size cannot lead past the array.
                count = std::min<DWORD>(count, size / sizeof(KSUSBPEERDESC));
            }
        }
    }

    for (DWORD i = 0; i < count; ++i) {
        const KSUSBPEERDESC& listed = servers[i];
        const std::string listedHost = FieldText(listed.address, sizeof listed.address);
        DWORD addresses[kServerAddresses] = {};
        DWORD resolved = 0;
        if (!KSResolveIPv4Addresses(Utf8ToUtf16(listedHost).c_str(), addresses, kServerAddresses, &resolved)) {
            kes::Log::Err(u"Unable to get IP address for USB server({})", Shown(listedHost));
            break;
        }
        // The reported count is capped at the array's size before it is used as an end pointer. A
        // listed host with several addresses matches if one of them is the wanted address.
        const DWORD* end = addresses + std::min(resolved, kServerAddresses);
        if (std::find(static_cast<const DWORD*>(addresses), end, address) == end) continue;

        // The first server with this address is the one: reused, or removed and added anew.
        kes::Log::Dig(u"Found USB server({}:{})", Shown(listedHost), listed.port);
        // The listing is a snapshot, so state and port are judged by a descriptor read now. A
        // connectionState of 0 means connected, here and in the wait further down.
        KSUSBPEERDESC descriptor{};
        if (!m_api->urGetServerDescriptor(listed.id, &descriptor)) {
            const DWORD error = GetLastError(&extra);
            kes::Log::Err(u"Unable to get server descriptor, error {}, extra error {}", error, extra);
            break;
        }
        bool remove = false;
        // The connection state is tested before the port: an entry that is not connected is
        // replaced even when its port is right. On removal serverId stays 0, which is what makes
        // the code below add the server again.
        if (descriptor.connectionState != 0) {
            kes::Log::Dig(u"USB server({}) is not connected, removing", Shown(listedHost));
            remove = true;
        } else if (descriptor.port == port) {
            kes::Log::Dig(u"USB server({}) port({}) unchanged", Shown(listedHost), port);
            serverId = listed.id;
        } else {
            kes::Log::Dig(u"USB server({}) using port {}, expected port {}, removing", Shown(listedHost), descriptor.port,
                          port);
            remove = true;
        }
        if (remove) {
            // Without a removal export in the binding the entry stays, and the failure says why.
            DWORD error = kCallNotImplemented;
            extra = 0;
            const bool removed = m_api->HasRemoveServer() && m_api->urRemoveServer(listed.id);
            // The last error is read only if the removal call was really made. Otherwise it would
            // belong to some earlier call, and the preset code is logged instead.
            if (!removed && m_api->HasRemoveServer()) error = GetLastError(&extra);
            if (!removed)
                kes::Log::Err(u"Unable to remove USB server({}), {}:{}, error {}, extra error {}", listed.id,
                              Shown(listedHost), listed.port, error, extra);
        }
        break;
    }

    // Reached with 0 when nothing matched, when the listing failed, and after a removal, whether
    // that removal worked or not. A reused entry skips this and goes straight to the wait.
    if (serverId == 0 && m_api) {
        if (!m_api->urAddServer(ansiHost.c_str(), port, 1, &serverId)) {
            const DWORD error = GetLastError(&extra);
            kes::Log::Err(u"Unable to add USB server({}:{}), error {}, extra error {}", shownHost, port, error, extra);
            serverId = 0;
        } else {
            kes::Log::Trc(u"Added USB server({}), {}:{}", serverId, shownHost, port);
        }
    }

    if (serverId != 0) {
        kes::Log::Dig(u"Waiting for server({}) connection", serverId);
        const ULONGLONG start = GetTickCount64();
        for (;;) {
            // A reused server normally passes at the first poll without sleeping. The timeout is
            // tested after the state, so a server that connects during the last pause is still
            // seen as connected.
            KSUSBPEERDESC descriptor{};
            if (!m_api->urGetServerDescriptor(serverId, &descriptor)) {
                const DWORD error = GetLastError(&extra);
                kes::Log::Err(u"Unable to get server({}) descriptor, error {}, extra error {}", serverId, error, extra);
                break;
            }
            if (descriptor.connectionState == 0) {
                kes::Log::Trc(u"USB server({}) is connected", serverId);
                break;
            }
            if (GetTickCount64() - start >= kServerWaitMs) {
                kes::Log::Err(u"Timeout wating for USB server({}) connection", serverId);
                break;
            }
            kes::Log::Dig(u"Waiting for USB server({}) connection, status {}", serverId, descriptor.connectionState);
            Sleep(kServerRetryMs);
        }
    }

    if (marked) {   // only the caller that set the mark clears it
        CKSAutoLock lock(&m_lock);
        // No path between setting the mark and this point returns early. One that did would leave
        // the address busy, and each later caller for it would have to sit out the full busy-wait
        // limit.
        m_busyServers[address] = false;
    }
    return serverId;
}

// The outputs are reset first, so a failure leaves no buffer and a count of 0. An empty list is a
// success with the same outputs, which is why callers must look at the result and not only at
// count.
bool USBManager::EnumRemoteDevices(DWORD serverId, std::unique_ptr<KSUSBDEVICEDESC[]>& devices, DWORD& count) {
    devices.reset();
    count = 0;
    DWORD size = 0, extra = 0;
    if (!m_api || !m_api->urEnumRemoteDevices(serverId, nullptr, &size)) {
        const DWORD error = GetLastError(&extra);
        kes::Log::Err(u"Unable to get device buffer size, server({}), error {}, internal error {}", serverId, error,
                      extra);
        return false;
    }
    if (size == 0) {
        kes::Log::Trc(u"No remote USB devices found on server({})", serverId);
        return true;
    }
    DWORD wanted = size / sizeof(KSUSBDEVICEDESC);
    devices.reset(new (std::nothrow) KSUSBDEVICEDESC[wanted ? wanted : 1]);
    if (!devices) {
        kes::Log::Err(u"EnumRemoteDevices: out of memory");
        return false;
    }
    size = wanted * static_cast<DWORD>(sizeof(KSUSBDEVICEDESC));
    if (!m_api->urEnumRemoteDevices(serverId, devices.get(), &size)) {
        devices.reset();
        const DWORD error = GetLastError(&extra);
        kes::Log::Err(u"Unable to enumarate server({}) remote USB devices, error {}, extra error {}", serverId, error,
                      extra);
        return false;
    }
    count = std::min<DWORD>(wanted, size / sizeof(KSUSBDEVICEDESC));
    return true;
}

bool USBManager::EnumCallbackClients(std::unique_ptr<KSUSBPEERDESC[]>& clients, DWORD& count) {
    kes::TraceScope scope(u"USBManager::EnumCallbackClients", true);
    clients.reset();
    count = 0;
    DWORD size = 0, extra = 0;
    if (!m_api || !m_api->urEnumCallbackConnections(nullptr, &size)) {
        const DWORD error = GetLastError(&extra);
        kes::Log::Err(u"Unable to get USB client callback buffer size, error {}, extra error {}", error, extra);
        return false;
    }
    const DWORD wanted = size / sizeof(KSUSBPEERDESC);
    // Testing the record count instead of the byte size also covers a size smaller than one
    // record. That is why the allocation below needs no minimum of one, unlike the one in
    // EnumRemoteDevices.
    if (wanted == 0) {
        kes::Log::Dig(u"No connected USB callbacks found");
        return true;
    }
    clients.reset(new (std::nothrow) KSUSBPEERDESC[wanted]);
    if (!clients) {
        kes::Log::Err(u"Unable to allocate callback descriptor array, out of memory");
        return false;
    }
    kes::Log::Dig(u"Enumerating {} USB callbacks", wanted);
    size = wanted * static_cast<DWORD>(sizeof(KSUSBPEERDESC));
    if (!m_api->urEnumCallbackConnections(clients.get(), &size)) {
        clients.reset();
        const DWORD error = GetLastError(&extra);
        kes::Log::Err(u"Unable to retrieve USB callback list, error {}, extra error {}", error, extra);
        return false;
    }
    count = std::min<DWORD>(wanted, size / sizeof(KSUSBPEERDESC));
    return true;
}

// Polls the server's device list until each requested instance has been seen and tried, or the
// time is up. True means that all were connected; an empty list is true as soon as the server has
// a handle. The instances are expected to be distinct, because the loop ends when as many are
// handled as were requested.
bool USBManager::ConnectRemoteDevices(const WCHAR* host, WORD port, const CKSList<CKSString>& instances) {
    kes::TraceScope scope(u"USBManager::ConnectRemoteDevices", true);
    if (!m_initialized) {
        kes::Log::Wrn(u"Unable to ConnectRemoteDevices, USB manager uninitialized");
        return false;
    }
    const DWORD server = GetServerHandle(host, port);
    if (server == 0) {
        kes::Log::Err(u"Unable access USB server({}:{})", kes::Log::Obfuscate(host ? host : u""), port);
        return false;
    }
    std::vector<std::string> requested;
    for (auto position = instances.GetHeadPosition(); position;)
        requested.push_back(Utf16ToUtf8(static_cast<const WCHAR*>(instances.GetNext(position))));

    kes::Log::Dig(u"Wait for remote USB devices to become available");
    std::vector<std::string> handled;
    std::size_t connected = 0;
    const ULONGLONG start = GetTickCount64();
    while (handled.size() < requested.size() && GetTickCount64() - start < kRemoteDevicesWaitMs) {
        std::unique_ptr<KSUSBDEVICEDESC[]> devices;
        DWORD count = 0;
        // A failed listing ends the whole call, while an empty one is only waited on, since the
        // server may not offer its devices yet. The list is read anew in each round for the same
        // reason.
        if (!EnumRemoteDevices(server, devices, count)) {
            DWORD extra = 0;
            const DWORD error = GetLastError(&extra);
            kes::Log::Err(u"Unable to get remote device list for server({}), error {}, extra error {}", server, error,
                          extra);
            return false;
        }
        if (count == 0) {
            Sleep(kRemoteRetryMs);
            kes::Log::Dig(u"No devices found on server({}), waiting", server);
            continue;
        }
        kes::Log::Dig(u"Looking through {} devices", count);
        for (const std::string& wanted : requested) {
            if (std::find(handled.begin(), handled.end(), wanted) != handled.end()) continue;
            for (DWORD i = 0; i < count; ++i) {
                const std::string instance = FieldText(devices[i].instance, sizeof devices[i].instance);
                kes::Log::Dig(u"Compare remote USB device({}) instance({}) to requested instance({})",
                              devices[i].deviceId, Utf8ToUtf16(instance), Utf8ToUtf16(wanted));
                if (instance != wanted) continue;
                if (ConnectRemoteDevice(server, devices[i])) ++connected;
                // The instance counts as handled whether or not the connection worked, so a device
                // is tried once. A failure shows only in connected, which then stays below the
                // number requested and makes the result false.
                handled.push_back(wanted);
                break;
            }
        }
        Sleep(kRemoteRetryMs);
        kes::Log::Dig(u"Waiting for all devices on server({})", server);
    }
    if (connected < requested.size()) {
        kes::Log::Wrn(u"Only {} of {} devices were connected", connected, requested.size());
        return false;
    }
    return true;
}

// Waits until the device can be taken, then asks the redirector to connect it. The binding is used
// without a null test, because the caller can only have got a server id through it.
bool USBManager::ConnectRemoteDevice(DWORD server, const KSUSBDEVICEDESC& descriptor) {
    CKSUSBDevice device(descriptor);
    kes::Log::Trc(u"Found remote USB device({}) on server({}), instance({}), desc({}), product({})",
                  device.GetDeviceId(), server, Utf8ToUtf16(device.GetInstance()), device.GetDescription(),
                  device.GetProductId());
    const ULONGLONG start = GetTickCount64();
    for (;;) {
        if (device.IsConnected()) {
            kes::Log::Dig(u"USB device({}) already connected", device.GetDeviceId());
            return true;
        }
        if (!device.Refresh()) {
            DWORD extra = 0;
            const DWORD error = GetLastError(&extra);
            kes::Log::Err(u"Unable to get device({}) status, error {}, extra error {}", device.GetDeviceId(), error,
                          extra);
            break;
        }
        // Going back to the top lets the first test report the connection and return true, without
        // the pause below.
        if (device.IsConnected()) continue;
        Sleep(kRemoteRetryMs);
        kes::Log::Dig(u"Waiting for device({}), state({})", device.GetDeviceId(), KSUSBDeviceStateName(device.GetState()));
        if (device.IsReadyToShare()) break;
        // Each round sleeps 1500 ms before this test, so a device that never becomes ready is
        // given up after about 20 rounds, 30000 ms.
        if (GetTickCount64() - start >= kRemoteDeviceWaitMs) {
            kes::Log::Err(u"Timeout waiting for USB device({})", device.GetDeviceId());
            return false;
        }
    }
    // The remote device is named by its server first, then by its own id.
    if (m_api->urConnectDeviceToClient(device.GetClientId(), device.GetDeviceId())) {
        kes::Log::Inf(u"Connected to device({}) to server({})", device.GetDeviceId(), device.GetClientId());
        return true;
    }
    DWORD extra = 0;
    const DWORD error = GetLastError(&extra);
    kes::Log::Err(u"Unable to connect device({}), error {}, extra error {}", device.GetDeviceId(), error, extra);
    return false;
}

// The result says that the server was reached and its list read. It is also true when no device
// matches or when the disconnection itself fails, which is only logged.
bool USBManager::DisconnectRemoteDevice(const WCHAR* host, WORD port, const WCHAR* instance) {
    kes::TraceScope scope(u"USBManager::DisconnectRemoteDevice", true);
    if (!m_initialized) {
        kes::Log::Wrn(u"Unable to DisconnectRemoteDevice, USB manager uninitialized");
        return false;
    }
    // This lookup does the same work as for connecting: it may add the server, replace an entry on
    // another port and wait for the connection before the list is read.
    const DWORD server = GetServerHandle(host, port);
    if (server == 0) {
        kes::Log::Err(u"Unable to obtain handle to USB server({}:{})", kes::Log::Obfuscate(host ? host : u""), port);
        return false;
    }
    std::unique_ptr<KSUSBDEVICEDESC[]> devices;
    DWORD count = 0;
    if (!EnumRemoteDevices(server, devices, count)) return false;
    const std::string wanted = Utf16ToUtf8(instance ? instance : u"");
    for (DWORD i = 0; i < count; ++i) {
        const std::string found = FieldText(devices[i].instance, sizeof devices[i].instance);
        if (!SameIgnoringCase(found, wanted)) continue;
        CKSUSBDevice device(devices[i]);
        // Disconnecting takes the device id alone, while connecting names the server first. Only
        // the first matching device is handled.
        if (m_api->urDisconnectDeviceFromClient(device.GetDeviceId())) {
            kes::Log::Trc(u"Disconnected USB device({}) from server({}), instance({}), desc({})", device.GetDeviceId(),
                          server, Utf8ToUtf16(found), device.GetDescription());
        } else {
            DWORD extra = 0;
            const DWORD error = GetLastError(&extra);
            kes::Log::Err(u"Unable to disconnect USB device({}) from server({}), instance({}), error {}, extra error {}",
                          device.GetDeviceId(), server, Utf8ToUtf16(found), error, extra);
        }
        break;
    }
    return true;
}
