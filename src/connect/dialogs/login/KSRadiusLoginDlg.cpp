/*
 * Shows the second-factor prompt and makes the broker login from inside the dialog. The
 * constructor notes where the owner stands, and OnInitDialog() moves the dialog there and lays the
 * broker's labels over the template's texts. Login and Get Push then take the same path: disable
 * the buttons, read the field, set the push flag in the caller's record, call the broker and
 * close. Both close with IDOK even when the broker refuses, so the caller has to read GetResult().
 * The record and the communicator are borrowed and must outlive the dialog.
 */
#include "connect/dialogs/login/KSRadiusLoginDlg.h"

#include "connect/dialogs/KSWaitCursor.h"
#include "platform/gdi/Gdi.h"
#include "platform/mfc/app/AfxState.h"
#include "platform/mfc/dialogs/DataExchange.h"
#include "platform/mfc/app/MessageMap.h"
#include "platform/resources/DialogResource.h"
#include "platform/ui/controls/Controls.h"
#include "platform/ui/controls/StdControls.h"
#include "platform/ui/window/Window.h"
#include "platform/ui/window/WinUser.h"
#include "shared/broker/calls/KSBrokerCommunicator.h"
#include "shared/broker/records/KSLoginInfo.h"

#include <string.h>

using namespace win;

namespace {

constexpr UINT WM_SETICON = 0x0080;
constexpr WORD kAppIcon = 128;
// The buttons that are moved with the dialog and disabled together during a broker call. Cancel is
// among them, so a call once begun can't be cancelled from here.
constexpr int kButtons[] = {CKSRadiusLoginDlg::IDC_GET_PUSH, IDOK, IDCANCEL};

const DialogResource kRadius(
    CKSRadiusLoginDlg::IDD,
    DialogDecl{
        .style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT,
        .cx = 196,
        .cy = 127,
        .caption = u"Two-Factor Authentication Required",
        .pointSize = 8,
        .face = u"MS Sans Serif",
        .items = {
            {.classAtom = kStaticAtom, .textId = 129, .id = CKSRadiusLoginDlg::IDC_BANNER,
             .style = WS_CHILD | WS_VISIBLE | SS_BITMAP, .x = 0, .y = 0, .cx = 196, .cy = 25},
            {.classAtom = kStaticAtom, .text = u"PIN + TOKEN", .id = CKSRadiusLoginDlg::IDC_PROMPT,
             .style = WS_CHILD | WS_VISIBLE | SS_LEFT, .x = 7, .y = 34, .cx = 61, .cy = 8},
            {.classAtom = kEditAtom, .text = u"", .id = CKSRadiusLoginDlg::IDC_TOKEN,
             .style = WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL | ES_PASSWORD, .x = 73, .y = 31,
             .cx = 116, .cy = 14},
            {.classAtom = kButtonAtom, .text = u"Get Push", .id = CKSRadiusLoginDlg::IDC_GET_PUSH,
             .style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, .x = 9, .y = 88, .cx = 67, .cy = 14},
            {.classAtom = kButtonAtom, .text = u"Login", .id = IDOK,
             .style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, .x = 82, .y = 88, .cx = 54, .cy = 14},
            {.classAtom = kButtonAtom, .text = u"Cancel", .id = IDCANCEL,
             .style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, .x = 141, .y = 88, .cx = 48, .cy = 14},
        },
    });

}  // namespace

// Only Get Push needs an entry; Login reaches OnOK() through the base dialog's virtual call.
BEGIN_MESSAGE_MAP(CKSRadiusLoginDlg, CKSDialog)
    ON_BN_CLICKED(CKSRadiusLoginDlg::IDC_GET_PUSH, OnGetPush)
END_MESSAGE_MAP()

CKSRadiusLoginDlg::CKSRadiusLoginDlg(HBITMAP logo, mfc::CWnd* owner, KSLOGININFO* info,
                                     CKSBrokerCommunicator& communicator)
    : CKSDialog(IDD, owner), m_info(info), m_logo(logo), m_communicator(communicator) {
    // A length of 0 marks "no placement" for OnInitDialog(). The API itself wants the length
    // filled in before the call, so it is put back to 0 if the call fails.
    m_ownerPlacement.length = 0;
    if (owner && owner->GetSafeHwnd()) {
        m_ownerPlacement.length = sizeof m_ownerPlacement;
        if (!GetWindowPlacement(owner->GetSafeHwnd(), &m_ownerPlacement)) m_ownerPlacement.length = 0;
    }
}

