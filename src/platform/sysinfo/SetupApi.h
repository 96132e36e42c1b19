// setupapi's device-information sets, for the one device class the system asks about: the
// keyboards, read from the kernel's input devices (/proc/bus/input/devices) unless a test gives
// its own list. Every other class answers an empty set.
#pragma once
#include "platform/rt/WinError.h"
#include "platform/rt/WinTypes.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace win {

using HDEVINFO = void*;

struct SP_DEVINFO_DATA {
    DWORD cbSize;
    GUID ClassGuid;
    DWORD DevInst;
    ULONG_PTR Reserved;
};
using PSP_DEVINFO_DATA = SP_DEVINFO_DATA*;

constexpr DWORD DIGCF_DEFAULT = 0x00000001;
constexpr DWORD DIGCF_PRESENT = 0x00000002;
constexpr DWORD DIGCF_ALLCLASSES = 0x00000004;
constexpr DWORD DIGCF_PROFILE = 0x00000008;
constexpr DWORD DIGCF_DEVICEINTERFACE = 0x00000010;

constexpr DWORD ERROR_INVALID_USER_BUFFER = 1784;

// The keyboard device setup class, {4D36E96B-E325-11CE-BFC1-08002BE10318}.
inline constexpr GUID GUID_DEVCLASS_KEYBOARD{0x4D36E96B, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

// A set of the class's devices as they are now; INVALID_HANDLE_VALUE with ERROR_INVALID_PARAMETER
// without a class (and without DIGCF_ALLCLASSES).
HDEVINFO SetupDiGetClassDevsW(const GUID* classGuid, LPCWSTR enumerator, HWND parent, DWORD flags);
// The device at index; FALSE with ERROR_NO_MORE_ITEMS past the last one, ERROR_INVALID_USER_BUFFER
// when cbSize is not sizeof(SP_DEVINFO_DATA), ERROR_INVALID_HANDLE for a set that is not one.
BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, PSP_DEVINFO_DATA data);
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set);

namespace detail {
// The names of the keyboards in the text of /proc/bus/input/devices: the devices whose key
// bitmap holds the first 31 keys (Escape, the digits and the first letters), as real keyboards
// do and power buttons, lid switches and mice do not.
std::vector<std::u16string> KeyboardsInInputDevices(std::string_view text);
}  // namespace detail

namespace test {
// The keyboards this process sees instead of the kernel's (names only); nullopt reads the kernel's again.
void SetKeyboards(std::optional<std::vector<std::u16string>> names);
}  // namespace test

}  // namespace win
