/*
 * Keeps the local and remote devices, the callback connections and the USB servers, and answers
 * the redirector's calls from them. A call takes m_lock, lets a scripted failure answer first,
 * does its work on the lists and leaves through ResultLocked, which records it. ReadSourcesLocked
 * fills the device lists from the override or from libusb; the monitor thread started by Init
 * repeats that when a source changes and notices closed connections. Timed states are settled by
 * AdvanceLocked, from calls and monitor alike. Methods ending in Locked expect m_lock to be held,
 * except in the destructor, where the monitor has already been joined.
 */
#include "standins/usbredirector/Redirector.h"

#include "platform/rt/Clock.h"
#include "platform/rt/Root.h"
#include "platform/rt/WinError.h"
#include "platform/sync/Sync.h"
#include "standins/usbredirector/LocalDevices.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <libusb.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

namespace usbrdr {
namespace {

constexpr std::uint32_t kErrorNotFound = 1168;      // ERROR_NOT_FOUND
constexpr std::uint32_t kErrorInvalidState = 5023;  // ERROR_INVALID_STATE
constexpr std::uint32_t kConnecting = 1;             // a callback connection's state until it is up

// Winsock's numbers for what sockets report here.
std::uint32_t SocketError(int error) {
    // A port in use, for example, makes SetLocalTcpPort fail with 10048. Any errno without a case
    // of its own is reported as 10022.
    switch (error) {
    case EADDRINUSE: return 10048;
    case EADDRNOTAVAIL: return 10049;
    case EACCES: return 10013;
    case ECONNREFUSED: return 10061;
    case ETIMEDOUT: return 10060;
    case ENETUNREACH: return 10051;
    default: return 10022;  // WSAEINVAL
    }
}

// The error pair is kept per thread, so a failure on one thread does not replace what another is
// about to read through LastError. Only FailLocked writes it: a successful call leaves the earlier
// pair standing.
thread_local std::uint32_t t_error = 0;
thread_local std::uint32_t t_extra = 0;

std::string OverridePath() { return win::PlatformPath("usbredirector/override"); }
std::string CallsPath() { return win::PlatformPath("usbredirector/calls"); }

// At most size - 1 bytes of the text, then the NUL.
void CopyText(char* field, std::size_t size, const std::string& text) {
    // A 300-byte text in a 256-byte field keeps its first 255 bytes. The size must be at least 1,
    // since size - 1 would wrap around at 0.
    const std::size_t n = std::min(text.size(), size - 1);
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

// The states used here are 0 not shared, 2 sharing, 3 shared and ready, 4 redirected, 5 unplugged
// while shared, 6 connected (remote), 7 disconnecting and 11 unsharing. 5 and 11 do not count as
// shared: Unshare names 5 separately, and a device unplugged during 11 is dropped from the list.
bool Shared(std::uint32_t state) { return state == 2 || state == 3 || state == 4 || state == 6 || state == 7; }

// Runs inside libusb's event handling on the monitor thread, so it only leaves a flag, and the
// monitor reads the devices afterwards under the lock. Returning 0 keeps the callback registered.
int HotplugChanged(libusb_context*, libusb_device*, libusb_hotplug_event, void* changed) {
    static_cast<std::atomic<bool>*>(changed)->store(true);
    return 0;
}

}  // namespace

Redirector& Redirector::Instance() {
    static Redirector instance;  // destroyed when the library is unloaded
    return instance;
}

Redirector::~Redirector() {
    // The monitor works on the lists, the sockets and m_usb, so it has to be joined before any of
    // them goes.
    StopMonitor();
    CloseAllLocked();
    if (m_usb) libusb_exit(m_usb);
}

void Redirector::FailLocked(std::uint32_t error, std::uint32_t extra) {
    t_error = error;
    t_extra = extra;
}

void Redirector::RecordLocked(const std::string& line) {
    // The file is opened for each line with O_APPEND, and the line goes out in one write, so it
    // lands at the current end even if the file was removed or extended in between. Failing to
    // record does not fail the call.
    const int fd = ::open(CallsPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const std::string text = line + "\n";
    const ssize_t written = ::write(fd, text.data(), text.size());
    (void)written;
    ::close(fd);
}

// Passes the result through, so that a caller can record and return in one statement. A line reads
// "urUnshareDevice 7 -> 1", or "urInitApi -> 1" when there are no arguments.
std::uint32_t Redirector::ResultLocked(const char* entry, const std::string& args, std::uint32_t result) {
    RecordLocked(std::string(entry) + (args.empty() ? "" : " ") + args + " -> " + std::to_string(result));
    return result;
}

// Uses up one of the entry's failures and sets the error pair; the caller still has to return 0.
// With count=2 two calls fail and the third goes on normally. The countdown happens in m_override
// itself, so reading the file again starts the counts afresh.
bool Redirector::ScriptedFailureLocked(const char* entry) {
    const auto it = m_override.failures.find(entry);
    if (it == m_override.failures.end() || it->second.count <= 0) return false;
    --it->second.count;
    FailLocked(it->second.error, it->second.extra);
    return true;
}

// Without an event nothing is signalled. The handle stays the caller's: it is neither duplicated
// nor closed here.
void Redirector::SignalLocked() {
    if (m_event) win::SetEvent(m_event);
}

DeviceRecord Redirector::RecordOf(const Device& d) {
    DeviceRecord r;
    // Zeroing first gives the reserved bytes and the space behind each text's NUL a fixed value
    // instead of stack contents, as the whole record is copied to the caller.
    std::memset(&r, 0, sizeof r);
    r.deviceId = d.id;
    r.clientId = d.info.clientId;
    r.state = d.state;
    r.vendorId = d.info.vendorId;
    r.productId = d.info.productId;
    r.classCode = d.info.classCode;
    r.subclassCode = d.info.subclassCode;
    r.protocolCode = d.info.protocolCode;
    CopyText(r.firstText, sizeof r.firstText, d.info.firstText);
    CopyText(r.secondText, sizeof r.secondText, d.info.secondText);
    CopyText(r.instance, sizeof r.instance, d.info.instance);
    return r;
}

// The pointer leads into m_devices and holds only until that vector grows or shrinks, so it must
// not outlive the lock. If two devices carry the same id, the first in the list is found.
Redirector::Device* Redirector::FindLocked(std::uint32_t deviceId) {
    for (Device& d : m_devices)
        if (d.id == deviceId) return &d;
    return nullptr;
}

// Puts the device into the state during and notes that after follows in ms platform milliseconds.
// Nothing waits here: AdvanceLocked makes the second step. Signalling the first step is left to
// the caller.
void Redirector::StartTransitionLocked(Device& d, std::uint32_t during, std::uint32_t after, std::uint32_t ms) {
    // until == 0 means that no change is pending, so a duration of 0 goes straight to the final
    // state.
    if (ms == 0) {
        d.state = after;
        d.until = 0;
        return;
    }
    d.state = during;
    d.next = after;
    d.until = win::GetTickCount64() + ms;
}

// Completes each transition whose time has come, in both lists, and signals once however many
// there were. Calls that read or check states run this first, so their answer does not depend on
// whether the monitor has woken yet.
void Redirector::AdvanceLocked(std::uint64_t now) {
    bool changed = false;
    for (std::vector<Device>* list : {&m_devices, &m_remote})
        for (Device& d : *list) {
            if (d.until == 0 || now < d.until) continue;
            d.state = d.next;
            d.until = 0;
            changed = true;
        }
    if (changed) SignalLocked();
}

// Builds the remote list anew from the override, in its order. A device whose line is gone
// disappears whatever its state, unlike a shared local device in MergeLocked.
void Redirector::MergeRemoteLocked(const std::vector<FakeDevice>& found) {
    std::vector<Device> merged;
    for (const FakeDevice& f : found) {
        // Neither text can contain a newline, as ParseOverride reads line by line, so two
        // different pairs cannot join to the same key. The entry outlives the device, which gets
        // the same id when it returns.
        const std::string key = f.server + "\n" + f.instance;
        auto [it, added] = m_remoteIds.try_emplace(key, m_nextRemote);
        if (added) ++m_nextRemote;
        Device d;
        d.info = f;
        d.id = f.id ? *f.id : it->second;
        d.state = d.fileState = f.state;
        auto existing = std::find_if(m_remote.begin(), m_remote.end(), [&](const Device& r) {
            return r.info.server == f.server && r.info.instance == f.instance;
        });
        if (existing != m_remote.end() && existing->fileState == f.state) {
            // Its line kept its state: it keeps what connects and disconnects made of it.
            d.state = existing->state;
            d.until = existing->until;
            d.next = existing->next;
        }
        merged.push_back(d);
    }
    m_remote = std::move(merged);
}

// Brings m_devices in line with what was found and tells whether something a caller should hear of
// has changed. Devices are matched by instance text, so two found with the same instance share one
// entry, and the later one's values win.
bool Redirector::MergeLocked(const std::vector<FakeDevice>& found) {
    bool changed = false;
    // seen runs parallel to m_devices: whatever is appended to one must be appended to the other,
    // or the removal loop below would judge the wrong devices.
    std::vector<bool> seen(m_devices.size(), false);
    for (const FakeDevice& f : found) {
        std::uint32_t id = 0;
        if (f.id) {
            id = *f.id;
        } else {
            // An instance keeps its number in m_ids after the device has gone, so plugging it in
            // again brings back the same id. m_nextId moves on only when a number was really
            // handed out.
            auto [it, added] = m_ids.try_emplace(f.instance, m_nextId);
            if (added) ++m_nextId;
            id = it->second;
        }
        auto existing = std::find_if(m_devices.begin(), m_devices.end(),
                                     [&](const Device& d) { return d.info.instance == f.instance; });
        if (existing == m_devices.end()) {
            Device d;
            d.info = f;
            d.id = id;
            // state is what callers see and what calls change; fileState is what the source last
            // said. Keeping them apart lets a later read tell an edited line from a state that
            // Share or Unshare made.
            d.state = d.fileState = f.state;
            m_devices.push_back(d);
            seen.push_back(true);
            changed = true;
            continue;
        }
        seen[static_cast<std::size_t>(existing - m_devices.begin())] = true;
        Device& d = *existing;
        const bool textsChanged = d.info.firstText != f.firstText || d.info.secondText != f.secondText ||
                                  d.info.vendorId != f.vendorId || d.info.productId != f.productId ||
                                  d.info.classCode != f.classCode || d.id != id || d.info.clientId != f.clientId;
        d.info = f;
        d.id = id;
        if (!d.plugged) {
            d.plugged = true;  // plugged in again: still shared
            d.state = 3;
            d.until = 0;
            changed = true;
        }
        // Only a changed state in the source overrides the current one. If the line still says 0
        // after Share has brought the device to 3, the 3 stays; editing the line to 4 sets 4 and
        // cancels any pending change.
        if (f.state != d.fileState) {
            d.state = d.fileState = f.state;
            d.until = 0;
            changed = true;
        }
        changed = changed || textsChanged;
    }
    // Runs from the back, so that erasing an entry does not move those still to be visited away
    // from their place in seen. Devices already marked unplugged are passed over, as their absence
    // is no news.
    for (std::size_t i = m_devices.size(); i-- > 0;) {
        if (seen[i] || !m_devices[i].plugged) continue;
        changed = true;
        if (Shared(m_devices[i].state)) {
            m_devices[i].plugged = false;  // a shared device unplugged stays listed
            m_devices[i].state = 5;
            m_devices[i].until = 0;
        } else {
            m_devices.erase(m_devices.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    return changed;
}

// Reads whichever source applies and merges it. The file's existence decides, not its content: an
// empty override means no devices at all, while a missing one brings back the machine's own.
// Failures, clients and timings are replaced along with the devices.
void Redirector::ReadSourcesLocked() {
    std::vector<FakeDevice> found;
    std::ifstream in(OverridePath(), std::ios::binary);
    if (in) {
        std::ostringstream text;
        text << in.rdbuf();
        m_override = ParseOverride(text.str());
        m_haveOverride = true;
        found = m_override.devices;
    } else {
        m_override = Override{};
        m_haveOverride = false;
        found = ScanLocalDevices(m_usb);
    }
    if (MergeLocked(found)) SignalLocked();
    MergeRemoteLocked(m_override.remoteDevices);
}

std::uint32_t Redirector::Init() {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (ScriptedFailureLocked("urInitApi")) return ResultLocked("urInitApi", "", 0);
        if (m_initialised) return ResultLocked("urInitApi", "", 1);
        if (libusb_init(&m_usb) != 0) m_usb = nullptr;  // no USB here: only an override lists devices
        // Without hotplug support m_usbChanged is never set, and the machine's devices are read
        // only at Init and when the override changes.
        if (m_usb && libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) {
            libusb_hotplug_register_callback(
                m_usb,
                static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
                LIBUSB_HOTPLUG_NO_FLAGS, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
                &HotplugChanged, &m_usbChanged, nullptr);
        }
        // The override's folder is watched before it is read, so that no rewrite after this
        // call goes unseen.
        const int notify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        // The folder is watched rather than the file, since the file may not exist yet and a
        // rename over it would put a new file in its place. Closing after a write, moving in or
        // out and deleting are the events that count.
        const std::string folder = OverridePath().substr(0, OverridePath().rfind('/'));
        if (notify >= 0)
            ::inotify_add_watch(notify, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM);
        ReadSourcesLocked();
        // The monitor polls m_wake from its first round, so the eventfd must exist before the
        // thread starts. m_stop has to be reset because an earlier Deinit leaves it true.
        m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        m_stop = false;
        // This call still holds m_lock, so the monitor waits at its first lock until Init is done.
        // It takes over notify and closes it when it ends.
        m_monitor = std::thread(&Redirector::Monitor, this, notify);
        m_initialised = true;
        return ResultLocked("urInitApi", "", 1);
    }
}

// Must be called without m_lock: the monitor may be waiting for the lock, and the join would then
// never return. A second call finds nothing to join and does nothing.
void Redirector::StopMonitor() {
    if (!m_monitor.joinable()) return;
    // The flag is set before the wake-up is written. The other way round the monitor could wake,
    // see no stop and go back to an endless poll.
    m_stop = true;
    const std::uint64_t one = 1;
    const ssize_t written = ::write(m_wake, &one, sizeof one);
    (void)written;
    m_monitor.join();
    ::close(m_wake);
    // ConnectionUpLocked takes -1 to mean that there is no monitor to wake.
    m_wake = -1;
}

std::uint32_t Redirector::Deinit() {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (ScriptedFailureLocked("urDeinitApi")) return ResultLocked("urDeinitApi", "", 0);
    }
    StopMonitor();  // the monitor takes the lock itself
    std::lock_guard<std::mutex> guard(m_lock);
    // Comes after the join, because the monitor polls libusb's descriptors and handles its events
    // without the lock. m_ids is left alone, so ids stay the same over a new Init.
    if (m_usb) libusb_exit(m_usb);
    m_usb = nullptr;
    CloseAllLocked();
    m_devices.clear();
    m_remote.clear();
    m_event = nullptr;
    m_initialised = false;
    return ResultLocked("urDeinitApi", "", 1);
}

// The error code is itself the return value, so it also appears as the result in the recorded
// line. Reading does not clear the pair, and a null extra is allowed.
std::uint32_t Redirector::LastError(std::uint32_t* extra) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (extra) *extra = t_extra;
    return ResultLocked("urGetLastError", "", t_error);
}

std::uint32_t Redirector::SetEvent(void* event) {
    std::lock_guard<std::mutex> guard(m_lock);
    std::ostringstream args;
    args << event;
    if (ScriptedFailureLocked("urSetNotificationEvent")) return ResultLocked("urSetNotificationEvent", args.str(), 0);
    // A null event switches signalling off. Any other value replaces the earlier event, so one
    // event at a time is told of changes.
    m_event = event;
    return ResultLocked("urSetNotificationEvent", args.str(), 1);
}

// Works in two steps: a null buffer asks for the size, a second call fetches the records. Devices
// may appear between the two, which is why the second call checks the size again and reports the
// new one.
std::uint32_t Redirector::EnumLocalDevices(void* buffer, std::uint32_t* size) {
    std::lock_guard<std::mutex> guard(m_lock);
    const char* entry = "urEnumLocalDevices";
    const std::string args = std::string(buffer ? "buffer " : "null ") + (size ? std::to_string(*size) : "null");
    // The "(buffer)" failure is tried only when a buffer is passed, so asking for the size does
    // not use up its count. A failure under the plain name hits both kinds of call.
    if ((buffer && ScriptedFailureLocked("urEnumLocalDevices(buffer)")) || ScriptedFailureLocked(entry))
        return ResultLocked(entry, args, 0);
    if (!size) {
        FailLocked(win::ERROR_INVALID_PARAMETER);
        return ResultLocked(entry, args, 0);
    }
    if (!m_initialised) {
        FailLocked(win::ERROR_NOT_READY);
        return ResultLocked(entry, args, 0);
    }
    AdvanceLocked(win::GetTickCount64());
    // Two devices need 2 * 1325 = 2650 bytes. No devices need 0, and the call still succeeds.
    const std::uint32_t needed = static_cast<std::uint32_t>(m_devices.size() * sizeof(DeviceRecord));
    if (!buffer) {
        *size = needed;
        return ResultLocked(entry, args, 1);
    }
    if (*size < needed) {
        *size = needed;
        FailLocked(win::ERROR_INSUFFICIENT_BUFFER);
        return ResultLocked(entry, args, 0);
    }
    auto* records = static_cast<DeviceRecord*>(buffer);
    for (std::size_t i = 0; i < m_devices.size(); ++i) {
        const DeviceRecord r = RecordOf(m_devices[i]);
        // DeviceRecord is packed and has an alignment of 1, so the caller's buffer may start at
        // any address.
        std::memcpy(&records[i], &r, sizeof r);
    }
    *size = needed;
    return ResultLocked(entry, args, 1);
}

// Looks among the local devices first, without regard to clientId. Only when none has the id is
// clientId taken as a server's id and that server's remote devices are searched.
std::uint32_t Redirector::GetDeviceDescriptor(std::uint32_t clientId, std::uint32_t deviceId, DeviceRecord* record) {
    std::lock_guard<std::mutex> guard(m_lock);
    const char* entry = "urGetDeviceDescriptor";
    const std::string args = std::to_string(clientId) + " " + std::to_string(deviceId);
    if (ScriptedFailureLocked(entry)) return ResultLocked(entry, args, 0);
    AdvanceLocked(win::GetTickCount64());
    const Device* d = FindLocked(deviceId);
    const Connection* server = d ? nullptr : FindServerLocked(clientId);
    if (!d && server) d = FindRemoteLocked(*server, deviceId);
    if (!record || !d) {
        // A null record is reported as a bad parameter even when the device does not exist either.
        FailLocked(record ? kErrorNotFound : win::ERROR_INVALID_PARAMETER);
        return ResultLocked(entry, args, 0);
    }
    DeviceRecord r = RecordOf(*d);
    // For a remote device the client field names the server it was asked through, as in
    // EnumRemoteDevices, not the value from the override.
    if (server) r.clientId = server->id;
    std::memcpy(record, &r, sizeof r);
    return ResultLocked(entry, args, 1);
}

// The caller passes the entry name and the argument text, so that scripted failures and the record
// go by the name that was really called.
std::uint32_t Redirector::Share(const char* entry, std::uint32_t deviceId, const std::string& args) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (ScriptedFailureLocked(entry)) return ResultLocked(entry, args, 0);
    AdvanceLocked(win::GetTickCount64());
    Device* d = FindLocked(deviceId);
    if (!d || d->state != 0) {
        FailLocked(d ? kErrorInvalidState : kErrorNotFound);
        return ResultLocked(entry, args, 0);
    }
    // With sharing=200 the device reads 2 for 200 platform milliseconds and then 3; with sharing=0
    // it reads 3 at once. Only state 0 gets here, so a second call during the wait fails with
    // kErrorInvalidState.
    StartTransitionLocked(*d, 2, 3, m_override.sharingMs);
    SignalLocked();
    return ResultLocked(entry, args, 1);
}

// Accepts the states that Shared names and also 5, the shared device that was unplugged. A plugged
// device passes through 11 back to 0 and stays listed.
std::uint32_t Redirector::Unshare(std::uint32_t deviceId) {
    std::lock_guard<std::mutex> guard(m_lock);
    const char* entry = "urUnshareDevice";
    const std::string args = std::to_string(deviceId);
    if (ScriptedFailureLocked(entry)) return ResultLocked(entry, args, 0);
    AdvanceLocked(win::GetTickCount64());
    Device* d = FindLocked(deviceId);
    if (!d || !(Shared(d->state) || d->state == 5)) {
        FailLocked(d ? kErrorInvalidState : kErrorNotFound);
        return ResultLocked(entry, args, 0);
    }
    if (d->state == 5) {
        m_devices.erase(m_devices.begin() + (d - m_devices.data()));  // unplugged: nothing is left of it
    } else {
        StartTransitionLocked(*d, 11, 0, m_override.unsharingMs);
    }
    SignalLocked();
    return ResultLocked(entry, args, 1);
}

// The call gives only a device id, so local devices are tried first, then the remote ones of all
// servers. A local device must be in 4, a remote one in 6; both go through 7 to 3 and so stay
// shared.
std::uint32_t Redirector::Disconnect(std::uint32_t deviceId) {
    std::lock_guard<std::mutex> guard(m_lock);
    const char* entry = "urDisconnectDeviceFromClient";
    const std::string args = std::to_string(deviceId);
    if (ScriptedFailureLocked(entry)) return ResultLocked(entry, args, 0);
    AdvanceLocked(win::GetTickCount64());
    Device* d = FindLocked(deviceId);
    if (!d) {
        auto remote = std::find_if(m_remote.begin(), m_remote.end(), [&](const Device& r) { return r.id == deviceId; });
        if (remote != m_remote.end()) {
            if (remote->state != 6) {
                FailLocked(kErrorInvalidState);
                return ResultLocked(entry, args, 0);
            }
            StartTransitionLocked(*remote, 7, 3, m_override.disconnectingMs);
            return ResultLocked(entry, args, 1);
        }
    }
    if (!d || d->state != 4) {
        FailLocked(d ? kErrorInvalidState : kErrorNotFound);
        return ResultLocked(entry, args, 0);
    }
    // With the override's switch set the call still answers 1, but the state does not move, so a
    // caller meets a disconnect that was accepted and never takes effect.
    if (!m_override.disconnectKeepsRedirected) {
        StartTransitionLocked(*d, 7, 3, m_override.disconnectingMs);
        SignalLocked();
    }
    return ResultLocked(entry, args, 1);
}

// Serves calls that change nothing in these lists: they can be made to fail by script, are
// recorded and otherwise succeed.
std::uint32_t Redirector::Accept(const char* entry, const std::string& args) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (ScriptedFailureLocked(entry)) return ResultLocked(entry, args, 0);
    return ResultLocked(entry, args, 1);
}

// ---- the port and the callback connections ----

std::uint32_t Redirector::SetLocalTcpPort(std::uint16_t port) {
    std::lock_guard<std::mutex> guard(m_lock);
    const char* entry = "urSetLocalTcpPort";
    const std::string args = std::to_string(port);
    if (ScriptedFailureLocked(entry)) return ResultLocked(entry, args, 0);
    // Asking again for the port already held succeeds without opening a second socket.
    if (m_listener >= 0 && m_listenPort == port) return ResultLocked(entry, args, 1);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        FailLocked(SocketError(errno));
        return ResultLocked(entry, args, 0);
    }
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    // Bound to the loopback address, so the port can be reached only from this machine.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
        // errno is saved first because close may overwrite it before SocketError reads it.
        const int error = errno;
        ::close(fd);
        FailLocked(SocketError(error));
        return ResultLocked(entry, args, 0);
    }
    // The old listener is closed only now that the new one is listening; a failed change of port
    // leaves the old port in service.
    if (m_listener >= 0) ::close(m_listener);
    m_listener = fd;
    m_listenPort = port;
    return ResultLocked(entry, args, 1);
}

