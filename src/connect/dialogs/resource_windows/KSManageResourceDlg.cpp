/*
 * Runs the dialog in which a user picks a desktop or application to connect to. m_state carries
 * the user, domain, location and both lists between openings: DoDataExchange moves the typed
 * fields in and out of it, RefreshLists fills it from the broker and FillResources shows it
 * grouped by category. The location combo and the resource list hold pointers to the elements in
 * m_state, and OnOK copies the picked one into m_chosen. OnInitDialog does its work in a fixed
 * order, and m_bInitialized keeps the size handlers quiet until it is done.
 */
#include "connect/dialogs/resource_windows/KSManageResourceDlg.h"

#include "connect/app/KSBrokerErrors.h"
#include "connect/dialogs/KSAppMessageBox.h"
#include "connect/dialogs/KSWaitCursor.h"
#include "connect/main/KSKestrovaConnect.h"
#include "connect/main/KSKestrovaConnectDlg.h"
#include "platform/gdi/Gdi.h"
#include "platform/mfc/app/AfxState.h"
#include "platform/mfc/dialogs/DataExchange.h"
#include "platform/mfc/app/MessageMap.h"
#include "platform/mfc/app/WinApp.h"
#include "platform/resources/DialogResource.h"
#include "platform/resources/Resources.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/dialogs/MessageBox.h"
#include "platform/ui/controls/StdControls.h"
#include "platform/ui/window/SystemMetrics.h"
#include "platform/ui/window/Window.h"
#include "platform/ui/window/WinUser.h"
#include "shared/foundation/KSUserConfig.h"
#include "shared/logging/Log.h"

using namespace win;

