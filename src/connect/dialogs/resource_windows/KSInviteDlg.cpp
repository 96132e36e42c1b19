/*
 * Shows a dialog for sending an invitation and turns the user's picks back into numeric values.
 * The constructor copies the choices, OnInitDialog loads them into two combo boxes with each
 * entry's number kept as its item data, and OnOK reads the selected entries' numbers back. In
 * between, edits to the invitee box trigger prefix completion. Texts and numbers are paired by
 * position in their lists, so those lists must stay in the same order.
 */
#include "connect/dialogs/resource_windows/KSInviteDlg.h"

#include "platform/mfc/dialogs/DataExchange.h"
#include "platform/mfc/app/MessageMap.h"
#include "platform/resources/DialogResource.h"
#include "platform/ui/controls/Controls.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/controls/StdControls.h"
#include "platform/ui/window/Window.h"
#include "platform/ui/window/WinUser.h"

using namespace win;

namespace {

constexpr DWORD kLabel = WS_CHILD | WS_VISIBLE | SS_LEFT;

// The invitee box has CBS_SORT while the expiry box does not, so intervals appear in the order
// supplied. Item order here also sets the tab order.
const DialogResource kInvite(
    CKSInviteDlg::IDD,
    DialogDecl{
        .style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT,
        .cx = 226,
        .cy = 168,
        .caption = u"Create Collaboration Request",
        .pointSize = 8,
        .face = u"MS Shell Dlg",
        .items = {
            {.classAtom = kButtonAtom, .text = u"Request parameters", .id = 1207,
             .style = WS_CHILD | WS_VISIBLE | BS_GROUPBOX, .x = 7, .y = 7, .cx = 212, .cy = 135},
            {.classAtom = kStaticAtom, .text = u"Send invitation to:", .id = 1208, .style = kLabel, .x = 14, .y = 21,
             .cx = 69, .cy = 8},
            {.classAtom = kComboBoxAtom, .text = u"", .id = CKSInviteDlg::IDC_INVITEE,
             .style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWN | CBS_SORT | CBS_AUTOHSCROLL,
             .x = 84, .y = 21, .cx = 125, .cy = 30},
            {.classAtom = kStaticAtom, .text = u"Cancel invitation if not accepted within:", .id = 1210, .style = kLabel,
             .x = 14, .y = 39, .cx = 125, .cy = 18},
            {.classAtom = kComboBoxAtom, .text = u"", .id = CKSInviteDlg::IDC_EXPIRY,
             .style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWN | CBS_AUTOHSCROLL, .x = 145,
             .y = 38, .cx = 64, .cy = 30},
            {.classAtom = kStaticAtom, .text = u"Notes:", .id = 1212, .style = kLabel, .x = 15, .y = 59, .cx = 21, .cy = 8},
            {.classAtom = kEditAtom, .text = u"", .id = CKSInviteDlg::IDC_NOTES,
             .style = WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP | ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN,
             .x = 15, .y = 73, .cx = 195, .cy = 46},
            {.classAtom = kButtonAtom, .text = u"Send email notification to invited user", .id = CKSInviteDlg::IDC_EMAIL,
             .style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_AUTOCHECKBOX, .x = 15, .y = 126, .cx = 200, .cy = 10},
            {.classAtom = kButtonAtom, .text = u"Send", .id = IDOK,
             .style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, .x = 115, .y = 148, .cx = 50, .cy = 14},
            {.classAtom = kButtonAtom, .text = u"Cancel", .id = IDCANCEL,
             .style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, .x = 169, .y = 148, .cx = 50, .cy = 14},
        },
    });

}  // namespace

// Windows sends CBN_EDITCHANGE for user edits, not for a selection set by message, so completing a
// name inside the handler does not re-enter it.
BEGIN_MESSAGE_MAP(CKSInviteDlg, mfc::CDialog)
    ON_CBN_EDITCHANGE(CKSInviteDlg::IDC_INVITEE, OnInviteeChange)
END_MESSAGE_MAP()

CKSInviteDlg::CKSInviteDlg(const KSINVITECHOICES& choices)
    : mfc::CDialog(IDD, nullptr),
      m_intervals(choices.m_intervals),
      m_allowEmail(choices.m_allowEmail) {
    for (const CKSString& name : choices.m_userNames) m_userNames.emplace_back(static_cast<const WCHAR*>(name));
    m_userIds = choices.m_userIds;
    for (const CKSString& text : choices.m_intervalTexts) m_intervalTexts.emplace_back(static_cast<const WCHAR*>(text));
}

