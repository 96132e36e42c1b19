/*
 * Loads an applet library, resolves its two exports and forwards control panel messages to it.
 * Open starts the session, DoubleClick acts within it and Close ends it; m_open records whether an
 * end is still owed.
 */
#include "support/ControlPanelHost.h"

#include "platform/file/Path.h"
#include "platform/rt/Module.h"

namespace kes::test {

using namespace win;

ControlPanelHost::ControlPanelHost(const std::string& libraryPath) {
    m_module = LoadLibraryW(ToZPath(libraryPath).c_str());
    if (m_module == nullptr) return;
    m_applet = ProcCast<APPLET_PROC>(GetProcAddress(m_module, "CPlApplet"));
    m_setBroker = ProcCast<void (*)()>(GetProcAddress(m_module, "SetBrokerAddress"));
}

ControlPanelHost::~ControlPanelHost() {
    // The applet's code lives in the library, so the closing messages must go out before it is
    // freed.
    if (m_open) Close();
    if (m_module != nullptr) FreeLibrary(m_module);
}

LONG_PTR ControlPanelHost::Send(UINT message, LPARAM value1, LPARAM value2, HWND window) {
    // Without an applet the answer is 0, which Open reads as a refusal.
    return m_applet != nullptr ? m_applet(window, message, value1, value2) : 0;
}

bool ControlPanelHost::Open(CPLINFO* info) {
    if (Send(CPL_INIT) == 0) return false;
    if (Send(CPL_GETCOUNT) < 1) return false;
    m_open = true;
    Send(CPL_INQUIRE, 0, reinterpret_cast<LPARAM>(info));
    return true;
}

LONG_PTR ControlPanelHost::DoubleClick(HWND window) { return Send(CPL_DBLCLK, 0, 0, window); }

void ControlPanelHost::Close() {
    Send(CPL_STOP, 0, 0);
    Send(CPL_EXIT);
    // Keeps the destructor from sending the closing messages a second time.
    m_open = false;
}

void ControlPanelHost::SetBrokerAddress() {
    if (m_setBroker != nullptr) m_setBroker();
}

}  // namespace kes::test
