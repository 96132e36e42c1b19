// An owner-drawn list box whose rows are grouped under category headers that the user expands
// and collapses (the plus and minus box, a double click, Space), with an optional check box in
// front of every item. The categories and items live here; the list box shows only the header
// rows and the rows of expanded categories. With LBS_SORT categories and items stay in
// alphabetical order; rows are always inserted where this class computes, never by the list box.
#pragma once
#include "platform/mfc/controls/ListBox.h"
#include "platform/mfc/gdi/Point.h"
#include "platform/rt/WinError.h"

#include <list>
#include <map>
#include <memory>
#include <string>

class CKSCategoryListBox : public mfc::CListBox {
public:
    struct Item {
        std::u16string text;
        int state = 0;            // 0 unchecked, 1 checked; other values draw no box and never toggle
        void* data = nullptr;     // the owner's; never freed here
    };
    struct Category {
        bool expanded = false;
        int headerRow = -1;       // -1 until the header row is inserted
        std::list<Item> items;    // in display order
        unsigned itemCount = 0;
        const std::u16string* name = nullptr;   // the map's key, for lookups by row
    };

    explicit CKSCategoryListBox(win::BOOL checkBoxes);
    ~CKSCategoryListBox() override;

    // S_OK; E_POINTER for a null name; E_INVALIDARG for an empty or existing name; E_FAIL when
    // the record or its row cannot be made (nothing is left behind).
    win::HRESULT AddCategory(const win::WCHAR* name);
    // The item's index within its category, or -1; a missing category is added first.
    int AddCategoryItem(const win::WCHAR* category, const win::WCHAR* text, int state);
    win::HRESULT DeleteCategory(const win::WCHAR* name);
    win::HRESULT DeleteCategoryItem(const win::WCHAR* category, int index);
    // A header row deletes its whole category, an item row that item.
    win::HRESULT DeleteRow(int row);
    win::HRESULT ExpandCategory(const win::WCHAR* name, win::BOOL expand);
    // Expands a collapsed category, then selects the item's row.
    win::HRESULT SelectCategoryItem(const win::WCHAR* category, int index);

    Category* FindCategory(const win::WCHAR* name) const;
    int GetCategoryIndex(const win::WCHAR* name) const;           // the header row, or -1
    win::BOOL IsCategoryExpanded(const win::WCHAR* name) const;
    win::BOOL IsCategoryListed(const win::WCHAR* name) const;     // it exists and has a header row
    int GetCategoryItemCount(const win::WCHAR* name) const;       // -1 when unknown
    const win::WCHAR* GetCategoryItemText(const win::WCHAR* category, int index) const;
    void* GetCategoryItemData(const win::WCHAR* category, int index) const;
    // -1 for an unknown category, E_INVALIDARG for an index out of range.
    int GetCategoryItemState(const win::WCHAR* category, int index) const;
    // The first item after startAfter (-1: from the first) whose text equals text exactly, or -1.
    int FindCategoryItem(const win::WCHAR* category, int startAfter, const win::WCHAR* text) const;
    win::HRESULT SetCategoryItemData(const win::WCHAR* category, int index, void* data);
    win::HRESULT SetCategoryItemState(const win::WCHAR* category, int index, int state);

    win::BOOL IsCategoryHeader(int row) const;
    // row - header row - 1: -1 for a header row and for a row without a category.
    int GetIndexInCategory(int row) const;
    // byRow: the name of list row n's category; otherwise the n-th category in name order. Null
    // when there is none.
    const win::WCHAR* GetCategoryName(int n, win::BOOL byRow) const;
    int GetCategoryCount() const { return static_cast<int>(m_categoryCount); }
    // The previous setting.
    win::BOOL ShowCheckBoxes(win::BOOL show);
    // Empties the list box and frees every category and item.
    void ResetContent();

    void DrawItem(mfc::LPDRAWITEMSTRUCT lpDrawItemStruct) override;

protected:
    // Adds delta to the header row of every category whose header row is greater than afterRow.
    void ShiftHeaders(int afterRow, int delta);

    afx_msg void OnLButtonDown(win::UINT nFlags, mfc::CPoint point);
    afx_msg void OnLButtonDblClk(win::UINT nFlags, mfc::CPoint point);
    afx_msg void OnKeyDown(win::UINT nChar, win::UINT nRepCnt, win::UINT nFlags);
    DECLARE_MESSAGE_MAP()

private:
    using Map = std::map<std::u16string, std::unique_ptr<Category>>;

    // The category of a list row: null for a row out of range or without one.
    Category* CategoryOfRow(int row) const;
    Item* ItemAt(Category& category, int index) const;
    bool Sorted() const;
    // The check box or plus-minus box of a row whose rectangle is given.
    static win::RECT BoxOf(const win::RECT& row, bool itemRow);
    bool Toggleable(const Item& item) const { return m_checkBoxes && (item.state == 0 || item.state == 1); }
    // The first row from the top one down whose box holds the point, or with wholeHeaders the
    // first header row that does; -1 for none.
    int RowHit(win::POINT point, bool wholeHeaders) const;
    // Clicks and Space: a header expands or collapses, an item's check box flips.
    void ToggleRow(int row);
    // Drawing stays off while rows change; at the end the whole control is painted again.
    void BeginRowChange() { m_drawingEnabled = false; }
    void EndRowChange();
    void RemoveCategory(Map::iterator it);

    Map m_categories;
    unsigned m_categoryCount = 0;
    bool m_checkBoxes;
    bool m_drawingEnabled = true;
};
