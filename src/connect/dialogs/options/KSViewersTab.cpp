/*
 * One table of protocols drives the dialog template, the Viewer list and the handling of commands.
 * OnInitDialog fills each row with the configured path, or failing that the one from the
 * communicator's list, and keeps it as initialPath. Browse and Edited update a row's path, turn
 * its edit bold and mark the page modified. OnApply passes the rows that differ from initialPath
 * to both the settings and the communicator.
 */
#include "connect/dialogs/options/KSViewersTab.h"

#include "connect/dialogs/options/IKSOptionsHost.h"
#include "platform/gdi/Gdi.h"
#include "platform/gdi/WinGdi.h"
#include "platform/mfc/dialogs/DataExchange.h"
#include "platform/resources/DialogResource.h"
#include "platform/resources/Resources.h"
#include "platform/ui/dialogs/CommDlg.h"
#include "platform/ui/controls/Controls.h"
#include "platform/ui/controls/StdControls.h"
#include "platform/ui/window/WinUser.h"
#include "shared/broker/calls/KSBrokerCommunicator.h"
#include "shared/foundation/KSConnectConfig.h"

using namespace win;

namespace {

// labelId is the first of three consecutive ids: for RDP the label is 1173, the edit 1174 and the
// browse button 1175. A new row needs all three free.
struct RowDecl {
    const char16_t* name;
    const char16_t* label;
    int labelId;
};
// Each row: label, edit, button, in id order.
constexpr RowDecl kRows[] = {{u"RDP", u"RDP:", 1173},     {u"DCV", u"DCV:", 1191}, {u"VNC", u"VNC:", 1194},
                             {u"NX", u"NX:", 1197},       {u"PCOIP", u"PCoIP:", 1200}, {u"TGX", u"TGX:", 1203}};

// Browse loads this text by its number, 344, and puts the viewer's name in place of %s.
const StringResource kBrowseTitle(344, u"Select path to %s viewer");

std::vector<DialogItemDecl> Items() {
    std::vector<DialogItemDecl> items = {{.classAtom = kButtonAtom, .text = u"Viewers", .id = 5052,
                                          .style = WS_CHILD | WS_VISIBLE | BS_GROUPBOX, .x = 7, .y = 7, .cx = 221,
                                          .cy = 139}};
    // Rows start at 22 and step by 20, so the sixth is at 122 and its edit ends at 135, inside the
    // group box that ends at 146. A seventh row would need a taller box.
    short y = 22;
    for (const RowDecl& row : kRows) {
        const DWORD id = static_cast<DWORD>(row.labelId);
        items.push_back({.classAtom = kStaticAtom, .text = row.label, .id = id,
                         .style = WS_CHILD | WS_VISIBLE | SS_LEFT, .x = 16, .y = static_cast<short>(y + 2), .cx = 30,
                         .cy = 8});
        items.push_back({.classAtom = kEditAtom, .text = u"", .id = id + 1,
                         .style = WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL, .x = 48, .y = y,
                         .cx = 152, .cy = 13});
        items.push_back({.classAtom = kButtonAtom, .text = u"...", .id = id + 2,
                         .style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, .x = 204, .y = y, .cx = 16,
                         .cy = 13});
        y = static_cast<short>(y + 20);
    }
    return items;
}

const DialogResource kTemplate(CKSViewersTab::IDD,
                               DialogDecl{.style = WS_CHILD | WS_DISABLED | WS_CAPTION | DS_SETFONT,
                                          .cx = 235,
                                          .cy = 153,
                                          .caption = u"Viewers",
                                          .pointSize = 8,
                                          .face = u"MS Sans Serif",
                                          .items = Items()});

}  // namespace

// The ids are derived from labelId just as in Items, so the two must stay in step. The three paths
// stay empty until OnInitDialog.
CKSViewersTab::CKSViewersTab(IKSOptionsHost* host) : CKSPropertyPage(IDD), m_host(host) {
    for (const RowDecl& row : kRows)
        m_viewers.push_back(std::make_shared<Viewer>(Viewer{row.name, row.labelId + 1, row.labelId + 2, {}, {}, {}}));
}

CKSViewersTab::~CKSViewersTab() = default;

void CKSViewersTab::DoDataExchange(mfc::CDataExchange* pDX) {
    CKSPropertyPage::DoDataExchange(pDX);
    for (auto& viewer : m_viewers) mfc::DDX_Text(pDX, viewer->editId, viewer->path);
}

// WM_SETFONT does not hand the font over to the control, so m_boldFont has to live as long as the
// edits that use it.
void CKSViewersTab::MarkBold(const Viewer& viewer) {
    if (mfc::CWnd* edit = GetDlgItem(viewer.editId))
        edit->SetFont(reinterpret_cast<HFONT>(m_boldFont.GetSafeHandle()));
}

