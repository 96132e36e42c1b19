/*
 * Shows a message page in a dialog whose outer size is worked out from the page area the message
 * asks for. The opener sets file or address, trust, caption and placement name first; OnInitDialog
 * then runs the base class's setup, anchors the controls and lets SizeWindow choose between a
 * stored size and the requested one. m_bInitialized is set last, and until then OnSize and
 * OnGetMinMaxInfo leave layout and limits alone. OnDestroy saves the placement, while the
 * temporary page file stays until the destructor or the next WriteMessageFile.
 */
#include "connect/dialogs/KSDisplayMessageDlg.h"

#include "platform/file/File.h"
#include "platform/file/Path.h"
#include "platform/mfc/app/AfxState.h"
#include "platform/mfc/app/MessageMap.h"
#include "platform/resources/DialogResource.h"
#include "platform/gdi/Gdi.h"
#include "platform/ui/controls/StdControls.h"
#include "platform/ui/window/SystemMetrics.h"
#include "platform/ui/window/Window.h"
#include "platform/ui/window/WinUser.h"
#include "shared/foundation/KSSystem.h"
#include "shared/foundation/KSUserConfig.h"
#include "shared/logging/Log.h"

#include <string>

using namespace win;

namespace {

constexpr UINT WM_SETICON = 0x0080;
constexpr WORD kAppIcon = 128;
constexpr DWORD kFrame =
    WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_CLIPCHILDREN | DS_MODALFRAME | DS_SETFONT;

DialogItemDecl Page() {
    return {.classAtom = kStaticAtom, .text = u"Display Message", .id = CKSDisplayMessageDlg::IDC_PAGE,
            .style = WS_CHILD | WS_VISIBLE | SS_LEFT, .x = 0, .y = 0, .cx = 239, .cy = 125};
}

const DialogResource kPageAlone(CKSDisplayMessageDlg::IDD,
                                DialogDecl{.style = kFrame, .cx = 239, .cy = 127, .caption = u"Kestrova Connect",
                                           .pointSize = 8, .face = u"MS Sans Serif", .items = {Page()}});
// 22 dialog units taller than kPageAlone: the page ends at 125 and the button runs from 131 to
// 145, leaving 4 units below it.
const DialogResource kPageWithClose(
    CKSDisplayMessageDlg::IDD_WITH_CLOSE,
    DialogDecl{.style = kFrame, .cx = 239, .cy = 149, .caption = u"Kestrova Connect", .pointSize = 8,
               .face = u"MS Sans Serif",
               .items = {Page(),
                         {.classAtom = kButtonAtom, .text = u"&Close", .id = IDOK,
                          .style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, .x = 91, .y = 131, .cx = 50,
                          .cy = 14}}});

// The browser takes file addresses: "file://" and the file's own path, escaped.
CKSString FileUrl(const CKSString& windowsPath) {
    const std::string path = ToLinuxPath(static_cast<const WCHAR*>(windowsPath));
    std::string url = "file://";
    static const char hex[] = "0123456789ABCDEF";
    // The byte must be unsigned: as a negative char, one above 0x7F would break isalnum and index
    // outside hex. A space (0x20) becomes "%20".
    for (unsigned char c : path) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            url.push_back(static_cast<char>(c));
        } else {
            url.push_back('%');
            url.push_back(hex[c >> 4]);
            url.push_back(hex[c & 0xF]);
        }
    }
    return CKSString(std::u16string(url.begin(), url.end()).c_str());
}

bool FileExists(const CKSString& path) { return !path.IsEmpty() && GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES; }

}  // namespace

BEGIN_MESSAGE_MAP(CKSDisplayMessageDlg, CKSHtmlDialog)
    ON_WM_DESTROY()
    ON_WM_SIZE()
    ON_WM_GETMINMAXINFO()
END_MESSAGE_MAP()

CKSDisplayMessageDlg::CKSDisplayMessageDlg(mfc::CWnd* parent, bool closeButton, std::int32_t width,
                                           std::int32_t height)
    : CKSHtmlDialog(closeButton ? IDD_WITH_CLOSE : IDD, parent, IDC_PAGE, true),
      m_width(width),
      m_height(height),
      m_bCloseButton(closeButton) {}

CKSDisplayMessageDlg::~CKSDisplayMessageDlg() {
    if (FileExists(m_strTempFile)) DeleteFileW(m_strTempFile);
}

bool CKSDisplayMessageDlg::WriteMessageFile(const WCHAR* html) {
    if (FileExists(m_strTempFile)) DeleteFileW(m_strTempFile);
    // Cleared before the write, so that after a failure the destructor has no stale name to
    // delete.
    m_strTempFile.Empty();
    // A file of this window's own: never one another window still shows.
    CKSString path;
    if (!KSWriteTempTextFile(html ? html : u"", u"DisplayMessage.htm", false, path, true, nullptr)) {
        kes::Log::Err(u"Unable to write message file, error {}", win::GetLastError());
        return false;
    }
    m_strTempFile = path;
    m_strURL = static_cast<const WCHAR*>(FileUrl(path));
    return true;
}

void CKSDisplayMessageDlg::SetBrowserTrust(const WCHAR* caFile, bool ignoreCertificateErrors) {
    // Set on each call, even with no CA file and the flag off. A null file name is kept as an
    // empty one.
    m_bOwnTrust = true;
    m_strTrustCAFile = caFile ? caFile : u"";
    m_bIgnoreCertificateErrors = ignoreCertificateErrors;
}

