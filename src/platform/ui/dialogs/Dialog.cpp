// Dialog creation, modal dialogs and the dialog class's default procedure.
#include "platform/ui/dialogs/Dialog.h"

#include "platform/gdi/Gdi.h"
#include "platform/resources/DataResource.h"
#include "platform/rt/WinError.h"
#include "platform/ui/controls/Controls.h"
#include "platform/ui/dialogs/DialogState.h"
#include "platform/ui/input/Focus.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/ModalLoop.h"
#include "platform/ui/window/Monitor.h"
#include "platform/ui/window/Paint.h"
#include "platform/ui/controls/StdControls.h"
#include "platform/ui/window/Window.h"
#include "platform/ui/window/WindowSystem.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace win {

namespace ui_detail {

namespace {

// Allocated once and never freed, so a dialog destroyed while the process exits still finds the
// lock and the map alive.
std::mutex& StatesLock() {
    static auto* m = new std::mutex();
    return *m;
}
// The state of each live dialog by its window handle, added in Create and removed at WM_NCDESTROY.
// Touch the map only while holding StatesLock.
std::unordered_map<HWND, std::shared_ptr<DialogState>>& States() {
    static auto* m = new std::unordered_map<HWND, std::shared_ptr<DialogState>>();
    return *m;
}

// Takes the entry out under the lock and keeps it in a local, so the clean-up runs with the lock
// released. A second call for the same dialog finds nothing and returns.
void ForgetState(HWND dialog) {
    std::shared_ptr<DialogState> state;
    {
        std::lock_guard<std::mutex> g(StatesLock());
        auto it = States().find(dialog);
        if (it == States().end()) return;
        state = it->second;
        States().erase(it);
    }
    if (state->ownsFont && state->font) DeleteObject(ToGdiObj(state->font));
}

}  // namespace

// Hands out a shared reference, so a caller can go on using the state even if the dialog is
// destroyed meanwhile. Null for a window Create did not make, and also during CreateWindowExW,
// before Create has stored the entry.
std::shared_ptr<DialogState> DialogStateOf(HWND dialog) {
    std::lock_guard<std::mutex> g(StatesLock());
    auto it = States().find(dialog);
    return it == States().end() ? nullptr : it->second;
}

// Packs the average letter width in the low word and the text height in the high word. If the 52
// letters measure 338 pixels, 338 / 26 is 13 and (13 + 1) / 2 gives 7 for an average of 6.5. A
// null font measures the system font.
LONG FontBaseUnits(HFONT font) {
    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(dc, font ? ToGdiObj(font) : GetStockObject(SYSTEM_FONT));
    static const char16_t kLetters[] = u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    SIZE size{};
    GetTextExtentPoint32W(dc, kLetters, 52, &size);
    TEXTMETRICW tm{};
    GetTextMetricsW(dc, &tm);
    // The DC's own font goes back in first, so the caller's font is not still selected when the DC
    // is deleted.
    SelectObject(dc, old);
    DeleteDC(dc);
    // The average width of the 52 letters, rounded.
    const int x = static_cast<int>((size.cx / 26 + 1) / 2);
    return static_cast<LONG>(MAKELONG(static_cast<WORD>(x), static_cast<WORD>(tm.tmHeight)));
}

// A disabled button blocks its command, but a missing one does not: the command is then sent with
// a null control handle.
void SendCommandOf(HWND dialog, int id) {
    HWND button = GetDlgItem(dialog, id);
    if (button && !IsWindowEnabled(button)) return;
    SendMessageW(dialog, WM_COMMAND, MAKELONG(static_cast<WORD>(id), BN_CLICKED), reinterpret_cast<LPARAM>(button));
}

}  // namespace ui_detail

using namespace ui_detail;

