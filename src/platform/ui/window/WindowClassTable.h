// Looking classes up by name or atom. Not for the system's code.
#pragma once
#include "platform/ui/window/WindowSystem.h"

namespace win::ui_detail {

// Under the lock: the module's own class first, then a global one (any module unless exact),
// then a predefined one.
std::shared_ptr<ClassRec> FindClass(LPCWSTR name, HINSTANCE instance, bool exactInstance);
// Under the lock: the predefined class of that name or atom, registered on first use; null when
// there is none.
std::shared_ptr<ClassRec> FindSystemClass(LPCWSTR name);

// The predefined classes' procedures.
LRESULT ButtonProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT StaticProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT EditProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT ListBoxProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT ComboBoxProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT ScrollBarProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// The header control and the list view ("SysHeader32", "SysListView32").
constexpr ATOM kHeaderAtom = 0x80A0;
constexpr ATOM kListViewAtom = 0x80A1;
LRESULT HeaderProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT ListViewProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Between the combo box and its parts: the edit part hands list keys to the combo box, and the
// drop-down list reports a choice (wParam: the row) or a cancel (wParam: -1).
constexpr UINT kEditInCombo = 0x0400 + 0x1F0;
constexpr UINT kComboListDone = 0x0400 + 0x1F1;

// The window scroll bars (WS_HSCROLL, WS_VSCROLL) in the frame: drawn with it, hit-tested, and
// pressed with the left button.
void DrawWindowScrollBars(HWND window, HDC windowDC);
LRESULT ScrollBarHitTest(HWND window, POINT screen);
void PressWindowScrollBar(HWND window, LRESULT hit, POINT screen);

}  // namespace win::ui_detail
