/*
 * Supplies the default replies of a control-panel item: one applet, initialisation that succeeds,
 * and fixed results for the rest, which leaves a derived class to write DoubleClick and Inquire.
 */
#include "agent_config/ControlPanel.h"

#include "platform/gdi/Gdi.h"
#include "platform/mfc/app/AfxState.h"
#include "platform/resources/DataResource.h"

#include <cstring>

using namespace win;

CControlPanel::~CControlPanel() = default;
LONG_PTR CControlPanel::Exit() { return 0; }
LONG_PTR CControlPanel::GetCount() { return 1; }
LONG_PTR CControlPanel::Init() { return 1; }
LONG_PTR CControlPanel::Select(LPARAM, LPARAM) { return 1; }
LONG_PTR CControlPanel::Stop(LPARAM, LPARAM) { return 1; }

LONG_PTR CControlPanel::NewInquire(LPARAM, NEWCPLINFOW* info) {
    if (info == nullptr) return 0;
    // The zeroed name and info strings stay empty; just the size and the icon are filled in.
    std::memset(info, 0, sizeof *info);
    info->dwSize = sizeof(NEWCPLINFOW);
    info->hIcon = LoadIconW(mfc::AfxGetResourceHandle(), MAKEINTRESOURCEW(1));
    return 0;
}
