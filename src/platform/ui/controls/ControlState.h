// The per-window state of the controls. A control keeps one object of its own state type in its
// first window word: made at WM_NCCREATE, freed at WM_NCDESTROY once the control has cleaned up,
// and, for a control that draws text, holding the font WM_SETFONT gave in its member `font`.
#pragma once
#include "platform/ui/window/Window.h"

namespace win::ui_detail {

template <class State>
class ControlState {
public:
    // Null before WM_NCCREATE and after WM_NCDESTROY.
    static State* Of(HWND w) { return reinterpret_cast<State*>(GetWindowLongPtrW(w, 0)); }

    // At WM_NCCREATE: a fresh state, kept in the window.
    static State* Make(HWND w) {
        auto* s = new State();
        SetWindowLongPtrW(w, 0, reinterpret_cast<LONG_PTR>(s));
        return s;
    }

    // At WM_NCDESTROY: s is the window's state as the message found it.
    static void Free(HWND w, State* s) {
        delete s;
        SetWindowLongPtrW(w, 0, 0);
    }

    // WM_SETFONT: keeps the font (the message's wParam); false where there is no state to keep it in.
    static bool SetFont(State* s, WPARAM wParam) {
        if (!s) return false;
        s->font = reinterpret_cast<HFONT>(wParam);
        return true;
    }

    // WM_GETFONT: the font kept, null where none was given.
    static LRESULT Font(const State* s) { return s ? reinterpret_cast<LRESULT>(s->font) : 0; }
};

}  // namespace win::ui_detail
