/*
 * Answers queries for system metrics and parameters. A metric is looked up in a fixed table first
 * and otherwise computed at each call from the monitors or the session table, so changes there
 * show at once. Among the parameters, only the foreground lock timeout is stored: it lives in the
 * current user's registry, where it is read and written anew each time. The others are constants
 * or come from the primary monitor.
 */
#include "platform/ui/window/SystemMetrics.h"

#include "platform/process/Process.h"
#include "platform/registry/Registry.h"
#include "platform/rt/WinError.h"
#include "platform/session/SessionStore.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Monitor.h"

#include <utility>

namespace win {

namespace {

// The fixed metrics; the frame sizes agree with the window frames (a sizing frame is
// SM_CXFRAME plus SM_CXPADDEDBORDER).
constexpr std::pair<int, int> kFixed[] = {
    {SM_CXVSCROLL, 17},       {SM_CYHSCROLL, 17},      {SM_CYCAPTION, 23},      {SM_CXBORDER, 1},
    {SM_CYBORDER, 1},         {SM_CXDLGFRAME, 3},      {SM_CYDLGFRAME, 3},      {SM_CYVTHUMB, 17},
    {SM_CXHTHUMB, 17},        {SM_CXICON, 32},         {SM_CYICON, 32},         {SM_CXCURSOR, 32},
    {SM_CYCURSOR, 32},        {SM_CYMENU, 20},         {SM_CYKANJIWINDOW, 0},   {SM_MOUSEPRESENT, 1},
    {SM_CYVSCROLL, 17},       {SM_CXHSCROLL, 17},      {SM_DEBUG, 0},           {SM_SWAPBUTTON, 0},
    {SM_CXMIN, 136},          {SM_CYMIN, 39},          {SM_CXSIZE, 36},         {SM_CYSIZE, 22},
    {SM_CXFRAME, 4},          {SM_CYFRAME, 4},         {SM_CXMINTRACK, 136},    {SM_CYMINTRACK, 39},
    {SM_CXDOUBLECLK, 4},      {SM_CYDOUBLECLK, 4},     {SM_CXICONSPACING, 75},  {SM_CYICONSPACING, 75},
    {SM_MENUDROPALIGNMENT, 0}, {SM_CMOUSEBUTTONS, 5},  {SM_CXEDGE, 2},          {SM_CYEDGE, 2},
    {SM_CXMINSPACING, 160},   {SM_CYMINSPACING, 28},   {SM_CXSMICON, 16},       {SM_CYSMICON, 16},
    {SM_CYSMCAPTION, 17},     {SM_CXSMSIZE, 22},       {SM_CYSMSIZE, 22},       {SM_CXMENUSIZE, 19},
    {SM_CYMENUSIZE, 19},      {SM_ARRANGE, 8},         {SM_CXMINIMIZED, 160},   {SM_CYMINIMIZED, 28},
    {SM_NETWORK, 3},          {SM_CLEANBOOT, 0},       {SM_CXDRAG, 4},          {SM_CYDRAG, 4},
    {SM_SHOWSOUNDS, 0},       {SM_CXMENUCHECK, 15},    {SM_CYMENUCHECK, 15},    {SM_SLOWMACHINE, 0},
    {SM_MIDEASTENABLED, 0},   {SM_MOUSEWHEELPRESENT, 1}, {SM_SAMEDISPLAYFORMAT, 1}, {SM_CXFOCUSBORDER, 1},
    {SM_CYFOCUSBORDER, 1},    {SM_MOUSEHORIZONTALWHEELPRESENT, 1}, {SM_CXPADDEDBORDER, 4},
};

// 4 + 4 from the table above; change them together, since the maximized and tracking sizes are
// built on this sum.
constexpr int kSizingFrame = 8;   // SM_CXFRAME + SM_CXPADDEDBORDER
// In milliseconds, that is 200 seconds.
constexpr DWORD kDefaultForegroundLockTimeout = 200000;
constexpr const char16_t* kDesktopKey = u"Control Panel\\Desktop";
constexpr const char16_t* kLockTimeoutValue = u"ForegroundLockTimeout";

// Falls back to the default when the key or value is missing, or when the value is not a DWORD of
// exactly four bytes.
DWORD ReadForegroundLockTimeout() {
    HKEY key = nullptr;
    DWORD value = kDefaultForegroundLockTimeout;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kDesktopKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return value;
    // size goes in as the room available and comes back as the bytes stored, which is why it is
    // checked again after the call.
    DWORD type = 0, stored = 0, size = sizeof stored;
    if (RegQueryValueExW(key, kLockTimeoutValue, nullptr, &type, reinterpret_cast<LPBYTE>(&stored), &size) ==
            ERROR_SUCCESS &&
        type == REG_DWORD && size == sizeof stored)
        value = stored;
    RegCloseKey(key);
    return value;
}

// Creates the key if it is not there yet, so the first write works in a fresh registry.
bool WriteForegroundLockTimeout(DWORD value) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kDesktopKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        return false;
    LSTATUS s = RegSetValueExW(key, kLockTimeoutValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(key);
    // Registry functions return their error instead of setting the last error, so it is passed on
    // here for the caller of SystemParametersInfoW.
    if (s != ERROR_SUCCESS) SetLastError(static_cast<DWORD>(s));
    return s == ERROR_SUCCESS;
}

}  // namespace

// The table wins over the switch, so an index listed there never reaches a case below. An unknown
// index gives 0, which cannot be told from a metric whose value is 0.
int GetSystemMetrics(int index) {
    for (auto [i, v] : kFixed)
        if (i == index) return v;
    switch (index) {
    case SM_CXSCREEN: {
        RECT r = ui_detail::PrimaryMonitor().rect;
        return r.right - r.left;
    }
    case SM_CYSCREEN: {
        RECT r = ui_detail::PrimaryMonitor().rect;
        return r.bottom - r.top;
    }
    case SM_CXFULLSCREEN: {
        RECT w = ui_detail::PrimaryMonitor().work;
        return w.right - w.left;
    }
    case SM_CYFULLSCREEN: {
        RECT w = ui_detail::PrimaryMonitor().work;
        // The client height of a maximized window: a work area 1040 high leaves 1040 - 23 = 1017.
        return w.bottom - w.top - GetSystemMetrics(SM_CYCAPTION);
    }
    case SM_CXMAXIMIZED: {
        RECT w = ui_detail::PrimaryMonitor().work;
        // A maximized window pushes its sizing frame past the work area on both sides: a width of
        // 1920 gives 1920 + 16 = 1936.
        return w.right - w.left + 2 * kSizingFrame;
    }
    case SM_CYMAXIMIZED: {
        RECT w = ui_detail::PrimaryMonitor().work;
        return w.bottom - w.top + 2 * kSizingFrame;
    }
    case SM_CXMAXTRACK: {
        RECT v = ui_detail::VirtualScreen();
        // Measured over all monitors together, with both frames and 4 more: 1920 gives 1940.
        return v.right - v.left + 2 * kSizingFrame + 4;
    }
    case SM_CYMAXTRACK: {
        RECT v = ui_detail::VirtualScreen();
        return v.bottom - v.top + 2 * kSizingFrame + 4;
    }
    case SM_REMOTESESSION: {
        // A session whose client protocol is not the console's is a remote one.
        DWORD session = 0;
        if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) return 0;
        detail::SessionTable table = detail::ReadSessionTable();
        const detail::SessionRecord* record = table.Find(session);
        // A session without a record counts as local.
        return record && record->protocol != WTS_PROTOCOL_TYPE_CONSOLE ? 1 : 0;
    }
    case SM_XVIRTUALSCREEN: return ui_detail::VirtualScreen().left;
    case SM_YVIRTUALSCREEN: return ui_detail::VirtualScreen().top;
    case SM_CXVIRTUALSCREEN: {
        RECT v = ui_detail::VirtualScreen();
        return v.right - v.left;
    }
    case SM_CYVIRTUALSCREEN: {
        RECT v = ui_detail::VirtualScreen();
        return v.bottom - v.top;
    }
    case SM_CMONITORS: return static_cast<int>(ui_detail::Monitors().size());
    default: return 0;
    }
}

