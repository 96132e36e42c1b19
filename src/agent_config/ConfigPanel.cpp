#include "agent_config/ConfigPanel.h"

#include "platform/mfc/Wnd.h"
#include "platform/resources/DataResource.h"
#include "shared/gui/KSAboutTab.h"

#include <memory>

using namespace win;

namespace {

constexpr UINT kSheetCaption = 57344;   // "Kestrova Agent"

// The template a page was built on.
UINT TemplateOf(const mfc::CPropertyPage& page) {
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
    auto sheet = std::make_unique<CKSPropertySheet>(kSheetCaption, parent);
    auto about = std::make_unique<CKSAboutTab>(u"Kestrova Agent", u"2024.1.4.0", u"2024.1", 130, 131, 0);
    sheet->AddPage(about.get());
    m_pAbout = about.release();
    m_pSheet = sheet.release();
    return true;
}

void CConfigPanel::DestroySheet() {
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
