// Test peer: a control panel for one applet library. It loads the library with LoadLibraryW,
// sends it CPlApplet's messages on the calling thread in the control panel's order, and calls
// SetBrokerAddress as the agent's "broker" command does. The library is freed at the end.
#pragma once
#include "platform/shell/Cpl.h"

#include <string>

namespace kes::test {

class ControlPanelHost {
public:
    explicit ControlPanelHost(const std::string& libraryPath);
    ~ControlPanelHost();
    ControlPanelHost(const ControlPanelHost&) = delete;
    ControlPanelHost& operator=(const ControlPanelHost&) = delete;

    bool Loaded() const { return m_applet != nullptr && m_setBroker != nullptr; }
    win::LONG_PTR Send(win::UINT message, win::LPARAM value1 = 0, win::LPARAM value2 = 0, win::HWND window = nullptr);
    // CPL_INIT, CPL_GETCOUNT, then CPL_INQUIRE for the first item; false when the applet refused.
    bool Open(win::CPLINFO* info);
    // CPL_DBLCLK on the first item.
    win::LONG_PTR DoubleClick(win::HWND window = nullptr);
    // CPL_STOP and CPL_EXIT; the library stays loaded until the host goes.
    void Close();
    void SetBrokerAddress();

private:
    win::HMODULE m_module = nullptr;
    win::APPLET_PROC m_applet = nullptr;
    void (*m_setBroker)() = nullptr;
    bool m_open = false;
};

}  // namespace kes::test
