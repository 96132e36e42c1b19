/*
 * Shows named categories with collapsible items in an ordinary list box, and keeps a model of them
 * beside the rows. Each category record holds its items and the row of its header; the items' rows
 * follow the header directly while the category is expanded. Each row stores the address of its
 * category's record as item data, and the distance from the header gives the item. Whatever
 * inserts or deletes rows must therefore also move the header rows further down, which
 * ShiftHeaders does. Keyboard and mouse handlers find a row and pass it to ToggleRow, which goes
 * through the same public methods as a caller would.
 */
#include "shared/gui/KSCategoryListBox.h"

#include "platform/gdi/Gdi.h"
#include "platform/text/Text.h"
#include "platform/ui/input/Focus.h"
#include "platform/ui/window/Window.h"

#include <iterator>
#include <new>

using namespace win;

namespace {

// The right and bottom edges are outside, so a header's box and the indented box next to it never
// share a pixel column.
bool Contains(const RECT& r, POINT p) { return p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom; }

}  // namespace

// DrawItem has no entry because MFC calls it as a virtual function when the parent reflects
// WM_DRAWITEM. Messages not listed go on to the base class.
BEGIN_MESSAGE_MAP(CKSCategoryListBox, mfc::CListBox)
ON_WM_LBUTTONDOWN()
ON_WM_KEYDOWN()
ON_WM_LBUTTONDBLCLK()
END_MESSAGE_MAP()

CKSCategoryListBox::CKSCategoryListBox(BOOL checkBoxes) : m_checkBoxes(checkBoxes != FALSE) {}

CKSCategoryListBox::~CKSCategoryListBox() {
    // The rows point to the records that go with this object: no row may outlive them.
    if (m_hWnd && IsWindow(m_hWnd)) {
        // The base class's ResetContent is enough here: the records are freed with the map right
        // after, and no EndRowChange is needed as there is nothing left to draw.
        BeginRowChange();
        mfc::CListBox::ResetContent();
    }
}

// Model and rows.

bool CKSCategoryListBox::Sorted() const { return (GetStyle() & LBS_SORT) != 0; }

CKSCategoryListBox::Category* CKSCategoryListBox::CategoryOfRow(int row) const {
    // Header and item rows both yield their category. A row past the end yields null, which is
    // what ends the deleting loops below at the bottom of the list.
    if (!m_hWnd || row < 0 || row >= GetCount()) return nullptr;
    const DWORD_PTR data = GetItemData(row);
    // Only a record of ours: a row someone else put data on is a row without a category.
    for (const auto& entry : m_categories)
        if (reinterpret_cast<DWORD_PTR>(entry.second.get()) == data) return entry.second.get();
    return nullptr;
}

CKSCategoryListBox::Item* CKSCategoryListBox::ItemAt(Category& category, int index) const {
    // The check also turns away the index -1 that a header row works out to. The items are a
    // linked list, so the cost grows with the index.
    if (index < 0 || index >= static_cast<int>(category.itemCount)) return nullptr;
    return &*std::next(category.items.begin(), index);
}

void CKSCategoryListBox::ShiftHeaders(int afterRow, int delta) {
    // The comparison is strict, so a category whose own header is afterRow stays put. A category
    // without a row has a negative headerRow and is left alone, even when afterRow is -1.
    for (auto& entry : m_categories)
        if (entry.second->headerRow > afterRow) entry.second->headerRow += delta;
}

void CKSCategoryListBox::EndRowChange() {
    // This is a plain flag and not a counter: the first EndRowChange enables drawing again, so a
    // method must not call another one with its own bracket between its two calls.
    m_drawingEnabled = true;
    if (m_hWnd) Invalidate(TRUE);
}

