// The control-panel applet library: its process-wide objects, made when it is loaded, and its
// two exports.
#include "agent_config/ConfigApp.h"
#include "agent_config/KSControllerAddressPromptDlg.h"
#include "platform/mfc/dialogs/AfxMessageBox.h"
#include "platform/mfc/app/AfxState.h"
#include "platform/shell/Cpl.h"
#include "platform/ui/dialogs/MessageBox.h"
#include "shared/foundation/KSSystem.h"
#include "shared/logging/Log.h"

#include <exception>

using namespace win;

namespace {

// Made at load, gone at unload.
CConfigApp theApp;
// Shared by both exports, whichever the host calls first.
bool g_started = false;

// A framework application object in a shared library does not start by itself.
void StartApp() {
    if (g_started) return;
    // Set before the work, so initialization is attempted once even if it throws or an export is
    // entered again meanwhile.
    g_started = true;
    mfc::AfxWinInit(mfc::AfxGetInstanceHandle(), nullptr, const_cast<LPWSTR>(u""), 1);
    theApp.InitInstance();
}

// Without administrator rights the user gets a message and the sheet is not opened.
LONG_PTR DoubleClick(HWND window, LPARAM value1, LPARAM value2) {
    if (!KSIsUserAdmin()) {
        mfc::AfxMessageBox(LoadAppletString(57374), MB_ICONERROR);
        return 0;
    }
    // Discovery is started before the panel is told of the double click, and only when the
    // configuration has it switched on.
    if (theApp.m_pConfig->GetAutoDiscover()) theApp.StartDiscovery();
    theApp.m_pPanel->DoubleClick(window, value1, value2);
    return 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) LONG_PTR CPlApplet(HWND window, UINT message, LPARAM value1,
                                                                     LPARAM value2) {
    // No exception may leave through a C export into the host, so each one is logged here and the
    // call falls through to the final return of 0. For CPL_INIT the host takes 0 as a failure and
    // does not go on with the applet.
    try {
        StartApp();
        CConfigPanel* panel = theApp.m_pPanel;
        switch (message) {
        case CPL_INIT:
            return panel->Init();
        case CPL_GETCOUNT:
            return panel->GetCount();
        case CPL_INQUIRE:
            panel->Inquire(value1, reinterpret_cast<CPLINFO*>(value2));
            return 0;
        case CPL_SELECT:
            return panel->Select(value1, value2);
        case CPL_DBLCLK:
            return DoubleClick(window, value1, value2);
        case CPL_STOP:
            return panel->Stop(value1, value2);
        case CPL_EXIT:
            // The host unloads the library after this message, so discovery must have ended before
            // the panel exits.
            theApp.WaitForDiscovery();
            return panel->Exit();
        default:
            // A nonzero answer tells the host that the message was not processed.
            return 1;
        }
    } catch (const std::exception& e) {
        kes::Log::Err(u"Control panel message {} failed: {}", message, e.what());
    } catch (...) {
        kes::Log::Err(u"Control panel message {} failed", message);
    }
    return 0;
}

// Can be called without any earlier CPlApplet message, hence its own StartApp. The prompt's result
// is not passed on, since the export returns nothing.
extern "C" __attribute__((visibility("default"))) void SetBrokerAddress() {
    try {
        StartApp();
        CKSControllerAddressPromptDlg prompt;
        prompt.DoModal();
    } catch (const std::exception& e) {
        kes::Log::Err(u"The broker address prompt failed: {}", e.what());
    } catch (...) {
        kes::Log::Err(u"The broker address prompt failed");
    }
}
