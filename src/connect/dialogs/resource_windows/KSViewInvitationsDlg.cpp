/*
 * Presents a user's invitations in a resizable dialog and turns the selected row into a chosen
 * invitation or a request to the broker. OnInitDialog builds the title, the resize anchors and the
 * list; from then on selection changes decide which buttons are enabled, and a button press ends
 * the dialog. A row number is used directly as an index into m_invitations, so the list must keep
 * the vector's order. The caller reads the outcome from the dialog result together with the chosen
 * invitation.
 */
#include "connect/dialogs/resource_windows/KSViewInvitationsDlg.h"

#include "connect/main/KSKestrovaConnect.h"
#include "platform/gdi/Gdi.h"
#include "platform/mfc/dialogs/AfxMessageBox.h"
#include "platform/mfc/app/AfxState.h"
#include "platform/mfc/app/MessageMap.h"
#include "platform/mfc/app/WinApp.h"
#include "platform/resources/DialogResource.h"
#include "platform/resources/Resources.h"
#include "platform/ui/controls/ListViewDefs.h"
#include "platform/ui/dialogs/MessageBox.h"
#include "platform/ui/controls/StdControls.h"
#include "platform/ui/window/Window.h"
#include "platform/ui/window/WinUser.h"
#include "shared/logging/Log.h"

#include <cmath>

using namespace win;

namespace {

constexpr UINT WM_SETICON = 0x0080;
constexpr WORD kAppIcon = 128;

// FillList loads these strings by their literal numbers, so an id changed here must be changed
// there too.
const StringResource kInvitedUser(360, u"Invited User");
const StringResource kSessionOwner(361, u"Session Owner");
const StringResource kDesktopColumn(362, u"Desktop");
const StringResource kStatus(363, u"Status");
const StringResource kSent(364, u"Sent");
const StringResource kNotes(365, u"Notes");
const StringResource kReceived(366, u"Invitations Received");
const StringResource kSentGroup(367, u"Invitations Sent");

DialogItemDecl Button(LPCWSTR text, DWORD id, short y) {
    return {.classAtom = kButtonAtom, .text = text, .id = id, .style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON,
            .x = 547, .y = y, .cx = 57, .cy = 14};
}

// The caption is a format pattern: OnInitDialog reads it back from the window and puts the user
// name in place of %s.
const DialogResource kInvitations(
    CKSViewInvitationsDlg::IDD,
    DialogDecl{.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MAXIMIZEBOX | DS_MODALFRAME | DS_SETFONT,
               .cx = 616,
               .cy = 206,
               .caption = u"Invitations for %s",
               .pointSize = 8,
               .face = u"MS Shell Dlg",
               .items = {{.className = WC_LISTVIEWW, .id = CKSViewInvitationsDlg::IDC_LIST,
                          .style = WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP | LVS_REPORT,
                          .x = 7, .y = 7, .cx = 532, .cy = 179},
                         Button(u"Connect", CKSViewInvitationsDlg::IDC_CONNECT, 20),
                         Button(u"Decline", CKSViewInvitationsDlg::IDC_DECLINE, 37),
                         Button(u"Dismiss", CKSViewInvitationsDlg::IDC_DISMISS, 59),
                         Button(u"Cancel", IDCANCEL, 172)}});

mfc::CString Text(UINT id) {
    mfc::CString text;
    text.LoadString(id);
    return text;
}

}  // namespace

BEGIN_MESSAGE_MAP(CKSViewInvitationsDlg, CKSDialog)
    ON_BN_CLICKED(CKSViewInvitationsDlg::IDC_CONNECT, OnConnect)
    ON_BN_CLICKED(CKSViewInvitationsDlg::IDC_DECLINE, OnDecline)
    ON_BN_CLICKED(CKSViewInvitationsDlg::IDC_DISMISS, OnDismiss)
    ON_NOTIFY(LVN_ITEMCHANGED, CKSViewInvitationsDlg::IDC_LIST, OnItemChanged)
    ON_WM_SIZE()
    ON_WM_GETMINMAXINFO()
END_MESSAGE_MAP()

CKSViewInvitationsDlg::CKSViewInvitationsDlg(const WCHAR* sessionId, const WCHAR* userName,
                                             const std::vector<KSINVITATIONINFO>& invitations, mfc::CWnd* parent)
    : CKSDialog(IDD, parent),
      m_sessionId(sessionId ? sessionId : u""),
      m_userName(userName ? userName : u""),
      m_invitations(invitations) {}