// Starts a connection without waiting for it, dropping any socket c still has. Afterwards fd is -1
// if the address did not resolve or the attempt failed at once; otherwise the outcome is learned
// later in ConnectionUpLocked. Only the first IPv4 address found is tried.
void Redirector::ConnectLocked(Connection& c) {
    if (c.fd >= 0) ::close(c.fd);
    c.fd = -1;
    c.up = false;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(c.address.c_str(), nullptr, &hints, &found) != 0 || !found) return;
    sockaddr_in target = *reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    ::freeaddrinfo(found);
    target.sin_port = htons(c.port);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &target.sin_addr, text, sizeof text);
    // The resolved address is kept as text because Offers compares it with a device's server, and
    // EnumConnectedClients shows it.
    c.peer = text;
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) return;
    // A non-blocking connect normally returns EINPROGRESS, which means under way and not failed.
    if (::connect(c.fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0 && errno != EINPROGRESS) {
        ::close(c.fd);
        c.fd = -1;
    }
}

// Moves the connection forward as well as reporting on it: each call that asks may start a new
// attempt or find that the pending one is done. Once up is set it is believed until
// ConnectionClosedLocked or ConnectLocked clears it.
bool Redirector::ConnectionUpLocked(Connection& c) {
    if (c.up) return true;
    if (c.fd < 0) {
        ConnectLocked(c);  // refused or closed before: try again, as the redirector does
        if (c.fd < 0) return false;
    }
    pollfd p{c.fd, POLLOUT, 0};
    if (::poll(&p, 1, 0) <= 0) return false;  // still connecting
    // A refused connection makes the socket writable too, so POLLOUT alone does not prove success;
    // SO_ERROR holds the real outcome. After an error fd becomes -1, and the next query tries
    // again.
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) {
        ::close(c.fd);
        c.fd = -1;
        return false;
    }
    c.up = true;
    // The monitor may be in a poll whose descriptors were collected before this connection was up.
    // Waking it makes it build the set again with this socket in it.
    if (m_wake >= 0) {  // the monitor watches it from now on
        const std::uint64_t one = 1;
        const ssize_t written = ::write(m_wake, &one, sizeof one);
        (void)written;
    }
    return true;
}

