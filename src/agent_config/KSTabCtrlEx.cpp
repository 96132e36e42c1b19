/*
 * Keeps a list of disabled tab indexes and steers every selection around it, and draws the tabs to
 * match. Arrow keys go through SelectTab, which asks the active page for leave, sets the selection
 * and tells the sheet; the resulting TCM_SETCURSEL comes back through WindowProc to OnSetCurSel,
 * where a disabled tab is replaced or refused. Mouse clicks arrive as a reflected TCN_SELCHANGING
 * and are blocked or allowed before the change. All this works only once the control is
 * subclassed.
 */
#include "agent_config/KSTabCtrlEx.h"

#include "platform/gdi/Gdi.h"
#include "platform/mfc/app/AfxState.h"
#include "platform/mfc/gdi/Bitmap.h"
#include "platform/resources/DataResource.h"
#include "platform/ui/controls/CommCtrl.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/dialogs/PropSheet.h"
#include "platform/ui/window/Window.h"

#include <cstdlib>

using namespace win;

// The _EX form lets the handler's return value decide whether the sheet also gets the
// notification: FALSE passes it on, TRUE ends it here.
BEGIN_MESSAGE_MAP(CKSTabCtrlEx, mfc::CTabCtrl)
ON_NOTIFY_REFLECT_EX(TCN_SELCHANGING, OnSelChanging)
END_MESSAGE_MAP()

CKSTabCtrlEx::CKSTabCtrlEx() = default;
CKSTabCtrlEx::~CKSTabCtrlEx() = default;

// Owner drawing makes the control send WM_DRAWITEM to its parent, which reflects it to
// OnChildNotify and so to DrawItem.
bool CKSTabCtrlEx::Prepare() {
    ModifyStyle(0, TCS_OWNERDRAWFIXED);
    Invalidate();
    return true;
}

bool CKSTabCtrlEx::SubclassSheetTab(mfc::CPropertySheet* sheet) {
    if (sheet == nullptr || sheet->m_hWnd == nullptr) return false;
    auto tab = reinterpret_cast<HWND>(::win::SendMessageW(sheet->m_hWnd, PSM_GETTABCONTROL, 0, 0));
    return SubclassTab(tab);
}

bool CKSTabCtrlEx::SubclassTab(HWND tab) {
    if (tab == nullptr) return false;
    if (m_hWnd != tab && !SubclassWindow(tab)) return false;
    return Prepare();
}

// position is written only for a disabled tab, so it means nothing after true or after an index
// out of range.
bool CKSTabCtrlEx::IsItemEnabled(int index, int* position) const {
    if (!InRange(index)) return false;
    for (INT_PTR i = 0; i < m_disabled.GetSize(); ++i)
        if (m_disabled[i] == static_cast<DWORD>(index)) {
            if (position != nullptr) *position = static_cast<int>(i);
            return false;
        }
    return true;
}

// start itself is the first candidate. With five tabs and start 3 the order is 3, 4, 0, 1, 2
// forward and 3, 2, 1, 0, 4 backward.
int CKSTabCtrlEx::FindNextEnabled(int start, bool forward) const {
    const int count = GetItemCount();
    if (count <= 0 || start < 0 || start >= count) return -1;
    if (forward) {
        for (int i = start; i < count; ++i)
            if (IsItemEnabled(i)) return i;
        for (int i = 0; i < start; ++i)
            if (IsItemEnabled(i)) return i;
    } else {
        for (int i = start; i >= 0; --i)
            if (IsItemEnabled(i)) return i;
        for (int i = count - 1; i > start; --i)
            if (IsItemEnabled(i)) return i;
    }
    return -1;
}

bool CKSTabCtrlEx::EnableItem(int index, bool enable) {
    if (!InRange(index)) return false;
    int position = -1;
    const bool enabled = IsItemEnabled(index, &position);
    // Leaving here when nothing changes keeps an index from being listed twice, so that a single
    // RemoveAt is enough to enable it again.
    if (enabled == enable) return true;
    if (enable) {
        m_disabled.RemoveAt(position);
    } else {
        // The selection moves before the tab is listed. As the tab still counts as enabled, the
        // wrapping search can come back to it, which means no other tab is free: with 0 selected
        // and 1 and 2 disabled it tries 1, 2, then 0.
        if (GetCurSel() == index) {
            const int from = index == GetItemCount() - 1 ? 0 : index + 1;
            const int next = FindNextEnabled(from, true);
            if (next < 0 || next == index) return false;
            SelectTab(next);
        }
        m_disabled.Add(static_cast<DWORD>(index));
    }
    RECT r{};
    if (GetItemRect(index, &r)) ::win::InvalidateRect(m_hWnd, &r, TRUE);
    return true;
}