namespace {

constexpr UINT WM_SETICON = 0x0080;
constexpr WORD kAppIcon = 128;
// The same key is read in OnInitDialog and written in OnDestroy, which is how the window comes
// back where it was closed.
constexpr const WCHAR* kPlacement = u"ManageResWP";
// The broker's answer for a session that is no longer valid.
constexpr std::int32_t kSessionExpired = 1;

// The code below asks for these texts by number, such as 12 in OnRefresh or 71 and 74 in
// RefreshLists, so a number must be changed in both places.
const StringResource kNoUserName(12, u"Please specify the user name.");
const StringResource kNoLocations(21, u"Unable to retrieve list of locations. %s");
const StringResource kNoResources(23, u"Unable to retrieve list of available Desktops. %s");
const StringResource kRefreshingResources(71, u"Refreshing resource list...");
const StringResource kSessionGone(72, u"Your session has expired. Please login again.");
const StringResource kRefreshingLocations(74, u"Refreshing location list...");
const StringResource kDesktops(216, u"Desktops");
const StringResource kApplications(217, u"Applications");

constexpr DWORD kLabel = WS_CHILD | WS_VISIBLE | SS_LEFT;
constexpr DWORD kEdit = WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL;
// Sorted, so an entry's position in the combo says nothing about its position in the list it came
// from. Entries are therefore found again by text or by item data.
constexpr DWORD kDropList = WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST | CBS_SORT;
constexpr DWORD kButton = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON;

// The domain has two controls in almost the same place, an edit field and a drop-down list;
// OnInitDialog shows one and hides the other. The last label's text is a pattern whose %s is
// replaced by the hotkey there.
const DialogResource kManage(
    CKSManageResourceDlg::IDD,
    DialogDecl{
        .style = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | DS_MODALFRAME | DS_SETFONT,
        .cx = 213,
        .cy = 189,
        .caption = u"Manage",
        .pointSize = 8,
        .face = u"MS Sans Serif",
        .items = {
            {.classAtom = kStaticAtom, .text = u"&User name:", .id = 1012, .style = kLabel, .x = 7, .y = 10, .cx = 36, .cy = 8},
            {.classAtom = kEditAtom, .text = u"", .id = CKSManageResourceDlg::IDC_USER, .style = kEdit, .x = 47, .y = 7,
             .cx = 94, .cy = 14},
            {.classAtom = kStaticAtom, .text = u"&Domain:", .id = 1015, .style = kLabel, .x = 7, .y = 28, .cx = 28, .cy = 8},
            {.classAtom = kEditAtom, .text = u"", .id = CKSManageResourceDlg::IDC_DOMAIN_EDIT, .style = kEdit, .x = 48,
             .y = 25, .cx = 94, .cy = 14},
            {.classAtom = kComboBoxAtom, .text = u"", .id = CKSManageResourceDlg::IDC_DOMAIN_LIST, .style = kDropList,
             .x = 48, .y = 26, .cx = 94, .cy = 60},
            {.classAtom = kStaticAtom, .text = u"&Location:", .id = 2120, .style = kLabel, .x = 7, .y = 46, .cx = 31, .cy = 8},
            {.classAtom = kComboBoxAtom, .text = u"", .id = CKSManageResourceDlg::IDC_LOCATION, .style = kDropList,
             .x = 48, .y = 44, .cx = 94, .cy = 60},
            {.classAtom = kStaticAtom, .text = u"Res&ources:", .id = 1133, .style = kLabel, .x = 7, .y = 63, .cx = 199, .cy = 8},
            {.classAtom = kListBoxAtom, .text = u"", .id = CKSManageResourceDlg::IDC_RESOURCES,
             .style = WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP | WS_VSCROLL | WS_HSCROLL | LBS_NOTIFY | LBS_SORT |
                      LBS_OWNERDRAWFIXED | LBS_HASSTRINGS,
             .x = 7, .y = 72, .cx = 199, .cy = 101},
            {.classAtom = kButtonAtom, .text = u"&Refresh", .id = CKSManageResourceDlg::IDC_REFRESH, .style = kButton,
             .x = 156, .y = 7, .cx = 50, .cy = 14},
            {.classAtom = kButtonAtom, .text = u"&Connect", .id = IDOK, .style = kButton | BS_DEFPUSHBUTTON, .x = 156,
             .y = 25, .cx = 50, .cy = 14},
            {.classAtom = kButtonAtom, .text = u"Close", .id = IDCANCEL, .style = kButton, .x = 156, .y = 43, .cx = 50,
             .cy = 14},
            {.classAtom = kStaticAtom, .text = u"Press %s to show this dialog", .id = CKSManageResourceDlg::IDC_HOTKEY,
             .style = kLabel, .x = 7, .y = 175, .cx = 199, .cy = 8},
        },
    });

CKSString Text(UINT id) {
    CKSString text;
    text.LoadString(id);
    return text;
}

// Null when there is no application object or it is of another class, so callers check it before
// use.
CKSKestrovaConnect* App() { return dynamic_cast<CKSKestrovaConnect*>(mfc::AfxGetApp()); }

LRESULT Item(mfc::CWnd& dialog, UINT id, UINT message, WPARAM wParam = 0, LPARAM lParam = 0) {
    mfc::CWnd* item = dialog.GetDlgItem(static_cast<int>(id));
    // CB_ERR is -1, so a missing control looks like a failed message: an index below 0, or a count
    // that lets a loop run zero times.
    return item ? SendMessageW(item->m_hWnd, message, wParam, lParam) : CB_ERR;
}

// Shows the status window while it lives, once; hides it again when asked or at the end.
class StatusShown {
public:
    // The window may be null; Show and Hide then do nothing.
    explicit StatusShown(IKSStatusWindow* window) : m_window(window) {}
    ~StatusShown() { Hide(); }
    StatusShown(const StatusShown&) = delete;
    StatusShown& operator=(const StatusShown&) = delete;
    void Show(UINT text) {
        if (!m_window) return;
        m_window->SetStatusText(Text(text));
        // A second Show only changes the text, as when RefreshLists goes from locations to
        // resources, so a single Hide is enough to match it.
        if (!m_shown) m_window->Show();
        m_shown = true;
    }
    // Can be called early, before a message box, and again by the destructor; the second call
    // finds m_shown false and does nothing.
    void Hide() {
        if (m_window && m_shown) m_window->Hide();
        m_shown = false;
    }

private:
    IKSStatusWindow* m_window;
    bool m_shown = false;
};

}  // namespace

BEGIN_MESSAGE_MAP(CKSManageResourceDlg, CKSDialog)
    ON_LBN_SELCHANGE(CKSManageResourceDlg::IDC_RESOURCES, OnResourceChange)
    ON_LBN_DBLCLK(CKSManageResourceDlg::IDC_RESOURCES, OnResourceDoubleClick)
    ON_CBN_SELCHANGE(CKSManageResourceDlg::IDC_LOCATION, OnLocationChange)
    ON_BN_CLICKED(CKSManageResourceDlg::IDC_REFRESH, OnRefresh)
    ON_WM_DESTROY()
    ON_WM_SIZE()
    ON_WM_GETMINMAXINFO()
END_MESSAGE_MAP()