// Closes the socket and takes back the local devices that were redirected to this connection. The
// entry itself stays in the list, so a later query can connect it again; CloseCallbackConnection
// removes it.
void Redirector::ConnectionClosedLocked(Connection& c) {
    if (c.fd >= 0) ::close(c.fd);
    c.fd = -1;
    c.up = false;
    bool changed = false;
    for (Device& d : m_devices) {
        if (d.state != 4 || d.info.clientId != c.id) continue;
        d.state = 3;  // no longer redirected, still shared
        d.info.clientId = 0;
        d.until = 0;
        changed = true;
    }
    if (changed) SignalLocked();
}

Redirector::Connection* Redirector::FindConnectionLocked(std::uint32_t id) {
    for (Connection& c : m_connections)
        if (c.id == id) return &c;
    return nullptr;
}

Redirector::Connection* Redirector::FindServerLocked(std::uint32_t id) {
    for (Connection& c : m_servers)
        if (c.id == id) return &c;
    return nullptr;
}

bool Redirector::Offers(const Connection& server, const Device& d) {
    return d.info.server == server.address || (!server.peer.empty() && d.info.server == server.peer);
}

// The id alone is not enough: the device must also be offered by this server, so a device of
// another server is not found.
Redirector::Device* Redirector::FindRemoteLocked(const Connection& server, std::uint32_t deviceId) {
    for (Device& d : m_remote)
        if (d.id == deviceId && Offers(server, d)) return &d;
    return nullptr;
}

