#include "shared/gui/KSContextHelp.h"

#include "platform/mfc/AfxState.h"
#include "platform/mfc/WinApp.h"
#include "platform/ui/WinHelp.h"

void KSWinHelpPair(win::HWND window, win::UINT command, win::DWORD controlId, win::DWORD helpId) {
    const win::DWORD table[4] = {controlId, helpId, 0, 0};
    mfc::CWinApp* app = mfc::AfxGetApp();
    win::WinHelpW(window, app != nullptr ? app->m_pszHelpFilePath : nullptr, command,
                  reinterpret_cast<win::ULONG_PTR>(table));
}
