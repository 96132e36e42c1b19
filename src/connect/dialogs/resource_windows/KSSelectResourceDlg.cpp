/*
 * Lists the resources of the users in a list view, one row each, and leaves copies of the selected
 * ones in m_chosen when the dialog ends with IDOK. FillList gives each row a ROWDATA key instead
 * of a pointer to the resource. ResourceOfRow looks that key up again when a row is used, so a
 * resource that has gone meanwhile is simply not found. Selection changes lead to UpdateButtons,
 * which decides what can be pressed. The rows own their keys, so FreeRows has to run before the
 * list is emptied or destroyed.
 */
#include "connect/dialogs/resource_windows/KSSelectResourceDlg.h"

#include "connect/app/KSDisplayMessage.h"
#include "connect/app/KSUserContext.h"
#include "connect/app/KSUserContextList.h"
#include "connect/dialogs/KSAppMessageBox.h"
#include "connect/main/KSKestrovaConnect.h"
#include "connect/main/KSKestrovaConnectDlg.h"
#include "platform/gdi/Gdi.h"
#include "platform/mfc/app/AfxState.h"
#include "platform/mfc/app/MessageMap.h"
#include "platform/mfc/app/WinApp.h"
#include "platform/resources/DialogResource.h"
#include "platform/resources/Resources.h"
#include "platform/ui/controls/ListViewDefs.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/dialogs/MessageBox.h"
#include "platform/ui/controls/StdControls.h"
#include "platform/ui/window/Window.h"
#include "platform/ui/window/WinUser.h"
#include "shared/foundation/KSAutoLock.h"
#include "shared/foundation/KSUserConfig.h"
#include "shared/logging/Log.h"

using namespace win;

namespace {

constexpr UINT WM_SETICON = 0x0080;
constexpr WORD kAppIcon = 128;
// Has to equal the number the main window handles. The request travels in lParam.
constexpr UINT kDisplayMessage = WM_USER + 501;
// OnInitDialog reads the placement under this name and OnDestroy saves it, so both have to use the
// same one.
constexpr const WCHAR* kPlacement = u"SelectResWP";

// The code below loads these texts by number, not through the constants, so a changed id has to be
// changed there too.
const StringResource kNoSelection(27, u"Please select one or more desktops.");
const StringResource kDesktop(227, u"Desktop");
const StringResource kApplication(228, u"Application");
const StringResource kYes(229, u"Yes");
const StringResource kNo(230, u"No");
const StringResource kResourceColumn(231, u"Resource");
const StringResource kTypeColumn(232, u"Type");
const StringResource kAssignedColumn(233, u"Assigned");

constexpr DWORD kFrame = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | DS_MODALFRAME | DS_SETFONT;
constexpr DWORD kButton = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON;
// LVS_SHOWSELALWAYS keeps the selection visible when the focus moves to one of the buttons.
constexpr DWORD kList = WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP | LVS_REPORT | LVS_SHOWSELALWAYS;

// Buttons are 50 by 14 dialog units. BS_PUSHBUTTON is 0, so BS_DEFPUSHBUTTON can be added through
// extra without a clash.
DialogItemDecl Button(LPCWSTR text, DWORD id, short x, short y, DWORD extra = 0) {
    return {.classAtom = kButtonAtom, .text = text, .id = id, .style = kButton | extra, .x = x, .y = y, .cx = 50,
            .cy = 14};
}

// The buttons end at 242 + 50 = 292, which leaves the same margin of 7 in the width of 299 as the
// list has on its left. The %s in the hot key label is filled by OnInitDialog.
const DialogResource kConnect(
    CKSSelectResourceDlg::IDD,
    DialogDecl{.style = kFrame, .cx = 299, .cy = 135, .caption = u"Connect", .pointSize = 8, .face = u"MS Sans Serif",
               .items = {{.className = WC_LISTVIEWW, .id = CKSSelectResourceDlg::IDC_LIST, .style = kList, .x = 7,
                          .y = 7, .cx = 229, .cy = 110},
                         {.classAtom = kStaticAtom, .text = u"Press %s to show this dialog",
                          .id = CKSSelectResourceDlg::IDC_HOTKEY, .style = WS_CHILD | WS_VISIBLE | SS_LEFT, .x = 7,
                          .y = 120, .cx = 229, .cy = 8},
                         Button(u"&Connect", IDOK, 242, 7, BS_DEFPUSHBUTTON),
                         Button(u"&Select All", CKSSelectResourceDlg::IDC_SELECT_ALL, 242, 23),
                         Button(u"&Unselect All", CKSSelectResourceDlg::IDC_UNSELECT_ALL, 242, 39),
                         Button(u"Refresh", CKSSelectResourceDlg::IDC_REFRESH, 242, 55),
                         Button(u"Con&figure", CKSSelectResourceDlg::IDC_CONFIGURE, 242, 87),
                         Button(u"Cancel", IDCANCEL, 242, 103)}});

CKSString Text(UINT id) {
    CKSString text;
    text.LoadString(id);
    return text;
}

CKSKestrovaConnect* App() { return dynamic_cast<CKSKestrovaConnect*>(mfc::AfxGetApp()); }

// Null without an application object or when its main window is of another class, so callers have
// to test the result.
CKSKestrovaConnectDlg* MainWindow() {
    CKSKestrovaConnect* app = App();
    return app ? dynamic_cast<CKSKestrovaConnectDlg*>(app->m_pMainWnd.get()) : nullptr;
}

// A control the template lacks is passed over.
void EnableItem(mfc::CWnd& dialog, UINT id, bool on) {
    if (mfc::CWnd* item = dialog.GetDlgItem(static_cast<int>(id))) item->EnableWindow(on ? TRUE : FALSE);
}

}  // namespace