// Closes the sockets and forgets the connections, the servers and the port. Device states are not
// touched; Deinit clears the device lists itself.
void Redirector::CloseAllLocked() {
    for (std::vector<Connection>* list : {&m_connections, &m_servers}) {
        for (Connection& c : *list)
            if (c.fd >= 0) ::close(c.fd);
        list->clear();
    }
    if (m_listener >= 0) ::close(m_listener);
    m_listener = -1;
    m_listenPort = 0;
}

PeerRecord Redirector::PeerOf(std::uint32_t id, std::uint32_t state, std::uint16_t port, const std::string& text) {
    PeerRecord r;
    std::memset(&r, 0, sizeof r);
    r.id = id;
    r.connectionState = state;
    r.port = port;
    CopyText(r.address, sizeof r.address, text);
    return r;
}

// Success means that the entry was made, not that the peer answered. Even an address that does not
// resolve gets an id and reads as state 1; later queries keep trying it. The reserved value is
// only recorded.
std::uint32_t Redirector::CreateCallbackConnection(const char* address, std::uint16_t port, std::uint32_t reserved,
                                                   std::uint32_t* id) {
    std::lock_guard<std::mutex> guard(m_lock);
    const char* entry = "urCreateCallbackConnection";
    const std::string args = std::string(address ? "\"" + std::string(address) + "\"" : "null") + " " +
                             std::to_string(port) + " " + std::to_string(reserved);
    if (ScriptedFailureLocked(entry)) return ResultLocked(entry, args, 0);
    if (!address || !*address || !id) {
        FailLocked(win::ERROR_INVALID_PARAMETER);
        return ResultLocked(entry, args, 0);
    }
    Connection c;
    c.id = m_nextConnection++;
    c.address = address;
    c.port = port;
    ConnectLocked(c);
    m_connections.push_back(c);
    *id = c.id;
    return ResultLocked(entry, args + " id " + std::to_string(c.id), 1);
}

