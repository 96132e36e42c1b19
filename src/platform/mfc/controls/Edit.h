// The framework's edit control.
#pragma once
#include "platform/mfc/app/Wnd.h"

namespace mfc {

class CEdit : public CWnd {
public:
    BOOL Create(DWORD dwStyle, const RECT& rect, CWnd* pParentWnd, UINT nID) {
        return CWnd::Create(u"Edit", nullptr, dwStyle, rect, pParentWnd, nID);
    }
    // Packs the start into the low word and the end into the high word, so positions above 65535
    // do not fit; the overload below returns them whole.
    DWORD GetSel() const { return static_cast<DWORD>(SendMessage(EM_GETSEL)); }
    void GetSel(int& nStartChar, int& nEndChar) const {
        DWORD start = 0, end = 0;
        SendMessage(EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
        nStartChar = static_cast<int>(start);
        nEndChar = static_cast<int>(end);
    }
    // 0 and -1 select all the text, and a start of -1 drops the selection. Scrolling follows the
    // selection, because it brings the caret's new place into view.
    void SetSel(int nStartChar, int nEndChar, BOOL bNoScroll = FALSE) {
        SendMessage(EM_SETSEL, static_cast<WPARAM>(nStartChar), static_cast<LPARAM>(nEndChar));
        if (!bNoScroll) SendMessage(EM_SCROLLCARET);
    }
    // With nothing selected, the text is inserted at the caret. Undo is possible only if bCanUndo
    // is set.
    void ReplaceSel(LPCWSTR lpszNewText, BOOL bCanUndo = FALSE) {
        SendMessage(EM_REPLACESEL, static_cast<WPARAM>(bCanUndo), reinterpret_cast<LPARAM>(lpszNewText));
    }
    BOOL GetModify() const { return SendMessage(EM_GETMODIFY) != 0; }
    void SetModify(BOOL bModified = TRUE) { SendMessage(EM_SETMODIFY, static_cast<WPARAM>(bModified)); }
    int GetLineCount() const { return static_cast<int>(SendMessage(EM_GETLINECOUNT)); }
    int GetFirstVisibleLine() const { return static_cast<int>(SendMessage(EM_GETFIRSTVISIBLELINE)); }
    // 0 stands for the control's largest limit. The limit holds for what the user enters, not for
    // text set by code.
    void LimitText(int nChars = 0) { SendMessage(EM_LIMITTEXT, static_cast<WPARAM>(nChars)); }
    void SetLimitText(UINT nMax) { SendMessage(EM_SETLIMITTEXT, nMax); }
    UINT GetLimitText() const { return static_cast<UINT>(SendMessage(EM_GETLIMITTEXT)); }
    // A null character makes the control show the typed text again.
    void SetPasswordChar(char16_t ch) { SendMessage(EM_SETPASSWORDCHAR, static_cast<WPARAM>(ch)); }
    char16_t GetPasswordChar() const { return static_cast<char16_t>(SendMessage(EM_GETPASSWORDCHAR)); }
    BOOL SetReadOnly(BOOL bReadOnly = TRUE) {
        return SendMessage(EM_SETREADONLY, static_cast<WPARAM>(bReadOnly)) != 0;
    }
};

}  // namespace mfc