// The base OnInitDialog runs this exchange, which attaches m_invitee before names are added to it.
// The expiry box is not exchanged here; OnOK queries it directly.
void CKSInviteDlg::DoDataExchange(mfc::CDataExchange* pDX) {
    mfc::CDialog::DoDataExchange(pDX);
    mfc::DDX_Control(pDX, static_cast<int>(IDC_INVITEE), m_invitee);
    mfc::DDX_Text(pDX, static_cast<int>(IDC_INVITEE), m_inviteeText);
    mfc::DDX_Text(pDX, static_cast<int>(IDC_NOTES), m_notes);
    mfc::DDX_Check(pDX, static_cast<int>(IDC_EMAIL), m_sendEmail);
}

BOOL CKSInviteDlg::OnInitDialog() {
    mfc::CDialog::OnInitDialog();
    for (std::size_t i = 0; i < m_userNames.size(); ++i) {
        const int at = m_invitee.AddString(m_userNames[i]);
        // Sorting can place a name elsewhere than i, so the id goes to the index AddString
        // returned: with "Zoe" then "Adam", Adam has i = 1 but lands at 0. The cast through 32
        // unsigned bits avoids sign extension, and OnOK reverses it.
        if (at >= 0 && i < m_userIds.size()) m_invitee.SetItemData(at, static_cast<DWORD_PTR>(static_cast<std::uint32_t>(m_userIds[i])));
    }
    HWND expiry = GetDlgItem(static_cast<int>(IDC_EXPIRY))->m_hWnd;
    for (std::size_t i = 0; i < m_intervalTexts.size(); ++i) {
        const LRESULT at = SendMessageW(expiry, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(static_cast<LPCWSTR>(m_intervalTexts[i])));
        if (at >= 0 && i < m_intervals.size())
            SendMessageW(expiry, CB_SETITEMDATA, static_cast<WPARAM>(at),
                         static_cast<LPARAM>(static_cast<std::uint32_t>(m_intervals[i])));
    }
    // The checkbox is hidden rather than destroyed, so DoDataExchange still finds it.
    if (!m_allowEmail) GetDlgItem(static_cast<int>(IDC_EMAIL))->ShowWindow(SW_HIDE);
    return TRUE;
}

void CKSInviteDlg::OnInviteeChange() {
    WCHAR buffer[512] = {};
    ::win::GetWindowTextW(m_invitee.m_hWnd, buffer, 512);
    const mfc::CString typed(buffer);
    // Only growing text completes: deleting never brings a name back.
    if (!typed.IsEmpty() && typed.GetLength() > m_typed.GetLength() && m_invitee.GetCount() > 0) {
        for (int i = 0; i < m_invitee.GetCount(); ++i) {
            WCHAR item[512] = {};
            // CB_GETLBTEXT takes no buffer size, so entries that would not fit with their
            // terminator are skipped; 511 characters is the longest accepted.
            if (SendMessageW(m_invitee.m_hWnd, CB_GETLBTEXTLEN, static_cast<WPARAM>(i), 0) >= 512) continue;
            SendMessageW(m_invitee.m_hWnd, CB_GETLBTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(item));
            if (mfc::CString(item).Left(typed.GetLength()) == typed) {
                m_invitee.SetCurSel(i);
                // SetCurSel has put the whole name in the edit field. Selecting from the typed
                // length to the end (0xFFFF) lets the next key replace the suggested tail: "An"
                // becomes "Anna" with "na" selected.
                SendMessageW(m_invitee.m_hWnd, CB_SETEDITSEL, 0, MAKELONG(static_cast<WORD>(typed.GetLength()), 0xFFFF));
                break;
            }
        }
    }
    // Keep what was typed, not the completed name. After "An" is completed to "Anna", typing "n"
    // gives "Ann", and 3 > 2 completes again; compared with the full name's 4 it would not.
    m_typed = typed;
}

void CKSInviteDlg::OnOK() {
    const int user = m_invitee.GetCurSel();
    // With no list entry selected the id is -1, and the entered text is available only through
    // m_inviteeText.
    m_chosenUserId = user >= 0 ? static_cast<std::int32_t>(static_cast<std::uint32_t>(m_invitee.GetItemData(user))) : -1;
    HWND expiry = GetDlgItem(static_cast<int>(IDC_EXPIRY))->m_hWnd;
    const LRESULT interval = SendMessageW(expiry, CB_GETCURSEL, 0, 0);
    // No selected interval yields 0.
    m_chosenInterval =
        interval >= 0
            ? static_cast<std::int32_t>(static_cast<std::uint32_t>(SendMessageW(expiry, CB_GETITEMDATA, static_cast<WPARAM>(interval), 0)))
            : 0;
    // Comes last because the base call ends the dialog, and the selections above must be read
    // while its controls exist. It also runs the exchange that stores the text fields and
    // checkbox.
    mfc::CDialog::OnOK();
}
