// A tab control whose single tabs can be disabled: a disabled tab is drawn greyed and cannot be
// selected with the mouse or the keyboard (the log sheet's Backup Archive tab).
#pragma once
#include "platform/mfc/collections/Array.h"
#include "platform/mfc/app/AfxMsg.h"
#include "platform/mfc/dialogs/PropertySheet.h"
#include "platform/mfc/controls/TabCtrl.h"

// The framework has no CDWordArray; the array of DWORDs stands in.
using CKSDWordArray = mfc::CArray<win::DWORD, win::DWORD>;

class CKSTabCtrlEx : public mfc::CTabCtrl {
public:
    CKSTabCtrlEx();
    ~CKSTabCtrlEx() override;

    // Takes over the sheet's tab control (unless it already is this object) and makes its tabs
    // owner-drawn.
    bool SubclassSheetTab(mfc::CPropertySheet* sheet);
    bool SubclassTab(win::HWND tab);
    // False for an index out of range, or when the selected tab is to be disabled and no other
    // tab can take the selection.
    bool EnableItem(int index, bool enable);
    // False out of range or disabled; position: where a disabled tab stands in the list.
    bool IsItemEnabled(int index, int* position = nullptr) const;
    // The first enabled tab from start, wrapping around; -1 when there is none.
    int FindNextEnabled(int start, bool forward) const;
    void SelectTab(int index);
    bool CanLeaveActivePage();
    int SetTabBitmap(int index, win::UINT bitmapId, int maskId);
    int SetTabIcon(int index, win::HICON icon);

    virtual void DrawItem(mfc::LPDRAWITEMSTRUCT lpDrawItemStruct);
    // Called when a tab becomes selected.
    virtual void OnTabSelected(int index);

protected:
    win::LRESULT WindowProc(win::UINT message, win::WPARAM wParam, win::LPARAM lParam) override;
    win::BOOL OnChildNotify(win::UINT message, win::WPARAM wParam, win::LPARAM lParam, win::LRESULT* pResult) override;
    afx_msg win::BOOL OnSelChanging(win::NMHDR* pNMHDR, win::LRESULT* pResult);
    DECLARE_MESSAGE_MAP()

private:
    bool Prepare();
    win::LRESULT OnSetCurSel(int requested);
    bool InRange(int index) const { return index >= 0 && index < GetItemCount(); }

    CKSDWordArray m_disabled;
    win::NMHDR m_header{};
};
