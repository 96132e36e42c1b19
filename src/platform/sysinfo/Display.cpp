/*
 * Keeps the display devices in the displays setting and answers the enumeration and mode-change
 * calls from it. Nothing is cached: each of these calls parses the setting anew into device
 * records, and indexes, names and modes refer to that fresh list. A mode change alters one record
 * and writes the whole list back, so the reader and the writer here must agree on keys and text
 * formats.
 */
#include "platform/sysinfo/Display.h"

#include "platform/sysinfo/Settings.h"
#include "platform/text/Text.h"

#include <cstdio>
#include <cstring>
#include <mutex>

namespace win {
namespace {

std::mutex g_lock;

// Depth and rate are optional: 1024x768 yields two numbers and keeps 32 and 60, and 1024x768x16
// replaces the depth only. On false m is left untouched, which ReadDisplays relies on to keep a
// device's default values.
bool ParseMode(const std::string& text, detail::DisplayMode& m) {
    unsigned w = 0, h = 0, b = 32, f = 60;
    int n = std::sscanf(text.c_str(), "%ux%ux%u@%u", &w, &h, &b, &f);
    if (n < 2 || w == 0 || h == 0) return false;
    m = {w, h, b, f};
    return true;
}

std::string PointText(const POINT& p) { return std::to_string(p.x) + "," + std::to_string(p.y); }

std::string RectText(const RECT& r) {
    return std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
           std::to_string(r.bottom);
}

std::string ModeText(const detail::DisplayMode& m) {
    return std::to_string(m.width) + "x" + std::to_string(m.height) + "x" + std::to_string(m.bitsPerPel) + "@" +
           std::to_string(m.frequency);
}

// Width 0 marks a mode that was not set, so it is not listed. A mode equal in all four values is
// dropped, which lets callers add the current and registry modes without looking first. New modes
// go to the end because EnumDisplaySettingsW uses the position as the mode number.
void AddMode(std::vector<detail::DisplayMode>& modes, const detail::DisplayMode& m) {
    if (m.width == 0) return;
    for (const auto& x : modes)
        if (x == m) return;
    modes.push_back(m);
}

// Cuts the text to capacity - 1 units and terminates it, so 32 holds at most 31 characters. The
// capacity must be at least 1, or the subtraction wraps around.
void Copy(WCHAR* out, std::size_t capacity, const std::u16string& text) {
    std::size_t n = std::min(text.size(), capacity - 1);
    std::memcpy(out, text.data(), n * sizeof(WCHAR));
    out[n] = 0;
}

void FillMode(const detail::DisplayDevice& d, const detail::DisplayMode& m, LPDEVMODEW out) {
    // Saved first because the memset covers this field; the caller's value is put back below.
    const WORD extra = out->dmDriverExtra;
    // Clearing stops before dmICMMethod, so the fields from there on keep what the caller had in
    // them.
    std::memset(out, 0, offsetof(DEVMODEW, dmICMMethod));
    // \\.\DISPLAY1 is reported as DISPLAY1. A name without a backslash stays whole, since npos + 1
    // is 0.
    Copy(out->dmDeviceName, 32, d.name.substr(d.name.find_last_of(u'\\') + 1));
    out->dmSpecVersion = 0x0401;
    out->dmSize = sizeof(DEVMODEW);
    out->dmDriverExtra = extra;
    out->dmFields = DM_BITSPERPEL | DM_PELSWIDTH | DM_PELSHEIGHT | DM_DISPLAYFLAGS | DM_DISPLAYFREQUENCY | DM_POSITION |
                    DM_DISPLAYORIENTATION;
    out->dmBitsPerPel = m.bitsPerPel;
    out->dmPelsWidth = m.width;
    out->dmPelsHeight = m.height;
    out->dmDisplayFrequency = m.frequency;
    out->display.dmPosition = {d.position.x, d.position.y};
}

// The device a name means: null or empty is the primary device.
int FindDevice(const std::vector<detail::DisplayDevice>& all, LPCWSTR name) {
    // The first match wins. A null or empty name also ends in -1 when no device is marked primary.
    for (std::size_t i = 0; i < all.size(); ++i) {
        if ((!name || !*name) ? all[i].primary : _wcsicmp(all[i].name.c_str(), name) == 0)
            return static_cast<int>(i);
    }
    return -1;
}

bool Write(const std::vector<detail::DisplayDevice>& displays) {
    // A default section goes ahead of the devices; ReadDisplays takes only sections named display
    // and passes over it.
    std::vector<detail::SettingSection> sections(1);
    for (const auto& d : displays) {
        std::string modes;
        for (const auto& m : d.modes) modes += (modes.empty() ? "" : ",") + ModeText(m);
        sections.push_back({"display",
                            {{"name", Utf16ToUtf8(d.name)},
                             {"string", Utf16ToUtf8(d.description)},
                             {"primary", d.primary ? "1" : "0"},
                             {"attached", d.attached ? "1" : "0"},
                             {"mode", ModeText(d.current)},
                             {"registry", ModeText(d.registry)},
                             {"modes", modes},
                             {"position", PointText(d.position)},
                             {"work", RectText(d.work)}}});
    }
    return detail::WriteSettings("displays", sections);
}

}  // namespace

std::vector<detail::DisplayDevice> detail::ReadDisplays() {
    std::vector<DisplayDevice> out;
    for (const SettingSection& s : ReadSettings("displays")) {
        if (s.name != "display") continue;
        DisplayDevice d;
        d.name = Utf8ToUtf16(s.Get("name"));
        // Numbered by the displays read so far, so a nameless second one becomes \\.\DISPLAY2.
        if (d.name.empty()) d.name = u"\\\\.\\DISPLAY" + Utf8ToUtf16(std::to_string(out.size() + 1));
        if (s.Has("string")) d.description = Utf8ToUtf16(s.Get("string"));
        d.primary = ParseNumber(s.Get("primary"), 0) != 0;
        d.attached = ParseNumber(s.Get("attached"), 1) != 0;
        ParseMode(s.Get("mode"), d.current);
        // Without a readable registry mode the current one stands in, so a later reset has a mode
        // to return to.
        if (!ParseMode(s.Get("registry"), d.registry)) d.registry = d.current;
        std::string list = s.Get("modes");
        std::size_t at = 0;
        // The <= admits an empty last piece: an empty list or a trailing comma yields a text that
        // ParseMode rejects, and the loop ends because no comma follows.
        while (at <= list.size()) {
            std::size_t comma = list.find(',', at);
            DisplayMode m;
            if (ParseMode(list.substr(at, comma == std::string::npos ? std::string::npos : comma - at), m))
                AddMode(d.modes, m);
            if (comma == std::string::npos) break;
            at = comma + 1;
        }
        // Added after the listed modes, so they do not shift the numbers of those.
        AddMode(d.modes, d.current);
        AddMode(d.modes, d.registry);
        int x = 0, y = 0;
        if (std::sscanf(s.Get("position").c_str(), "%d,%d", &x, &y) == 2) d.position = {x, y};
        int l = 0, t = 0, r = 0, b = 0;
        // A rectangle without positive width and height is ignored like an unreadable one, which
        // leaves the work area empty.
        if (std::sscanf(s.Get("work").c_str(), "%d,%d,%d,%d", &l, &t, &r, &b) == 4 && r > l && b > t)
            d.work = {l, t, r, b};
        out.push_back(d);
    }
    return out;
}

BOOL EnumDisplayDevicesW(LPCWSTR device, DWORD index, PDISPLAY_DEVICEW info, DWORD flags) {
    (void)flags;
    if (!info || info->cb < sizeof(DISPLAY_DEVICEW)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const auto all = detail::ReadDisplays();
    // Kept aside because the memset below clears the whole structure, cb included.
    const DWORD cb = info->cb;
    if (device && *device) {
        // The monitor on an adapter.
        int i = FindDevice(all, device);
        // An attached adapter has a single monitor, so a caller counting upwards stops at index 1.
        if (i < 0 || index != 0 || !all[i].attached) return FALSE;
        std::memset(info, 0, sizeof *info);
        info->cb = cb;
        Copy(info->DeviceName, 32, all[i].name + u"\\Monitor0");
        Copy(info->DeviceString, 128, u"Generic PnP Monitor");
        info->StateFlags = DISPLAY_DEVICE_ACTIVE | 0x2;  // DISPLAY_DEVICE_MULTI_DRIVER: attached monitor
        Copy(info->DeviceID, 128, u"MONITOR\\Default_Monitor");
        return TRUE;
    }
    if (index >= all.size()) return FALSE;
    const auto& d = all[index];
    std::memset(info, 0, sizeof *info);
    info->cb = cb;
    Copy(info->DeviceName, 32, d.name);
    Copy(info->DeviceString, 128, d.description);
    info->StateFlags = (d.attached ? DISPLAY_DEVICE_ATTACHED_TO_DESKTOP : 0) | (d.primary ? DISPLAY_DEVICE_PRIMARY_DEVICE : 0);
    Copy(info->DeviceID, 128, u"PCI\\VEN_1234&DEV_1111");
    return TRUE;
}

BOOL EnumDisplaySettingsW(LPCWSTR device, DWORD modeNumber, LPDEVMODEW mode) {
    if (!mode) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const auto all = detail::ReadDisplays();
    int i = FindDevice(all, device);
    if (i < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const auto& d = all[i];
    if (modeNumber == ENUM_CURRENT_SETTINGS) {
        // A detached device has no current mode to report, but its registry mode and mode list can
        // still be read.
        if (!d.attached) return FALSE;
        FillMode(d, d.current, mode);
    } else if (modeNumber == ENUM_REGISTRY_SETTINGS) {
        FillMode(d, d.registry, mode);
    } else if (modeNumber < d.modes.size()) {
        FillMode(d, d.modes[modeNumber], mode);
    } else {
        return FALSE;
    }
    return TRUE;
}

LONG ChangeDisplaySettingsExW(LPCWSTR device, LPDEVMODEW mode, HWND window, DWORD flags, LPVOID parameter) {
    (void)window;
    if (parameter) return DISP_CHANGE_BADPARAM;
    if ((flags & CDS_TEST) && (flags & CDS_UPDATEREGISTRY)) return DISP_CHANGE_BADFLAGS;
    // Held from the read to the write, so two threads changing modes cannot start from the same
    // list and lose one of the changes.
    std::lock_guard<std::mutex> g(g_lock);
    auto all = detail::ReadDisplays();
    int i = FindDevice(all, device);
    if (i < 0) return DISP_CHANGE_BADPARAM;
    auto& d = all[i];
    // With a null mode the registry mode is taken as it is, without a search of the list.
    detail::DisplayMode wanted = d.registry;
    if (mode) {
        // The structure must reach at least through dmDisplayFrequency, the last field read here.
        if (mode->dmSize < offsetof(DEVMODEW, dmICMMethod)) return DISP_CHANGE_BADPARAM;
        wanted = d.current;
        bool found = false;
        // A field that dmFields does not name accepts any value. With a current mode of 32 bits at
        // 60 Hz, a request for just 1024x768 first takes 1024x768x16@60 if that is listed first,
        // then moves on to 1024x768x32@60.
        for (const auto& m : d.modes) {
            if ((mode->dmFields & DM_PELSWIDTH) && m.width != mode->dmPelsWidth) continue;
            if ((mode->dmFields & DM_PELSHEIGHT) && m.height != mode->dmPelsHeight) continue;
            if ((mode->dmFields & DM_BITSPERPEL) && m.bitsPerPel != mode->dmBitsPerPel) continue;
            if ((mode->dmFields & DM_DISPLAYFREQUENCY) && m.frequency != mode->dmDisplayFrequency) continue;
            // Prefer the current depth and rate when the caller leaves them open.
            if (!found || (m.bitsPerPel == d.current.bitsPerPel && m.frequency == d.current.frequency)) wanted = m;
            found = true;
        }
        if (!found) return DISP_CHANGE_BADMODE;
    }
    // A test ends here, before the record is altered or anything is written.
    if (flags & CDS_TEST) return DISP_CHANGE_SUCCESSFUL;
    d.current = wanted;
    // Setting a mode also attaches a device that was detached.
    d.attached = true;
    if (flags & CDS_UPDATEREGISTRY) d.registry = wanted;
    return Write(all) ? DISP_CHANGE_SUCCESSFUL : DISP_CHANGE_FAILED;
}

namespace test {
bool SetDisplays(const std::vector<detail::DisplayDevice>& displays) {
    std::vector<detail::DisplayDevice> copy = displays;
    for (auto& d : copy) {
        // Settled before the modes are added, by the same rule as in ReadDisplays: an unset
        // registry mode takes the current one.
        if (d.registry.width == 0) d.registry = d.current;
        AddMode(d.modes, d.current);
        AddMode(d.modes, d.registry);
    }
    return Write(copy);
}
}  // namespace test

}  // namespace win
