// comctl32's and UxTheme's module functions and their test settings.
#include "platform/rt/WinError.h"
#include "platform/ui/controls/CommCtrl.h"
#include "platform/ui/controls/CommCtrlTest.h"
#include "platform/ui/controls/UxTheme.h"
#include "platform/ui/window/Window.h"

#include <atomic>
#include <mutex>
#include <set>
#include <string>

namespace win {

namespace {

// Answers the module-level calls of comctl32 and UxTheme from process-wide state that tests can
// change. The version numbers and the two theme switches are atomics, so a test setter and a
// reader need no lock between them. Theme handles are heap objects listed in a set under a mutex.
// OpenThemeData adds a handle and CloseThemeData gives it up, and that set alone decides whether a
// handle is live.
constexpr DWORD kMajor = 6;
constexpr DWORD kMinor = 10;
constexpr DWORD kBuild = 19041;

std::atomic<DWORD> g_major{kMajor};
std::atomic<DWORD> g_minor{kMinor};
std::atomic<bool> g_appThemed{true};
std::atomic<bool> g_themeActive{true};

struct Theme {
    std::u16string classList;
};
std::mutex g_themeLock;
std::set<HTHEME>& Themes() {
    // Allocated once and not freed, so the set outlives static destruction and a late
    // CloseThemeData still finds it.
    static auto* themes = new std::set<HTHEME>;
    return *themes;
}
}  // namespace

BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX* init) {
    // dwICC is not consulted, so any combination of class bits succeeds.
    if (!init || init->dwSize != sizeof(INITCOMMONCONTROLSEX)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

HRESULT DllGetVersion(DLLVERSIONINFO* info) {
    if (!info) return E_POINTER;
    // The size is checked before anything is written, so a refused record keeps its contents.
    if (info->cbSize != sizeof(DLLVERSIONINFO) && info->cbSize != sizeof(DLLVERSIONINFO2)) return E_INVALIDARG;
    info->dwMajorVersion = g_major.load();
    info->dwMinorVersion = g_minor.load();
    info->dwBuildNumber = kBuild;
    info->dwPlatformID = DLLVER_PLATFORM_NT;
    if (info->cbSize == sizeof(DLLVERSIONINFO2)) {
        // The cast relies on info1 being the first member; cbSize has shown that the caller's
        // record is the longer one.
        auto* info2 = reinterpret_cast<DLLVERSIONINFO2*>(info);
        info2->dwFlags = 0;
        // Major goes to bits 48 up, minor to 32 and build to 16: 6.10.19041 gives
        // 0x0006000A4A610000.
        info2->ullVersion = (static_cast<ULONGLONG>(info->dwMajorVersion) << 48) |
                            (static_cast<ULONGLONG>(info->dwMinorVersion) << 32) |
                            (static_cast<ULONGLONG>(kBuild) << 16);
    }
    return S_OK;
}

BOOL IsAppThemed() { return g_appThemed.load() ? TRUE : FALSE; }
BOOL IsThemeActive() { return g_themeActive.load() ? TRUE : FALSE; }

HTHEME OpenThemeData(HWND window, LPCWSTR classList) {
    (void)window;
    // Either switch being off is enough to refuse a handle.
    if (!g_themeActive.load() || !g_appThemed.load()) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    if (!classList || !*classList) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto* theme = reinterpret_cast<HTHEME>(new Theme{classList});
    std::lock_guard<std::mutex> guard(g_themeLock);
    Themes().insert(theme);
    return theme;
}

HRESULT CloseThemeData(HTHEME theme) {
    std::lock_guard<std::mutex> guard(g_themeLock);
    // Erasing comes first: a null, unknown or already closed handle is not in the set and is never
    // dereferenced.
    if (!Themes().erase(theme)) return E_HANDLE;
    delete reinterpret_cast<Theme*>(theme);
    return S_OK;
}

HRESULT SetWindowTheme(HWND window, LPCWSTR subAppName, LPCWSTR subIdList) {
    (void)subAppName;
    (void)subIdList;
    return IsWindow(window) ? S_OK : E_HANDLE;
}

void test::SetCommonControlsVersion(DWORD major, DWORD minor) {
    if (major == 0 && minor == 0) {
        major = kMajor;
        minor = kMinor;
    }
    g_major.store(major);
    g_minor.store(minor);
}

void test::SetThemeState(bool appThemed, bool active) {
    g_appThemed.store(appThemed);
    g_themeActive.store(active);
}

}  // namespace win