HRESULT CKSCategoryListBox::AddCategory(const WCHAR* name) {
    if (!name) return E_POINTER;
    if (!*name) return E_INVALIDARG;
    if (!m_hWnd) return E_FAIL;
    Map::iterator it;
    try {
        std::u16string key(name);
        if (m_categories.count(key)) return E_INVALIDARG;
        it = m_categories.emplace(std::move(key), std::make_unique<Category>()).first;
    } catch (const std::bad_alloc&) {
        return E_FAIL;
    }
    // The name points to the key inside the map entry, so it is valid just as long as the entry.
    Category* record = it->second.get();
    record->name = &it->first;

    // The new header goes before the first category that sorts after it (ignoring case).
    int at = -1;
    // The smallest header row among the later names is the place. With Alpha at row 0, two item
    // rows and Delta at row 3, Beta goes to row 3 and Delta moves to 4. If no name sorts later, or
    // the list is unsorted, -1 appends at the end.
    if (Sorted())
        for (const auto& entry : m_categories) {
            const Category& other = *entry.second;
            if (&other == record || other.headerRow < 0 || _wcsicmp(entry.first.c_str(), name) <= 0) continue;
            if (at < 0 || other.headerRow < at) at = other.headerRow;
        }

    BeginRowChange();
    // InsertString does not sort by itself, even with LBS_SORT, so the position chosen above
    // holds. On failure the map entry is taken out again, so that no category stays without a row.
    const int row = InsertString(at, name);
    if (row < 0) {
        m_categories.erase(it);
        EndRowChange();
        return E_FAIL;
    }
    ShiftHeaders(row - 1, 1);   // every header from the new row on moves down
    // This is set after the shift, which would otherwise count the new row twice.
    record->headerRow = row;
    SetItemData(row, reinterpret_cast<DWORD_PTR>(record));
    ++m_categoryCount;
    EndRowChange();
    return S_OK;
}

int CKSCategoryListBox::AddCategoryItem(const WCHAR* category, const WCHAR* text, int state) {
    if (!category || !text) return -1;
    // An unknown category is created on the way. The result is the item's index within the
    // category, not its row, and -1 on failure.
    Category* c = FindCategory(category);
    if (!c) {
        if (FAILED(AddCategory(category))) return -1;
        c = FindCategory(category);
        if (!c) return -1;
    }

    // Sorted: after every item that is not greater (ignoring case); otherwise at the end.
    int position = static_cast<int>(c->itemCount);
    // The items are already in order, so the number of those not greater is the index to insert
    // at: "Pear" added to apple and pear gets 2, after its equal.
    if (Sorted()) {
        position = 0;
        for (const Item& item : c->items)
            if (_wcsicmp(item.text.c_str(), text) <= 0) ++position;
    }
    std::list<Item>::iterator added;
    try {
        added = c->items.insert(std::next(c->items.begin(), position), Item{text, state, nullptr});
    } catch (const std::bad_alloc&) {
        return -1;
    }

    // A collapsed category has no item rows, so the item goes only into the list and gets its row
    // when ExpandCategory runs.
    if (c->expanded && c->headerRow >= 0) {
        BeginRowChange();
        // With the header at row 3 and position 1 the new row is 5.
        const int row = InsertString(c->headerRow + position + 1, text);
        if (row < 0) {
            c->items.erase(added);
            EndRowChange();
            return -1;
        }
        SetItemData(row, reinterpret_cast<DWORD_PTR>(c));
        ShiftHeaders(c->headerRow, 1);
        EndRowChange();
    }
    // The count is raised only once the row is in, so the failure path above has just the list
    // entry to undo.
    ++c->itemCount;
    return position;
}

