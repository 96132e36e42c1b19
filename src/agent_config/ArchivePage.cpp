/*
 * Lets the user keep every backup or a limited number of them. OnCommand stores a click on a radio
 * button in m_nArchiveType at once, while a typed count reaches m_nNumberOfFiles only when OnApply
 * calls UpdateData(TRUE). Both kinds of change set m_bChanged and enable Apply.
 */
#include "agent_config/ArchivePage.h"

#include "platform/mfc/dialogs/DataExchange.h"
#include "platform/ui/controls/Controls.h"

#include <algorithm>

using namespace win;

namespace {
constexpr int kUnlimited = 1906;
constexpr int kLimited = 1903;
constexpr int kCountEdit = 1522;
constexpr int kMaxFiles = 250;
}  // namespace

// The count is brought into range before it is shown: 0 becomes 1 and 1000 becomes 250.
CArchivePage::CArchivePage(DWORD numberOfFiles, DWORD archiveType)
    : CKSPropertyPage(IDD),
      m_nNumberOfFiles(std::clamp(static_cast<int>(numberOfFiles), 1, kMaxFiles)),
      m_nArchiveType(static_cast<int>(archiveType)) {}

CArchivePage::~CArchivePage() = default;

void CArchivePage::DoDataExchange(mfc::CDataExchange* pDX) {
    CKSPropertyPage::DoDataExchange(pDX);
    mfc::DDX_Text(pDX, kCountEdit, m_nNumberOfFiles);
    mfc::DDX_Control(pDX, 2001, m_spinCount);
    mfc::DDX_Radio(pDX, kUnlimited, m_nArchiveType);
}

BOOL CArchivePage::OnInitDialog() {
    // Filling the edit raises EN_CHANGE just as typing does; while this is false, OnCommand does
    // not take it for a change by the user.
    m_ready = false;
    CKSPropertyPage::OnInitDialog();
    UpdateData(FALSE);
    if (m_nArchiveType == 0) EnableCount(false);
    m_spinCount.SetRange32(1, kMaxFiles);
    UpdateData(FALSE);
    m_ready = true;
    return TRUE;
}

void CArchivePage::EnableCount(bool enable) {
    for (int id : {2116, kCountEdit, 2001})
        if (mfc::CWnd* control = GetDlgItem(id)) control->EnableWindow(enable);
}

BOOL CArchivePage::OnCommand(WPARAM wParam, LPARAM lParam) {
    const int id = LOWORD(wParam);
    const WORD code = HIWORD(wParam);
    if ((id == kUnlimited || id == kLimited) && code == BN_CLICKED) {
        const int type = id == kUnlimited ? 0 : 1;
        // A click on the button already chosen must not mark the page as changed.
        if (type != m_nArchiveType) {
            m_nArchiveType = type;
            m_bChanged = 1;
            SetModified(TRUE);
            EnableCount(type != 0);
        }
        return TRUE;
    }
    if (id == kCountEdit && code == EN_CHANGE && m_ready) {
        m_bChanged = 1;
        SetModified(TRUE);
        return TRUE;
    }
    return CKSPropertyPage::OnCommand(wParam, lParam);
}

BOOL CArchivePage::OnApply() { return UpdateData(TRUE); }