namespace {

int Scale(int value, int units, int divisor) {
    // MulDiv's rounding: halves away from zero.
    long long p = static_cast<long long>(value) * units;
    // The product is held in 64 bits so it cannot overflow. With 7 units and divisor 4, a value of
    // 2 is 3.5 and gives 4, and -2 gives -4.
    return static_cast<int>(p >= 0 ? (p + divisor / 2) / divisor : -((-p + divisor / 2) / divisor));
}

// For a named class the result points into `n`, so it is valid only as long as the template data
// is.
LPCWSTR ClassOf(const NameOrOrdinal& n) {
    if (n.isOrdinal) return MAKEINTATOM(n.ordinal);
    return reinterpret_cast<LPCWSTR>(n.name.c_str());
}

bool IsDefPushButton(const DialogItem& item) {
    // A template may give the class as an atom or as a name. Only the type bits of the style are
    // compared, so other button styles do not hide a default button.
    const bool button = item.windowClass.isOrdinal ? item.windowClass.ordinal == kButtonAtom
                                                   : FoldCase(item.windowClass.name) == u"BUTTON";
    return button && (item.style & BS_TYPEMASK) == BS_DEFPUSHBUTTON;
}

// The dialog manager's 3-D look: an edit's or a list box's flat WS_BORDER becomes the sunken
// client edge; a combo box draws its own sunken field, so its border is dropped.
void SunkenBorder(const DialogItem& item, DWORD& style, DWORD& exStyle) {
    if (!(style & WS_BORDER)) return;
    const NameOrOrdinal& cls = item.windowClass;
    auto is = [&](WORD atom, std::u16string_view name) {
        return cls.isOrdinal ? cls.ordinal == atom : FoldCase(cls.name) == name;
    };
    if (is(kEditAtom, u"EDIT") || is(kListBoxAtom, u"LISTBOX")) {
        style &= ~WS_BORDER;
        exStyle |= WS_EX_CLIENTEDGE;
    } else if (is(kComboBoxAtom, u"COMBOBOX")) {
        style &= ~WS_BORDER;
    }
}

// Centres the rectangle on the work area of the owner's monitor (or the primary one) and keeps
// it inside that work area.
void Place(RECT& r, HWND owner, bool centre) {
    HMONITOR monitor = owner ? MonitorFromWindow(owner, MONITOR_DEFAULTTOPRIMARY)
                             : MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    // Without monitor data the rectangle stays where it was.
    if (!GetMonitorInfoW(monitor, &mi)) return;
    const RECT& work = mi.rcWork;
    const int w = r.right - r.left, h = r.bottom - r.top;
    int x = r.left, y = r.top;
    if (centre) {
        x = work.left + (work.right - work.left - w) / 2;
        y = work.top + (work.bottom - work.top - h) / 2;
    }
    // The left and top limits are applied last, so they win for a dialog larger than the work
    // area: on one 1000 wide, a width of 1200 gives min -200, then max 0, and the caption's left
    // end stays visible.
    x = std::max<int>(work.left, std::min<int>(x, work.right - w));
    y = std::max<int>(work.top, std::min<int>(y, work.bottom - h));
    r = {x, y, x + w, y + h};
}

void FocusControl(HWND dialog, HWND control) {
    if (!control) return;
    // The state is updated before SetFocus, because the focus change can activate the dialog and
    // re-enter it through WM_ACTIVATE; RestoreFocus must then find this control as the current
    // choice.
    if (auto state = DialogStateOf(dialog)) {
        state->savedFocus = control;
        state->firstFocusPending = false;
    }
    SetFocus(control);
    // Moving onto a control with a text selection selects all of its text.
    if (SendMessageW(control, WM_GETDLGCODE, 0, 0) & DLGC_HASSETSEL) SendMessageW(control, EM_SETSEL, 0, -1);
}

// Builds the dialog in a fixed order: font and base units, outer rectangle, hidden window, state
// entry, dialog procedure, controls, WM_INITDIALOG, then focus and showing. Returns null on
// failure and also when the dialog's own code destroys it on the way, so the handle is checked
// again after each step that can run such code.
HWND Create(HINSTANCE instance, const DialogTemplateData& t, HWND parent, DLGPROC proc, LPARAM param, bool modal) {
    auto state = std::make_shared<DialogState>();
    state->modal = modal;
    if (t.style & DS_SETFONT) {
        LOGFONTW lf{};
        // Points to pixels at 96 per inch; the minus sign asks for a character height, not a cell
        // height. 9 points give (864 + 36) / 72 = 12, so -12.
        lf.lfHeight = -Scale(t.pointSize, 96, 72);
        lf.lfWeight = t.weight;
        lf.lfItalic = t.italic;
        lf.lfCharSet = t.charSet;
        // lfFaceName has room for 32 characters and starts zeroed, so copying at most 31 keeps the
        // terminator.
        std::size_t n = std::min<std::size_t>(t.face.size(), 31);
        std::copy(t.face.begin(), t.face.begin() + static_cast<std::ptrdiff_t>(n), lf.lfFaceName);
        state->font = CreateFontIndirectW(&lf);
        state->ownsFont = state->font != nullptr;
    }
    const LONG units = state->font ? FontBaseUnits(state->font) : GetDialogBaseUnits();
    state->baseX = LOWORD(static_cast<DWORD>(units));
    state->baseY = HIWORD(static_cast<DWORD>(units));
    // IDOK stands unless an item is a default push button; with several, the last one in the
    // template wins.
    state->defId = IDOK;
    for (const DialogItem& item : t.items)
        if (IsDefPushButton(item)) state->defId = static_cast<WORD>(item.id);

    DWORD style = t.style;
    DWORD exStyle = t.exStyle;
    // Such a dialog sits inside another one: it loses its caption, and WS_EX_CONTROLPARENT lets
    // Tab move into its controls.
    if (style & DS_CONTROL) {
        style &= ~(WS_CAPTION | WS_SYSMENU);
        exStyle |= WS_EX_CONTROLPARENT;
    }
    if (style & DS_MODALFRAME) exStyle |= WS_EX_DLGMODALFRAME;
    if (style & DS_SYSMODAL) exStyle |= WS_EX_TOPMOST;
    if (style & DS_CONTEXTHELP) exStyle |= WS_EX_CONTEXTHELP;

    // Template units are quarters of the base width and eighths of the base height. With a base of
    // 7 by 16, 50 by 14 units become 88 by 28 pixels. The size is scaled by itself and then added,
    // so it does not vary with the position.
    RECT r{Scale(t.x, state->baseX, 4), Scale(t.y, state->baseY, 8), 0, 0};
    r.right = r.left + Scale(t.cx, state->baseX, 4);
    r.bottom = r.top + Scale(t.cy, state->baseY, 8);
    // The template gives the client area; this grows the rectangle to the outer window, with
    // frame, caption and menu.
    AdjustWindowRectEx(&r, style, !t.menu.Empty(), exStyle);
    const bool child = (style & WS_CHILD) != 0;
    // The owner is the top-level window above `parent`, even if a control was passed. A child
    // dialog has no owner here and keeps its position relative to its parent.
    HWND owner = (!child && parent) ? GetAncestor(parent, GA_ROOT) : nullptr;
    if (!child) {
        // Template positions are in the owner's client coordinates unless DS_ABSALIGN.
        if (owner && !(style & DS_ABSALIGN)) {
            POINT origin{0, 0};
            ClientToScreen(owner, &origin);
            r.left += origin.x;
            r.right += origin.x;
            r.top += origin.y;
            r.bottom += origin.y;
        }
        Place(r, owner, (style & (DS_CENTER | DS_CENTERMOUSE)) != 0);
    }

    LPCWSTR cls = t.windowClass.Empty() ? WC_DIALOG : ClassOf(t.windowClass);
    // Created hidden even if the template says visible, so the controls exist and WM_INITDIALOG
    // has run before anything shows.
    HWND dlg = CreateWindowExW(exStyle, cls, reinterpret_cast<LPCWSTR>(t.caption.c_str()), style & ~WS_VISIBLE,
                               r.left, r.top, r.right - r.left, r.bottom - r.top, parent, nullptr, instance, nullptr);
    if (!dlg) return nullptr;
    {
        std::lock_guard<std::mutex> g(StatesLock());
        // Must come before the messages below: WM_SETFONT, DM_GETDEFID and the focus handling all
        // look the state up by handle.
        States()[dlg] = state;
    }
    // Set only after creation, so the dialog procedure misses the messages sent inside
    // CreateWindowExW. With a template font it sees WM_SETFONT before WM_INITDIALOG.
    SetWindowLongPtrW(dlg, DWLP_DLGPROC, reinterpret_cast<LONG_PTR>(proc));
    if (state->font) SendMessageW(dlg, WM_SETFONT, reinterpret_cast<WPARAM>(state->font), FALSE);

    for (const DialogItem& item : t.items) {
        std::u16string text;
        if (item.text.isOrdinal) {
            // An ordinal text keeps the template's form: 0xFFFF and then the number, so resource
            // 101 becomes two characters that a control can tell from a caption.
            text = u"\xFFFF";
            text += static_cast<char16_t>(item.text.ordinal);
        } else {
            text = item.text.name;
        }
        RECT cr{Scale(item.x, state->baseX, 4), Scale(item.y, state->baseY, 8), 0, 0};
        cr.right = cr.left + Scale(item.cx, state->baseX, 4);
        cr.bottom = cr.top + Scale(item.cy, state->baseY, 8);
        LPVOID data = item.creationData.empty() ? nullptr : const_cast<BYTE*>(item.creationData.data());
        DWORD itemStyle = item.style | WS_CHILD;
        // Keeps the controls from sending WM_PARENTNOTIFY to the dialog as they are created and
        // destroyed.
        DWORD itemExStyle = item.exStyle | WS_EX_NOPARENTNOTIFY;
        SunkenBorder(item, itemStyle, itemExStyle);
        HWND ctl = CreateWindowExW(itemExStyle, ClassOf(item.windowClass),
                                   reinterpret_cast<LPCWSTR>(text.c_str()), itemStyle, cr.left, cr.top,
                                   cr.right - cr.left, cr.bottom - cr.top, dlg,
                                   reinterpret_cast<HMENU>(static_cast<ULONG_PTR>(item.id)), instance, data);
        // Creating a control can run code that destroys the dialog, and then there is nothing left
        // to build on.
        if (!IsWindow(dlg)) return nullptr;
        if (!ctl) {
            // With DS_NOFAILCREATE a control that cannot be made is left out; without it the whole
            // dialog fails.
            if (t.style & DS_NOFAILCREATE) continue;
            // Read before DestroyWindow, which may change the last error; a zero is replaced so
            // that the caller still sees a reason.
            DWORD error = GetLastError();
            DestroyWindow(dlg);
            SetLastError(error ? error : ERROR_CANNOT_FIND_WND_CLASS);
            return nullptr;
        }
        if (item.helpId) SetWindowContextHelpId(ctl, item.helpId);
        if (state->font) SendMessageW(ctl, WM_SETFONT, reinterpret_cast<WPARAM>(state->font), FALSE);
    }

    HWND first = GetNextDlgTabItem(dlg, nullptr, FALSE);
    // The procedure gets the proposed focus control in wParam. Nonzero accepts the first tab stop;
    // zero means it has dealt with the focus itself, so none is set below.
    const LRESULT focusFirst = SendMessageW(dlg, WM_INITDIALOG, reinterpret_cast<WPARAM>(first), param);
    if (!IsWindow(dlg)) return nullptr;
    // The first tab stop as WM_INITDIALOG left the dialog: a property sheet's page, made there,
    // comes before the tab strip; a control disabled there is passed over.
    if (focusFirst) first = GetNextDlgTabItem(dlg, nullptr, FALSE);
    if (focusFirst && first) {
        // Until FocusControl clears the pending flag, RestoreFocus treats this control as newly
        // entered and has its text selected.
        state->savedFocus = first;
        state->firstFocusPending = true;
        // A dialog that made itself the active window in WM_INITDIALOG (before it shows) gets its
        // first focus now, over the focus its activation gave while its fields were still empty.
        if (!modal && !(t.style & WS_VISIBLE) && GetActiveWindow() == GetAncestor(dlg, GA_ROOT)) FocusControl(dlg, first);
    }
    // A modal dialog is shown whatever its template says, since its loop would otherwise wait on a
    // window nobody can see.
    if (modal || (t.style & WS_VISIBLE)) {
        ShowWindow(dlg, SW_SHOWNORMAL);
        if (t.style & DS_SETFOREGROUND) SetForegroundWindow(dlg);
        // The first focus arrives as a Tab would bring it: a pre-filled field's text selected.
        if (focusFirst && first && IsWindow(first) && GetActiveWindow() == GetAncestor(dlg, GA_ROOT))
            FocusControl(dlg, first);
        UpdateWindow(dlg);
    }
    // Showing and focusing also run the dialog's code, so the handle is checked a last time.
    return IsWindow(dlg) ? dlg : nullptr;
}

// Returns the resource's own memory, which the caller must not free. `size` is written only when
// the resource is found.
const void* TemplateOf(HINSTANCE instance, LPCWSTR name, std::size_t* size) {
    HRSRC res = FindResourceW(instance, name, RT_DIALOG);
    if (!res) return nullptr;
    *size = SizeofResource(instance, res);
    return LockResource(LoadResource(instance, res));
}

// Gives -1 when the dialog could not be created, 0 when the modal loop reports failure, and
// otherwise the value passed to EndDialog.
INT_PTR RunModal(HINSTANCE instance, const DialogTemplateData& t, HWND parent, DLGPROC proc, LPARAM param) {
    HWND owner = parent ? GetAncestor(parent, GA_ROOT) : nullptr;
    DialogTemplateData modalTemplate = t;
    // Cleared in a copy, because Create would place a child relative to its parent and give it no
    // owner.
    modalTemplate.style &= ~WS_CHILD;
    HWND dlg = Create(instance, modalTemplate, parent, proc, param, true);
    if (!dlg) return -1;
    INT_PTR result = 0;
    if (RunModalLoop(dlg, owner, &result, true)) {
        DestroyWindow(dlg);
        SetLastError(ERROR_SUCCESS);
        return result;
    }
    // Keeps the loop's error across DestroyWindow, so the caller can still read it.
    DWORD error = GetLastError();
    if (IsWindow(dlg)) DestroyWindow(dlg);
    SetLastError(error);
    return 0;
}

}  // namespace