CKSRadiusLoginDlg::~CKSRadiusLoginDlg() { m_token.SecureEmpty(); }

void CKSRadiusLoginDlg::DoDataExchange(mfc::CDataExchange* pDX) {
    CKSDialog::DoDataExchange(pDX);
    // Data moves only from the field to the member; a token is never written back into the
    // control.
    if (!pDX->m_bSaveAndValidate) return;
    // Room for 255 characters and the terminator; longer input is cut off.
    WCHAR buffer[256] = {};
    GetDlgItemText(IDC_TOKEN, buffer, 256);
    m_token = buffer;
    // Unlike a plain memset, this wipe can't be optimized away as a write to a dying buffer.
    explicit_bzero(buffer, sizeof buffer);
}

BOOL CKSRadiusLoginDlg::OnInitDialog() {
    CKSDialog::OnInitDialog();
    if (HICON appIcon = LoadIconW(mfc::AfxGetResourceHandle(), MAKEINTRESOURCEW(kAppIcon))) {
        SendMessage(WM_SETICON, 0, reinterpret_cast<LPARAM>(appIcon));
        SendMessage(WM_SETICON, 1, reinterpret_cast<LPARAM>(appIcon));
    }
    if (m_logo && GetDlgItem(IDC_BANNER))
        SendDlgItemMessage(IDC_BANNER, STM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(m_logo));

    if (m_ownerPlacement.length) {
        RECT before{};
        win::GetWindowRect(GetSafeHwnd(), &before);
        // The restore works on a copy, so the member stays as it was read.
        WINDOWPLACEMENT placement = m_ownerPlacement;
        if (RestoreWindowPlacement(&placement, false)) {
            RECT after{};
            win::GetWindowRect(GetSafeHwnd(), &after);
            const int shift = after.top - before.top;
            // The buttons follow the top edge's move.
            for (int id : kButtons) {
                HWND button = ::win::GetDlgItem(GetSafeHwnd(), id);
                if (!button || shift == 0) continue;
                RECT r{};
                win::GetWindowRect(button, &r);
                // SetWindowPos() takes a child's position in its parent's client coordinates, so
                // the screen rectangle is converted first, as two points. With a shift of 40, a
                // button at client y 140 goes to 180.
                win::MapWindowPoints(nullptr, GetSafeHwnd(), reinterpret_cast<POINT*>(&r), 2);
                win::SetWindowPos(button, nullptr, r.left, r.top + shift, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
            }
        }
    }

    if (!m_info->m_radiusAllowPush)
        ::win::ShowWindow(::win::GetDlgItem(GetSafeHwnd(), IDC_GET_PUSH), SW_HIDE);
    else if (!m_info->m_radiusPushLabel.IsEmpty())
        SetDlgItemText(IDC_GET_PUSH, m_info->m_radiusPushLabel);
    if (!m_info->m_radiusLoginLabel.IsEmpty()) SetDlgItemText(IDOK, m_info->m_radiusLoginLabel);
    if (!m_info->m_radiusPrompt.IsEmpty()) SetDlgItemText(IDC_PROMPT, m_info->m_radiusPrompt);
    if (!m_info->m_radiusTitle.IsEmpty()) SetWindowText(m_info->m_radiusTitle);
    // TRUE leaves the initial focus to the dialog manager, which picks the first tab stop, here
    // the token field.
    return TRUE;
}

// Nothing enables them again, because both callers end the dialog after their one login.
void CKSRadiusLoginDlg::DisableButtons() {
    for (int id : kButtons)
        if (HWND button = ::win::GetDlgItem(GetSafeHwnd(), id)) win::EnableWindow(button, FALSE);
}

void CKSRadiusLoginDlg::OnOK() {
    CKSWaitCursor wait;
    DisableButtons();
    UpdateData(TRUE);
    m_token.Trim();
    m_info->m_token = m_token;
    // Set explicitly, since the caller's record may still carry a push request.
    m_info->m_radiusPush = false;
    m_result = m_communicator.Login(*m_info);
    // Wiped only after the call: the copies may share one buffer.
    m_info->m_token.SecureEmpty();
    m_token.SecureEmpty();
    EndDialog(IDOK);
}

void CKSRadiusLoginDlg::OnGetPush() {
    CKSWaitCursor wait;
    DisableButtons();
    UpdateData(TRUE);
    // Typed text is dropped and not copied to the record: a push request doesn't use it.
    m_token.SecureEmpty();
    m_info->m_radiusPush = true;
    m_result = m_communicator.Login(*m_info);
    EndDialog(IDOK);
}