CKSManageResourceDlg::CKSManageResourceDlg(const CKSList<CKSString>& domains, mfc::CWnd* parent)
    : CKSDialog(IDD, parent), m_domains(domains) {}

// Also runs for a dialog that ended before OnInitDialog reached KSAddOpenDialog.
CKSManageResourceDlg::~CKSManageResourceDlg() { KSRemoveOpenDialog(IDD); }

// m_userText and m_domainText stand between the controls and m_state, because the exchange works
// on mfc::CString while the state keeps CKSString. Loading copies from the state before the
// exchange, saving copies to it afterwards.
void CKSManageResourceDlg::DoDataExchange(mfc::CDataExchange* pDX) {
    CKSDialog::DoDataExchange(pDX);
    if (!pDX->m_bSaveAndValidate) {
        m_userText = static_cast<const WCHAR*>(m_state.m_userName);
        m_domainText = static_cast<const WCHAR*>(m_state.m_domain);
    }
    mfc::DDX_Text(pDX, static_cast<int>(IDC_USER), m_userText);
    // On loading, the drop-down list is left out: it has no entries yet when the base's
    // OnInitDialog loads the fields, and OnInitDialog selects its entry later. On saving, the text
    // is read from whichever control is in use.
    if (m_domainControl == IDC_DOMAIN_EDIT || pDX->m_bSaveAndValidate)
        mfc::DDX_Text(pDX, static_cast<int>(m_domainControl), m_domainText);
    if (pDX->m_bSaveAndValidate) {
        m_state.m_userName = static_cast<const WCHAR*>(m_userText);
        m_state.m_domain = static_cast<const WCHAR*>(m_domainText);
    }
}