HRESULT CKSCategoryListBox::ExpandCategory(const WCHAR* name, BOOL expand) {
    if (!name) return E_POINTER;
    Category* c = FindCategory(name);
    if (!c) return E_INVALIDARG;
    const bool wanted = expand != FALSE;
    if (c->expanded == wanted) return S_OK;
    if (c->headerRow < 0) return E_FAIL;

    BeginRowChange();
    int delta = 0;
    if (wanted) {
        for (const Item& item : c->items) {
            const int at = c->headerRow + 1 + delta;
            // An index at the end of the list is replaced by -1, which appends.
            const int row = InsertString(at >= GetCount() ? -1 : at, item.text.c_str());
            if (row < 0) {
                // Half a category is worse than none shown: take back what was added.
                for (; delta > 0; --delta) DeleteString(static_cast<UINT>(c->headerRow + 1));
                EndRowChange();
                return E_FAIL;
            }
            SetItemData(row, reinterpret_cast<DWORD_PTR>(c));
            ++delta;
        }
    } else {
        // Each deletion moves the next item up to the same row, until that row carries another
        // record or the list ends. The test relies on item data alone, as the header rows below
        // are out of date until ShiftHeaders runs.
        while (CategoryOfRow(c->headerRow + 1) == c) {
            DeleteString(static_cast<UINT>(c->headerRow + 1));
            --delta;
        }
    }
    // The state changes only after the rows are complete, so a failed expansion leaves the
    // category collapsed. Three items give a delta of 3 on expanding and -3 on collapsing.
    c->expanded = wanted;
    ShiftHeaders(c->headerRow, delta);
    EndRowChange();
    return S_OK;
}

void CKSCategoryListBox::RemoveCategory(Map::iterator it) {
    Category* c = it->second.get();
    BeginRowChange();
    if (c->headerRow >= 0) {
        int deleted = 0;
        // The header goes first and the items move up into its row. With the header at 3 and two
        // visible items, three rows go and a following header moves from 6 to 3.
        while (CategoryOfRow(c->headerRow) == c) {
            DeleteString(static_cast<UINT>(c->headerRow));
            ++deleted;
        }
        ShiftHeaders(c->headerRow, -deleted);
    }
    // Erasing frees the record, so the rows that hold its address have to be gone by now, and
    // neither c nor its name may be used afterwards.
    m_categories.erase(it);
    --m_categoryCount;
    EndRowChange();
}

HRESULT CKSCategoryListBox::DeleteCategory(const WCHAR* name) {
    if (!name) return E_POINTER;
    const auto it = m_categories.find(name);
    if (it == m_categories.end()) return E_INVALIDARG;
    RemoveCategory(it);
    return S_OK;
}

HRESULT CKSCategoryListBox::DeleteCategoryItem(const WCHAR* category, int index) {
    if (!category) return E_POINTER;
    Category* c = FindCategory(category);
    if (!c || !ItemAt(*c, index)) return E_INVALIDARG;
    BeginRowChange();
    // Only a visible item has a row to delete; otherwise just the list and the count change.
    if (c->expanded && c->headerRow >= 0) {
        const int row = c->headerRow + index + 1;
        DeleteString(static_cast<UINT>(row));
        ShiftHeaders(row, -1);
    }
    c->items.erase(std::next(c->items.begin(), index));
    --c->itemCount;
    EndRowChange();
    return S_OK;
}

HRESULT CKSCategoryListBox::DeleteRow(int row) {
    if (!m_hWnd || row < 0 || row >= GetCount()) return E_INVALIDARG;
    // A row that exists but has no category gives E_FAIL, an index outside the list E_INVALIDARG.
    Category* c = CategoryOfRow(row);
    if (!c) return E_FAIL;
    if (row == c->headerRow) {
        RemoveCategory(m_categories.find(*c->name));
        return S_OK;
    }
    return DeleteCategoryItem(c->name->c_str(), row - c->headerRow - 1);
}

HRESULT CKSCategoryListBox::SelectCategoryItem(const WCHAR* category, int index) {
    if (!category) return E_POINTER;
    Category* c = FindCategory(category);
    if (!c || !ItemAt(*c, index)) return E_INVALIDARG;
    // An item of a collapsed category has no row to select, so the category is opened first and
    // stays open.
    if (!c->expanded) {
        const HRESULT hr = ExpandCategory(category, TRUE);
        if (FAILED(hr)) return hr;
    }
    return SetCurSel(c->headerRow + index + 1) == LB_ERR ? E_FAIL : S_OK;
}

void CKSCategoryListBox::ResetContent() {
    BeginRowChange();
    // The rows go before the records they point to. Without a window only the model is emptied.
    if (m_hWnd) mfc::CListBox::ResetContent();
    m_categories.clear();
    m_categoryCount = 0;
    EndRowChange();
}