BOOL CKSViewersTab::OnInitDialog() {
    CKSPropertyPage::OnInitDialog();
    if (mfc::CWnd* first = GetDlgItem(m_viewers.front()->editId)) {
        // The bold font is a copy of the first edit's font with only the weight changed, so face
        // and size match the normal rows. It must exist before the loop below calls MarkBold.
        LOGFONTW font{};
        if (HFONT handle = first->GetFontHandle())
            GetObjectW(reinterpret_cast<HGDIOBJ>(handle), sizeof font, &font);
        font.lfWeight = FW_BOLD;
        m_boldFont.CreateFontIndirect(&font);
    }
    CKSConnectConfig& config = m_host->GetConfig();
    CKSList<KSVIEWERINFO>& found = m_host->GetBrokerCommunicator().GetViewers();
    for (auto& viewer : m_viewers) {
        viewer->path = static_cast<const WCHAR*>(config.GetPath(viewer->name));
        viewer->foundPath.Empty();
        // The search does not stop at a match, so with two entries of the same type the later one
        // wins.
        for (POSITION position = found.GetHeadPosition(); position;) {
            const KSVIEWERINFO& info = found.GetNext(position);
            if (info.type == static_cast<const WCHAR*>(viewer->name)) viewer->foundPath = static_cast<const WCHAR*>(info.path);
        }
        // A configured path wins over a found one and is the only case shown in bold here.
        if (viewer->path.IsEmpty()) viewer->path = viewer->foundPath;
        else MarkBold(*viewer);
        // Set before UpdateData, because filling an edit can raise EN_CHANGE and bring Edited in.
        // With initialPath still empty, that would mark an untouched page as modified.
        viewer->initialPath = viewer->path;
    }
    UpdateData(FALSE);
    return TRUE;
}

void CKSViewersTab::Browse(Viewer& viewer) {
    mfc::CString title;
    title.Format(344u, viewer.name.GetString());
    WCHAR file[MAX_PATH] = {};
    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = m_hWnd;
    ofn.lpstrFile = file;
    ofn.nMaxFile = MAX_PATH;
    ofn.lpstrTitle = title;
    ofn.Flags = OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST;
    // A cancelled dialog returns here with the row unchanged.
    if (!GetOpenFileNameW(&ofn)) return;
    // Compared with the row's current path, not with initialPath, and without regard to case.
    if (viewer.path.CompareNoCase(file) == 0) return;
    viewer.path = file;
    SetDlgItemText(viewer.editId, viewer.path);
    // The new text also reaches Edited through EN_CHANGE, but Edited returns early when the text
    // is back at initialPath. These two calls cover that case as well.
    MarkBold(viewer);
    SetModified(TRUE);
}

void CKSViewersTab::Edited(Viewer& viewer) {
    // Room for 260 characters and the terminator; longer text is cut.
    WCHAR text[MAX_PATH + 1] = {};
    GetDlgItemText(viewer.editId, text, MAX_PATH + 1);
    viewer.path = text;
    // Typing the opening text again does not take back an earlier bold font or modified mark, but
    // OnApply will then skip the row.
    if (viewer.path.CompareNoCase(viewer.initialPath) == 0) return;
    MarkBold(viewer);
    SetModified(TRUE);
}

// The ids are data in m_viewers, so the rows are matched here instead of in a message map. For
// WM_COMMAND from a control the low word is its id and the high word the notification; what no row
// claims goes on to the base class.
LRESULT CKSViewersTab::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_COMMAND) {
        const int id = LOWORD(wParam);
        const int code = HIWORD(wParam);
        for (auto& viewer : m_viewers) {
            if (id == viewer->browseId && code == BN_CLICKED) {
                Browse(*viewer);
                return 0;
            }
            if (id == viewer->editId && code == EN_CHANGE) {
                Edited(*viewer);
                return 0;
            }
        }
    }
    return CKSPropertyPage::WindowProc(message, wParam, lParam);
}

BOOL CKSViewersTab::OnApply() {
    UpdateData(TRUE);
    CKSConnectConfig& config = m_host->GetConfig();
    CKSBrokerCommunicator& communicator = m_host->GetBrokerCommunicator();
    for (auto& viewer : m_viewers) {
        // Skipping unchanged rows keeps a path that was merely found from being stored as a
        // configured one. A cleared row does differ and is written as an empty path.
        if (viewer->path.CompareNoCase(viewer->initialPath) == 0) continue;
        // The running communicator takes the path even when the machine key may not be written.
        config.SetPath(viewer->name, viewer->path);
        communicator.SetViewerPath(viewer->name, viewer->path);
    }
    return TRUE;
}