BEGIN_MESSAGE_MAP(CKSSelectResourceDlg, CKSDialog)
    ON_BN_CLICKED(CKSSelectResourceDlg::IDC_SELECT_ALL, OnSelectAll)
    ON_BN_CLICKED(CKSSelectResourceDlg::IDC_UNSELECT_ALL, OnUnselectAll)
    ON_BN_CLICKED(CKSSelectResourceDlg::IDC_CONFIGURE, OnConfigure)
    ON_BN_CLICKED(CKSSelectResourceDlg::IDC_REFRESH, OnRefresh)
    ON_NOTIFY(LVN_ITEMCHANGED, CKSSelectResourceDlg::IDC_LIST, OnItemChanged)
    ON_NOTIFY(NM_DBLCLK, CKSSelectResourceDlg::IDC_LIST, OnDoubleClick)
    ON_WM_CLOSE()
    ON_WM_DESTROY()
    ON_WM_SIZE()
    ON_WM_GETMINMAXINFO()
END_MESSAGE_MAP()

CKSSelectResourceDlg::CKSSelectResourceDlg(mfc::CWnd* parent, CKSUserContextList* users, bool showRefresh,
                                           bool includeActive)
    : CKSSelectResourceDlg(IDD, parent, users, showRefresh, includeActive) {}

// Takes another template, which may leave out some controls; that is why the code tests GetDlgItem
// before using them. The users may be null, and the list then stays empty.
CKSSelectResourceDlg::CKSSelectResourceDlg(UINT templateId, mfc::CWnd* parent, CKSUserContextList* users,
                                           bool showRefresh, bool includeActive)
    : CKSDialog(templateId, parent),
      m_list(false, true),
      m_templateId(templateId),
      m_pUsers(users),
      m_bShowRefresh(showRefresh),
      m_bIncludeActive(includeActive) {}

CKSSelectResourceDlg::~CKSSelectResourceDlg() { KSRemoveOpenDialog(IDD); }