BOOL CKSViewInvitationsDlg::OnInitDialog() {
    CKSDialog::OnInitDialog();
    // The buffer takes 127 characters and the terminator. For the user "ann" the caption
    // "Invitations for %s" becomes "Invitations for ann".
    WCHAR pattern[128] = {};
    ::win::GetWindowTextW(m_hWnd, pattern, 128);
    mfc::CString title;
    title.Format(pattern, static_cast<const WCHAR*>(m_userName));
    SetWindowText(title);
    const HICON icon = LoadIconW(mfc::AfxGetResourceHandle(), MAKEINTRESOURCEW(kAppIcon));
    SendMessage(WM_SETICON, 0, reinterpret_cast<LPARAM>(icon));
    SendMessage(WM_SETICON, 1, reinterpret_cast<LPARAM>(icon));
    // The list must be attached before FillList and the style change below, which work through
    // m_list.
    m_list.SubclassDlgItem(IDC_LIST, this);

    // Without a grip the dialog still works, but it gets no anchors and no minimum size.
    if (CreateSizeGrip()) {
        ModifyStyle(0, WS_CLIPSIBLINGS);
        RECT window{};
        GetWindowRect(&window);
        // The size at creation becomes the smallest size the user can drag to.
        SetMinTrackSize({window.right - window.left, window.bottom - window.top});
        AddAnchor(IDCANCEL, ANCHOR_BOTTOM_RIGHT);
        for (UINT id : {IDC_CONNECT, IDC_DECLINE, IDC_DISMISS}) AddAnchor(id, ANCHOR_TOP_RIGHT);
        AddAnchor(IDC_LIST, ANCHOR_TOP_LEFT, ANCHOR_BOTTOM_RIGHT);
        UpdateSizeGrip();
    } else {
        kes::Log::Err(u"Unable to initialize grip");
    }
    // The button handlers read a single selected row, so the list must not allow more than one.
    m_list.ModifyStyle(0, LVS_SINGLESEL);
    m_list.CreateToolTip();
    FillList();
    EnableButtons(false, false, false);
    // Set last, because OnSize and OnGetMinMaxInfo use it to stay away from a layout and columns
    // that are not ready.
    m_bInitialized = true;
    return TRUE;
}

void CKSViewInvitationsDlg::FillList() {
    RECT client{};
    ::win::GetClientRect(m_list.m_hWnd, &client);
    const UINT headers[] = {360, 361, 362, 363, 364, 365};
    // 775 is the sum of the five fixed widths, so the notes column gets the rest: a client width
    // of 900 leaves 125, and one of 700 gives 0 instead of a negative width.
    const int widths[] = {178, 178, 183, 88, 148, std::max<int>(0, client.right - 775)};
    for (int c = 0; c < 6; ++c) m_list.InsertColumn(c, Text(headers[c]), LVCFMT_LEFT, widths[c]);
    for (const KSINVITATIONINFO& invitation : m_invitations) {
        // Inserting at the current count appends, which keeps row numbers in step with the vector.
        const int row = m_list.InsertItem(m_list.GetItemCount(), invitation.strInvitedUserName);
        if (row < 0) continue;
        m_list.SetItemText(row, 1, invitation.strSessionOwnerUserName);
        m_list.SetItemText(row, 2, invitation.strDesktopName);
        m_list.SetItemText(row, 3, invitation.strStatus);
        m_list.SetItemText(row, 4, invitation.strSentDateTime);
        m_list.SetItemText(row, 5, invitation.strNotes);
    }
    // A match in column 0 (invited) puts a row under the first header, a match in column 1 (owner)
    // under the second. A row that matches in both goes to the first.
    m_list.GroupByText(m_userName, {0, 1}, {Text(366), Text(367)});
}

void CKSViewInvitationsDlg::EnableButtons(bool connect, bool decline, bool dismiss) {
    for (auto [id, on] : {std::pair{IDC_CONNECT, connect}, std::pair{IDC_DECLINE, decline}, std::pair{IDC_DISMISS, dismiss}})
        if (mfc::CWnd* button = GetDlgItem(static_cast<int>(id))) button->EnableWindow(on ? TRUE : FALSE);
}

