/*
 * Keeps a list of recently used texts, shows it in a combo box, and loads and saves it under a
 * configured key and value format. The list is created by the first load or add, so key and format
 * have to be set before that. One critical section guards the list, the settings and the flags,
 * but the control is filled outside it. An add from another thread changes the list at once and
 * leaves the display to the control's own thread, through a posted message.
 */
#include "shared/gui/KSMruComboBox.h"

#include "platform/mfc/collections/MfcString.h"
#include "platform/process/Process.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Window.h"
#include "shared/foundation/KSAutoLock.h"

#include <vector>

using namespace win;

namespace {

// Posted to the control by a thread other than its own to have the list shown.
constexpr UINT WM_KSMRU_REFRESH = WM_APP + 0x103;

bool HasPosition(const CKSString& format) { return !format.IsEmpty() && format.Find(u"%d") >= 0; }

// What the drop-down list shows of an entry: the part after its last backslash.
CKSString Shown(const CKSString& entry) {
    // "C:\docs\a.txt" is shown as "a.txt"; an entry without a backslash is shown whole, and one
    // that ends in a backslash as an empty text.
    const int slash = entry.ReverseFind(u'\\');
    return slash < 0 ? entry : entry.Mid(slash + 1);
}

}  // namespace

BEGIN_MESSAGE_MAP(CKSMruComboBox, mfc::CComboBox)
ON_MESSAGE(WM_KSMRU_REFRESH, OnRefreshRequest)
END_MESSAGE_MAP()

CKSMruComboBox::CKSMruComboBox() { InitializeCriticalSection(&m_lock); }

CKSMruComboBox::~CKSMruComboBox() {
    // SaveMRU needs both the list and the lock, so it has to run before either is torn down.
    if (m_bSaveOnDestroy) SaveMRU();
    m_pList.reset();
    DeleteCriticalSection(&m_lock);
}

void CKSMruComboBox::SetMRURegKey(const WCHAR* key) {
    CKSAutoLock lock(&m_lock);
    m_strRegKey = key;
}

BOOL CKSMruComboBox::SetMRUValueFormat(const WCHAR* format) {
    const CKSString wanted(format);
    // A format without %d is refused and the former one stays in force.
    if (wanted.Find(u"%d") < 0) return FALSE;
    CKSAutoLock lock(&m_lock);
    m_strValueFormat = wanted;
    return TRUE;
}

CKSString CKSMruComboBox::GetMRURegKey() const {
    CKSAutoLock lock(&m_lock);
    return m_strRegKey;
}

CKSString CKSMruComboBox::GetMRUValueFormat() const {
    CKSAutoLock lock(&m_lock);
    return m_strValueFormat;
}

BOOL CKSMruComboBox::ExchangeFlag(BOOL& flag, BOOL on) {
    CKSAutoLock lock(&m_lock);
    const BOOL previous = flag;
    flag = on;
    return previous;
}

BOOL CKSMruComboBox::SetAutoSaveOnDestroy(BOOL on) { return ExchangeFlag(m_bSaveOnDestroy, on); }
BOOL CKSMruComboBox::SetAutoSaveAfterAdd(BOOL on) { return ExchangeFlag(m_bSaveAfterAdd, on); }
BOOL CKSMruComboBox::SetAutoRefreshAfterAdd(BOOL on) { return ExchangeFlag(m_bRefreshAfterAdd, on); }

// The caller must hold m_lock. Key and format are passed on only when the list is created; a later
// load reads again through the same object.
void CKSMruComboBox::LoadLocked() {
    if (!m_pList) m_pList = std::make_unique<CKSMruList>(m_strRegKey, m_strValueFormat);
    m_pList->Read(m_bMachineWide);
}

BOOL CKSMruComboBox::LoadMRU() {
    CKSAutoLock lock(&m_lock);
    LoadLocked();
    return TRUE;
}

BOOL CKSMruComboBox::SaveMRU() {
    CKSAutoLock lock(&m_lock);
    if (!m_pList || m_strRegKey.IsEmpty() || !HasPosition(m_strValueFormat)) return FALSE;
    m_pList->Write(m_bMachineWide);
    return TRUE;
}

