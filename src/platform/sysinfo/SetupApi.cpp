/*
 * Hands out snapshots of the keyboard list as opaque handles and walks them by index. Making a set
 * reads the test's list or the kernel's text once, so later changes do not reach a set that
 * already exists. The live sets sit in one map, which owns them until they are destroyed, and a
 * single lock guards that map and the test's list. A handle is the address of its set; enumerating
 * and destroying look it up in the map first, so an address that is not there is refused rather
 * than followed.
 */
#include "platform/sysinfo/SetupApi.h"

#include "platform/text/Text.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <map>
#include <sstream>

namespace win {
namespace {

struct DeviceSet {
    std::vector<std::u16string> devices;
};

struct State {
    std::mutex lock;
    std::map<HDEVINFO, std::unique_ptr<DeviceSet>> live;
    std::optional<std::vector<std::u16string>> keyboards;   // a test's list
};

State& S() {
    static State state;
    return state;
}

bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Copies a test's list under the lock; otherwise reads the kernel's file after letting the lock
// go. The caller must not hold the lock, which is not recursive.
std::vector<std::u16string> Keyboards() {
    {
        std::lock_guard<std::mutex> g(S().lock);
        if (S().keyboards) return *S().keyboards;
    }
    std::ifstream in("/proc/bus/input/devices", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return detail::KeyboardsInInputDevices(text);
}

}  // namespace

namespace detail {

std::vector<std::u16string> KeyboardsInInputDevices(std::string_view text) {
    std::vector<std::u16string> found;
    std::string name;
    bool keyboard = false;
    const auto close = [&] {
        if (keyboard) found.push_back(Utf8ToUtf16(name));
        name.clear();
        keyboard = false;
    };
    std::istringstream lines{std::string(text)};
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) {
            close();
        } else if (line.rfind("N: Name=", 0) == 0) {
            name = line.substr(8);
            if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
        } else if (line.rfind("B: KEY=", 0) == 0) {
            // Words of the bitmap, most significant first: the last holds keys 0 to 31 (or 63).
            const std::string words = line.substr(7);
            const std::size_t last = words.find_last_of(' ');
            const std::string low = last == std::string::npos ? words : words.substr(last + 1);
            unsigned long long bits = 0;
            try {
                bits = std::stoull(low, nullptr, 16);
            } catch (...) {
                bits = 0;
            }
            // Bits 1 to 31 must all be set; bit 0 is left out of the test. A last word of
            // fffffffffffffffe passes, since its low half is fffffffe; a last word of 0 fails.
            keyboard = (bits & 0xFFFFFFFEull) == 0xFFFFFFFEull;
        }
    }
    // The last device may have no empty line after it.
    close();
    return found;
}

}  // namespace detail

HDEVINFO SetupDiGetClassDevsW(const GUID* classGuid, LPCWSTR, HWND, DWORD flags) {
    // Past this check a null class implies DIGCF_ALLCLASSES, which the test below looks at first,
    // so the null is not dereferenced.
    if (!classGuid && !(flags & DIGCF_ALLCLASSES)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    auto set = std::make_unique<DeviceSet>();
    // Keyboards are device nodes, not interfaces: an interface listing of the class is empty.
    const bool keyboards = (flags & DIGCF_ALLCLASSES) || SameGuid(*classGuid, GUID_DEVCLASS_KEYBOARD);
    if (keyboards && !(flags & DIGCF_DEVICEINTERFACE)) set->devices = Keyboards();
    HDEVINFO handle = set.get();
    std::lock_guard<std::mutex> g(S().lock);
    S().live.emplace(handle, std::move(set));
    SetLastError(ERROR_SUCCESS);
    return handle;
}

BOOL SetupDiEnumDeviceInfo(HDEVINFO handle, DWORD index, PSP_DEVINFO_DATA data) {
    std::lock_guard<std::mutex> g(S().lock);
    const auto it = S().live.find(handle);
    if (it == S().live.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    const DeviceSet* set = it->second.get();
    if (!data || data->cbSize != sizeof(SP_DEVINFO_DATA)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    if (index >= set->devices.size()) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    data->ClassGuid = GUID_DEVCLASS_KEYBOARD;
    data->DevInst = index + 1;   // device nodes are numbered from 1
    data->Reserved = 0;
    return TRUE;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO handle) {
    // Declared before the guard so that it is destroyed after it: the set is freed once the lock
    // is released.
    std::unique_ptr<DeviceSet> gone;
    std::lock_guard<std::mutex> g(S().lock);
    const auto it = S().live.find(handle);
    if (it == S().live.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    gone = std::move(it->second);
    S().live.erase(it);
    return TRUE;
}

namespace test {

// An empty list means no keyboards; only nullopt goes back to the kernel's.
void SetKeyboards(std::optional<std::vector<std::u16string>> names) {
    std::lock_guard<std::mutex> g(S().lock);
    S().keyboards = std::move(names);
}

}  // namespace test
}  // namespace win
