/*
 * Builds the configuration sheet for one double-click, runs it and deletes it again. DoubleClick
 * calls CreateSheet, blocks in the modal loop and then calls DestroySheet; in between, the member
 * pointers let the application object reach the sheet and the Options page. The panel owns the
 * sheet and its pages.
 */
#include "agent_config/ConfigPanel.h"

#include "agent_config/ConfigApp.h"
#include "agent_config/ConfigSheet.h"
#include "agent_config/OptionsTab.h"
#include "agent_config/StatusTab.h"

#include "platform/mfc/app/Wnd.h"
#include "platform/resources/DataResource.h"
#include "shared/gui/KSAboutTab.h"

#include <memory>

using namespace win;

namespace {

// The template a page was built on.
UINT TemplateOf(const mfc::CPropertyPage& page) {
    // pszTemplate holds either a resource id or a pointer to a name. A page built by name gives 0.
    return IS_INTRESOURCE(page.m_psp.pszTemplate)
               ? static_cast<UINT>(reinterpret_cast<std::uintptr_t>(page.m_psp.pszTemplate))
               : 0;
}

}  // namespace

CConfigPanel::CConfigPanel() = default;
CConfigPanel::~CConfigPanel() { DestroySheet(); }

LONG_PTR CConfigPanel::Inquire(LPARAM, CPLINFO* info) {
    if (info == nullptr) return 0;
    info->idIcon = 1;
    info->idName = 57344;
    info->idInfo = 10001;
    info->lData = 0;
    return 0;
}

bool CConfigPanel::CreateSheet(mfc::CWnd* parent) {
    DestroySheet();
    // The local owners free everything if a later step throws; the members take over only once the
    // sheet is complete.
    auto sheet = std::make_unique<CConfigSheet>(parent);
    auto options = std::make_unique<COptionsTab>();
    auto status = std::make_unique<CStatusTab>();
    auto about = std::make_unique<CKSAboutTab>(u"Kestrova Agent", u"2024.1.4.0", u"2024.1", 3501, 3502, 0);
    // Without an application object the About page simply lists no options.
    if (CConfigApp* app = GetConfigApp()) {
        CKSList<CKSString> installed;
        app->m_pConfig->GetInstalledOptions(installed);
        for (auto at = installed.GetHeadPosition(); at != nullptr;)
            about->m_installedOptions.AddTail(mfc::CString(static_cast<const WCHAR*>(installed.GetNext(at))));
    }
    // The order of adding is the order of the tabs: Status, Options, About.
    sheet->AddPage(status.get());
    sheet->AddPage(options.get());
    sheet->AddPage(about.get());
    m_pOptions = options.release();
    m_pStatus = status.release();
    m_pAbout = about.release();
    m_pSheet = sheet.release();
    return true;
}

bool CConfigPanel::ValidateOptions() {
    auto* options = dynamic_cast<COptionsTab*>(m_pOptions);
    return options == nullptr || options->ValidateBrokerList();
}

void CConfigPanel::DestroySheet() {
    // Pages leave the sheet before they are deleted, so it never holds a pointer to a dead page.
    // With all pointers null this method does nothing, so repeated calls are harmless.
    if (m_pSheet != nullptr) {
        while (m_pSheet->GetPageCount() > 0) m_pSheet->RemovePage(0);
    }
    for (mfc::CPropertyPage** page : {&m_pOptions, &m_pStatus, &m_pAbout}) {
        delete *page;
        *page = nullptr;
    }
    delete m_pSheet;
    m_pSheet = nullptr;
}

void CConfigPanel::ActivatePage(UINT templateId) {
    if (m_pSheet == nullptr) return;
    for (int i = 0; i < m_pSheet->GetPageCount(); ++i)
        if (TemplateOf(*m_pSheet->GetPage(i)) == templateId) {
            // The sheet is addressed by position, hence the search by template.
            m_pSheet->SetActivePage(i);
            return;
        }
}

LONG_PTR CConfigPanel::DoubleClick(HWND window, LPARAM, LPARAM) {
    mfc::CWnd* parent = window != nullptr ? mfc::CWnd::FromHandle(window) : nullptr;
    if (!CreateSheet(parent)) return 0;
    m_pSheet->DoModal();
    DestroySheet();
    return 0;
}
