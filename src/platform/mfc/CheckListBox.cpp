/*
 * Gives list box rows a check state by replacing a row's native item data with a pointer to a Row,
 * which holds the check and the caller's data. Rows are made on the first write, and reads of a
 * row without one fall back to unchecked and the native data. Mouse and space input go through
 * Toggle, which stores the check, repaints the row and then tells the parent.
 */
#include "platform/mfc/CheckListBox.h"

#include "platform/gdi/Gdi.h"
#include "platform/ui/Controls.h"
#include "platform/ui/Message.h"
#include "platform/ui/StdControls.h"
#include "platform/ui/Window.h"

namespace mfc {

CCheckListBox::CCheckListBox() = default;
CCheckListBox::~CCheckListBox() = default;

// The raw item data may be the caller's own value, so it is only compared with known Row addresses
// and not dereferenced. The unique_ptr keeps those addresses stable when the vector grows.
CCheckListBox::Row* CCheckListBox::RowOf(int nIndex, bool make) {
    if (m_hWnd == nullptr || nIndex < 0 || nIndex >= GetCount()) return nullptr;
    const LRESULT raw = SendMessage(LB_GETITEMDATA, static_cast<WPARAM>(nIndex));
    for (const auto& row : m_rows)
        if (reinterpret_cast<LRESULT>(row.get()) == raw) return row.get();
    if (!make) return nullptr;
    m_rows.push_back(std::make_unique<Row>());
    Row* row = m_rows.back().get();
    // Saves the caller's value before the next call overwrites it in the list box.
    row->data = static_cast<DWORD_PTR>(raw);
    SendMessage(LB_SETITEMDATA, static_cast<WPARAM>(nIndex), reinterpret_cast<LPARAM>(row));
    return row;
}

const CCheckListBox::Row* CCheckListBox::RowOf(int nIndex) const { return const_cast<CCheckListBox*>(this)->RowOf(nIndex, false); }

// Any nonzero nCheck is stored as 1. The parent isn't told; only Toggle does that.
void CCheckListBox::SetCheck(int nIndex, int nCheck) {
    if (Row* row = RowOf(nIndex, true)) {
        row->check = nCheck != 0 ? 1 : 0;
        RECT r{};
        if (GetItemRect(nIndex, &r) != LB_ERR) win::InvalidateRect(m_hWnd, &r, FALSE);
    }
}

int CCheckListBox::GetCheck(int nIndex) const {
    if (m_hWnd == nullptr || nIndex < 0 || nIndex >= GetCount()) return -1;
    const Row* row = RowOf(nIndex);
    return row != nullptr ? row->check : 0;
}

DWORD_PTR CCheckListBox::GetItemData(int nIndex) const {
    const Row* row = RowOf(nIndex);
    return row != nullptr ? row->data : CListBox::GetItemData(nIndex);
}

int CCheckListBox::SetItemData(int nIndex, DWORD_PTR dwItemData) {
    Row* row = RowOf(nIndex, true);
    if (row == nullptr) return LB_ERR;
    row->data = dwItemData;
    return 0;
}

// Measuring, drawing and hit testing share this size, so change it only here.
int CCheckListBox::BoxSize() const { return 13; }

void CCheckListBox::Toggle(int nIndex) {
    if (nIndex < 0 || nIndex >= GetCount()) return;
    // The check changes before the message goes out, so the parent's handler reads the new state.
    SetCheck(nIndex, GetCheck(nIndex) == 1 ? 0 : 1);
    if (HWND parent = win::GetParent(m_hWnd))
        win::SendMessageW(parent, WM_COMMAND, static_cast<WPARAM>(MAKELONG(GetDlgCtrlID(), CLBN_CHKCHANGE)),
                          reinterpret_cast<LPARAM>(m_hWnd));
}

void CCheckListBox::MeasureItem(LPMEASUREITEMSTRUCT lpMeasureItemStruct) {
    // 13 + 3 = 16 pixels.
    lpMeasureItemStruct->itemHeight = static_cast<UINT>(BoxSize() + 3);
}

void CCheckListBox::DrawItem(LPDRAWITEMSTRUCT lpDrawItemStruct) {
    // An itemID of 0xFFFFFFFF, sent for an empty list, becomes -1 and takes the background-only
    // path.
    const int index = static_cast<int>(lpDrawItemStruct->itemID);
    HDC dc = lpDrawItemStruct->hDC;
    RECT r = lpDrawItemStruct->rcItem;
    if (index < 0 || index >= GetCount()) {
        win::FillRect(dc, &r, win::GetSysColorBrush(COLOR_WINDOW));
        return;
    }
    const bool selected = (lpDrawItemStruct->itemState & ODS_SELECTED) != 0;
    // The box on the window colour; the text beside it as the list shows a selection.
    RECT left{r.left, r.top, r.left + BoxSize() + 4, r.bottom};
    win::FillRect(dc, &left, win::GetSysColorBrush(COLOR_WINDOW));
    const int top = r.top + (r.bottom - r.top - BoxSize()) / 2;
    RECT box{r.left + 1, top, r.left + 1 + BoxSize(), top + BoxSize()};
    win::DrawFrameControl(dc, &box, DFC_BUTTON, DFCS_BUTTONCHECK | (GetCheck(index) == 1 ? DFCS_CHECKED : 0u));
    RECT text{left.right, r.top, r.right, r.bottom};
    win::FillRect(dc, &text, win::GetSysColorBrush(selected ? COLOR_HIGHLIGHT : COLOR_WINDOW));
    const int length = GetTextLen(index);
    // One extra character leaves room for the terminator GetText writes; the resize below drops
    // it.
    std::u16string label(static_cast<std::size_t>(length > 0 ? length : 0) + 1, u'\0');
    if (length > 0) GetText(index, label.data());
    label.resize(static_cast<std::size_t>(length > 0 ? length : 0));
    const int oldMode = win::SetBkMode(dc, TRANSPARENT);
    const COLORREF old = win::SetTextColor(dc, win::GetSysColor(selected ? COLOR_HIGHLIGHTTEXT : COLOR_WINDOWTEXT));
    // Moved after the fill, so the highlight also covers this gap.
    text.left += 2;
    win::DrawTextW(dc, label.data(), static_cast<int>(label.size()), &text, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
    win::SetTextColor(dc, old);
    win::SetBkMode(dc, oldMode);
    if (lpDrawItemStruct->itemState & ODS_FOCUS) win::DrawFocusRect(dc, &text);
}

LRESULT CCheckListBox::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_LBUTTONDOWN || message == WM_LBUTTONDBLCLK) {
        const POINT at{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
        // Hit-tested before the base class runs, since its handling may scroll the list.
        const LRESULT hit = SendMessage(LB_ITEMFROMPOINT, 0, lParam);
        const int row = static_cast<int>(LOWORD(hit));
        const LRESULT result = CListBox::WindowProc(message, wParam, lParam);
        // A zero high word means the point is on an item. The strip is 13 + 4 = 17 pixels wide, as
        // DrawItem paints it.
        if (HIWORD(hit) == 0 && at.x < BoxSize() + 4) Toggle(row);
        return result;
    }
    if (message == WM_KEYDOWN && wParam == VK_SPACE) {
        // With no caret row the index is out of range and Toggle does nothing.
        Toggle(GetCaretIndex());
        return 0;
    }
    return CListBox::WindowProc(message, wParam, lParam);
}

}  // namespace mfc
