/*
 * Lets the user change five one-character shortcut keys that are stored together as one
 * colon-separated string, such as C:O:M:L:X. Opening the page splits that string into m_rows, and
 * the dialog data exchange moves the keys between the rows and their edits. Typed characters pass
 * a filter before they reach an edit, and a change in an edit sets or clears the modified mark.
 * Applying joins the rows again and hands the string to the host if it differs from m_current. The
 * handlers depend on m_rows, which stays empty until OnInitDialog fills it.
 */
#include "connect/dialogs/options/KSHotkeysTab.h"

#include "connect/dialogs/options/IKSOptionsHost.h"
#include "platform/mfc/dialogs/DataExchange.h"
#include "platform/mfc/controls/Edit.h"
#include "platform/resources/DialogResource.h"
#include "platform/ui/controls/Controls.h"
#include "platform/ui/controls/StdControls.h"
#include "platform/gdi/WinGdi.h"
#include "platform/ui/window/WinUser.h"
#include "shared/foundation/KSUserConfig.h"
#include "shared/logging/Log.h"

using namespace win;

namespace {

constexpr int kRowCount = 5;
constexpr int kFirstLabel = 1169;   // each row: label, edit, description

std::vector<DialogItemDecl> Items() {
    static const char16_t* const kDescriptions[kRowCount] = {
        u"Open the \"Connect\" dialog", u"Open the \"Options\" dialog", u"Open the \"Manage\" dialog",
        u"Lock the client workstation", u"Exit shell mode"};
    std::vector<DialogItemDecl> items = {{.classAtom = kButtonAtom, .text = u"Change keyboard shortcuts", .id = 5052,
                                          .style = WS_CHILD | WS_VISIBLE | BS_GROUPBOX, .x = 7, .y = 7, .cx = 221,
                                          .cy = 139}};
    for (int row = 0; row < kRowCount; ++row) {
        const short y = static_cast<short>(24 + row * 24);
        // Row 0 gets ids 1169 to 1171 and row 4 gets 1181 to 1183. The message map and the
        // handlers rely on this spacing of three, so it can't change here alone.
        const DWORD id = static_cast<DWORD>(kFirstLabel + row * 3);
        items.push_back({.classAtom = kStaticAtom, .text = u"Ctrl + Shift +", .id = id,
                         .style = WS_CHILD | WS_VISIBLE | SS_LEFT, .x = 16, .y = static_cast<short>(y + 2), .cx = 70,
                         .cy = 10});
        items.push_back({.classAtom = kEditAtom, .text = u"", .id = id + 1,
                         .style = WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP | ES_CENTER, .x = 88, .y = y,
                         .cx = 18, .cy = 14});
        items.push_back({.classAtom = kStaticAtom, .text = kDescriptions[row], .id = id + 2,
                         .style = WS_CHILD | WS_VISIBLE | SS_LEFT, .x = 114, .y = static_cast<short>(y + 3),
                         .cx = 108, .cy = 8});
    }
    return items;
}

const DialogResource kTemplate(CKSHotkeysTab::IDD,
                               DialogDecl{.style = WS_CHILD | WS_DISABLED | WS_CAPTION | DS_SETFONT,
                                          .cx = 235,
                                          .cy = 153,
                                          .caption = u"Hotkeys",
                                          .pointSize = 8,
                                          .face = u"MS Sans Serif",
                                          .items = Items()});

}  // namespace

// Both ranges also take in the labels and descriptions that lie between the edits; the handlers
// drop those ids by their remainder.
BEGIN_MESSAGE_MAP(CKSHotkeysTab, CKSPropertyPage)
ON_CONTROL_RANGE(EN_CHANGE, 1170, 1182, OnKeyChange)
ON_CONTROL_RANGE(EN_SETFOCUS, 1170, 1182, OnKeySetFocus)
END_MESSAGE_MAP()

CKSHotkeysTab::CKSHotkeysTab(IKSOptionsHost* host) : CKSPropertyPage(IDD), m_host(host) {}

CKSHotkeysTab::~CKSHotkeysTab() = default;

void CKSHotkeysTab::DoDataExchange(mfc::CDataExchange* pDX) {
    CKSPropertyPage::DoDataExchange(pDX);
    // An exchange made before OnInitDialog has filled m_rows moves nothing.
    for (Row& row : m_rows) mfc::DDX_Text(pDX, row.edit, row.key);
}

