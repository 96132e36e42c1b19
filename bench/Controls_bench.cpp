// A dialog holding each standard control (static, push button, check box, radio button, group
// box, edit, password edit, list box, combo box, scroll bar): painted from scratch to its
// surfaces (everything invalidated, then UpdateWindow), and written to a PNG file.
#include "platform/gdi/Gdi.h"
#include "platform/resources/DialogResource.h"
#include "platform/ui/controls/Controls.h"
#include "platform/ui/dialogs/Dialog.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Paint.h"
#include "platform/ui/controls/StdControls.h"
#include "platform/ui/window/Window.h"
#include "support/TempRoot.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using namespace win;

// Returning TRUE for WM_INITDIALOG lets the dialog manager give the focus to the first control
// that can take it. FALSE for every other message leaves it to the default dialog handling.
INT_PTR Plain(HWND, UINT message, WPARAM, LPARAM) { return message == WM_INITDIALOG ? TRUE : FALSE; }

// Adds WS_CHILD and WS_VISIBLE to every control, so callers pass only the styles particular to it.
// Position and size are in dialog units, which scale with the dialog's font, not in pixels.
DialogItemDecl Control(WORD atom, const char16_t* text, DWORD id, DWORD style, short x, short y, short cx, short cy) {
    return {.classAtom = atom, .text = text, .id = id, .style = WS_CHILD | WS_VISIBLE | style, .x = x, .y = y, .cx = cx, .cy = cy};
}

