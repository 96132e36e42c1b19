// Device-change notifications: a window asks for WM_DEVICECHANGE about the devices of one
// interface class (DBT_DEVTYP_DEVICEINTERFACE); arrivals and removals of that class, and the
// general "device nodes changed" notice, are then sent to it.
#pragma once
#include "platform/ui/window/WinUser.h"

#include <string>

namespace win {

constexpr UINT WM_DEVICECHANGE = 0x0219;
constexpr UINT WM_ENDSESSION = 0x0016;

constexpr WPARAM DBT_DEVNODES_CHANGED = 0x0007;
constexpr WPARAM DBT_DEVICEARRIVAL = 0x8000;
constexpr WPARAM DBT_DEVICEREMOVECOMPLETE = 0x8004;
constexpr DWORD DBT_DEVTYP_DEVICEINTERFACE = 0x00000005;
constexpr DWORD DEVICE_NOTIFY_WINDOW_HANDLE = 0x00000000;
constexpr DWORD DEVICE_NOTIFY_ALL_INTERFACE_CLASSES = 0x00000004;

struct DEV_BROADCAST_HDR {
    DWORD dbch_size;
    DWORD dbch_devicetype;
    DWORD dbch_reserved;
};

struct DEV_BROADCAST_DEVICEINTERFACE_W {
    DWORD dbcc_size;
    DWORD dbcc_devicetype;
    DWORD dbcc_reserved;
    GUID dbcc_classguid;
    WCHAR dbcc_name[1];   // the device's name, as long as dbcc_size says
};

struct HDEVNOTIFY__;
using HDEVNOTIFY = HDEVNOTIFY__*;

// Null with ERROR_INVALID_PARAMETER for another recipient kind or filter type, and with
// ERROR_INVALID_WINDOW_HANDLE for a window that is none.
HDEVNOTIFY RegisterDeviceNotificationW(HANDLE recipient, void* filter, DWORD flags);
BOOL UnregisterDeviceNotification(HDEVNOTIFY handle);

namespace test {

// A device of the class arrives or goes (DBT_DEVICEARRIVAL, DBT_DEVICEREMOVECOMPLETE): every
// window registered for the class (or for all classes) is sent WM_DEVICECHANGE with the
// interface record. DBT_DEVNODES_CHANGED goes to every registered window with lParam 0. The
// number of windows told.
int RaiseDeviceChange(WPARAM event, const GUID& interfaceClass, const std::u16string& deviceName);
// The registrations now in force, and their windows.
int DeviceNotificationCount(HWND window);

}  // namespace test

}  // namespace win