BOOL CKSManageResourceDlg::OnInitDialog() {
    // Must come before the base's OnInitDialog, which runs DoDataExchange and so already needs to
    // know the control. Two or more domains give the list, none or one the edit field.
    m_domainControl = m_domains.GetCount() > 1 ? IDC_DOMAIN_LIST : IDC_DOMAIN_EDIT;
    CKSDialog::OnInitDialog();
    const HICON icon = LoadIconW(mfc::AfxGetResourceHandle(), MAKEINTRESOURCEW(kAppIcon));
    // 0 sets the small icon and 1 the big one; both come from the same resource.
    SendMessage(WM_SETICON, 0, reinterpret_cast<LPARAM>(icon));
    SendMessage(WM_SETICON, 1, reinterpret_cast<LPARAM>(icon));
    m_list.SubclassDlgItem(IDC_RESOURCES, this);

    const bool grip = CreateSizeGrip();
    if (grip) {
        ModifyStyle(0, WS_CLIPSIBLINGS);
        RECT window{};
        GetWindowRect(&window);
        // The size from the template becomes the smallest one. The window may grow to twice its
        // width, so 330 pixels can become 660, and to the height of the whole virtual screen.
        SetMinTrackSize({window.right - window.left, window.bottom - window.top});
        SetMaxTrackSize({2 * (window.right - window.left), GetSystemMetrics(SM_CYVIRTUALSCREEN)});
        for (UINT id : {IDC_REFRESH, UINT(IDOK), UINT(IDCANCEL)}) AddAnchor(id, ANCHOR_TOP_RIGHT);
        // Anchored on both sides, these fields widen with the window, while the buttons above keep
        // their size and move with the right edge.
        for (UINT id : {IDC_USER, IDC_DOMAIN_EDIT, IDC_DOMAIN_LIST, IDC_LOCATION})
            AddAnchor(id, ANCHOR_TOP_LEFT, ANCHOR_TOP_RIGHT);
        AddAnchor(IDC_RESOURCES, ANCHOR_TOP_LEFT, ANCHOR_BOTTOM_RIGHT);
        AddAnchor(IDC_HOTKEY, ANCHOR_BOTTOM_LEFT);
    } else {
        kes::Log::Err(u"Unable to initialize grip");
    }
    const bool list = m_domainControl == IDC_DOMAIN_LIST;
    GetDlgItem(IDC_DOMAIN_LIST)->ShowWindow(list ? SW_SHOW : SW_HIDE);
    GetDlgItem(IDC_DOMAIN_EDIT)->ShowWindow(list ? SW_HIDE : SW_SHOW);

    WINDOWPLACEMENT placement{};
    placement.length = sizeof placement;
    // The window is centred on the cursor's monitor both when no placement was kept and when the
    // kept one cannot be restored.
    if (!CKSUserConfig(false).ReadWindowPlacement(kPlacement, &placement) ||
        !RestoreWindowPlacement(&placement, false))
        CenterOnCursorMonitor();
    SetForegroundWindow();
    if (grip) {
        // OnSize ignores everything until m_bInitialized is set, so the resizing done by the
        // restored placement is caught up with here.
        UpdateSizeGrip();
        ArrangeLayout();
    }
    if (list) {
        for (POSITION at = m_domains.GetHeadPosition(); at;)
            Item(*this, IDC_DOMAIN_LIST, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(static_cast<const WCHAR*>(m_domains.GetNext(at))));
        // Without a kept domain the last one of the policy's is looked for.
        const CKSString wanted = m_state.m_domain.IsEmpty() ? m_domains.GetTail() : m_state.m_domain;
        int found = -1;
        const int count = static_cast<int>(Item(*this, IDC_DOMAIN_LIST, CB_GETCOUNT));
        for (int i = 0; i < count && found < 0; ++i) {
            WCHAR text[256] = {};
            // CB_GETLBTEXT takes no buffer size, so a text that would not fit into 256 characters
            // with its terminator is passed over before it is copied.
            if (Item(*this, IDC_DOMAIN_LIST, CB_GETLBTEXTLEN, static_cast<WPARAM>(i)) >= 256) continue;
            Item(*this, IDC_DOMAIN_LIST, CB_GETLBTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(text));
            if (wanted == text) found = i;
        }
        // A domain that is not in the list falls back to the first entry in sorted order.
        Item(*this, IDC_DOMAIN_LIST, CB_SETCURSEL, static_cast<WPARAM>(found >= 0 ? found : 0));
    }
    EnableToolTips(TRUE);
    // Has to follow the selection of the domain: RefreshLists begins by reading the controls into
    // m_state, and with nothing selected the kept domain would be lost.
    RefreshLists(false);
    // EndDialog has been called by then, so the rest is skipped: the dialog is not entered as open
    // and m_bInitialized stays false.
    if (m_bEnded) return FALSE;  // the session expired while refreshing
    UpdateConnect();
    SetForegroundWindow();
    KSAddOpenDialog(IDD, m_hWnd);
    if (mfc::CWnd* label = GetDlgItem(IDC_HOTKEY)) {
        // The label still holds the pattern from the template, which the hotkey formats itself
        // into. Without an application or a key set, the label is emptied.
        WCHAR pattern[256] = {};
        ::win::GetWindowTextW(label->m_hWnd, pattern, 256);
        CKSKestrovaConnect* app = App();
        const KSHOTKEY* key = app ? &app->m_hotkeys.GetAt(KSHOTKEY::MANAGE) : nullptr;
        label->SetWindowText(key && key->m_key ? static_cast<const WCHAR*>(key->Format(pattern)) : u"");
    }
    // From here on OnSize and OnGetMinMaxInfo take effect, as the anchors and track sizes are in
    // place.
    m_bInitialized = true;
    return TRUE;
}