BOOL CKSMruComboBox::VerifyMRUParams() const {
    CKSAutoLock lock(&m_lock);
    return !m_strRegKey.IsEmpty() && HasPosition(m_strValueFormat);
}

BOOL CKSMruComboBox::AddToMRU(const WCHAR* text) {
    BOOL refresh = FALSE;
    BOOL save = FALSE;
    {
        CKSAutoLock lock(&m_lock);
        // Loads the stored entries before the first add, so that the new text joins them.
        if (!m_pList) LoadLocked();
        m_pList->Add(text);
        refresh = m_bRefreshAfterAdd;
        save = m_bSaveAfterAdd;
    }
    // Both run after the lock is released, on flags copied under it: filling the control can send
    // messages to its parent, and SaveMRU takes the lock itself.
    if (refresh) RefreshCtrl();
    if (save) SaveMRU();
    return TRUE;
}

BOOL CKSMruComboBox::AddToMRU(UINT textId) {
    // The id travels as a pointer value, not as the address of a text, so it must not be
    // dereferenced on the way to Add.
    return AddToMRU(reinterpret_cast<const WCHAR*>(static_cast<ULONG_PTR>(textId)));
}

void CKSMruComboBox::RefreshCtrl() {
    const HWND control = m_hWnd;
    const bool exists = control != nullptr && IsWindow(control);
    if (exists && GetWindowThreadProcessId(control, nullptr) != GetCurrentThreadId()) {
        // The caller does not wait. OnRefreshRequest calls this method again on the control's
        // thread, where this branch is not taken.
        PostMessageW(control, WM_KSMRU_REFRESH, 0, 0);
        return;
    }
    // The texts are taken under the lock and shown without it: the control's messages may
    // reach its parent, which may call back into the list.
    std::vector<CKSString> shown;
    {
        CKSAutoLock lock(&m_lock);
        if (m_pList)
            for (int i = 0; i < m_pList->m_Entries.GetSize(); ++i)
                if (!m_pList->m_Entries[i].IsEmpty()) shown.push_back(Shown(m_pList->m_Entries[i]));
    }
    if (!exists) return;
    // The extra element holds the closing zero and keeps typed[0] valid when the control is empty.
    // The text is saved because ResetContent clears the edit field along with the list.
    std::vector<WCHAR> typed(static_cast<std::size_t>(GetWindowTextLength()) + 1, 0);
    GetWindowText(typed.data(), static_cast<int>(typed.size()));
    ResetContent();
    for (const CKSString& text : shown) AddString(text);
    if (typed[0] != 0) {
        SetWindowText(typed.data());
        SelectString(0, typed.data());
    }
}

LRESULT CKSMruComboBox::OnRefreshRequest(WPARAM, LPARAM) {
    RefreshCtrl();
    return 0;
}

// Answers the first entry that is not empty, in full and not shortened as in the drop-down list,
// or an empty string when there is none.
CKSString CKSMruComboBox::GetMostRecent() const {
    CKSAutoLock lock(&m_lock);
    if (m_pList)
        for (int i = 0; i < m_pList->m_Entries.GetSize(); ++i)
            if (!m_pList->m_Entries[i].IsEmpty()) return m_pList->m_Entries[i];
    return CKSString();
}

bool CKSMruComboBox::FindInMRU(const WCHAR* text) const {
    const mfc::CString wanted(text);
    CKSAutoLock lock(&m_lock);
    if (!m_pList) return false;
    for (int i = 0; i < m_pList->m_Entries.GetSize(); ++i) {
        const CKSString& entry = m_pList->m_Entries[i];
        // Compares whole entries without regard to case: "A.TXT" matches "a.txt" but not
        // "C:\docs\a.txt", although the list shows that one as "a.txt".
        if (!entry.IsEmpty() && wanted.CompareNoCase(entry) == 0) return true;
    }
    return false;
}