HWND CreateDialogIndirectParamW(HINSTANCE instance, const void* dialogTemplate, HWND parent, DLGPROC proc,
                                LPARAM param) {
    DialogTemplateData t;
    // A template in memory carries no length, so the parser gets no real limit and the caller must
    // pass a complete, well-formed one.
    if (!ParseDialogTemplate(dialogTemplate, SIZE_MAX, t)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return Create(instance, t, parent, proc, param, false);
}

HWND CreateDialogParamW(HINSTANCE instance, LPCWSTR templateName, HWND parent, DLGPROC proc, LPARAM param) {
    std::size_t size = 0;
    const void* image = TemplateOf(instance, templateName, &size);
    DialogTemplateData t;
    if (!image) return nullptr;
    // Here the resource's size is known and bounds the parsing.
    if (!ParseDialogTemplate(image, size, t)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return Create(instance, t, parent, proc, param, false);
}

INT_PTR DialogBoxIndirectParamW(HINSTANCE instance, const void* dialogTemplate, HWND parent, DLGPROC proc,
                                LPARAM param) {
    DialogTemplateData t;
    if (!ParseDialogTemplate(dialogTemplate, SIZE_MAX, t)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        // -1 marks a box that never opened; 0 can be an ordinary EndDialog result.
        return -1;
    }
    return RunModal(instance, t, parent, proc, param);
}

INT_PTR DialogBoxParamW(HINSTANCE instance, LPCWSTR templateName, HWND parent, DLGPROC proc, LPARAM param) {
    std::size_t size = 0;
    const void* image = TemplateOf(instance, templateName, &size);
    DialogTemplateData t;
    if (!image) return -1;
    if (!ParseDialogTemplate(image, size, t)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    return RunModal(instance, t, parent, proc, param);
}

// Ends a modal dialog by ending its loop; RunModal destroys the window afterwards, so it still
// exists when this returns. A modeless dialog is only hidden and its result dropped, so its
// creator still has to destroy it.
BOOL EndDialog(HWND dialog, INT_PTR result) {
    auto state = DialogStateOf(dialog);
    if (!state) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    if (!state->modal) {
        ShowWindow(dialog, SW_HIDE);
        return TRUE;
    }
    return EndModalLoop(dialog, result);
}

namespace {

// Messages whose answer is the dialog procedure's return value itself, not DWLP_MSGRESULT.
bool AnswersDirectly(UINT message) {
    // The colour messages return a brush and WM_INITDIALOG returns whether to set the first focus,
    // so zero is a meaningful answer for them too.
    switch (message) {
    case WM_CTLCOLORMSGBOX:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORSCROLLBAR:
    case WM_CTLCOLORSTATIC:
    case WM_INITDIALOG:
        return true;
    default:
        return false;
    }
}

// The push button that shows as the default one changes with DM_SETDEFID.
void ShowDefault(HWND dialog, WORD oldId, WORD newId) {
    // Each button is restyled only if it reports the look being changed. When both ids are the
    // same, the button turns plain and then default again, ending as it began.
    if (HWND old = GetDlgItem(dialog, oldId);
        old && SendMessageW(old, WM_GETDLGCODE, 0, 0) & DLGC_DEFPUSHBUTTON)
        SendMessageW(old, BM_SETSTYLE, BS_PUSHBUTTON, TRUE);
    if (HWND now = GetDlgItem(dialog, newId);
        now && SendMessageW(now, WM_GETDLGCODE, 0, 0) & DLGC_UNDEFPUSHBUTTON)
        SendMessageW(now, BM_SETSTYLE, BS_DEFPUSHBUTTON, TRUE);
}

// Focus coming back to the dialog returns to the control that had it, as it was; a first focus
// (none saved yet, or the one WM_INITDIALOG chose) arrives as Tab brings it. False: no control.
bool RestoreFocus(HWND dialog, DialogState& state) {
    // Uses SetFocus directly, because FocusControl would select all the text and lose the user's
    // caret or selection.
    if (state.savedFocus && IsWindow(state.savedFocus) && !state.firstFocusPending) {
        SetFocus(state.savedFocus);
        return true;
    }
    // A saved control that has since been destroyed gives way to the first tab stop.
    HWND target = state.savedFocus && IsWindow(state.savedFocus) ? state.savedFocus
                                                                 : GetNextDlgTabItem(dialog, nullptr, FALSE);
    if (!target) return false;
    FocusControl(dialog, target);
    return true;
}

LRESULT DefaultDialog(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    // Null while the window is still being created, so the cases below that need the state check
    // for it.
    auto state = DialogStateOf(dialog);
    switch (message) {
    case WM_ERASEBKGND: {
        HDC dc = reinterpret_cast<HDC>(wParam);
        // The dialog sends itself the colour message, so its procedure can choose the background
        // by returning a brush; without one the standard face colour is used.
        auto brush = reinterpret_cast<HBRUSH>(SendMessageW(dialog, WM_CTLCOLORDLG, wParam, reinterpret_cast<LPARAM>(dialog)));
        if (!brush) brush = GetSysColorBrush(COLOR_3DFACE);
        RECT client{};
        GetClientRect(dialog, &client);
        FillRect(dc, &client, brush);
        return 1;
    }
    case WM_ACTIVATE:
        if (!state) break;
        if (LOWORD(wParam) == WA_INACTIVE) {
            HWND focus = GetFocus();
            // Remembered only if the focus lies inside this dialog, so another window's control is
            // not restored later.
            if (focus && IsChild(dialog, focus)) state->savedFocus = focus;
        } else if (!RestoreFocus(dialog, *state)) {
            // With no control to focus, the dialog takes the keyboard itself. The WM_SETFOCUS this
            // causes finds no control either and ends there.
            SetFocus(dialog);
        }
        return 0;
    case WM_SETFOCUS:
        if (!state) break;
        RestoreFocus(dialog, *state);
        return 0;
    case WM_SETFONT:
        if (state) state->font = reinterpret_cast<HFONT>(wParam);
        return 0;
    case WM_GETFONT:
        return state ? reinterpret_cast<LRESULT>(state->font) : 0;
    case DM_GETDEFID:
        if (!state || !state->defId) return 0;
        // The flag in the high word marks a valid answer; plain 0 means there is no default
        // button.
        return static_cast<LRESULT>(MAKELONG(state->defId, DC_HASDEFID));
    case DM_SETDEFID:
        if (!state) return FALSE;
        ShowDefault(dialog, state->defId, static_cast<WORD>(wParam));
        state->defId = static_cast<WORD>(wParam);
        return TRUE;
    case WM_NEXTDLGCTL: {
        // A nonzero low word of lParam means wParam is the control's handle. Otherwise wParam is a
        // direction: nonzero goes to the previous tab stop, zero to the next.
        HWND target = LOWORD(lParam) ? reinterpret_cast<HWND>(wParam)
                                     : GetNextDlgTabItem(dialog, GetFocus(), wParam != 0);
        FocusControl(dialog, target);
        return 0;
    }
    case WM_CLOSE: {
        // Closing acts as pressing Cancel. A disabled Cancel button blocks it, while a dialog
        // without one still gets the IDCANCEL command. Nothing is destroyed here; that is left to
        // whoever handles the command.
        HWND cancel = GetDlgItem(dialog, IDCANCEL);
        if (cancel && !IsWindowEnabled(cancel)) return 0;
        PostMessageW(dialog, WM_COMMAND, MAKELONG(IDCANCEL, BN_CLICKED), reinterpret_cast<LPARAM>(cancel));
        return 0;
    }
    case WM_NCDESTROY: {
        // The default handling runs while the state still exists, and the state goes afterwards.
        LRESULT r = DefWindowProcW(dialog, message, wParam, lParam);
        ForgetState(dialog);
        return r;
    }
    default:
        break;
    }
    return DefWindowProcW(dialog, message, wParam, lParam);
}

}  // namespace

// The dialog procedure sees each message first, and DefaultDialog runs only when it returns 0 for
// a message not answered directly.
LRESULT DefDlgProcW(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    auto proc = reinterpret_cast<DLGPROC>(GetWindowLongPtrW(dialog, DWLP_DLGPROC));
    // Cleared each time, so a procedure that handles a message without setting a result answers 0
    // and not an older value. A message sent to the same dialog from inside the procedure clears
    // it as well, so the result has to be set after such calls.
    SetWindowLongPtrW(dialog, DWLP_MSGRESULT, 0);
    if (proc) {
        INT_PTR handled = proc(dialog, message, wParam, lParam);
        if (handled || AnswersDirectly(message)) {
            if (AnswersDirectly(message)) return handled;
            // DefaultDialog is skipped for a handled message, so the state has to be released here
            // or it would stay in the map.
            if (message == WM_NCDESTROY) ForgetState(dialog);
            return IsWindow(dialog) ? GetWindowLongPtrW(dialog, DWLP_MSGRESULT) : 0;
        }
        // If the procedure destroyed the dialog there is nothing left to handle. WM_NCDESTROY goes
        // on regardless, because DefaultDialog still has to release the state.
        if (!IsWindow(dialog) && message != WM_NCDESTROY) return 0;
    }
    return DefaultDialog(dialog, message, wParam, lParam);
}

LONG GetDialogBaseUnits() {
    // Measured once, on the first call, with the system font.
    static const LONG units = FontBaseUnits(nullptr);
    return units;
}

BOOL MapDialogRect(HWND dialog, RECT* rect) {
    auto state = DialogStateOf(dialog);
    if (!state || !rect) {
        SetLastError(state ? ERROR_INVALID_PARAMETER : ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // Each edge is rounded on its own, unlike in Create, so widths can differ by a pixel. With
    // base 7, edges 1 and 3 become 2 and 5, a width of 3, while Create turns a width of 2 units
    // into 4.
    rect->left = Scale(rect->left, state->baseX, 4);
    rect->right = Scale(rect->right, state->baseX, 4);
    rect->top = Scale(rect->top, state->baseY, 8);
    rect->bottom = Scale(rect->bottom, state->baseY, 8);
    return TRUE;
}

}  // namespace win