// Brings both lists up to date, asking the broker only where needed: without force, kept locations
// are used again and resources are fetched only if m_loadOnOpen is set. An expired session ends
// the dialog and sets m_bEnded for OnInitDialog to see.
void CKSManageResourceDlg::RefreshLists(bool force) {
    CKSKestrovaConnect* app = App();
    StatusShown status(app ? app->m_pStatusWindow.get() : nullptr);
    status.Show(74);
    CKSWaitCursor wait;
    // Puts the user and domain now in the controls into m_state, from where the resource request
    // below takes them.
    UpdateData(TRUE);
    if (!app) return;
    std::int32_t code = 0;
    CKSString error;
    if (force || m_state.m_locations.IsEmpty()) {
        CKSList<KSLOCATIONINFO> locations;
        // The answer goes into a local list, so a failed request leaves the locations in m_state
        // as they were.
        if (!app->m_communicator.GetLocationList(m_state.m_sessionId, locations, &code, &error)) {
            kes::Log::Err(u"Unable to retrieve location list, error {}, {}", code, error);
            // The status window goes away before the message box, which stays up until the user
            // answers it.
            status.Hide();
            CKSString text;
            text.Format(static_cast<const WCHAR*>(Text(21)), static_cast<const WCHAR*>(error));
            KSAppMessageBox(text, MB_ICONWARNING, m_hWnd);
            if (code == kSessionExpired) {
                m_state.m_sessionId.Empty();
                m_bEnded = true;
                EndDialog(IDCANCEL);
            }
            // Any failure here ends the whole refresh, not just an expired session; the resources
            // are then neither fetched nor shown anew.
            return;
        }
        m_state.m_locations = locations;
        if (m_state.m_locations.IsEmpty()) kes::Log::Trc(u"Retrieved empty location list");
    }
    if (!m_state.m_locations.IsEmpty()) {
        Item(*this, IDC_LOCATION, CB_RESETCONTENT);
        for (POSITION at = m_state.m_locations.GetHeadPosition(); at;) {
            // A reference and not a copy, because its address is stored as the item data below.
            KSLOCATIONINFO& location = m_state.m_locations.GetNext(at);
            const LRESULT index = Item(*this, IDC_LOCATION, CB_ADDSTRING, 0,
                                       reinterpret_cast<LPARAM>(static_cast<const WCHAR*>(location.strDisplayName)));
            // The index is the one the sorted combo gave the entry. The item data leads from it
            // straight to the element in m_state, whatever its position there.
            if (index >= 0) Item(*this, IDC_LOCATION, CB_SETITEMDATA, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&location));
            // A default counts only while no location is chosen: a kept one wins, and once one
            // default is taken a later one is passed over.
            if (m_state.m_locationId.IsEmpty() && location.bDefault) m_state.m_locationId = location.strLocationId;
        }
        // Stays 0 when no entry has the chosen id, which selects the first one in sorted order.
        int selected = 0;
        const int count = static_cast<int>(Item(*this, IDC_LOCATION, CB_GETCOUNT));
        for (int i = 0; i < count; ++i) {
            const auto* location =
                reinterpret_cast<const KSLOCATIONINFO*>(Item(*this, IDC_LOCATION, CB_GETITEMDATA, static_cast<WPARAM>(i)));
            if (location && location->strLocationId == m_state.m_locationId) selected = i;
        }
        Item(*this, IDC_LOCATION, CB_SETCURSEL, static_cast<WPARAM>(selected));
    }
    if (force || m_state.m_loadOnOpen) {
        status.Show(71);
        // Both may still hold results of the location request.
        code = 0;
        error.Empty();
        CKSList<CKSResourceContext> resources;
        const bool listed = app->m_communicator.GetResourceList(m_state.m_sessionId, m_state.m_userName, m_state.m_domain,
                                                                m_state.m_locationId, resources, nullptr, &code, &error);
        // The old resources go even when the request failed; what the list then shows is just what
        // this request delivered.
        m_state.m_resources.RemoveAll();
        for (POSITION at = resources.GetHeadPosition(); at;) m_state.m_resources.AddTail(resources.GetNext(at));
        if (!listed) {
            WCHAR listText[256] = {};
            ::win::GetWindowTextW(m_list.m_hWnd, listText, 256);
            kes::Log::Err(u"Unable to get resource list for {}/{}/{}, error {}, {}", CKSString(listText),
                          kes::Log::Obfuscate(static_cast<const WCHAR*>(m_state.m_domain)),
                          kes::Log::Obfuscate(static_cast<const WCHAR*>(m_state.m_userName)), code, error);
            status.Hide();
            if (code == kSessionExpired) {
                KSAppMessageBox(MAKEINTRESOURCEW(72), MB_ICONWARNING, m_hWnd);
                // Here the user, domain and location are cleared along with the session, while an
                // expired session found by the location request clears the session alone.
                m_state.m_sessionId.Empty();
                m_state.m_userName.Empty();
                m_state.m_domain.Empty();
                m_state.m_locationId.Empty();
                m_bEnded = true;
                EndDialog(IDCANCEL);
                return;
            }
            // Other errors are only reported; the code goes on to FillResources, so the list
            // matches m_state again.
            KSAppMessageBox(KSFormatBrokerCallError(23, code, error), MB_ICONWARNING, m_hWnd);
        }
    }
    FillResources();
}

void CKSManageResourceDlg::FillResources() {
    m_list.ResetContent();
    for (POSITION at = m_state.m_resources.GetHeadPosition(); at;) {
        // A reference, since the list keeps the address of this element for OnOK.
        CKSResourceContext& resource = m_state.m_resources.GetNext(at);
        UINT category = 0;
        if (resource.m_type == CKSResourceContext::TYPE_DESKTOP) category = 216;
        else if (resource.m_type == CKSResourceContext::TYPE_APPLICATION) category = 217;
        else continue;
        const CKSString name = Text(category);
        // A category is added with its first resource, so one without resources has no header: two
        // desktops and no application give the Desktops header with two entries under it.
        if (!m_list.IsCategoryListed(name)) {
            if (FAILED(m_list.AddCategory(name))) continue;
            m_list.ExpandCategory(name, TRUE);
        }
        const int index = m_list.AddCategoryItem(name, resource.m_displayName, 0);
        // The index counts within the category, not over the rows of the list, and OnOK asks for
        // the data by the same pair of category and index.
        if (index >= 0) m_list.SetCategoryItemData(name, index, &resource);
    }
}