// The id is looked up among the callback connections first, then among the servers, so one call
// serves both kinds.
std::uint32_t Redirector::GetServerDescriptor(std::uint32_t id, PeerRecord* record) {
    std::lock_guard<std::mutex> guard(m_lock);
    const char* entry = "urGetServerDescriptor";
    const std::string args = std::to_string(id);
    if (ScriptedFailureLocked(entry)) return ResultLocked(entry, args, 0);
    Connection* c = FindConnectionLocked(id);
    if (!c) c = FindServerLocked(id);
    if (!c || !record) {
        FailLocked(record ? kErrorNotFound : win::ERROR_INVALID_PARAMETER);
        return ResultLocked(entry, args, 0);
    }
    // Asking is what drives the connection on, so a caller that polls this sees 1 change to 0 once
    // the peer has accepted.
    const bool up = ConnectionUpLocked(*c);
    const PeerRecord r = PeerOf(c->id, up ? 0 : kConnecting, c->port, c->address);
    std::memcpy(record, &r, sizeof r);
    return ResultLocked(entry, args + " state " + std::to_string(r.connectionState), 1);
}

std::uint32_t Redirector::CloseCallbackConnection(std::uint32_t id) {
    std::lock_guard<std::mutex> guard(m_lock);
    const char* entry = "urCloseCallbackConnection";
    const std::string args = std::to_string(id);
    if (ScriptedFailureLocked(entry)) return ResultLocked(entry, args, 0);
    Connection* c = FindConnectionLocked(id);
    if (!c) {
        FailLocked(kErrorNotFound);
        return ResultLocked(entry, args, 0);
    }
    // Must come before the erase: it uses the connection's id to free the devices redirected to
    // it, and c points into the vector that the erase changes.
    ConnectionClosedLocked(*c);
    m_connections.erase(m_connections.begin() + (c - m_connections.data()));
    return ResultLocked(entry, args, 1);
}