// Asks the page with PSN_KILLACTIVE, where zero gives leave. Without a property sheet as parent,
// or without a page window, nobody can object and the answer is true.
bool CKSTabCtrlEx::CanLeaveActivePage() {
    auto* sheet = dynamic_cast<mfc::CPropertySheet*>(GetParent());
    if (sheet == nullptr || sheet->m_hWnd == nullptr) return true;
    mfc::CPropertyPage* page = sheet->GetActivePage();
    if (page == nullptr || page->m_hWnd == nullptr) return true;
    m_header.hwndFrom = sheet->m_hWnd;
    m_header.idFrom = static_cast<UINT_PTR>(sheet->GetDlgCtrlID());
    m_header.code = PSN_KILLACTIVE;
    return ::win::SendMessageW(page->m_hWnd, WM_NOTIFY, m_header.idFrom, reinterpret_cast<LPARAM>(&m_header)) == 0;
}

void CKSTabCtrlEx::SelectTab(int index) {
    if (!InRange(index) || !CanLeaveActivePage()) return;
    SetCurSel(index);
    // OnSetCurSel may have landed on another tab; the hook still gets the index that was asked
    // for.
    OnTabSelected(index);
    CWnd* parent = GetParent();
    if (parent == nullptr) return;
    // A tab control sends no TCN_SELCHANGE for a selection set by message, so it is sent by hand
    // for the sheet to switch its page. CanLeaveActivePage used the same m_header, so all three
    // fields are set anew.
    m_header.hwndFrom = m_hWnd;
    m_header.idFrom = static_cast<UINT_PTR>(GetDlgCtrlID());
    m_header.code = TCN_SELCHANGE;
    parent->SendMessage(WM_NOTIFY, m_header.idFrom, reinterpret_cast<LPARAM>(&m_header));
}

void CKSTabCtrlEx::OnTabSelected(int) {}

int CKSTabCtrlEx::SetTabBitmap(int index, UINT bitmapId, int maskId) {
    mfc::CImageList* images = GetImageList();
    if (!InRange(index) || images == nullptr || images->m_hImageList == nullptr) return -1;
    mfc::CBitmap bitmap, mask;
    if (!bitmap.LoadBitmap(bitmapId)) return -1;
    // With a maskId of -1 the bitmap serves as its own mask.
    if (!mask.LoadBitmap(maskId == -1 ? bitmapId : static_cast<UINT>(maskId))) return -1;
    const int image = images->Add(&bitmap, &mask);
    if (image < 0) return -1;
    TCITEMW item{};
    item.mask = TCIF_IMAGE;
    item.iImage = image;
    return SetItem(index, &item) ? image : -1;
}

int CKSTabCtrlEx::SetTabIcon(int index, HICON icon) {
    mfc::CImageList* images = GetImageList();
    if (!InRange(index) || images == nullptr || images->m_hImageList == nullptr) return -1;
    const int image = images->Add(icon);
    if (image < 0) return -1;
    TCITEMW item{};
    item.mask = TCIF_IMAGE;
    item.iImage = image;
    return SetItem(index, &item) ? image : -1;
}

// Answers the previous selection when the requested tab is enabled, 0 when another tab was taken
// instead and -1 when the request is refused.
LRESULT CKSTabCtrlEx::OnSetCurSel(int requested) {
    if (InRange(requested) && IsItemEnabled(requested))
        return DefWindowProc(TCM_SETCURSEL, static_cast<WPARAM>(requested), 0);
    const int current = GetCurSel();
    const int distance = std::abs(requested - current);
    // Only a step to a neighbour (or a wrap over the ends) is moved on to the next enabled tab.
    if (distance != 1 && distance != requested && distance != current) return -1;
    // A wrap keeps its direction of travel: with five tabs, 4 to a disabled 0 is forward (0 < 3)
    // and tries 1 next, while 0 to a disabled 4 is backward and tries 3.
    const bool forward = requested == current + 1 || requested < current - 1;
    const int start = InRange(requested) ? requested : (forward ? 0 : GetItemCount() - 1);
    const int instead = FindNextEnabled(start, forward);
    if (instead < 0) return -1;
    DefWindowProc(TCM_SETCURSEL, static_cast<WPARAM>(instead), 0);
    return 0;
}

LRESULT CKSTabCtrlEx::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == TCM_SETCURSEL) return OnSetCurSel(static_cast<int>(wParam));
    if (message == WM_KEYDOWN) {
        const int count = GetItemCount();
        const int selected = GetCurSel();
        switch (wParam) {
        case VK_LEFT:
        case VK_UP:
            SelectTab(selected <= 0 ? count - 1 : selected - 1);
            return 0;
        case VK_RIGHT:
        case VK_DOWN:
            SelectTab(selected < 0 || selected >= count - 1 ? 0 : selected + 1);
            return 0;
        default:
            break;
        }
    }
    return mfc::CTabCtrl::WindowProc(message, wParam, lParam);
}