// In milliseconds.
UINT GetDoubleClickTime() { return 500; }

BOOL SystemParametersInfoW(UINT action, UINT uiParam, LPVOID pvParam, UINT winIni) {
    // Guards the actions that write through pvParam: a null pointer sets the last error and ends
    // the call with FALSE.
    auto needOut = [&]() {
        if (pvParam) return true;
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    };
    switch (action) {
    case SPI_GETWORKAREA:
        if (!needOut()) return FALSE;
        *static_cast<RECT*>(pvParam) = ui_detail::PrimaryMonitor().work;
        return TRUE;
    case SPI_GETFOREGROUNDLOCKTIMEOUT:
        if (!needOut()) return FALSE;
        *static_cast<DWORD*>(pvParam) = ReadForegroundLockTimeout();
        return TRUE;
    // needOut must not be used here, because a null pointer is the valid timeout 0.
    case SPI_SETFOREGROUNDLOCKTIMEOUT: {
        // The value travels in the pointer itself.
        auto value = static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(pvParam));
        // Written to the registry whatever winIni says; the flags only decide about the broadcast.
        if (!WriteForegroundLockTimeout(value)) return FALSE;
        // Sent after the write, so a window that reads the timeout in response gets the new value.
        // SendNotifyMessageW does not wait for windows of other threads.
        if (winIni & SPIF_SENDCHANGE) SendNotifyMessageW(HWND_BROADCAST, WM_SETTINGCHANGE, action, 0);
        return TRUE;
    }
    case SPI_GETMOUSEHOVERTIME:
    case SPI_GETMOUSEHOVERWIDTH:
    case SPI_GETMOUSEHOVERHEIGHT:
    case SPI_GETWHEELSCROLLLINES:
        if (!needOut()) return FALSE;
        *static_cast<UINT*>(pvParam) = action == SPI_GETMOUSEHOVERTIME ? 400 : action == SPI_GETWHEELSCROLLLINES ? 3 : 4;
        return TRUE;
    default:
        (void)uiParam;
        // Any action not listed fails, and pvParam is left untouched.
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
}

}  // namespace win