// Shared tail of the peer enumerations: scripted failures, size check, copy and record. The
// callers build the list beforehand, so their connections are moved forward even when the call
// then fails by script.
std::uint32_t Redirector::EnumPeersLocked(const std::string& name, const std::vector<PeerRecord>& peers, void* buffer,
                                          std::uint32_t* size) {
    const char* entry = name.c_str();
    const std::string args = std::string(buffer ? "buffer " : "null ") + (size ? std::to_string(*size) : "null");
    if ((buffer && ScriptedFailureLocked((name + "(buffer)").c_str())) || ScriptedFailureLocked(entry))
        return ResultLocked(entry, args, 0);
    if (!size) {
        FailLocked(win::ERROR_INVALID_PARAMETER);
        return ResultLocked(entry, args, 0);
    }
    // Three peers need 3 * 286 = 858 bytes. When the buffer is smaller, nothing is copied and size
    // receives the 858 for the next try.
    const std::uint32_t needed = static_cast<std::uint32_t>(peers.size() * sizeof(PeerRecord));
    if (buffer && *size < needed) {
        *size = needed;
        FailLocked(win::ERROR_INSUFFICIENT_BUFFER);
        return ResultLocked(entry, args, 0);
    }
    if (buffer && needed) std::memcpy(buffer, peers.data(), needed);
    *size = needed;
    return ResultLocked(entry, args, 1);
}

std::uint32_t Redirector::EnumCallbackConnections(void* buffer, std::uint32_t* size) {
    std::lock_guard<std::mutex> guard(m_lock);
    std::vector<PeerRecord> peers;
    for (Connection& c : m_connections) peers.push_back(PeerOf(c.id, ConnectionUpLocked(c) ? 0 : kConnecting, c.port, c.address));
    return EnumPeersLocked("urEnumCallbackConnections", peers, buffer, size);
}

std::uint32_t Redirector::EnumConnectedClients(void* buffer, std::uint32_t* size) {
    std::lock_guard<std::mutex> guard(m_lock);
    std::vector<PeerRecord> peers;
    for (Connection& c : m_connections)
        if (ConnectionUpLocked(c)) peers.push_back(PeerOf(c.id, 0, c.port, c.address + " (" + c.peer + ")"));
    for (const FakeClient& f : m_override.clients) peers.push_back(PeerOf(f.id, 0, f.port, f.text));
    return EnumPeersLocked("urEnumConnectedClients", peers, buffer, size);
}