BOOL CKSTabCtrlEx::OnChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult) {
    if (message == WM_DRAWITEM) {
        auto* item = reinterpret_cast<mfc::LPDRAWITEMSTRUCT>(lParam);
        if (item != nullptr && item->CtlType == ODT_TAB) {
            DrawItem(item);
            *pResult = TRUE;
            return TRUE;
        }
    }
    return mfc::CTabCtrl::OnChildNotify(message, wParam, lParam, pResult);
}

BOOL CKSTabCtrlEx::OnSelChanging(NMHDR*, LRESULT* pResult) {
    // The notification does not name the tab being chosen, so it is found from the mouse position.
    // Screen coordinates can be negative left of or above the primary monitor, hence the casts to
    // short: 0xFFF6 is -10, not 65526.
    const DWORD packed = GetMessagePos();
    POINT at{static_cast<short>(LOWORD(packed)), static_cast<short>(HIWORD(packed))};
    ScreenToClient(&at);
    TCHITTESTINFO hit{};
    hit.pt = at;
    hit.flags = TCHT_ONITEMICON | TCHT_ONITEMLABEL;
    const int tab = HitTest(&hit);
    bool allow = false;
    if (tab >= 0 && IsItemEnabled(tab) && CanLeaveActivePage()) {
        OnTabSelected(tab);
        allow = true;
    }
    if (allow) return FALSE;   // the sheet goes on with its own handling of the change
    *pResult = TRUE;
    return TRUE;
}

void CKSTabCtrlEx::DrawItem(mfc::LPDRAWITEMSTRUCT lpDrawItemStruct) {
    if (lpDrawItemStruct == nullptr || lpDrawItemStruct->CtlType != ODT_TAB) return;
    const int index = static_cast<int>(lpDrawItemStruct->itemID);
    HDC dc = lpDrawItemStruct->hDC;
    WCHAR text[256] = {};
    TCITEMW item{};
    item.mask = TCIF_TEXT | TCIF_IMAGE;
    item.pszText = text;
    item.cchTextMax = 255;
    if (!GetItem(index, &item)) return;
    const bool enabled = IsItemEnabled(index);
    const bool selected = (lpDrawItemStruct->itemState & ODS_SELECTED) != 0;
    RECT r = lpDrawItemStruct->rcItem;
    FillRect(dc, &r, GetSysColorBrush(COLOR_BTNFACE));
    if (selected) {
        r.left += 7;
    } else {
        r.left += 4;
        r.top += 2;
    }
    const int oldMode = SetBkMode(dc, TRANSPARENT);
    // The control's font, as the tabs are measured in it.
    HGDIOBJ oldFont = nullptr;
    if (auto font = reinterpret_cast<HFONT>(SendMessage(WM_GETFONT))) oldFont = SelectObject(dc, ToGdiObj(font));
    mfc::CImageList* images = GetImageList();
    if (item.iImage >= 0 && images != nullptr && images->m_hImageList != nullptr) {
        const HIMAGELIST list = images->m_hImageList;
        int cx = 0, cy = 0;
        ImageList_GetIconSize(list, &cx, &cy);
        const int top = r.top + (selected ? 3 : 0);
        if (enabled) {
            ImageList_Draw(list, item.iImage, dc, r.left, top, ILD_TRANSPARENT);
        } else if (HICON icon = ImageList_GetIcon(list, item.iImage, ILD_NORMAL)) {
            DrawStateW(dc, nullptr, nullptr, reinterpret_cast<LPARAM>(icon), 0, r.left, top, 0, 0,
                       DST_ICON | DSS_DISABLED);
            // ImageList_GetIcon made a new icon, which is this method's to destroy.
            DestroyIcon(icon);
        }
        // The text is centred in what remains: beside a 16 pixel icon, an unselected tab's text
        // area starts 4 + 16 + 2 = 22 pixels in.
        r.left += cx + 2;
    }
    const COLORREF old = GetTextColor(dc);
    constexpr UINT kFormat = DT_SINGLELINE | DT_CENTER | DT_VCENTER;
    if (enabled) {
        SetTextColor(dc, GetSysColor(COLOR_BTNTEXT));
        DrawTextW(dc, text, -1, &r, kFormat);
    } else {
        // The highlight copy, one pixel right and down, goes first so that the grey text lies over
        // it. The transparent background mode keeps the second pass from wiping out the first.
        RECT raised{r.left + 1, r.top + 1, r.right + 1, r.bottom + 1};
        SetTextColor(dc, GetSysColor(COLOR_BTNHIGHLIGHT));
        DrawTextW(dc, text, -1, &raised, kFormat);
        SetTextColor(dc, GetSysColor(COLOR_GRAYTEXT));
        DrawTextW(dc, text, -1, &r, kFormat);
    }
    SetTextColor(dc, old);
    if (oldFont != nullptr) SelectObject(dc, oldFont);
    SetBkMode(dc, oldMode);
}