// Queries and setters.

CKSCategoryListBox::Category* CKSCategoryListBox::FindCategory(const WCHAR* name) const {
    if (!name) return nullptr;
    const auto it = m_categories.find(name);
    return it == m_categories.end() ? nullptr : it->second.get();
}

int CKSCategoryListBox::GetCategoryIndex(const WCHAR* name) const {
    const Category* c = FindCategory(name);
    // The result is the row of the header, and -1 stands both for an unknown name and for a
    // category without a row.
    return c ? c->headerRow : -1;
}

BOOL CKSCategoryListBox::IsCategoryExpanded(const WCHAR* name) const {
    const Category* c = FindCategory(name);
    return c && c->expanded;
}

BOOL CKSCategoryListBox::IsCategoryListed(const WCHAR* name) const {
    const Category* c = FindCategory(name);
    return c && c->headerRow >= 0;
}

int CKSCategoryListBox::GetCategoryItemCount(const WCHAR* name) const {
    const Category* c = FindCategory(name);
    // Here -1 means an unknown category, while an empty one gives 0.
    return c ? static_cast<int>(c->itemCount) : -1;
}

const WCHAR* CKSCategoryListBox::GetCategoryItemText(const WCHAR* category, int index) const {
    Category* c = FindCategory(category);
    const Item* item = c ? ItemAt(*c, index) : nullptr;
    // The pointer leads into the stored item, so it is good only until that item, its category or
    // the whole content is removed.
    return item ? item->text.c_str() : nullptr;
}

void* CKSCategoryListBox::GetCategoryItemData(const WCHAR* category, int index) const {
    Category* c = FindCategory(category);
    const Item* item = c ? ItemAt(*c, index) : nullptr;
    return item ? item->data : nullptr;
}

int CKSCategoryListBox::GetCategoryItemState(const WCHAR* category, int index) const {
    Category* c = FindCategory(category);
    // The two failures differ: -1 for an unknown category, E_INVALIDARG as a negative int for a
    // bad index.
    if (!c) return -1;
    const Item* item = ItemAt(*c, index);
    return item ? item->state : static_cast<int>(E_INVALIDARG);
}

int CKSCategoryListBox::FindCategoryItem(const WCHAR* category, int startAfter, const WCHAR* text) const {
    const Category* c = FindCategory(category);
    if (!c || !text) return -1;
    int index = 0;
    for (const Item& item : c->items) {
        // The text must match exactly, including case, unlike the sorting. A startAfter of -1
        // searches from the first item; passing the last result continues behind it.
        if (index > startAfter && item.text == text) return index;
        ++index;
    }
    return -1;
}

HRESULT CKSCategoryListBox::SetCategoryItemData(const WCHAR* category, int index, void* data) {
    if (!category) return E_POINTER;
    Category* c = FindCategory(category);
    Item* item = c ? ItemAt(*c, index) : nullptr;
    if (!item) return E_INVALIDARG;
    // Only the pointer is kept; deleting the item does not free what it points to.
    item->data = data;
    return S_OK;
}

HRESULT CKSCategoryListBox::SetCategoryItemState(const WCHAR* category, int index, int state) {
    if (!category) return E_POINTER;
    Category* c = FindCategory(category);
    Item* item = c ? ItemAt(*c, index) : nullptr;
    if (!item) return E_INVALIDARG;
    item->state = state;
    // The state appears on screen only as a check box, so without boxes there is nothing to
    // repaint.
    if (m_checkBoxes && m_hWnd) Invalidate(TRUE);
    return S_OK;
}

BOOL CKSCategoryListBox::IsCategoryHeader(int row) const {
    const Category* c = CategoryOfRow(row);
    return c && c->headerRow == row;
}

int CKSCategoryListBox::GetIndexInCategory(int row) const {
    const Category* c = CategoryOfRow(row);
    // A header row gives -1 as well, the same as a row without a category; IsCategoryHeader tells
    // them apart.
    return c ? row - c->headerRow - 1 : -1;
}

