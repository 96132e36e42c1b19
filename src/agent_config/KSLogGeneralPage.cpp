/*
 * Drives a log settings page that shows the folder, file name and time zone and tracks edits to
 * them. Control ids and current settings come through getters, so the same logic can serve
 * different templates. OnInitDialog loads the settings, OnCommand compares edits with the current
 * values and raises a change flag for the folder or the time zone, and OnKillActive holds the user
 * on the page until the folder is usable.
 */
#include "agent_config/KSLogGeneralPage.h"

#include "agent_config/ConfigApp.h"
#include "platform/file/File.h"
#include "platform/file/Path.h"
#include "platform/mfc/dialogs/AfxMessageBox.h"
#include "platform/mfc/controls/ComboBox.h"
#include "platform/mfc/dialogs/DataExchange.h"
#include "platform/process/Environment.h"
#include "platform/ui/controls/Controls.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/dialogs/MessageBox.h"
#include "shared/foundation/KSFile.h"

#include <vector>

using namespace win;

namespace {

constexpr DWORD kExpandedLimit = 520;

mfc::CString Expanded(const WCHAR* text) {
    std::vector<WCHAR> buffer(kExpandedLimit + 1, 0);
    const DWORD n = ExpandEnvironmentStringsW(text, buffer.data(), kExpandedLimit);
    // The returned count includes the terminator and, when the buffer is too small, is the size
    // needed. A result needing 521 characters or more therefore falls back to the unexpanded text,
    // as does a failed call.
    if (n == 0 || n > kExpandedLimit) return mfc::CString(text);
    return mfc::CString(buffer.data());
}

bool FolderExists(const WCHAR* path) {
    const DWORD attributes = GetFileAttributesW(path);
    // INVALID_FILE_ATTRIBUTES has all bits set, the directory bit included, so without the first
    // test a missing path would pass as a folder.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The name and extension of a path, its drive and folders dropped.
mfc::CString FileNameOf(const WCHAR* path) {
    // The start moves past each separator found: "C:\Logs\agent.log" gives "agent.log", and a path
    // that ends in a separator gives an empty name.
    const WCHAR* name = path;
    for (const WCHAR* c = path; *c; ++c)
        if (*c == u'\\' || *c == u'/' || *c == u':') name = c + 1;
    return mfc::CString(name);
}

}  // namespace

CKSLogGeneralPage::CKSLogGeneralPage(UINT nIDTemplate) : CKSPropertyPage(nIDTemplate) {}
CKSLogGeneralPage::~CKSLogGeneralPage() = default;

void CKSLogGeneralPage::DoDataExchange(mfc::CDataExchange* pDX) {
    CKSPropertyPage::DoDataExchange(pDX);
    mfc::DDX_Text(pDX, GetFolderEditId(), m_strFolder);
    mfc::DDX_Check(pDX, 1516, m_nObfuscate);
    mfc::DDX_CBIndex(pDX, GetTimeZoneComboId(), m_nTimeZone);
}

BOOL CKSLogGeneralPage::OnInitDialog() {
    CKSPropertyPage::OnInitDialog();
    m_strFolder = static_cast<const WCHAR*>(GetCurrentLogFolder());
    SetDlgItemText(GetFileNameTextId(), FileNameOf(GetCurrentLogFilePath()));
    m_nTimeZone = static_cast<int>(GetCurrentTimeZone());
    UpdateData(FALSE);
    if (mfc::CWnd* combo = GetDlgItem(GetTimeZoneComboId())) {
        const HWND h = combo->m_hWnd;
        for (const auto& [id, data] : {std::pair{57379u, 0}, std::pair{57380u, 1}}) {
            const CKSString text = LoadAppletString(id);
            const auto row = SendMessageW(h, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(static_cast<const WCHAR*>(text)));
            // The row's data goes to the index CB_ADDSTRING reports, but selection and comparison
            // use the row index itself as the time zone value. The rows must therefore stay in the
            // order 0, 1; a sorted combo box could break that.
            SendMessageW(h, CB_SETITEMDATA, static_cast<WPARAM>(row), data);
        }
        // UpdateData ran while the list had no rows added here, so the selection is made again now
        // that they exist.
        SendMessageW(h, CB_SETCURSEL, static_cast<WPARAM>(m_nTimeZone), 0);
    }
    return TRUE;
}

void CKSLogGeneralPage::BrowseForFolder() {
    WCHAR path[MAX_PATH] = {};
    if (!KSBrowseForFolder(m_hWnd, LoadAppletString(GetBrowsePromptId()), path)) return;
    m_strFolder = path;
    SetDlgItemText(GetFolderEditId(), m_strFolder);   // heard as a change of the folder
}

BOOL CKSLogGeneralPage::OnCommand(WPARAM wParam, LPARAM lParam) {
    const int id = LOWORD(wParam);
    const WORD code = HIWORD(wParam);
    if (id == GetFolderEditId() && code == EN_CHANGE) {
        WCHAR text[kExpandedLimit + 1] = {};
        GetDlgItemText(id, text, static_cast<int>(kExpandedLimit) + 1);
        m_strFolder = text;
        // Case is ignored, so retyping "C:\Logs" as "c:\logs" does not count as a change.
        if (m_strFolder.CompareNoCase(GetCurrentLogFolder()) != 0) {
            m_bFolderChanged = 1;
            SetModified(TRUE);
        }
        return TRUE;
    }
    if (id == GetBrowseButtonId() && code == BN_CLICKED) {
        BrowseForFolder();
        return TRUE;
    }
    if (id == GetTimeZoneComboId() && code == CBN_SELCHANGE) {
        m_nTimeZone = static_cast<int>(SendDlgItemMessage(id, CB_GETCURSEL));
        if (m_nTimeZone != static_cast<int>(GetCurrentTimeZone())) {
            m_bTimeZoneChanged = 1;
            SetModified(TRUE);
        }
        return TRUE;
    }
    return CKSPropertyPage::OnCommand(wParam, lParam);
}

// Returning FALSE keeps the property sheet on this page. An empty or existing folder passes; for a
// missing one the user is asked, and answering No or a failed creation holds the page.
BOOL CKSLogGeneralPage::OnKillActive() {
    if (!UpdateData(TRUE)) return FALSE;
    if (m_strFolder.IsEmpty()) return TRUE;
    // The expanded path serves the checks and the creation, while m_strFolder keeps variables such
    // as %TEMP% as typed.
    const mfc::CString expanded = Expanded(m_strFolder);
    if (FolderExists(expanded)) return TRUE;
    mfc::CString text;
    text.Format(static_cast<const WCHAR*>(LoadAppletString(57368)), static_cast<LPCWSTR>(expanded));
    if (mfc::AfxMessageBox(text, MB_ICONQUESTION | MB_YESNO) != IDYES) return FALSE;
    if (KSCreateDirectories(expanded, nullptr)) return TRUE;
    text.Format(static_cast<const WCHAR*>(LoadAppletString(57367)), static_cast<LPCWSTR>(m_strFolder));
    mfc::AfxMessageBox(text, MB_ICONWARNING);
    return FALSE;
}
