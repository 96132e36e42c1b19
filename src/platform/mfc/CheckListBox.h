// The framework's check-list box: an owner-drawn list box with a check box on every row. A click
// on the box or the space bar changes the row's check and tells the parent CLBN_CHKCHANGE.
#pragma once
#include "platform/mfc/ListBox.h"

#include <memory>
#include <vector>

namespace mfc {

constexpr WORD CLBN_CHKCHANGE = 40;

class CCheckListBox : public CListBox {
public:
    CCheckListBox();
    ~CCheckListBox() override;

    // BS_CHECKBOX or BS_AUTOCHECKBOX: both change the check on a click here.
    void SetCheckStyle(UINT nStyle) { m_nStyle = nStyle; }
    UINT GetCheckStyle() const { return m_nStyle; }
    // 0 clear, 1 checked; -1 for a row that is not there.
    void SetCheck(int nIndex, int nCheck);
    int GetCheck(int nIndex) const;
    // The caller's data of a row; the list box's own data holds the row's check beside it.
    DWORD_PTR GetItemData(int nIndex) const;
    int SetItemData(int nIndex, DWORD_PTR dwItemData);

    void DrawItem(LPDRAWITEMSTRUCT lpDrawItemStruct) override;
    void MeasureItem(LPMEASUREITEMSTRUCT lpMeasureItemStruct) override;

protected:
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    struct Row {
        DWORD_PTR data = 0;
        int check = 0;
    };
    Row* RowOf(int nIndex, bool make);
    const Row* RowOf(int nIndex) const;
    void Toggle(int nIndex);
    int BoxSize() const;

    UINT m_nStyle = BS_CHECKBOX;
    std::vector<std::unique_ptr<Row>> m_rows;   // kept until the object goes: rows point here
};

}  // namespace mfc