BOOL CKSDisplayMessageDlg::OnInitDialog() {
    if (!CKSHtmlDialog::OnInitDialog()) {
        // Makes DoModal answer RESULT_ABORT, which tells a failed setup from a user's cancel.
        EndDialog(RESULT_ABORT);
        return FALSE;
    }
    if (m_bResizable) {
        if (CreateSizeGrip()) ModifyStyle(0, WS_CLIPSIBLINGS);
        // With no size asked for, the template's own size becomes the smallest the user can drag
        // to.
        if (m_width <= 0 || m_height <= 0) {
            RECT window{};
            GetWindowRect(&window);
            SetMinTrackSize({window.right - window.left, window.bottom - window.top});
        }
    } else {
        // A fixed window gives up its sizing border for a plain dialog frame.
        ModifyStyle(WS_THICKFRAME, WS_DLGFRAME);
    }
    const int screenWidth = GetSystemMetrics(SM_CXVIRTUALSCREEN);
    const int screenHeight = GetSystemMetrics(SM_CYVIRTUALSCREEN);
    if (m_width > screenWidth || m_height > screenHeight) SetMaxTrackSize({screenWidth, screenHeight});

    // Only the IDD_WITH_CLOSE template has this button. Anchors are added while the window still
    // has its template size, before SizeWindow changes it.
    if (GetDlgItem(IDOK)) AddAnchor(IDOK, ANCHOR_BOTTOM_CENTER);
    AddAnchor(IDC_PAGE, ANCHOR_TOP_LEFT, ANCHOR_BOTTOM_RIGHT);
    SizeWindow();

    // Follows SizeWindow because centring needs the final size.
    CenterOnCursorMonitor();
    SetForegroundWindow();
    UpdateSizeGrip();
    ArrangeLayout();
    const HICON icon = LoadIconW(mfc::AfxGetResourceHandle(), MAKEINTRESOURCEW(kAppIcon));
    SendMessage(WM_SETICON, 0, reinterpret_cast<LPARAM>(icon));
    SendMessage(WM_SETICON, 1, reinterpret_cast<LPARAM>(icon));
    // OnSize has ignored the size changes so far, hence the explicit grip and layout calls above.
    m_bInitialized = true;
    return TRUE;
}

// Measures the strip at the template's size, before any resizing. With a 300 high window, a 230
// high page, a caption of 20 and frames of 4, the strip is 300 - 230 - 20 - 8 = 42; a requested
// page height of 300 then gives a window of 300 + 8 + 42 + 20 = 370.
void CKSDisplayMessageDlg::SizeWindow() {
    const int caption = GetSystemMetrics(SM_CYCAPTION);
    const int frameX = GetSystemMetrics(SM_CXFRAME);
    const int frameY = GetSystemMetrics(SM_CYFRAME);
    RECT window{}, page{};
    GetWindowRect(&window);
    if (mfc::CWnd* control = GetDlgItem(IDC_PAGE)) control->GetWindowRect(&page);
    // The strip below the page that holds the Close button.
    const int strip =
        m_bCloseButton ? (window.bottom - window.top) - (page.bottom - page.top) - caption - 2 * frameY : 0;

    WINDOWPLACEMENT placement{};
    placement.length = sizeof placement;
    // Only the size of a stored placement is used, since OnInitDialog centres the window
    // afterwards. It wins over the requested size, and m_width and m_height are worked back from
    // it.
    if (m_bResizable && !m_strPlacementName.IsEmpty() &&
        CKSUserConfig(false).ReadWindowPlacement(m_strPlacementName, &placement)) {
        const int width = placement.rcNormalPosition.right - placement.rcNormalPosition.left;
        const int height = placement.rcNormalPosition.bottom - placement.rcNormalPosition.top;
        SetWindowPos(nullptr, 0, 0, width, height, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
        m_width = width - 2 * frameX;
        m_height = height - 2 * frameY - strip - caption;
        kes::Log::Dig(u"Restoring display message, width({}), height({})", width, height);
    } else if (m_width != -1 && m_height != -1) {
        const int width = m_width + 2 * frameX;
        const int height = m_height + 2 * frameY + strip + caption;
        SetWindowPos(nullptr, 0, 0, width, height, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
        kes::Log::Dig(u"Resizing display message, width({}), height({})", width, height);
    }
}

void CKSDisplayMessageDlg::OnDestroy() {
    // A fixed window saves too, though SizeWindow restores only resizable ones. An empty name
    // turns saving off.
    if (!m_strPlacementName.IsEmpty()) CKSUserConfig::SaveWindowPlacementOf(m_hWnd, m_strPlacementName);
    CKSHtmlDialog::OnDestroy();
}

void CKSDisplayMessageDlg::OnSize(UINT type, int cx, int cy) {
    CKSHtmlDialog::OnSize(type, cx, cy);
    // The two skipped types report that some other window was maximised or restored, so this one's
    // layout still holds.
    if (!m_bInitialized || type == 3 /* SIZE_MAXSHOW */ || type == 4 /* SIZE_MAXHIDE */) return;
    UpdateSizeGrip();
    ArrangeLayout();
}

void CKSDisplayMessageDlg::OnGetMinMaxInfo(MINMAXINFO* info) {
    if (m_bInitialized) GetMinMaxInfo(info);
}
