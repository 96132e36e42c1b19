// The framework's check list box: an owner-drawn list box with a check box drawn in each row.
// Each row keeps its own check and enable state; Space or a click on the box toggles it and
// tells the parent with CLBN_CHKCHANGE.
#pragma once
#include "platform/mfc/controls/ListBox.h"

#include <vector>

namespace mfc {

constexpr WORD CLBN_CHKCHANGE = 40;

class CCheckListBox : public CListBox {
public:
    CCheckListBox();
    ~CCheckListBox() override;

    void SetCheckStyle(UINT nStyle) { m_nStyle = nStyle; }
    UINT GetCheckStyle() const { return m_nStyle; }
    void SetCheck(int nIndex, int nCheck);   // 0 clear, 1 ticked
    int GetCheck(int nIndex) const;          // -1 for a row that does not exist
    void Enable(int nIndex, BOOL bEnabled = TRUE);
    BOOL IsEnabled(int nIndex) const;

    void DrawItem(LPDRAWITEMSTRUCT lpDrawItemStruct) override;
    void MeasureItem(LPMEASUREITEMSTRUCT lpMeasureItemStruct) override;

protected:
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    struct RowState {
        int check = 0;
        bool enabled = true;
    };
    bool Valid(int nIndex) const { return nIndex >= 0 && static_cast<size_t>(nIndex) < m_rows.size(); }
    int BoxWidth() const;
    void Toggle(const std::vector<int>& rows);
    void NotifyParent();
    void RedrawRow(int nIndex);

    UINT m_nStyle = 0;
    std::vector<RowState> m_rows;   // kept in step with the control's rows
};

}  // namespace mfc
