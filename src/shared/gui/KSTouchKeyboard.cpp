#include "shared/gui/KSTouchKeyboard.h"

#include "platform/registry/Registry.h"
#include "platform/shell/ShellExecute.h"
#include "platform/shell/ShellFolders.h"
#include "platform/sysinfo/SetupApi.h"
#include "platform/text/Text.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Window.h"
#include "shared/foundation/KSRegistry.h"
#include "shared/foundation/KSString.h"
#include "shared/gui/KSWindowsVersion.h"

namespace {

const win::WCHAR kKeyboardClass[] = u"IPTip_Main_Window";

// Whether the machine has a keyboard of its own; then the touch keyboard is not wanted. A class
// that cannot be listed counts as none found.
bool KeyboardAttached() {
    win::HDEVINFO set = win::SetupDiGetClassDevsW(&win::GUID_DEVCLASS_KEYBOARD, nullptr, nullptr, win::DIGCF_PRESENT);
    if (set == win::INVALID_HANDLE_VALUE || !set) return false;
    win::SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    const bool found = win::SetupDiEnumDeviceInfo(set, 0, &device) != 0;
    win::SetupDiDestroyDeviceInfoList(set);
    return found;
}

// The command that docks the keyboard as the user's setting says.
win::UINT DockingCommand() {
    CKSRegistry key(u"Software\\Microsoft\\TabletTip\\1.7", win::HKEY_CURRENT_USER, false, true);
    win::DWORD state = 2;
    if (!key.ReadDWORD(u"EdgeTargetDockedState", &state)) state = 2;
    switch (state) {
        case 0: return 10023;
        case 1: return 10020;
        default: return 10021;
    }
}

}  // namespace

win::UINT KSTabletDeskBandClickedMessage() {
    // Asked each time, as the tray icon's "TaskbarCreated": the number holds for one session.
    return win::RegisterWindowMessageW(u"TabletInputPanelDeskBandClicked");
}

void KSShowTouchKeyboard() {
    if (KeyboardAttached()) return;
    win::HWND keyboard = win::FindWindowW(kKeyboardClass, nullptr);
    if (!keyboard) {
        win::WCHAR common[win::MAX_PATH] = {};
        if (win::SHGetFolderPathW(nullptr, win::CSIDL_PROGRAM_FILES_COMMON, nullptr, win::SHGFP_TYPE_CURRENT, common) != 0)
            return;
        CKSString program;
        program.Format(u"%s\\Microsoft Shared\\ink\\TabTip.exe", common);
        const auto started = reinterpret_cast<win::INT_PTR>(
            win::ShellExecuteW(nullptr, u"open", program, nullptr, nullptr, win::SW_SHOWNORMAL));
        if (started <= 32) return;
        if (KSIsWindowsVersionOrGreater(6, 2, 0)) return;
        keyboard = win::FindWindowW(kKeyboardClass, nullptr);
        if (!keyboard) return;
    }
    // From Windows 8 on the keyboard places itself.
    if (KSIsWindowsVersionOrGreater(6, 2, 0)) return;
    win::PostMessageW(keyboard, win::WM_COMMAND, DockingCommand(), 0);
}

void KSHideTouchKeyboard() {
    win::HWND keyboard = win::FindWindowW(kKeyboardClass, nullptr);
    if (!keyboard || !win::IsWindowVisible(keyboard)) return;
    if (KSIsWindowsVersionOrGreater(6, 2, 0))
        win::PostMessageW(keyboard, win::WM_SYSCOMMAND, win::SC_CLOSE, 0);
    else if (KSIsWindowsVersionOrGreater(6, 1, 0))
        win::PostMessageW(keyboard, KSTabletDeskBandClickedMessage(), 0, 0);
}
