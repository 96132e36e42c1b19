// A list box that gives every row a tool tip of its own: over any list box class (the category
// list box, the check list box). GetToolTipText says what a row's tip reads.
#pragma once
#include "platform/mfc/app/Wnd.h"
#include "platform/ui/controls/CommCtrl.h"
#include "platform/ui/controls/StdControls.h"
#include "platform/ui/window/WinUser.h"
#include "shared/foundation/KSString.h"

#include <algorithm>
#include <type_traits>

template <typename Base>
class CKSListBox : public Base {
public:
    using Base::Base;

    // The row's own text unless a derived list says otherwise.
    virtual void GetToolTipText(int row, void* itemData, CKSString& text) {
        (void)itemData;
        const int length = this->GetTextLen(row);
        if (length <= 0) {
            text.Empty();
            return;
        }
        std::basic_string<win::WCHAR> buffer(static_cast<std::size_t>(length) + 1, 0);
        this->GetText(row, buffer.data());
        text = buffer.c_str();
    }

    // The row under the point is the tool: its index, its rectangle, its text asked for later.
    win::INT_PTR OnToolHitTest(win::POINT point, win::TTTOOLINFOW* info) const override {
        const int count = this->GetCount();
        if (count <= 0 || !info) return -1;
        for (int row = this->GetTopIndex(); row < count; ++row) {
            win::RECT rect{};
            if (this->GetItemRect(row, &rect) == win::LB_ERR) break;
            if (point.x >= rect.left && point.x < rect.right && point.y >= rect.top && point.y < rect.bottom) {
                info->cbSize = sizeof(win::TTTOOLINFOW);  // a tool without its size is refused
                info->uFlags = 0;
                info->hwnd = this->m_hWnd;
                info->uId = static_cast<win::UINT_PTR>(row);
                info->rect = rect;
                info->lpszText = win::LPSTR_TEXTCALLBACKW;
                return row;
            }
        }
        return -1;
    }

protected:
    void PreSubclassWindow() override {
        Base::PreSubclassWindow();
        this->EnableToolTips(win::TRUE);
    }
    win::BOOL OnNotify(win::WPARAM wParam, win::LPARAM lParam, win::LRESULT* pResult) override {
        auto* header = reinterpret_cast<win::NMHDR*>(lParam);
        if (header && header->code == win::TTN_NEEDTEXTW && header->idFrom <= 0xFFFF) {
            auto* info = reinterpret_cast<win::NMTTDISPINFOW*>(header);
            const int row = static_cast<int>(header->idFrom);
            CKSString text;
            GetToolTipText(row, reinterpret_cast<void*>(this->GetItemData(row)), text);
            const int length = std::min(text.GetLength(), 79);
            std::copy_n(static_cast<const win::WCHAR*>(text), length, info->szText);
            info->szText[length] = 0;
            info->lpszText = info->szText;
            if (pResult) *pResult = 0;
            return win::TRUE;
        }
        return Base::OnNotify(wParam, lParam, pResult);
    }
};
