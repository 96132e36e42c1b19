/*
 * Keeps a check and an enabled flag for each list box row and draws them beside the row's text.
 * WindowProc watches the messages that add, delete or clear rows and changes m_rows to match, so a
 * row's state moves with its text. A click on the box or the Space key ends in Toggle, which sets
 * the states through SetCheck and then sends the parent one notification. SetCheck and Enable
 * called from code only store the state and redraw the row.
 */
#include "platform/mfc/controls/CheckListBox.h"

#include "platform/gdi/Gdi.h"
#include "platform/gdi/WinGdi.h"
#include "platform/ui/controls/Controls.h"
#include "platform/ui/input/InputDefs.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Paint.h"
#include "platform/ui/controls/StdControls.h"
#include "platform/ui/window/Window.h"

#include <algorithm>

namespace mfc {

namespace {
constexpr int kBoxSize = 13;   // the classic check box
constexpr int kGap = 2;
}  // namespace

CCheckListBox::CCheckListBox() = default;
CCheckListBox::~CCheckListBox() = default;

// The value is stored as given, but drawing and toggling count only 1 as ticked. A row that does
// not exist is ignored.
void CCheckListBox::SetCheck(int nIndex, int nCheck) {
    if (!Valid(nIndex)) return;
    m_rows[static_cast<size_t>(nIndex)].check = nCheck;
    RedrawRow(nIndex);
}

int CCheckListBox::GetCheck(int nIndex) const { return Valid(nIndex) ? m_rows[static_cast<size_t>(nIndex)].check : -1; }

void CCheckListBox::Enable(int nIndex, BOOL bEnabled) {
    if (!Valid(nIndex)) return;
    m_rows[static_cast<size_t>(nIndex)].enabled = bEnabled != FALSE;
    RedrawRow(nIndex);
}

BOOL CCheckListBox::IsEnabled(int nIndex) const {
    return Valid(nIndex) && m_rows[static_cast<size_t>(nIndex)].enabled ? TRUE : FALSE;
}

// The box with a gap on either side, 13 + 2 * 2 = 17 pixels. DrawItem and the click test both use
// it, so the area drawn and the area that toggles agree.
int CCheckListBox::BoxWidth() const { return kBoxSize + 2 * kGap; }

void CCheckListBox::RedrawRow(int nIndex) {
    if (m_hWnd == nullptr) return;
    RECT rect{};
    if (GetItemRect(nIndex, &rect) != LB_ERR) win::InvalidateRect(m_hWnd, &rect, TRUE);
}

// The message is sent, not posted, so the new states must already be stored when the parent's
// handler reads them.
void CCheckListBox::NotifyParent() {
    const HWND parent = win::GetParent(m_hWnd);
    if (parent == nullptr) return;
    win::SendMessageW(parent, WM_COMMAND, win::MAKELONG(static_cast<WORD>(GetDlgCtrlID()), CLBN_CHKCHANGE),
                      reinterpret_cast<LPARAM>(m_hWnd));
}

// The first row decides for all: if it is disabled or missing, nothing changes and the parent
// hears nothing. With a clear first row and a ticked second one, both end ticked. Disabled rows
// further on are skipped, and the whole group gives one notification.
void CCheckListBox::Toggle(const std::vector<int>& rows) {
    if (rows.empty() || !Valid(rows.front()) || !IsEnabled(rows.front())) return;
    // Every row toggled takes the new state of the first, as a multiple selection does.
    const int check = GetCheck(rows.front()) == 1 ? 0 : 1;
    for (int row : rows)
        if (Valid(row) && IsEnabled(row)) SetCheck(row, check);
    NotifyParent();
}

void CCheckListBox::MeasureItem(LPMEASUREITEMSTRUCT lpMeasureItemStruct) {
    // Raises a low row to 15 pixels so that the 13-pixel box fits: 12 becomes 15, while 20 stays.
    if (lpMeasureItemStruct != nullptr)
        lpMeasureItemStruct->itemHeight = std::max<UINT>(lpMeasureItemStruct->itemHeight, kBoxSize + 2);
}

void CCheckListBox::DrawItem(LPDRAWITEMSTRUCT dis) {
    // An item number of -1 means there is no row to draw, as when an empty list takes the focus.
    if (dis == nullptr || dis->itemID == static_cast<UINT>(-1)) return;
    const int row = static_cast<int>(dis->itemID);
    HDC dc = dis->hDC;
    const RECT& rc = dis->rcItem;
    const bool enabled = IsWindowEnabled() != FALSE && IsEnabled(row);

    // The box stands on the window's colour; only the text shows the selection.
    RECT boxArea = rc;
    boxArea.right = std::min(rc.right, rc.left + BoxWidth());
    win::FillRect(dc, &boxArea, win::GetSysColorBrush(win::COLOR_WINDOW));
    // Centres the box in the row's height: a row 20 pixels high leaves (20 - 13) / 2 = 3 above it.
    RECT box{rc.left + kGap, rc.top + (rc.bottom - rc.top - kBoxSize) / 2, 0, 0};
    box.right = box.left + kBoxSize;
    box.bottom = box.top + kBoxSize;
    win::DrawFrameControl(dc, &box, win::DFC_BUTTON,
                          win::DFCS_BUTTONCHECK | (GetCheck(row) == 1 ? win::DFCS_CHECKED : 0) |
                              (enabled ? 0 : win::DFCS_INACTIVE));

    RECT textRect = rc;
    textRect.left = boxArea.right;
    const bool selected = (dis->itemState & win::ODS_SELECTED) != 0;
    win::FillRect(dc, &textRect, win::GetSysColorBrush(selected ? win::COLOR_HIGHLIGHT : win::COLOR_WINDOW));
    const COLORREF oldBack = win::SetBkColor(dc, win::GetSysColor(selected ? win::COLOR_HIGHLIGHT : win::COLOR_WINDOW));
    const COLORREF oldText = win::SetTextColor(
        dc, win::GetSysColor(!enabled ? win::COLOR_GRAYTEXT : selected ? win::COLOR_HIGHLIGHTTEXT : win::COLOR_WINDOWTEXT));
    HGDIOBJ font = reinterpret_cast<HGDIOBJ>(GetFontHandle());
    HGDIOBJ oldFont = font != nullptr ? win::SelectObject(dc, font) : nullptr;
    // One more than the length, for the terminating null. A failed length of -1 counts as 0, which
    // still leaves a buffer of one character.
    std::u16string text(static_cast<size_t>(std::max(0, GetTextLen(row))) + 1, u'\0');
    GetText(row, text.data());
    RECT inner = textRect;
    inner.left += kGap;
    win::DrawTextW(dc, text.data(), -1, &inner, win::DT_LEFT | win::DT_VCENTER | win::DT_SINGLELINE | win::DT_NOPREFIX);
    // The device context is lent by the sender, so its font and colours go back as they were.
    if (oldFont != nullptr) win::SelectObject(dc, oldFont);
    win::SetTextColor(dc, oldText);
    win::SetBkColor(dc, oldBack);
    if (dis->itemState & win::ODS_FOCUS) win::DrawFocusRect(dc, &textRect);
}

LRESULT CCheckListBox::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case LB_ADDSTRING:
    case LB_INSERTSTRING: {
        const LRESULT index = CListBox::WindowProc(message, wParam, lParam);
        // The control's answer is where the row really went, which in a sorted list is not known
        // beforehand. Errors are negative and add no state.
        if (index >= 0 && static_cast<size_t>(index) <= m_rows.size())
            m_rows.insert(m_rows.begin() + index, RowState{});
        return index;
    }
    case LB_DELETESTRING: {
        const LRESULT left = CListBox::WindowProc(message, wParam, lParam);
        if (left != LB_ERR && Valid(static_cast<int>(wParam))) m_rows.erase(m_rows.begin() + static_cast<long>(wParam));
        return left;
    }
    case LB_RESETCONTENT:
        m_rows.clear();
        break;
    case WM_LBUTTONDOWN: {
        const POINT point{static_cast<short>(lParam & 0xFFFF), static_cast<short>((lParam >> 16) & 0xFFFF)};
        // The row and its rectangle are read before the base class handles the press, so they
        // describe the list as it stood when clicked.
        const LRESULT hit = SendMessage(LB_ITEMFROMPOINT, 0, lParam);
        const int row = static_cast<int>(hit & 0xFFFF);
        RECT rect{};
        const bool inside = ((hit >> 16) & 0xFFFF) == 0 && GetItemRect(row, &rect) != LB_ERR;
        const LRESULT result = CListBox::WindowProc(message, wParam, lParam);
        // Toggling comes after the base class has dealt with the selection. In a row starting at x
        // = 0, positions 0 to 16 toggle and 17 onwards only selects.
        if (inside && point.x >= rect.left && point.x < rect.left + BoxWidth()) Toggle({row});
        return result;
    }
    case WM_KEYDOWN:
        if (wParam == win::VK_SPACE) {
            const int caret = GetCaretIndex();
            std::vector<int> rows;
            if (Valid(caret)) {
                // The caret row goes first because Toggle takes the new state from it. The other
                // selected rows join only if the caret row is itself selected.
                rows.push_back(caret);
                if (GetSel(caret) > 0) {
                    const int count = GetSelCount();
                    if (count > 1) {
                        std::vector<int> selected(static_cast<size_t>(count));
                        GetSelItems(count, selected.data());
                        for (int s : selected)
                            if (s != caret) rows.push_back(s);
                    }
                }
            }
            Toggle(rows);
            return 0;
        }
        break;
    case WM_CHAR:
        if (wParam == u' ') return 0;   // handled on the key press
        break;
    default:
        break;
    }
    return CListBox::WindowProc(message, wParam, lParam);
}

}  // namespace mfc
