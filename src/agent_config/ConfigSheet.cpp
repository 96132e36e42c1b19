/*
 * Gives the property sheet the look of a program window and lets callers ask for or apply unsaved
 * changes across its pages. Both page loops rely on m_bModified and pass over pages not derived
 * from CKSPropertyPage.
 */
#include "agent_config/ConfigSheet.h"

#include "platform/gdi/Gdi.h"
#include "platform/mfc/app/AfxState.h"
#include "platform/ui/menus/Menu.h"
#include "platform/ui/dialogs/PropSheet.h"
#include "platform/ui/window/WinUser.h"
#include "platform/ui/window/WindowIcon.h"
#include "shared/gui/KSPropertyPage.h"

using namespace win;

CConfigSheet::CConfigSheet(mfc::CWnd* pParentWnd) : CKSPropertySheet(10042u, pParentWnd, 0, FALSE) {
    // Removes the Help button; the flag must be cleared before the sheet is created.
    m_psh.dwFlags &= ~PSH_HASHELP;
}

CConfigSheet::~CConfigSheet() = default;

BOOL CConfigSheet::OnInitDialog() {
    const BOOL result = CKSPropertySheet::OnInitDialog();
    const HICON icon = LoadIconW(mfc::AfxGetResourceHandle(), MAKEINTRESOURCEW(1));
    SendMessage(WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
    SendMessage(WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
    ModifyStyleEx(0, WS_EX_APPWINDOW);
    ModifyStyle(0, WS_MINIMIZEBOX);
    // FALSE returns this window's own copy of the menu, so other windows keep theirs.
    if (HMENU menu = GetSystemMenu(m_hWnd, FALSE)) {
        AppendMenuW(menu, MF_STRING, SC_RESTORE, u"Restore");
        AppendMenuW(menu, MF_STRING, SC_MINIMIZE, u"Minimize");
    }
    return result;
}

bool CConfigSheet::IsModified() {
    for (int i = 0; i < GetPageCount(); ++i)
        if (auto* page = dynamic_cast<CKSPropertyPage*>(GetPage(i)); page != nullptr && page->m_bModified) return true;
    return false;
}

bool CConfigSheet::ApplyAllPages() {
    bool all = true;
    for (int i = 0; i < GetPageCount(); ++i) {
        auto* page = dynamic_cast<CKSPropertyPage*>(GetPage(i));
        if (page == nullptr || !page->m_bModified) continue;
        const bool applied = page->OnApply() != FALSE;
        // A page that fails stays marked as modified, and the pages after it are still applied.
        page->SetModified(applied ? FALSE : TRUE);
        all = all && applied;
    }
    return all;
}