// The order matters. Anchors are set while the window still has its template size, the placement
// is restored after that, and the columns exist before rows are added. m_bInitialized is set last,
// so the size messages sent meanwhile do not reach the column arithmetic in OnSize.
BOOL CKSSelectResourceDlg::OnInitDialog() {
    CKSDialog::OnInitDialog();
    const HICON icon = LoadIconW(mfc::AfxGetResourceHandle(), MAKEINTRESOURCEW(kAppIcon));
    // Parameter 0 sets the small icon and 1 the big one.
    SendMessage(WM_SETICON, 0, reinterpret_cast<LPARAM>(icon));
    SendMessage(WM_SETICON, 1, reinterpret_cast<LPARAM>(icon));
    m_list.SubclassDlgItem(IDC_LIST, this);
    m_list.m_bColumnsResizable = false;
    m_list.SetExtendedStyle(m_list.GetExtendedStyle() | LVS_EX_FULLROWSELECT);

    const bool grip = CreateSizeGrip();
    if (grip) {
        ModifyStyle(0, WS_CLIPSIBLINGS);
        RECT window{};
        GetWindowRect(&window);
        // The size the window has now, before a placement is restored, becomes the smallest it can
        // be dragged to.
        SetMinTrackSize({window.right - window.left, window.bottom - window.top});
        // These stay by the top right corner while Cancel and Configure follow the bottom one, so
        // a taller window widens the gap between the two groups and the list takes the added
        // space.
        for (UINT id : {UINT(IDOK), IDC_SELECT_ALL, IDC_UNSELECT_ALL, IDC_REFRESH})
            if (GetDlgItem(static_cast<int>(id))) AddAnchor(id, ANCHOR_TOP_RIGHT);
        for (UINT id : {UINT(IDCANCEL), IDC_CONFIGURE})
            if (GetDlgItem(static_cast<int>(id))) AddAnchor(id, ANCHOR_BOTTOM_RIGHT);
        AddAnchor(IDC_LIST, ANCHOR_TOP_LEFT, ANCHOR_BOTTOM_RIGHT);
        if (GetDlgItem(IDC_HOTKEY)) AddAnchor(IDC_HOTKEY, ANCHOR_BOTTOM_LEFT);
    } else {
        kes::Log::Err(u"Unable to initialize grip");
    }
    WINDOWPLACEMENT placement{};
    placement.length = sizeof placement;
    // Without a saved placement, or when it can't be restored, the window is centred on the
    // monitor with the cursor.
    if (!CKSUserConfig(false).ReadWindowPlacement(kPlacement, &placement) ||
        !RestoreWindowPlacement(&placement, false))
        CenterOnCursorMonitor();
    SetForegroundWindow();
    // OnSize still returns early at this point, so the layout for the restored size is done here
    // by hand.
    if (grip) {
        UpdateSizeGrip();
        ArrangeLayout();
    }
    EnableToolTips(TRUE);
    LayoutColumns();

    if (m_pUsers) {
        bool single = false;
        {
            // The single selection policy counts only when there is exactly one user; with two or
            // more the list keeps multiple selection. GetAt hands out a reference that has to be
            // released, and the lock is given up before the list's style changes.
            CKSAutoLock lock(m_pUsers->GetLock());
            if (m_pUsers->GetCount() == 1) {
                if (CKSUserContext* user = m_pUsers->GetAt(0)) {
                    single = user->m_userPolicy.IsSet(CKSUserPolicy::SINGLE_SELECTION);
                    user->Release();
                }
            }
        }
        if (single) m_list.ModifyStyle(0, LVS_SINGLESEL);
    }
    FillList();
    if (m_list.GetItemCount() > 0) {
        // The first row starts selected and focused, so there is something to connect to at once.
        // The selection mark makes a Shift selection start from that row.
        m_list.SetItemState(0, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
        m_list.SetSelectionMark(0);
    }
    if (mfc::CWnd* refresh = GetDlgItem(IDC_REFRESH)) refresh->ShowWindow(m_bShowRefresh ? SW_SHOW : SW_HIDE);
    // With -1 UpdateButtons looks for the selected row itself.
    UpdateButtons(-1);
    RECT client{};
    GetClientRect(&client);
    // The starting value for the width difference OnSize works out.
    m_lastClientWidth = client.right;
    KSAddOpenDialog(m_templateId, m_hWnd);
    if (mfc::CWnd* label = GetDlgItem(IDC_HOTKEY)) {
        // The label's own text is the pattern for the key's name. With no key set the label is
        // emptied, so the raw %s is not shown.
        WCHAR pattern[256] = {};
        ::win::GetWindowTextW(label->m_hWnd, pattern, 256);
        CKSKestrovaConnect* app = App();
        const KSHOTKEY* key = app ? &app->m_hotkeys.GetAt(KSHOTKEY::CONNECT) : nullptr;
        const CKSString text = key && key->m_key ? key->Format(pattern) : CKSString();
        label->SetWindowText(text);
    }
    m_bInitialized = true;
    return TRUE;
}

void CKSSelectResourceDlg::LayoutColumns() {
    // The fixed columns fit their longest word in the dialog's font; the first takes the rest.
    HDC dc = GetDC(m_list.m_hWnd);
    // The text has to be measured in the dialog's font, and the old font goes back before the
    // device context is released.
    const HGDIOBJ old = SelectObject(dc, reinterpret_cast<HGDIOBJ>(GetFontHandle()));
    TEXTMETRICW metrics{};
    GetTextMetricsW(dc, &metrics);
    SIZE application{}, assigned{};
    const CKSString applicationText = Text(228), assignedText = Text(233);
    GetTextExtentPoint32W(dc, applicationText, applicationText.GetLength(), &application);
    GetTextExtentPoint32W(dc, assignedText, assignedText.GetLength(), &assigned);
    SelectObject(dc, old);
    ReleaseDC(m_list.m_hWnd, dc);
    // With an internal leading of 3, a text 60 wide and an average character of 6, the column
    // becomes 2 * 3 + 60 + 6 = 72.
    const int typeWidth = 2 * metrics.tmInternalLeading + application.cx + metrics.tmAveCharWidth;
    const int assignedWidth = 2 * metrics.tmInternalLeading + assigned.cx + metrics.tmAveCharWidth;
    RECT client{};
    ::win::GetClientRect(m_list.m_hWnd, &client);
    // A client width of 400 with fixed columns of 72 and 62 leaves 266. A list narrower than the
    // fixed columns gives 0 and not a negative width.
    const int first = std::max<int>(0, client.right - typeWidth - assignedWidth);
    m_list.InsertColumn(0, Text(231), LVCFMT_CENTER, first);
    m_list.InsertColumn(1, Text(232), LVCFMT_CENTER, typeWidth);
    m_list.InsertColumn(2, Text(233), LVCFMT_CENTER, assignedWidth);
    // Has no width and so isn't seen; it holds the user name by which FillList groups the rows.
    m_list.InsertColumn(3, u"Username", LVCFMT_LEFT, 0);
}

// Deletes each row's key and zeroes the item data before the rows go, so nothing can read a freed
// pointer while they are removed. A row without a key does no harm, as deleting null does nothing.
void CKSSelectResourceDlg::FreeRows() {
    for (int row = 0; row < m_list.GetItemCount(); ++row) {
        delete reinterpret_cast<ROWDATA*>(m_list.GetItemData(row));
        m_list.SetItemData(row, 0);
    }
    m_list.DeleteAllItems();
}

// Rebuilds the list from the users' present resources. Earlier rows are freed even when there are
// no users.
void CKSSelectResourceDlg::FillList() {
    FreeRows();
    if (!m_pUsers) return;
    // Stays null when active resources are to be listed too. The check below is then skipped, as
    // it is when there is no main window to ask.
    CKSKestrovaConnectDlg* main = m_bIncludeActive ? nullptr : MainWindow();
    bool configurable = false;
    // The list's lock is taken first and each user's inside it. UpdateButtons nests them the same
    // way, and code that needs both has to keep this order to avoid a deadlock.
    CKSAutoLock lock(m_pUsers->GetLock());
    const std::int32_t count = m_pUsers->GetCount();
    for (std::int32_t index = 0; index < count; ++index) {
        CKSUserContext* user = m_pUsers->GetAt(index);
        if (!user) continue;
        {
            // The scope ends the user's lock before Release, since the user may be gone after that
            // call.
            CKSAutoLock userLock(user->GetLock());
            for (POSITION at = user->m_resources.GetHeadPosition(); at;) {
                const CKSResourceContext& resource = user->m_resources.GetNext(at);
                const CKSString& id = resource.m_resourceInfo.m_resourceId;
                // A resource without a session is matched on its id alone.
                if (main && main->m_threadContexts.IsConnectionActive(
                                resource.m_sessionId.IsEmpty() ? nullptr : static_cast<const WCHAR*>(resource.m_sessionId),
                                id))
                    continue;
                const int row = m_list.InsertItem(m_list.GetItemCount(), resource.m_displayName);
                if (row < 0) continue;
                // A resource of another type is still listed, with an empty type column.
                const CKSString type = resource.m_type == CKSResourceContext::TYPE_DESKTOP       ? Text(227)
                                       : resource.m_type == CKSResourceContext::TYPE_APPLICATION ? Text(228)
                                                                                                 : CKSString();
                m_list.SetItemText(row, 1, type);
                m_list.SetItemText(row, 2, Text(resource.m_assigned ? 229 : 230));
                m_list.SetItemText(row, 3, user->m_userName);
                // The row takes over the key: the user's position in the list, the session id and
                // the resource id. FreeRows deletes it.
                m_list.SetItemData(row, reinterpret_cast<DWORD_PTR>(new ROWDATA{index, resource.m_sessionId, id}));
                configurable = configurable || resource.m_configurable;
            }
        }
        user->Release();
    }
    m_list.GroupByColumn(3);
    // One configurable resource among the rows is enough to show the button. Whether it can be
    // pressed depends on the selection and is settled in UpdateButtons.
    if (mfc::CWnd* configure = GetDlgItem(IDC_CONFIGURE)) configure->ShowWindow(configurable ? SW_SHOW : SW_HIDE);
}

// Copies the row's resource out under the user's lock, so the caller can use it after the lock is
// gone. Gives false and leaves the argument untouched when the row has no key, the user is missing
// or no resource has both ids.
bool CKSSelectResourceDlg::ResourceOfRow(int row, CKSResourceContext& resource) {
    const auto* data = reinterpret_cast<const ROWDATA*>(m_list.GetItemData(row));
    if (!data || !m_pUsers) return false;
    CKSUserContext* user = nullptr;
    {
        CKSAutoLock lock(m_pUsers->GetLock());
        // The reference from GetAt keeps the user alive after the list's lock is released, so the
        // two locks are not held together here.
        user = m_pUsers->GetAt(data->user);
    }
    if (!user) return false;
    bool found = false;
    {
        CKSAutoLock userLock(user->GetLock());
        for (POSITION at = user->m_resources.GetHeadPosition(); at && !found;) {
            const CKSResourceContext& candidate = user->m_resources.GetNext(at);
            if (candidate.m_sessionId == data->sessionId && candidate.m_resourceInfo.m_resourceId == data->resourceId) {
                resource = candidate;
                found = true;
            }
        }
    }
    user->Release();
    return found;
}

// The row is the one just selected, or -1 when it isn't known.
void CKSSelectResourceDlg::UpdateButtons(int row) {
    const int selected = static_cast<int>(m_list.GetSelectedCount());
    if (GetDlgItem(IDC_SELECT_ALL)) {
        std::int32_t total = 0;
        if (m_pUsers) {
            CKSAutoLock lock(m_pUsers->GetLock());
            const std::int32_t count = m_pUsers->GetCount();
            for (std::int32_t i = 0; i < count; ++i)
                if (CKSUserContext* user = m_pUsers->GetAt(i)) {
                    {
                        CKSAutoLock userLock(user->GetLock());
                        // Users with 3 and 2 resources give 5, and Select All is greyed once 5
                        // rows are selected.
                        total += user->m_resources.GetCount();
                    }
                    user->Release();
                }
        }
        EnableItem(*this, IDC_SELECT_ALL, selected != total);
        EnableItem(*this, IDC_UNSELECT_ALL, selected > 0);
        EnableItem(*this, IDOK, selected > 0);
    } else {
        EnableItem(*this, IDOK, selected > 0);
    }
    if (GetDlgItem(IDC_CONFIGURE)) {
        bool configurable = false;
        if (selected == 1) {
            // Configure works on one resource only. A row passed in has just been selected, so
            // with one selection it must be that one and no search is needed.
            const int which = row >= 0 ? row : m_list.GetNextItem(-1, LVNI_SELECTED);
            CKSResourceContext resource;
            configurable = which >= 0 && ResourceOfRow(which, resource) && resource.m_configurable;
        }
        EnableItem(*this, IDC_CONFIGURE, configurable);
    }
}

void CKSSelectResourceDlg::OnSelectCommand(UINT id) {
    if (id != IDC_SELECT_ALL && id != IDC_UNSELECT_ALL) return;
    const UINT state = id == IDC_SELECT_ALL ? LVIS_SELECTED : 0;
    // The mask covers only the selected bit, so the focus stays where it is. The list reports each
    // change to OnItemChanged as well, and the call after the loop sets the buttons for the final
    // selection.
    for (int row = 0; row < m_list.GetItemCount(); ++row) m_list.SetItemState(row, state, LVIS_SELECTED);
    UpdateButtons(-1);
}

void CKSSelectResourceDlg::OnItemChanged(NMHDR* header, LRESULT* result) {
    const auto* change = reinterpret_cast<const NMLISTVIEW*>(header);
    // Only two changes count: a row that becomes selected is passed on, and a row whose new state
    // is empty calls for a fresh search. A row that merely gains the focus changes no button.
    if (change->uChanged & LVIF_STATE) {
        if ((change->uNewState & LVIS_SELECTED) && !(change->uOldState & LVIS_SELECTED))
            UpdateButtons(change->iItem);
        else if (change->uNewState == 0)
            UpdateButtons(-1);
    }
    *result = 0;
}

// Acts as Connect on the whole selection, not just the row under the cursor. On an empty area with
// nothing selected it leads to the warning in OnOK.
void CKSSelectResourceDlg::OnDoubleClick(NMHDR*, LRESULT* result) {
    OnOK();
    *result = 0;
}

void CKSSelectResourceDlg::OnOK() {
    // Cleared first, so nothing from an earlier attempt is left in the result.
    m_chosen.RemoveAll();
    for (int row = m_list.GetNextItem(-1, LVNI_SELECTED); row >= 0; row = m_list.GetNextItem(row, LVNI_SELECTED)) {
        CKSResourceContext resource;
        if (ResourceOfRow(row, resource)) m_chosen.AddTail(resource);  // a vanished one is skipped
    }
    // If nothing is selected, or each selected resource has vanished, the dialog stays open and
    // the warning is shown.
    if (!m_chosen.IsEmpty()) {
        EndDialog(IDOK);
        return;
    }
    KSAppMessageBox(MAKEINTRESOURCEW(27), MB_ICONWARNING, m_hWnd);
}

void CKSSelectResourceDlg::OnRefresh() {
    if (!m_pUsers) {
        kes::Log::Err(u"Invalid user table");
        return;
    }
    // The main window renews the offers before the rows are rebuilt. Without a main window the
    // rows are still rebuilt from the users at hand.
    if (CKSKestrovaConnectDlg* main = MainWindow()) main->RefreshOfferList();
    FillList();
}

void CKSSelectResourceDlg::OnConfigure() {
    if (m_list.GetSelectedCount() > 1) {
        kes::Log::Err(u"Configure button enabled for more than one selection");
        return;
    }
    const int row = m_list.GetNextItem(-1, LVNI_SELECTED);
    CKSResourceContext resource;
    CKSKestrovaConnect* app = App();
    // Nothing happens without a selection or an application object, or when the row's resource is
    // no longer there.
    if (row < 0 || !app || !ResourceOfRow(row, resource)) return;
    CKSMessage message;
    std::int32_t code = 0;
    CKSString error;
    const HWND main = mfc::CWnd::SafeHwnd(app->m_pMainWnd);
    // On failure the broker's error text is put into text 83 and shown over the main window.
    if (!app->m_communicator.GetURL("Quillane.configure_connection", resource.m_sessionId,
                                    resource.m_resourceInfo.m_resourceId, &message, &code, &error)) {
        kes::Log::Err(u"Unable to get configuration URL, error {}, {}", code, error);
        CKSString text;
        text.Format(static_cast<const WCHAR*>(Text(83)), static_cast<const WCHAR*>(error));
        KSAppMessageBox(text, MB_ICONWARNING, main);
        return;
    }
    // Allocated on the heap because PostMessageW returns before the main window has handled the
    // message, so a local object would be gone by then. Without a main window, or when posting
    // fails, it is deleted here.
    auto* request = new KSMESSAGEREQUEST(message);
    request->m_placementName = u"DisplayMsgWP";
    request->m_resizable = false;
    request->m_closeButton = false;
    // The main window owns the request once it is posted.
    if (!main || !PostMessageW(main, kDisplayMessage, 0, reinterpret_cast<LPARAM>(request))) delete request;
}

void CKSSelectResourceDlg::OnClose() { EndDialog(IDCANCEL); }

void CKSSelectResourceDlg::OnDestroy() {
    // The list window still exists at this point, as a parent gets WM_DESTROY before its children
    // are destroyed, so the keys can still be read from the rows and freed.
    FreeRows();
    CKSUserConfig::SaveWindowPlacementOf(m_hWnd, kPlacement);
    CKSDialog::OnDestroy();
}

void CKSSelectResourceDlg::OnSize(UINT type, int cx, int cy) {
    CKSDialog::OnSize(type, cx, cy);
    // Size messages also arrive while the window is being set up, before m_lastClientWidth has a
    // value. Types 3 and 4 report that another window was maximized or restored, not a new size of
    // this one.
    if (!m_bInitialized || type == 3 /* SIZE_MAXSHOW */ || type == 4 /* SIZE_MAXHIDE */) return;
    UpdateSizeGrip();
    ArrangeLayout();
    RECT client{};
    GetClientRect(&client);
    // The first column takes the whole change in width: at 266, a client area going from 450 to
    // 500 makes it 316. A negative result becomes 0.
    const int width = m_list.GetColumnWidth(0) + client.right - m_lastClientWidth;
    m_list.SetColumnWidth(0, std::max(0, width) & 0xFFFF);
    m_lastClientWidth = client.right;
}

void CKSSelectResourceDlg::OnGetMinMaxInfo(MINMAXINFO* info) {
    // This message comes as early as the window's creation, before the smallest size is set. The
    // system's own limits apply until then.
    if (m_bInitialized) GetMinMaxInfo(info);
}
