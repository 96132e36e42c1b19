/*
 * Keeps one list of the windows that asked for device changes and sends WM_DEVICECHANGE to those
 * an event matches. Registering checks the filter and the window, then stores an entry whose id
 * serves as the handle; unregistering erases by that id. Raising an event gathers its targets
 * under the registry's lock and sends only after releasing it.
 */
#include "platform/ui/window/DeviceNotify.h"

#include "platform/rt/WinError.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Window.h"

#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace win {

namespace {

struct Registration {
    HWND window = nullptr;
    GUID interfaceClass{};
    bool allClasses = false;
};

struct Registry {
    std::mutex lock;
    std::map<std::uintptr_t, Registration> entries;
    // Starts at 1 because a null handle means failure. Ids only count up, so a released handle
    // does not come to name a later registration.
    std::uintptr_t next = 1;
};

Registry& Notifications() {
    static auto* registry = new Registry;  // kept: windows may unregister while statics go
    return *registry;
}

}  // namespace

HDEVNOTIFY RegisterDeviceNotificationW(HANDLE recipient, void* filter, DWORD flags) {
    const auto* header = static_cast<const DEV_BROADCAST_HDR*>(filter);
    // Flag bits other than DEVICE_NOTIFY_ALL_INTERFACE_CLASSES refuse the call: 4 leaves 0 and
    // passes, 1 leaves 1 and fails. The size must reach dbcc_name, so that the class read below
    // lies inside the caller's filter.
    if ((flags & ~DEVICE_NOTIFY_ALL_INTERFACE_CLASSES) != DEVICE_NOTIFY_WINDOW_HANDLE || !header ||
        header->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE ||
        header->dbch_size < offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const HWND window = static_cast<HWND>(recipient);
    if (!IsWindow(window)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    Registration entry;
    entry.window = window;
    entry.interfaceClass = static_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(filter)->dbcc_classguid;
    entry.allClasses = (flags & DEVICE_NOTIFY_ALL_INTERFACE_CLASSES) != 0;
    Registry& registry = Notifications();
    std::lock_guard<std::mutex> hold(registry.lock);
    const std::uintptr_t id = registry.next++;
    registry.entries[id] = entry;
    return reinterpret_cast<HDEVNOTIFY>(id);
}

BOOL UnregisterDeviceNotification(HDEVNOTIFY handle) {
    Registry& registry = Notifications();
    std::lock_guard<std::mutex> hold(registry.lock);
    if (registry.entries.erase(reinterpret_cast<std::uintptr_t>(handle)) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

namespace test {

int RaiseDeviceChange(WPARAM event, const GUID& interfaceClass, const std::u16string& deviceName) {
    // Sending happens outside the lock because a window procedure may register or unregister while
    // it handles the message, and this mutex is not recursive.
    std::vector<HWND> windows;
    {
        Registry& registry = Notifications();
        std::lock_guard<std::mutex> hold(registry.lock);
        for (const auto& [id, entry] : registry.entries) {
            const bool match = event == DBT_DEVNODES_CHANGED || entry.allClasses ||
                               std::memcmp(&entry.interfaceClass, &interfaceClass, sizeof(GUID)) == 0;
            bool seen = false;
            // A window with several matching registrations is told once.
            for (HWND w : windows) seen = seen || w == entry.window;
            if (match && !seen) windows.push_back(entry.window);
        }
    }
    // The record as the system makes it: header, class and the terminated name.
    const std::size_t size = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) +
                             (deviceName.size() + 1) * sizeof(WCHAR);
    // With 2-byte characters the name "x" takes 28 + 2 * 2 = 32 bytes. The buffer ends with this
    // call, so a receiver must copy what it keeps.
    std::vector<unsigned char> bytes(size, 0);
    auto* record = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(bytes.data());
    record->dbcc_size = static_cast<DWORD>(size);
    record->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    record->dbcc_classguid = interfaceClass;
    std::memcpy(record->dbcc_name, deviceName.c_str(), (deviceName.size() + 1) * sizeof(WCHAR));
    const LPARAM lParam = event == DBT_DEVNODES_CHANGED ? 0 : reinterpret_cast<LPARAM>(record);
    int told = 0;
    for (HWND window : windows) {
        // A handler that ran earlier in this loop may have destroyed the window; it is then
        // neither sent to nor counted.
        if (!IsWindow(window)) continue;
        SendMessageW(window, WM_DEVICECHANGE, event, lParam);
        ++told;
    }
    return told;
}

int DeviceNotificationCount(HWND window) {
    Registry& registry = Notifications();
    std::lock_guard<std::mutex> hold(registry.lock);
    int count = 0;
    for (const auto& [id, entry] : registry.entries) count += entry.window == window ? 1 : 0;
    return count;
}

}  // namespace test

}  // namespace win