const WCHAR* CKSCategoryListBox::GetCategoryName(int n, BOOL byRow) const {
    if (byRow) {
        const Category* c = CategoryOfRow(n);
        return c ? c->name->c_str() : nullptr;
    }
    // Without byRow, n counts categories in the order of the map, which need not be the order of
    // the rows.
    if (n < 0 || n >= static_cast<int>(m_categories.size())) return nullptr;
    return std::next(m_categories.begin(), n)->first.c_str();
}

BOOL CKSCategoryListBox::ShowCheckBoxes(BOOL show) {
    const BOOL previous = m_checkBoxes;
    m_checkBoxes = show != FALSE;
    if (m_hWnd) Invalidate(TRUE);
    return previous;
}

// Drawing.

RECT CKSCategoryListBox::BoxOf(const RECT& row, bool moved) {
    // The box is a square three pixels shorter than the row. For a row from 0 to 16 it spans 1 to
    // 14 vertically and 3 to 16 across, or 16 to 29 when moved. Drawing and hit testing share
    // this, so a click lands where the box is drawn.
    RECT box{row.left + 3, row.top + 1, 0, row.bottom - 2};
    const LONG side = box.bottom - box.top;
    if (moved) box.left += side;   // items are indented by one box
    box.right = box.left + side;
    return box;
}

void CKSCategoryListBox::DrawItem(mfc::LPDRAWITEMSTRUCT dis) {
    // An itemID of -1 is what Windows sends for an empty list box.
    if (!m_drawingEnabled || !dis || dis->itemID == static_cast<UINT>(-1)) return;
    const int row = static_cast<int>(dis->itemID);
    Category* c = CategoryOfRow(row);
    if (!c) return;
    const bool header = row == c->headerRow;
    const Item* item = header ? nullptr : ItemAt(*c, row - c->headerRow - 1);
    if (!header && !item) return;

    HDC dc = dis->hDC;
    const RECT& rc = dis->rcItem;
    const bool enabled = IsWindowEnabled() != FALSE;
    const bool selected = (dis->itemState & ODS_SELECTED) && !(GetStyle() & LBS_NOSEL) && enabled;
    FillRect(dc, &rc, GetSysColorBrush(selected ? COLOR_HIGHLIGHT : COLOR_WINDOW));
    const COLORREF oldBack = SetBkColor(dc, GetSysColor(selected ? COLOR_HIGHLIGHT : COLOR_WINDOW));

    // Without check boxes the items are not indented, so their text begins at the same x as that
    // of the headers.
    const RECT box = BoxOf(rc, !header && m_checkBoxes);
    if (header) {
        RECT frame = box;
        DrawFrameControl(dc, &frame, DFC_BUTTON, DFCS_BUTTONPUSH);
        // A minus of single pixels, with the vertical stroke of a plus while collapsed.
        const COLORREF mark = GetSysColor(enabled ? COLOR_BTNTEXT : COLOR_GRAYTEXT);
        // For a box from 3 to 16 and 1 to 14 the minus runs from x = 6 to 12 at y = 7, and the
        // plus adds y = 4 to 10 at x = 9.
        const int middleY = (box.top + box.bottom) / 2, middleX = (box.left + box.right) / 2;
        for (int x = box.left + 3; x <= box.right - 4; ++x) SetPixel(dc, x, middleY, mark);
        if (!c->expanded)
            for (int y = box.top + 3; y <= box.bottom - 4; ++y) SetPixel(dc, middleX, y, mark);
    } else if (m_checkBoxes && (item->state == 0 || item->state == 1)) {
        // An item with any state other than 0 or 1 gets no box but keeps the indentation.
        RECT frame = box;
        DrawFrameControl(dc, &frame, DFC_BUTTON, DFCS_BUTTONCHECK | DFCS_FLAT | (item->state == 1 ? DFCS_CHECKED : 0));
    }

    // Headers in a bold copy of the list box's font.
    HFONT bold = nullptr;
    HGDIOBJ oldFont = nullptr;
    if (header) {
        HGDIOBJ base = ToGdiObj(GetFontHandle());
        // With no font set on the list box, the one already selected in the device context is the
        // base. If no bold copy can be made, the header is drawn in the normal font.
        if (!base) base = GetCurrentObject(dc, OBJ_FONT);
        LOGFONTW font{};
        if (base && GetObjectW(base, sizeof font, &font)) {
            font.lfWeight = FW_BOLD;
            bold = CreateFontIndirectW(&font);
        }
        if (bold) oldFont = SelectObject(dc, ToGdiObj(bold));
    }
    const COLORREF oldText =
        SetTextColor(dc, GetSysColor(!enabled ? COLOR_GRAYTEXT : selected ? COLOR_HIGHLIGHTTEXT : COLOR_WINDOWTEXT));
    const std::u16string& text = header ? *c->name : item->text;
    TextOutW(dc, box.right + 3, rc.top + 1, text.c_str(), static_cast<int>(text.size()));

    if (win::GetFocus() == m_hWnd && enabled && (dis->itemState & ODS_FOCUS)) DrawFocusRect(dc, &rc);

    SetBkColor(dc, oldBack);
    SetTextColor(dc, oldText);
    // The old font goes back in before the bold one is deleted, since a GDI font must not be
    // deleted while it is selected in a device context.
    if (bold) {
        SelectObject(dc, oldFont);
        DeleteObject(ToGdiObj(bold));
    }
}