// One call with two meanings: if first is a server's id, second is a remote device to bring here;
// otherwise first is a local device and second a callback connection. Servers are checked first,
// so a device id equal to a server's id would be read as the server.
std::uint32_t Redirector::ConnectDeviceToClient(std::uint32_t first, std::uint32_t second) {
    std::lock_guard<std::mutex> guard(m_lock);
    const char* entry = "urConnectDeviceToClient";
    const std::string args = std::to_string(first) + " " + std::to_string(second);
    if (ScriptedFailureLocked(entry)) return ResultLocked(entry, args, 0);
    AdvanceLocked(win::GetTickCount64());
    if (Connection* server = FindServerLocked(first)) {  // a remote device into this desktop
        Device* remote = FindRemoteLocked(*server, second);
        if (!remote) {
            FailLocked(kErrorNotFound);
            return ResultLocked(entry, args, 0);
        }
        if (remote->state != 3 || !ConnectionUpLocked(*server)) {
            FailLocked(kErrorInvalidState);
            return ResultLocked(entry, args, 0);
        }
        // There is no separate connecting state: the device goes on reading 3 until the time is up
        // and then reads 6.
        StartTransitionLocked(*remote, 3, 6, m_override.connectingMs);
        return ResultLocked(entry, args, 1);
    }
    const std::uint32_t deviceId = first, connectionId = second;
    Device* d = FindLocked(deviceId);
    Connection* c = FindConnectionLocked(connectionId);
    if (!d || !c) {
        FailLocked(kErrorNotFound);
        return ResultLocked(entry, args, 0);
    }
    // The connection has to be up at this moment; one still being set up gives kErrorInvalidState,
    // and the caller can try again later.
    if (d->state != 3 || !ConnectionUpLocked(*c)) {
        FailLocked(kErrorInvalidState);
        return ResultLocked(entry, args, 0);
    }
    // Takes effect at once, without a timed step. The stored clientId is what lets
    // ConnectionClosedLocked find the device again when the connection ends.
    d->state = 4;
    d->info.clientId = connectionId;
    SignalLocked();
    return ResultLocked(entry, args, 1);
}

// ---- USB servers and their devices ----

std::uint32_t Redirector::AddServer(const char* address, std::uint16_t port, std::uint32_t option, std::uint32_t* id) {
    // Works like CreateCallbackConnection, with ids from a counter of its own. Remote devices are
    // not attached here; Offers matches them by address whenever they are asked for.
    std::lock_guard<std::mutex> guard(m_lock);
    const char* entry = "urAddServer";
    const std::string args = std::string(address ? "\"" + std::string(address) + "\"" : "null") + " " +
                             std::to_string(port) + " " + std::to_string(option);
    if (ScriptedFailureLocked(entry)) return ResultLocked(entry, args, 0);
    if (!address || !*address || !id) {
        FailLocked(win::ERROR_INVALID_PARAMETER);
        return ResultLocked(entry, args, 0);
    }
    Connection c;
    c.id = m_nextServer++;
    c.address = address;
    c.port = port;
    ConnectLocked(c);
    m_servers.push_back(c);
    *id = c.id;
    return ResultLocked(entry, args + " id " + std::to_string(c.id), 1);
}

std::uint32_t Redirector::EnumServers(void* buffer, std::uint32_t* size) {
    std::lock_guard<std::mutex> guard(m_lock);
    std::vector<PeerRecord> peers;
    for (Connection& c : m_servers) peers.push_back(PeerOf(c.id, ConnectionUpLocked(c) ? 0 : kConnecting, c.port, c.address));
    return EnumPeersLocked("urEnumServers", peers, buffer, size);
}

std::uint32_t Redirector::RemoveServer(std::uint32_t id) {
    std::lock_guard<std::mutex> guard(m_lock);
    const char* entry = "urRemoveServer";
    const std::string args = std::to_string(id);
    if (ScriptedFailureLocked(entry)) return ResultLocked(entry, args, 0);
    Connection* c = FindServerLocked(id);
    if (!c) {
        FailLocked(kErrorNotFound);
        return ResultLocked(entry, args, 0);
    }
    if (c->fd >= 0) ::close(c->fd);
    // The server's devices stay in m_remote with their states and are listed again under any
    // server whose address or peer matches them.
    m_servers.erase(m_servers.begin() + (c - m_servers.data()));
    return ResultLocked(entry, args, 1);
}

std::uint32_t Redirector::EnumRemoteDevices(std::uint32_t serverId, void* buffer, std::uint32_t* size) {
    std::lock_guard<std::mutex> guard(m_lock);
    const char* entry = "urEnumRemoteDevices";
    const std::string args = std::to_string(serverId) + (buffer ? " buffer " : " null ") + (size ? std::to_string(*size) : "null");
    if ((buffer && ScriptedFailureLocked("urEnumRemoteDevices(buffer)")) || ScriptedFailureLocked(entry))
        return ResultLocked(entry, args, 0);
    // server points into m_servers and is used to the end of the call, which nothing can disturb
    // while the lock is held.
    const Connection* server = FindServerLocked(serverId);
    if (!size || !server) {
        FailLocked(size ? kErrorNotFound : win::ERROR_INVALID_PARAMETER);
        return ResultLocked(entry, args, 0);
    }
    AdvanceLocked(win::GetTickCount64());
    std::vector<DeviceRecord> records;
    for (const Device& d : m_remote) {
        if (!Offers(*server, d)) continue;
        DeviceRecord r = RecordOf(d);
        // Two servers entered for the same host both list its devices, each time with the id of
        // the server that was asked.
        r.clientId = server->id;
        records.push_back(r);
    }
    const std::uint32_t needed = static_cast<std::uint32_t>(records.size() * sizeof(DeviceRecord));
    if (buffer && *size < needed) {
        *size = needed;
        FailLocked(win::ERROR_INSUFFICIENT_BUFFER);
        return ResultLocked(entry, args, 0);
    }
    if (buffer && needed) std::memcpy(buffer, records.data(), needed);
    *size = needed;
    return ResultLocked(entry, args, 1);
}