BOOL CKSHotkeysTab::OnInitDialog() {
    CKSPropertyPage::OnInitDialog();

    CKSUserConfig config(false);
    m_current = static_cast<const WCHAR*>(config.GetHotkeys());
    std::vector<mfc::CString> fields;
    // The last field has no colon after it, so it is taken when Find fails. "C:O" gives C and O,
    // and an empty string gives one empty field.
    for (int start = 0;;) {
        const int colon = m_current.Find(u':', start);
        if (colon < 0) {
            fields.push_back(m_current.Mid(start));
            break;
        }
        fields.push_back(m_current.Mid(start, colon - start));
        start = colon + 1;
    }
    fields.resize(kRowCount);   // missing fields empty, extra ones dropped

    // The fifth row starts at 1169 + 4 * 3 = 1181, so its three controls are 1181 to 1183.
    if (m_host == nullptr || !m_host->IsShellMode()) {
        // Exit shell mode means nothing outside it; its key is kept all the same.
        for (int id = kFirstLabel + 12; id <= kFirstLabel + 14; ++id)
            if (mfc::CWnd* w = GetDlgItem(id)) w->ShowWindow(SW_HIDE);
    }

    m_rows.clear();
    for (int row = 0; row < kRowCount; ++row)
        m_rows.push_back(Row{kFirstLabel + row * 3, kFirstLabel + row * 3 + 1, fields[static_cast<size_t>(row)]});

    // The controls only borrow the font handle, which is why the font is a member and not a local.
    m_font.CreateFont(-15, 0, 0, 0, FW_BOLD, FALSE, FALSE, FALSE, DEFAULT_CHARSET, 0, 0, 0, 0, u"MS Sans Serif");
    for (const Row& row : m_rows) {
        if (mfc::CWnd* label = GetDlgItem(row.label)) label->SetFont(reinterpret_cast<HFONT>(m_font.GetSafeHandle()));
        if (mfc::CWnd* edit = GetDlgItem(row.edit)) {
            edit->SetFont(reinterpret_cast<HFONT>(m_font.GetSafeHandle()));
            // The limit holds for what the user enters, not for text set by the program, so a
            // longer stored field would still be shown whole.
            edit->SendMessage(EM_LIMITTEXT, 1);
        }
    }

    UpdateData(FALSE);
    return TRUE;
}

// Filters WM_CHAR for the row edits; returning TRUE swallows the character before the edit sees
// it. Other messages and other windows go straight to the base class.
BOOL CKSHotkeysTab::PreTranslateMessage(MSG* pMsg) {
    if (pMsg->message == WM_CHAR) {
        for (size_t i = 0; i < m_rows.size(); ++i) {
            if (GetDlgItem(m_rows[i].edit) == nullptr || pMsg->hwnd != GetDlgItem(m_rows[i].edit)->m_hWnd) continue;
            WCHAR ch = static_cast<WCHAR>(pMsg->wParam);
            if (ch == 8) break;   // backspace
            if (ch >= u'a' && ch <= u'z') {
                ch = static_cast<WCHAR>(ch - u'a' + u'A');
                // The message itself is changed, so the edit inserts the capital: a typed m
                // arrives as M.
                pMsg->wParam = ch;
            }
            if (!((ch >= u'0' && ch <= u'9') || (ch >= u'A' && ch <= u'Z'))) return TRUE;
            // A character held in the key field of another row is refused. Empty rows are passed
            // over, because key[0] needs at least one character.
            for (size_t j = 0; j < m_rows.size(); ++j)
                if (j != i && !m_rows[j].key.IsEmpty() && m_rows[j].key[0] == ch) return TRUE;
            break;
        }
    }
    return CKSPropertyPage::PreTranslateMessage(pMsg);
}

// Selects the whole text of the row edit that has the focus. With a limit of one character, a full
// edit accepts a new key only if the old one is selected and so replaced.
void CKSHotkeysTab::SelectFocusedKey() {
    mfc::CWnd* focus = mfc::CWnd::GetFocus();
    if (focus == nullptr) return;
    for (const Row& row : m_rows) {
        mfc::CWnd* edit = GetDlgItem(row.edit);
        if (edit == nullptr || edit->m_hWnd != focus->m_hWnd) continue;
        edit->SendMessage(EM_SETSEL, 0, -1);
        edit->SendMessage(EM_SCROLLCARET);
    }
}

void CKSHotkeysTab::OnKeyChange(UINT nID) {
    if ((static_cast<int>(nID) - kFirstLabel) % 3 != 1 || m_rows.empty()) return;
    bool modified = false;
    // Looks at all the rows and not just the one that changed, so typing N over M and then M again
    // clears the mark, unless another row differs.
    for (const Row& row : m_rows) {
        WCHAR text[16] = {};
        GetDlgItemText(row.edit, text, 16);
        if (row.key.Compare(text) != 0) modified = true;
    }
    SetModified(modified);
    SelectFocusedKey();
}

void CKSHotkeysTab::OnKeySetFocus(UINT nID) {
    if ((static_cast<int>(nID) - kFirstLabel) % 3 != 1) return;
    SelectFocusedKey();
}

// Joins the keys in row order. An empty key keeps its place between the colons: C, nothing, M, L,
// X becomes C::M:L:X.
BOOL CKSHotkeysTab::OnApply() {
    UpdateData(TRUE);
    mfc::CString value;
    for (size_t i = 0; i < m_rows.size(); ++i) {
        if (i > 0) value += u":";
        value += m_rows[i].key;
    }
    // m_current holds the string as it was read, not as it was padded. A stored "C:O" therefore
    // becomes "C:O:::" and counts as a change even if nothing was typed.
    if (value.Compare(m_current) != 0) {
        if (m_host != nullptr) m_host->SetHotkeys(value);
        kes::Log::Dig(u"User changed hotkeys to '{}'", value.GetString());
        // Remembering the new value keeps a second Apply from sending it again.
        m_current = value;
    }
    return CKSPropertyPage::OnApply();
}
