// Display devices and their modes (user32), from the monitors that a test or the setting
// <root>/sysinfo/displays defines: one "[display]" section per device (keys name, string,
// primary, attached, mode, registry, modes, position "x,y", work "left,top,right,bottom"; a mode
// is "1920x1080x32@60"). Without the setting there is no display. A mode set for the session is written back to the setting, so every
// process sees it.
#pragma once
#include "platform/rt/WinError.h"
#include "platform/rt/WinTypes.h"
#include "platform/ui/window/WindowPlacement.h"

#include <string>
#include <vector>

namespace win {

struct POINTL {
    LONG x;
    LONG y;
};

struct DEVMODEW {
    WCHAR dmDeviceName[32];
    WORD dmSpecVersion;
    WORD dmDriverVersion;
    WORD dmSize;
    WORD dmDriverExtra;
    DWORD dmFields;
    union {
        struct {
            SHORT dmOrientation;
            SHORT dmPaperSize;
            SHORT dmPaperLength;
            SHORT dmPaperWidth;
            SHORT dmScale;
            SHORT dmCopies;
            SHORT dmDefaultSource;
            SHORT dmPrintQuality;
        } printer;
        struct {
            POINTL dmPosition;
            DWORD dmDisplayOrientation;
            DWORD dmDisplayFixedOutput;
        } display;
    };
    SHORT dmColor;
    SHORT dmDuplex;
    SHORT dmYResolution;
    SHORT dmTTOption;
    SHORT dmCollate;
    WCHAR dmFormName[32];
    WORD dmLogPixels;
    DWORD dmBitsPerPel;
    DWORD dmPelsWidth;
    DWORD dmPelsHeight;
    DWORD dmDisplayFlags;
    DWORD dmDisplayFrequency;
    DWORD dmICMMethod;
    DWORD dmICMIntent;
    DWORD dmMediaType;
    DWORD dmDitherType;
    DWORD dmReserved1;
    DWORD dmReserved2;
    DWORD dmPanningWidth;
    DWORD dmPanningHeight;
};
using LPDEVMODEW = DEVMODEW*;
static_assert(sizeof(DEVMODEW) == 220);

struct DISPLAY_DEVICEW {
    DWORD cb;
    WCHAR DeviceName[32];
    WCHAR DeviceString[128];
    DWORD StateFlags;
    WCHAR DeviceID[128];
    WCHAR DeviceKey[128];
};
using PDISPLAY_DEVICEW = DISPLAY_DEVICEW*;

constexpr DWORD DISPLAY_DEVICE_ATTACHED_TO_DESKTOP = 0x00000001;
constexpr DWORD DISPLAY_DEVICE_ACTIVE = 0x00000001;
constexpr DWORD DISPLAY_DEVICE_PRIMARY_DEVICE = 0x00000004;
constexpr DWORD DISPLAY_DEVICE_MIRRORING_DRIVER = 0x00000008;

constexpr DWORD DM_POSITION = 0x00000020;
constexpr DWORD DM_DISPLAYORIENTATION = 0x00000080;
constexpr DWORD DM_BITSPERPEL = 0x00040000;
constexpr DWORD DM_PELSWIDTH = 0x00080000;
constexpr DWORD DM_PELSHEIGHT = 0x00100000;
constexpr DWORD DM_DISPLAYFLAGS = 0x00200000;
constexpr DWORD DM_DISPLAYFREQUENCY = 0x00400000;

constexpr DWORD DMDO_DEFAULT = 0;
constexpr DWORD DMDO_90 = 1;
constexpr DWORD DMDO_180 = 2;
constexpr DWORD DMDO_270 = 3;

constexpr DWORD ENUM_CURRENT_SETTINGS = static_cast<DWORD>(-1);
constexpr DWORD ENUM_REGISTRY_SETTINGS = static_cast<DWORD>(-2);

constexpr DWORD CDS_UPDATEREGISTRY = 0x00000001;
constexpr DWORD CDS_TEST = 0x00000002;
constexpr DWORD CDS_FULLSCREEN = 0x00000004;
constexpr DWORD CDS_GLOBAL = 0x00000008;
constexpr DWORD CDS_SET_PRIMARY = 0x00000010;
constexpr DWORD CDS_NORESET = 0x10000000;
constexpr DWORD CDS_RESET = 0x40000000;

constexpr LONG DISP_CHANGE_SUCCESSFUL = 0;
constexpr LONG DISP_CHANGE_RESTART = 1;
constexpr LONG DISP_CHANGE_FAILED = -1;
constexpr LONG DISP_CHANGE_BADMODE = -2;
constexpr LONG DISP_CHANGE_NOTUPDATED = -3;
constexpr LONG DISP_CHANGE_BADFLAGS = -4;
constexpr LONG DISP_CHANGE_BADPARAM = -5;

// Adapters (device null) by index, or the one monitor of an adapter (index 0). cb must be set.
BOOL EnumDisplayDevicesW(LPCWSTR device, DWORD index, PDISPLAY_DEVICEW info, DWORD flags);
// The mode list of a device (null: the primary one) by index, or its current or registry mode.
BOOL EnumDisplaySettingsW(LPCWSTR device, DWORD modeNumber, LPDEVMODEW mode);
// The fields dmFields names are checked against the device's modes (DISP_CHANGE_BADMODE when
// none matches). CDS_TEST only checks; flags 0 sets the mode for the session, CDS_UPDATEREGISTRY
// also stores it as the registry mode. A null mode restores the registry mode.
LONG ChangeDisplaySettingsExW(LPCWSTR device, LPDEVMODEW mode, HWND window, DWORD flags, LPVOID parameter);

namespace detail {
struct DisplayMode {
    DWORD width = 0, height = 0, bitsPerPel = 32, frequency = 60;
    bool operator==(const DisplayMode&) const = default;
};
struct DisplayDevice {
    std::u16string name;  // \\.\DISPLAY1
    std::u16string description = u"Kestrova Display Adapter";
    bool primary = false;
    bool attached = true;
    DisplayMode current;
    DisplayMode registry;
    std::vector<DisplayMode> modes;  // the current and registry modes are added when missing
    POINT position{0, 0};            // top-left corner on the virtual screen
    RECT work{};                     // the work area on the virtual screen; empty: the whole display
};
std::vector<DisplayDevice> ReadDisplays();
}  // namespace detail

namespace test {
// Replaces the displays of the current root.
bool SetDisplays(const std::vector<detail::DisplayDevice>& displays);
}  // namespace test

}  // namespace win
