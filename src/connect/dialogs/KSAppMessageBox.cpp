/*
 * Turns a string or string id into text, finds an owner window when none is given, and returns the
 * answer of KSMessageBox.
 */
#include "connect/dialogs/KSAppMessageBox.h"

#include "platform/mfc/app/AfxState.h"
#include "platform/mfc/app/WinApp.h"
#include "platform/mfc/app/WinThread.h"
#include "platform/mfc/app/Wnd.h"
#include "shared/foundation/KSString.h"
#include "shared/gui/KSMessageBox.h"

#include <cstdint>

using namespace win;

int KSAppMessageBox(const WCHAR* text, UINT type, HWND owner) {
    CKSString message;
    const auto value = reinterpret_cast<std::uintptr_t>(text);
    // Ids fit in 16 bits: 65011 is loaded as a resource, while anything above 0xFFFF is taken as a
    // pointer.
    if (value > 0xFFFF)
        message = text;
    else if (value != 0)
        message.LoadString(static_cast<unsigned int>(value));
    if (!owner) {
        // Boxes also come from worker threads, which have no main window of their own.
        const mfc::CWnd* main = mfc::AfxGetMainWnd();
        if (!main && mfc::AfxGetApp()) main = mfc::AfxGetApp()->m_pMainWnd;
        owner = mfc::CWnd::SafeHwnd(main);
    }
    return KSMessageBox(owner, message, mfc::AfxGetAppName(), type);
}
