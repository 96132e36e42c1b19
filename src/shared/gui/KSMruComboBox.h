// A combo box whose drop-down list is a most-recently-used list kept in the registry. The list
// has a lock of its own: another thread (the client's start-up thread) may add to it while the
// control lives on the window thread.
#pragma once
#include "platform/mfc/controls/ComboBox.h"
#include "platform/mfc/app/MessageMap.h"
#include "platform/sync/CriticalSection.h"
#include "shared/foundation/KSString.h"
#include "shared/gui/KSMruList.h"

#include <memory>

class CKSMruComboBox : public mfc::CComboBox {
public:
    CKSMruComboBox();
    ~CKSMruComboBox() override;
    CKSMruComboBox(const CKSMruComboBox&) = delete;
    CKSMruComboBox& operator=(const CKSMruComboBox&) = delete;

    void SetMRURegKey(const win::WCHAR* key);
    // FALSE, and the old format kept, when the format has no "%d".
    win::BOOL SetMRUValueFormat(const win::WCHAR* format);
    CKSString GetMRURegKey() const;
    CKSString GetMRUValueFormat() const;
    // Each answers the flag's previous value.
    win::BOOL SetAutoSaveOnDestroy(win::BOOL on);
    win::BOOL SetAutoSaveAfterAdd(win::BOOL on);
    win::BOOL SetAutoRefreshAfterAdd(win::BOOL on);

    // Makes the list from the current key and format when there is none yet (a list keeps the
    // place it was made for), then reads it. Always TRUE.
    win::BOOL LoadMRU();
    // Writes the list to its place; FALSE, writing nothing, without a list, a key, or a format
    // with "%d".
    win::BOOL SaveMRU();
    win::BOOL VerifyMRUParams() const;
    // Adds the entry (text or a string-table id), then refreshes and saves as set up. A list
    // not loaded yet is loaded first, so that saving keeps what the registry holds. Always TRUE.
    win::BOOL AddToMRU(const win::WCHAR* text);
    win::BOOL AddToMRU(win::UINT textId);
    // Refills the control from the list, each entry shown after its last backslash. Called on
    // another thread it leaves the control alone and has the control's own thread do it.
    void RefreshCtrl();
    // A copy of the first non-empty entry; empty when there is none. A copy, because another
    // thread may change the list as soon as the lock is left.
    CKSString GetMostRecent() const;
    // Whether a non-empty entry equals the text without regard to case.
    bool FindInMRU(const win::WCHAR* text) const;

    // Set by the owner before loading: HKEY_LOCAL_MACHINE when true, else HKEY_CURRENT_USER.
    win::BOOL m_bMachineWide = win::FALSE;

protected:
    afx_msg win::LRESULT OnRefreshRequest(win::WPARAM wParam, win::LPARAM lParam);
    DECLARE_MESSAGE_MAP()

private:
    void LoadLocked();
    win::BOOL ExchangeFlag(win::BOOL& flag, win::BOOL on);

    std::unique_ptr<CKSMruList> m_pList;
    CKSString m_strRegKey;
    CKSString m_strValueFormat;
    win::BOOL m_bSaveOnDestroy = win::TRUE;
    win::BOOL m_bSaveAfterAdd = win::FALSE;
    win::BOOL m_bRefreshAfterAdd = win::FALSE;
    mutable win::CRITICAL_SECTION m_lock;
};