// Connect is enabled only while a resource is selected. Category headers are rows of the same list
// box, so a valid selection alone is not enough.
void CKSManageResourceDlg::UpdateConnect() {
    const int row = m_list.GetCurSel();
    const bool resource = m_list.GetCount() > 0 && row >= 0 && !m_list.IsCategoryHeader(row);
    if (mfc::CWnd* connect = GetDlgItem(IDOK)) connect->EnableWindow(resource ? TRUE : FALSE);
}

void CKSManageResourceDlg::OnResourceChange() { UpdateConnect(); }

void CKSManageResourceDlg::OnResourceDoubleClick() {
    const int row = m_list.GetCurSel();
    // A double click on a header must not connect; on a resource it takes the same way as the
    // Connect button.
    if (row >= 0 && !m_list.IsCategoryHeader(row)) OnOK();
}

// Runs when the user picks a location, since CB_SETCURSEL sends no such notification. It only
// notes the id; the resources shown stay until the next refresh uses it.
void CKSManageResourceDlg::OnLocationChange() {
    const LRESULT index = Item(*this, IDC_LOCATION, CB_GETCURSEL);
    if (index < 0) return;
    if (const auto* location =
            reinterpret_cast<const KSLOCATIONINFO*>(Item(*this, IDC_LOCATION, CB_GETITEMDATA, static_cast<WPARAM>(index))))
        m_state.m_locationId = location->strLocationId;
}

void CKSManageResourceDlg::OnRefresh() {
    // The name is tested in m_state, so the field has to be read first.
    UpdateData(TRUE);
    if (m_state.m_userName.IsEmpty()) {
        KSAppMessageBox(MAKEINTRESOURCEW(12), MB_ICONWARNING, m_hWnd);
        if (mfc::CWnd* user = GetDlgItem(IDC_USER)) {
            // 0 to -1 selects the whole text, so that typing replaces it.
            SendMessageW(user->m_hWnd, EM_SETSEL, 0, -1);
            SendMessageW(user->m_hWnd, EM_SCROLLCARET, 0, 0);
            user->SetFocus();
        }
        return;
    }
    RefreshLists(true);
}

void CKSManageResourceDlg::OnOK() {
    const int row = m_list.GetCurSel();
    // The selection is checked again here, because OnOK can be reached without the Connect button.
    // With no resource selected the dialog stays open.
    if (row < 0 || m_list.IsCategoryHeader(row)) return;
    const WCHAR* category = m_list.GetCategoryName(row, TRUE);
    const int index = m_list.GetIndexInCategory(row);
    // Copied whole, so the choice does not depend on the list or on m_state after the dialog has
    // closed.
    if (auto* resource = static_cast<CKSResourceContext*>(m_list.GetCategoryItemData(category, index))) m_chosen = *resource;
    EndDialog(IDOK);
}

void CKSManageResourceDlg::OnCancel() {
    // What the user typed last goes back to the opener.
    UpdateData(TRUE);
    EndDialog(IDCANCEL);
}

void CKSManageResourceDlg::OnDestroy() {
    // Saved before the base handles the message, while the window still has its position and size.
    CKSUserConfig::SaveWindowPlacementOf(m_hWnd, kPlacement);
    CKSDialog::OnDestroy();
}

void CKSManageResourceDlg::OnSize(UINT type, int cx, int cy) {
    CKSDialog::OnSize(type, cx, cy);
    // The sizes set during creation come too early to arrange anything. Types 3 and 4 tell of
    // another window being maximized or restored, so this one's own size has not changed.
    if (!m_bInitialized || type == 3 /* SIZE_MAXSHOW */ || type == 4 /* SIZE_MAXHIDE */) return;
    UpdateSizeGrip();
    ArrangeLayout();
}

void CKSManageResourceDlg::OnGetMinMaxInfo(MINMAXINFO* info) {
    // This message already comes while the window is being created, before OnInitDialog has set
    // the limits; until then the system's own values stand.
    if (m_bInitialized) GetMinMaxInfo(info);
}