// Each round works out how long to sleep, collects the descriptors, polls, and then handles what
// came in. The lock is taken in short pieces and never held during the poll, since the entry
// points need it. m_usb is read without it: Init sets it before the thread starts, and it is
// released only after the join.
void Redirector::Monitor(int notify) {
    while (!m_stop) {
        int timeout = -1;  // until something happens
        {
            std::lock_guard<std::mutex> guard(m_lock);
            const std::uint64_t now = win::GetTickCount64();
            std::vector<const Device*> timed;
            for (const std::vector<Device>* list : {&m_devices, &m_remote})
                for (const Device& d : *list) timed.push_back(&d);
            for (const Device* p : timed) {
                const Device& d = *p;
                if (d.until == 0) continue;
                // until counts platform time but poll waits in real time, hence the division. 200
                // ms left at a scale of 1.5 make 133.3, rounded up to 134 so that the wake-up does
                // not come just before the change is due. A time already past gives 0, and the
                // shortest wait of all devices wins.
                const double realMs = d.until > now ? (d.until - now) / win::rt::TimeScale() : 0;
                const int ms = d.until > now ? std::max(1, static_cast<int>(std::ceil(realMs))) : 0;
                timeout = timeout < 0 ? ms : std::min(timeout, ms);
            }
        }
        std::vector<pollfd> fds{{m_wake, POLLIN, 0}};
        if (notify >= 0) fds.push_back({notify, POLLIN, 0});
        // Ids are kept instead of pointers, because m_connections may change while the lock is
        // released for the poll.
        std::vector<std::uint32_t> watched;  // the up connections, after the fixed entries
        {
            std::lock_guard<std::mutex> guard(m_lock);
            for (const Connection& c : m_connections) {
                if (!c.up) continue;
                fds.push_back({c.fd, static_cast<short>(POLLIN | POLLRDHUP), 0});
                watched.push_back(c.id);
            }
        }
        // With a notify descriptor and two connections that are up, slot 0 is the wake-up, 1
        // notify, 2 and 3 the connections, and libusb's descriptors start at 4.
        const std::size_t connectionsFirst = fds.size() - watched.size();
        const std::size_t usbFirst = fds.size();
        if (m_usb) {
            if (const libusb_pollfd** usb = libusb_get_pollfds(m_usb)) {
                for (const libusb_pollfd** p = usb; *p; ++p) fds.push_back({(*p)->fd, static_cast<short>((*p)->events), 0});
                libusb_free_pollfds(usb);
            }
        }
        // A failed poll, for instance one interrupted by a signal, leaves no results to look at,
        // so the round starts over.
        if (::poll(fds.data(), fds.size(), timeout) < 0) continue;
        if (m_stop) break;
        if (fds[0].revents & POLLIN) {
            std::uint64_t count = 0;
            // Reading sets the eventfd back to 0; otherwise the next poll would return at once,
            // again and again.
            const ssize_t drained = ::read(m_wake, &count, sizeof count);
            (void)drained;
        }
        {
            std::lock_guard<std::mutex> guard(m_lock);
            for (std::size_t i = 0; i < watched.size(); ++i) {
                if (fds[connectionsFirst + i].revents == 0) continue;
                Connection* c = FindConnectionLocked(watched[i]);
                if (!c || !c->up) continue;
                char data[512];
                const ssize_t n = ::recv(c->fd, data, sizeof data, MSG_DONTWAIT);  // nothing is spoken: dropped
                // 0 bytes means that the peer has closed. The errors excluded here only mean that
                // there is nothing to read now, so the connection stays.
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                    ConnectionClosedLocked(*c);
            }
        }
        bool reread = false;
        if (notify >= 0 && (fds[1].revents & POLLIN)) {
            alignas(inotify_event) char events[4096];
            ssize_t n;
            // One read can return several events of different lengths, so the inner loop steps by
            // the header plus e->len. Reading goes on until the non-blocking descriptor has no
            // more.
            while ((n = ::read(notify, events, sizeof events)) > 0) {
                for (char* p = events; p < events + n;) {
                    const auto* e = reinterpret_cast<const inotify_event*>(p);
                    // Other names in the folder are ignored. The calls file is one of them:
                    // recording a call also wakes this loop, and the next round then includes any
                    // transition that call began in its timeout.
                    if (e->len && std::strcmp(e->name, "override") == 0) reread = true;
                    p += sizeof(inotify_event) + e->len;
                }
            }
        }
        bool usbEvents = false;
        for (std::size_t i = usbFirst; i < fds.size(); ++i) usbEvents = usbEvents || fds[i].revents != 0;
        if (usbEvents) {
            timeval zero{0, 0};
            // The zero timeout handles what is pending without waiting. HotplugChanged runs inside
            // this call, so the flag is set before it is tested below.
            libusb_handle_events_timeout_completed(m_usb, &zero, nullptr);
        }
        std::lock_guard<std::mutex> guard(m_lock);
        // While an override is in force, a hotplug change is cleared and otherwise ignored.
        // Deleting the override sets reread, and that read scans the machine's devices anew.
        if (reread || (m_usbChanged.exchange(false) && !m_haveOverride)) ReadSourcesLocked();
        AdvanceLocked(win::GetTickCount64());
    }
    if (notify >= 0) ::close(notify);
}

}  // namespace usbrdr
