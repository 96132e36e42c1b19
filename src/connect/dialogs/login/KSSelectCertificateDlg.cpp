/*
 * Runs a modal account picker that leaves its answer in m_chosenId and reports IDOK or IDCANCEL as
 * the modal result. The caller sets m_acceptedCertificates before the modal run. OnInitDialog then
 * either ends the dialog at once, for no entry or a single one, or fills the list box and keeps
 * each entry's id as its row's item data. From there OnSelChange copies the selected row's id into
 * m_chosenId and switches the IDOK button, and a double click ends in the same OnOK as that
 * button.
 */
#include "connect/dialogs/login/KSSelectCertificateDlg.h"

#include "connect/main/KSKestrovaConnectDlg.h"
#include "platform/gdi/Gdi.h"
#include "platform/mfc/app/AfxState.h"
#include "platform/mfc/dialogs/DataExchange.h"
#include "platform/mfc/app/MessageMap.h"
#include "platform/resources/DialogResource.h"
#include "platform/ui/controls/Controls.h"
#include "platform/ui/controls/StdControls.h"
#include "platform/ui/window/Window.h"
#include "platform/ui/window/WinUser.h"

using namespace win;

namespace {

constexpr UINT WM_SETICON = 0x0080;
constexpr WORD kAppIcon = 128;

// LBS_NOTIFY makes the list box send the selection and double-click notifications that the message
// map handles. Without LBS_SORT the rows keep the order in which they were added.
const DialogResource kSelectAccount(
    CKSSelectCertificateDlg::IDD,
    DialogDecl{
        .style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT,
        .cx = 248,
        .cy = 83,
        .caption = u"Select Account",
        .pointSize = 8,
        .face = u"MS Sans Serif",
        .items = {
            {.classAtom = kStaticAtom, .text = u"Select account to login with:", .id = 0xFFFF,
             .style = WS_CHILD | WS_VISIBLE | SS_LEFT, .x = 7, .y = 8, .cx = 179, .cy = 8},
            {.classAtom = kListBoxAtom, .text = u"", .id = CKSSelectCertificateDlg::IDC_CERTIFICATES,
             .style = WS_CHILD | WS_VISIBLE | WS_BORDER | WS_VSCROLL | WS_TABSTOP | LBS_NOTIFY, .x = 7, .y = 17,
             .cx = 179, .cy = 58},
            {.classAtom = kButtonAtom, .text = u"&Login", .id = IDOK,
             .style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, .x = 191, .y = 17, .cx = 50, .cy = 14},
            {.classAtom = kButtonAtom, .text = u"Cancel", .id = IDCANCEL,
             .style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, .x = 191, .y = 33, .cx = 50, .cy = 14},
        },
    });

}  // namespace

BEGIN_MESSAGE_MAP(CKSSelectCertificateDlg, CKSDialog)
    ON_LBN_SELCHANGE(CKSSelectCertificateDlg::IDC_CERTIFICATES, OnSelChange)
    ON_LBN_DBLCLK(CKSSelectCertificateDlg::IDC_CERTIFICATES, OnDoubleClick)
END_MESSAGE_MAP()

CKSSelectCertificateDlg::CKSSelectCertificateDlg(mfc::CWnd* parent) : CKSDialog(IDD, parent) {}

CKSSelectCertificateDlg::~CKSSelectCertificateDlg() {
    // The early exits in OnInitDialog leave m_registered false, so a dialog that ended there has
    // no table entry to remove.
    if (m_registered) KSRemoveOpenDialog(IDD);
}

void CKSSelectCertificateDlg::DoDataExchange(mfc::CDataExchange* pDX) {
    CKSDialog::DoDataExchange(pDX);
    mfc::DDX_Control(pDX, IDC_CERTIFICATES, m_list);
}

BOOL CKSSelectCertificateDlg::OnInitDialog() {
    CKSDialog::OnInitDialog();
    if (HICON appIcon = LoadIconW(mfc::AfxGetResourceHandle(), MAKEINTRESOURCEW(kAppIcon))) {
        SendMessage(WM_SETICON, 0, reinterpret_cast<LPARAM>(appIcon));
        SendMessage(WM_SETICON, 1, reinterpret_cast<LPARAM>(appIcon));
    }
    CenterOnParent();
    SetForegroundWindow();
    EnableToolTips(TRUE);

    // A null list counts as zero and cancels just like an empty one.
    const int count = m_acceptedCertificates ? m_acceptedCertificates->GetCount() : 0;
    if (count == 0) {
        EndDialog(IDCANCEL);
        return TRUE;
    }
    if (count == 1) {
        // Nothing to choose: taken without showing the window.
        m_chosenId = m_acceptedCertificates->GetHead().m_id;
        EndDialog(IDOK);
        return TRUE;
    }
    for (POSITION at = m_acceptedCertificates->GetHeadPosition(); at;) {
        const _KSAcceptedCertificate& certificate = m_acceptedCertificates->GetNext(at);
        const int row = m_list.AddString(certificate.m_displayName);
        // The step through uint32 keeps a negative id from being sign-extended: -1 is stored as
        // 0xFFFFFFFF and OnSelChange turns it back into -1.
        if (row >= 0) m_list.SetItemData(row, static_cast<DWORD_PTR>(static_cast<std::uint32_t>(certificate.m_id)));
    }
    // No row is selected yet, so this call disables IDOK and leaves m_chosenId at 0.
    OnSelChange();
    SetForegroundWindow();
    KSAddOpenDialog(IDD, GetSafeHwnd());
    m_registered = true;
    return TRUE;
}

void CKSSelectCertificateDlg::CenterOnParent() {
    const HWND parent = win::GetParent(GetSafeHwnd());
    if (!parent) {
        CenterOnCursorMonitor();
        return;
    }
    RECT outer{}, own{};
    win::GetWindowRect(parent, &outer);
    win::GetWindowRect(GetSafeHwnd(), &own);
    const int width = own.right - own.left, height = own.bottom - own.top;
    // A parent from 100 to 900 and a dialog 300 wide give 100 + (800 - 300) / 2 = 350 as the left
    // edge.
    win::SetWindowPos(GetSafeHwnd(), nullptr, outer.left + ((outer.right - outer.left) - width) / 2,
                 outer.top + ((outer.bottom - outer.top) - height) / 2, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void CKSSelectCertificateDlg::OnSelChange() {
    const int row = m_list.GetCurSel();
    // With no row selected, m_chosenId keeps its value and just the button changes.
    if (row >= 0) m_chosenId = static_cast<std::int32_t>(static_cast<std::uint32_t>(m_list.GetItemData(row)));
    if (mfc::CWnd* ok = GetDlgItem(IDOK)) ok->EnableWindow(row >= 0);
}

void CKSSelectCertificateDlg::OnDoubleClick() { OnOK(); }

void CKSSelectCertificateDlg::OnOK() {
    // A double click calls OnOK directly, so the disabled button alone would not stop it.
    if (m_list.GetCurSel() < 0) return;   // only a chosen row logs in
    CKSDialog::OnOK();
}
