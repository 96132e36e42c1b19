// The framework's header control: its items, their rectangles and the hit test, as messages.
#pragma once
#include "platform/mfc/app/Wnd.h"
#include "platform/ui/controls/ListViewDefs.h"

namespace mfc {

class CHeaderCtrl : public CWnd {
    // Needs the matching IMPLEMENT_DYNAMIC in the source file, or the class's run-time data is
    // left undefined when linking.
    DECLARE_DYNAMIC(CHeaderCtrl)
public:
    CHeaderCtrl() = default;
    BOOL Create(DWORD dwStyle, const RECT& rect, CWnd* pParentWnd, UINT nID);

    int GetItemCount() const { return static_cast<int>(SendMessage(HDM_GETITEMCOUNT)); }
    // A position at or past the end appends. The mask in the item says which of its fields are
    // read; the answer is the new index, or -1 on failure.
    int InsertItem(int nPos, HDITEMW* phdi) {
        return static_cast<int>(SendMessage(HDM_INSERTITEMW, static_cast<WPARAM>(nPos), reinterpret_cast<LPARAM>(phdi)));
    }
    BOOL DeleteItem(int nPos) { return SendMessage(HDM_DELETEITEM, static_cast<WPARAM>(nPos)) != 0; }
    // The caller sets the mask first, and for text also a buffer and its size.
    BOOL GetItem(int nPos, HDITEMW* pHeaderItem) const {
        return SendMessage(HDM_GETITEMW, static_cast<WPARAM>(nPos), reinterpret_cast<LPARAM>(pHeaderItem)) != 0;
    }
    BOOL SetItem(int nPos, HDITEMW* pHeaderItem) {
        return SendMessage(HDM_SETITEMW, static_cast<WPARAM>(nPos), reinterpret_cast<LPARAM>(pHeaderItem)) != 0;
    }
    BOOL GetItemRect(int nIndex, LPRECT lpRect) const {
        return SendMessage(HDM_GETITEMRECT, static_cast<WPARAM>(nIndex), reinterpret_cast<LPARAM>(lpRect)) != 0;
    }
    // The point goes in as client coordinates; the part hit and the item come back in the same
    // structure.
    int HitTest(HDHITTESTINFO* pHeaderHitTestInfo) const {
        return static_cast<int>(SendMessage(HDM_HITTEST, 0, reinterpret_cast<LPARAM>(pHeaderHitTestInfo)));
    }
    // Works out where the header belongs within the given rectangle but does not move it; the
    // caller applies the result.
    BOOL Layout(HDLAYOUT* pHeaderLayout) {
        return SendMessage(HDM_LAYOUT, 0, reinterpret_cast<LPARAM>(pHeaderLayout)) != 0;
    }
};

}  // namespace mfc