// Keyboard and mouse.

void CKSCategoryListBox::ToggleRow(int row) {
    Category* c = CategoryOfRow(row);
    if (!c) return;
    // A header opens or closes its category; an item that Toggleable accepts switches between 0
    // and 1.
    if (row == c->headerRow) {
        ExpandCategory(c->name->c_str(), !c->expanded);
        return;
    }
    const int index = row - c->headerRow - 1;
    const Item* item = ItemAt(*c, index);
    if (item && Toggleable(*item)) SetCategoryItemState(c->name->c_str(), index, item->state == 0 ? 1 : 0);
}

void CKSCategoryListBox::OnKeyDown(UINT nChar, UINT, UINT) {
    if (nChar == static_cast<UINT>(VK_SPACE)) {
        // Without a selection the row is negative and nothing is toggled.
        const int row = GetCurSel();
        if (row >= 0) ToggleRow(row);
    }
    // Each key still reaches the list box itself, so its own navigation keeps working.
    Default();
}

int CKSCategoryListBox::RowHit(POINT point, bool wholeHeaders) const {
    RECT client{};
    GetClientRect(&client);
    const int count = GetCount();
    // The search starts at the first visible row and stops at the first target below the client
    // area. With wholeHeaders only header rows count, over their full width; otherwise just the
    // box of a row does.
    for (int row = GetTopIndex(); row >= 0 && row < count; ++row) {
        const Category* c = CategoryOfRow(row);
        RECT rect{};
        if (!c || (wholeHeaders && row != c->headerRow) || GetItemRect(row, &rect) == LB_ERR) continue;
        // Item rows are tested at the indented box, shown or not.
        const RECT target = wholeHeaders ? rect : BoxOf(rect, row != c->headerRow);
        if (target.top >= client.bottom) break;
        if (Contains(target, point)) return row;
    }
    return -1;
}

void CKSCategoryListBox::OnLButtonDown(UINT, mfc::CPoint point) {
    // Only a press on a box toggles; elsewhere the list box merely does its own selecting.
    const int row = RowHit(point, false);
    if (row >= 0) {
        SetCurSel(row);
        ToggleRow(row);
    }
    Default();
}

void CKSCategoryListBox::OnLButtonDblClk(UINT, mfc::CPoint point) {
    // The second press of a double click arrives here instead of in OnLButtonDown. On a header's
    // text this is the one toggle, while on its box the first press has already toggled once.
    // Items are not affected.
    const int row = RowHit(point, true);
    if (row >= 0) {
        SetCurSel(row);
        ToggleRow(row);
    }
    Default();
}