// The dialog, filled; destroyed with the object.
class ControlsDialog {
public:
    // Builds the template, creates the dialog from it, fills the controls by id and then empties
    // the message queue. The ids passed to SendDlgItemMessageW and GetDlgItem below (2, 8, 12)
    // must stay in step with the ids in this item list.
    ControlsDialog() {
        const DialogDecl decl{
            .style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT | WS_VISIBLE,
            .x = 10, .y = 10, .cx = 260, .cy = 170, .caption = u"Kestrova options", .pointSize = 8,
            .face = u"MS Shell Dlg",
            .items = {
                Control(kStaticAtom, u"&Broker address:", 1, SS_LEFT, 7, 9, 60, 8),
                Control(kComboBoxAtom, nullptr, 2, CBS_DROPDOWN | CBS_AUTOHSCROLL | WS_VSCROLL | WS_TABSTOP, 70, 7, 120, 80),
                Control(kStaticAtom, u"&User name:", 3, SS_LEFT, 7, 27, 60, 8),
                Control(kEditAtom, u"jdoe", 4, ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 70, 25, 120, 12),
                Control(kStaticAtom, u"&Password:", 5, SS_LEFT, 7, 43, 60, 8),
                Control(kEditAtom, u"secret", 6, ES_PASSWORD | ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 70, 41, 120, 12),
                Control(kButtonAtom, u"Resources", 7, BS_GROUPBOX, 7, 58, 150, 80),
                Control(kListBoxAtom, nullptr, 8, LBS_NOTIFY | WS_VSCROLL | WS_BORDER | WS_TABSTOP, 14, 70, 80, 60),
                Control(kButtonAtom, u"&Remember me", 9, BS_AUTOCHECKBOX | WS_TABSTOP, 100, 70, 55, 10),
                Control(kButtonAtom, u"&Desktop", 10, BS_AUTORADIOBUTTON | WS_GROUP | WS_TABSTOP, 100, 84, 55, 10),
                Control(kButtonAtom, u"&Application", 11, BS_AUTORADIOBUTTON, 100, 98, 55, 10),
                Control(kScrollBarAtom, nullptr, 12, SBS_VERT, 165, 58, 10, 80),
                Control(kButtonAtom, u"OK", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP | WS_GROUP, 146, 150, 50, 14),
                Control(kButtonAtom, u"Cancel", IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP, 203, 150, 50, 14),
            }};
        // The template bytes must stay alive while CreateDialogIndirectParamW reads them; the
        // member keeps them for the object's whole life.
        m_image = BuildDialogTemplate(decl);
        // This creates a modeless dialog without an owner: the call returns at once, and its
        // messages are handled only when this thread pumps them, as Drain does.
        m_dialog = CreateDialogIndirectParamW(reinterpret_cast<HINSTANCE>(0x400000), m_image.data(), nullptr, Plain, 0);
        for (const char16_t* t : {u"broker1.corp.example", u"broker2.corp.example", u"gateway.example"})
            SendDlgItemMessageW(m_dialog, 2, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(t));
        // The combo box has no CBS_SORT, so index 0 is the first string added,
        // broker1.corp.example.
        SendDlgItemMessageW(m_dialog, 2, CB_SETCURSEL, 0, 0);
        // Twenty rows, "Resource A" (i = 0) to "Resource T" (i = 19), are more than the
        // 60-unit-high list can show at about 8 units a row, so its vertical scroll bar is painted
        // too.
        for (int i = 0; i < 20; ++i) {
            const std::u16string t = u"Resource " + std::u16string(1, static_cast<char16_t>(u'A' + i));
            SendDlgItemMessageW(m_dialog, 8, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(t.c_str()));
        }
        // Without LBS_SORT the rows keep their insertion order, so index 2 selects "Resource C"
        // and one row is painted highlighted.
        SendDlgItemMessageW(m_dialog, 8, LB_SETCURSEL, 2, 0);
        // Range 0 to 99, page 20, position 30. The highest position a page of 20 allows is 99 - 20
        // + 1 = 80, so 30 is kept as given.
        SCROLLINFO si{sizeof si, SIF_RANGE | SIF_PAGE | SIF_POS, 0, 99, 20, 30, 0};
        // SB_CTL means the handle is the scroll bar control itself, not a window with a standard
        // bar. FALSE leaves the redraw to a later paint.
        SetScrollInfo(GetDlgItem(m_dialog, 12), SB_CTL, &si, FALSE);
        // Handles the messages left over from creation and filling here, so that they don't fall
        // into a benchmark's timed loop.
        Drain();
    }
    ~ControlsDialog() {
        DestroyWindow(m_dialog);
        Drain();
    }
    // The destructor destroys m_dialog, so a copy would destroy the same window twice.
    ControlsDialog(const ControlsDialog&) = delete;
    ControlsDialog& operator=(const ControlsDialog&) = delete;
    HWND Hwnd() const { return m_dialog; }
    // The null window handle takes messages for any window of the calling thread, and the loop
    // ends once the queue is empty instead of waiting as GetMessageW would.
    static void Drain() {
        MSG m;
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
    }

private:
    std::vector<BYTE> m_image;
    HWND m_dialog = nullptr;
};

void BM_PaintDialogOfControls(benchmark::State& state) {
    kes::test::ScopedTempRoot root;
    ControlsDialog dialog;
    for (auto _ : state) {
        // This call only marks the client area, background, frame and children as needing paint.
        // Without it UpdateWindow would find an empty update region after the first pass and the
        // loop would time nothing.
        RedrawWindow(dialog.Hwnd(), nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN);
        UpdateWindow(dialog.Hwnd());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PaintDialogOfControls)->Unit(benchmark::kMicrosecond);

void BM_WriteDialogOfControlsPng(benchmark::State& state) {
    kes::test::ScopedTempRoot root;
    ControlsDialog dialog;
    // Built once outside the timed loop; every iteration writes to the same path, so the folder
    // doesn't fill up with pictures.
    const std::string file = root.Path() + "/controls.png";
    for (auto _ : state)
        if (!win::test::WriteWindowPng(dialog.Hwnd(), file)) state.SkipWithError("the picture was not written");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteDialogOfControlsPng)->Unit(benchmark::kMicrosecond);

}  // namespace