void CKSViewInvitationsDlg::OnItemChanged(NMHDR* header, LRESULT* result) {
    *result = 0;
    const auto* change = reinterpret_cast<const NMLISTVIEW*>(header);
    // Only pure state changes matter here; the text changes made while the list is filled are
    // passed over.
    if (change->uChanged != LVIF_STATE) return;
    if (change->uNewState & LVIS_SELECTED) {
        if (change->iItem < 0 || change->iItem >= static_cast<int>(m_invitations.size())) return;
        const KSINVITATIONINFO& invitation = m_invitations[static_cast<std::size_t>(change->iItem)];
        // The owner is tested before the invited user, so an invitation from "ann" to "ann" allows
        // only Dismiss although the list shows it as received.
        if (invitation.strSessionOwnerUserName == m_userName) {
            EnableButtons(false, false, true);  // one the user sent
        } else {
            // If the user is neither owner nor invited, all three buttons end up disabled.
            const bool invited = invitation.strInvitedUserName == m_userName;
            EnableButtons(invited, invited, false);
        }
    } else if (change->uNewState == 0) {
        EnableButtons(false, false, false);
    }
}

// Without a selected row the dialog still ends with IDOK and m_chosen keeps its default, so a
// caller has to look at the invitation and not only at the result.
void CKSViewInvitationsDlg::OnConnect() {
    const int row = m_list.GetNextItem(-1, LVNI_SELECTED);
    if (row >= 0 && row < static_cast<int>(m_invitations.size())) m_chosen = m_invitations[static_cast<std::size_t>(row)];
    EndDialog(IDOK);
}

// With no valid row, or no application object of the expected type, it returns without a request
// and the dialog stays open.
void CKSViewInvitationsDlg::Answer(bool cancel) {
    const int row = m_list.GetNextItem(-1, LVNI_SELECTED);
    if (row < 0 || row >= static_cast<int>(m_invitations.size())) return;
    auto* app = dynamic_cast<CKSKestrovaConnect*>(mfc::AfxGetApp());
    if (!app) return;
    const std::int32_t id = m_invitations[static_cast<std::size_t>(row)].nInviteId;
    std::int32_t code = 0;
    CKSString error;
    // The id was copied out of the row beforehand; code and error are filled by the call and read
    // only after the window is closed.
    const bool done = cancel ? app->m_communicator.CancelInvite(m_sessionId, id, &code, &error)
                             : app->m_communicator.DeclineInvite(m_sessionId, id, &code, &error);
    // The list is out of date either way: the window goes, with nothing chosen, before a
    // refusal is told.
    m_chosen = KSINVITATIONINFO();
    ShowWindow(SW_HIDE);
    EndDialog(IDCANCEL);
    // A message needs both a failed call and a nonzero code: error 5 with its text is shown, while
    // a failure with code 0 closes silently.
    if (!done && code != 0) mfc::AfxMessageBox(error, MB_OK);
}

void CKSViewInvitationsDlg::OnSize(UINT type, int cx, int cy) {
    CKSDialog::OnSize(type, cx, cy);
    // These two types report that some other window was maximized or restored, so this window's
    // size has not changed.
    if (type == 3 /* SIZE_MAXSHOW */ || type == 4 /* SIZE_MAXHIDE */) return;
    RECT client{};
    GetClientRect(&client);
    const int width = client.right;
    // The first size message only records the width: there is no earlier one to scale from, and 0
    // would be a divisor below.
    if (m_bInitialized && m_previousWidth > 0) {
        UpdateSizeGrip();
        // The list must have its new size before the last column is fitted to its client width.
        ArrangeLayout();
        // Every column keeps its share; the last one fills what the others leave.
        mfc::CHeaderCtrl* header = m_list.GetHeaderCtrl();
        const int columns = header ? header->GetItemCount() : 0;
        double sumOld = 0;
        int sumNew = 0;
        for (int c = 0; c < columns - 1; ++c) {
            sumOld += m_list.GetColumnWidth(c);
            // Rounds the running right edge, not each width, so rounding errors don't add up. At a
            // ratio of 1.5, widths 178, 178 and 183 have edges 267, 534 and 808.5, rounded to 809,
            // which gives 267, 267 and 275.
            const int target = static_cast<int>(std::lround(static_cast<double>(width) / m_previousWidth * sumOld)) - sumNew;
            // Clamped at 0, then kept to the low 16 bits, where the column-width message carries
            // the value.
            m_list.SetColumnWidth(c, std::max(0, target) & 0xFFFF);
            sumNew += std::max(0, target);
        }
        if (columns > 0) {
            RECT listClient{};
            ::win::GetClientRect(m_list.m_hWnd, &listClient);
            m_list.SetColumnWidth(columns - 1, std::max(0, static_cast<int>(listClient.right) - sumNew) & 0xFFFF);
        }
    }
    m_previousWidth = width;
}

// Until initialization is done no minimum size has been set, so the system's own limits stand.
void CKSViewInvitationsDlg::OnGetMinMaxInfo(MINMAXINFO* info) {
    if (m_bInitialized) GetMinMaxInfo(info);
}
