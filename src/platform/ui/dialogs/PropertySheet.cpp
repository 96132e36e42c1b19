// Property sheets: the sheet is a dialog holding a tab control and OK, Cancel, Apply and Help;
// each page is a child dialog made from its template (as a control: no caption or frame) the
// first time it is shown, and told of activation, leaving, applying and cancelling through
// PSN_* notifications.
#include "platform/ui/dialogs/PropSheet.h"

#include "platform/resources/DataResource.h"
#include "platform/resources/DialogTemplate.h"
#include "platform/resources/Resources.h"
#include "platform/rt/WinError.h"
#include "platform/ui/input/Focus.h"
#include "platform/ui/input/Input.h"
#include "platform/ui/input/InputDefs.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/ModalLoop.h"
#include "platform/ui/window/Window.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace win {

// A page record as the sheet keeps it: the caller's record copied whole (dwSize bytes).
struct PROPSHEETPAGE_HANDLE {
    // Holds dwSize bytes, padded with zeros to at least sizeof(PROPSHEETPAGEW), so Page() can read
    // each field even when the caller passed the shorter V1 record. Window procedures and
    // callbacks get pointers into this buffer, so it must not be resized after creation.
    std::vector<BYTE> record;
    PROPSHEETPAGEW* Page() { return reinterpret_cast<PROPSHEETPAGEW*>(record.data()); }
};

namespace {

// Guards only the registry of live pages. It is not recursive, so page callbacks, which may create
// or destroy pages themselves, have to run after it is released.
std::mutex g_pagesLock;
// Call with g_pagesLock held. The set is allocated once and not freed, so a page destroyed during
// static teardown still finds it.
std::set<HPROPSHEETPAGE>& LivePages() {
    static auto* pages = new std::set<HPROPSHEETPAGE>;
    return *pages;
}

constexpr const char16_t* kSheetProp = u"Kestrova.PropertySheet";
constexpr WORD kTemplateFontSize = 8;

// Resource ids travel in pointer parameters as values below 0x10000, as MAKEINTRESOURCE makes
// them. Null is not an id: TextOrString turns it into an empty text before asking.
bool IsId(LPCWSTR text) { return text && reinterpret_cast<UINT_PTR>(text) < 0x10000; }

std::u16string TextOrString(HINSTANCE module, LPCWSTR text) {
    if (!text) return {};
    if (!IsId(text)) return text;
    // A string resource is cut to what fits here, 511 characters and the terminator. A failed load
    // gives n = 0 and so an empty text; the clamp keeps a negative count from becoming a huge
    // size_t.
    WCHAR buffer[512] = {};
    const int n = LoadStringW(module, static_cast<UINT>(reinterpret_cast<UINT_PTR>(text)), buffer, 512);
    return std::u16string(buffer, static_cast<std::size_t>(std::max(n, 0)));
}

// A page's template, read from its module's resources or from memory.
std::optional<DialogTemplateData> ReadTemplate(const PROPSHEETPAGEW& page) {
    // Read once, when the page joins the sheet, because Layout needs the sizes of pages that have
    // no window yet. An empty result does not drop the page: it keeps its tab, but MakePage
    // refuses to show it.
    DialogTemplateData data;
    if (page.dwFlags & PSP_DLGINDIRECT) {
        if (!page.pResource || !ParseDialogTemplate(page.pResource, SIZE_MAX, data)) return std::nullopt;
        return data;
    }
    HRSRC found = FindResourceW(page.hInstance, page.pszTemplate, RT_DIALOG);
    if (!found) return std::nullopt;
    const void* bytes = LockResource(LoadResource(page.hInstance, found));
    if (!bytes || !ParseDialogTemplate(bytes, SizeofResource(page.hInstance, found), data)) return std::nullopt;
    return data;
}

// The page's template as a child control of the sheet: no caption, frame or pop-up style.
std::vector<BYTE> ChildTemplate(const DialogTemplateData& data) {
    DialogDecl decl;
    // WS_CHILD and WS_POPUP exclude each other, so the pop-up bit must go before the child bit is
    // set. WS_VISIBLE goes too: the page must stay hidden until MakePage has placed it and
    // ShowPage has sent PSN_SETACTIVE.
    decl.style = (data.style & ~(WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | DS_MODALFRAME | WS_DISABLED |
                                 WS_VISIBLE | WS_MINIMIZEBOX | WS_MAXIMIZEBOX)) |
                 WS_CHILD | DS_CONTROL | DS_3DLOOK;
    decl.exStyle = data.exStyle & ~(WS_EX_DLGMODALFRAME | WS_EX_WINDOWEDGE | WS_EX_CLIENTEDGE);
    // The position in the template is dropped; MakePage moves the window to the sheet's pageRect.
    // The font fields below are kept because the item coordinates are in dialog units, which
    // depend on the font.
    decl.x = 0;
    decl.y = 0;
    decl.cx = data.cx;
    decl.cy = data.cy;
    // The declaration borrows the strings of data, here and for the face and the items, so data
    // has to live until BuildDialogTemplate returns the finished image.
    decl.className = data.windowClass.isOrdinal || data.windowClass.name.empty()
                         ? nullptr
                         : reinterpret_cast<LPCWSTR>(data.windowClass.name.c_str());
    decl.pointSize = data.pointSize;
    decl.weight = data.weight;
    decl.italic = data.italic;
    decl.charSet = data.charSet;
    decl.face = data.face.empty() ? nullptr : reinterpret_cast<LPCWSTR>(data.face.c_str());
    decl.helpId = data.helpId;
    for (const DialogItem& item : data.items) {
        DialogItemDecl d;
        if (item.windowClass.isOrdinal) d.classAtom = item.windowClass.ordinal;
        else d.className = reinterpret_cast<LPCWSTR>(item.windowClass.name.c_str());
        if (item.text.isOrdinal) d.textId = item.text.ordinal;
        else d.text = reinterpret_cast<LPCWSTR>(item.text.name.c_str());
        d.id = item.id;
        d.style = item.style;
        d.exStyle = item.exStyle;
        d.x = item.x;
        d.y = item.y;
        d.cx = item.cx;
        d.cy = item.cy;
        d.helpId = item.helpId;
        d.creationData = item.creationData;
        decl.items.push_back(std::move(d));
    }
    return BuildDialogTemplate(decl);
}

// hwnd stays null until the page is first shown. That null is how the apply and cancel rounds pass
// over pages the user has not opened, since NotifyPage answers 0 for them.
struct SheetPage {
    HPROPSHEETPAGE handle = nullptr;
    HWND hwnd = nullptr;
    std::optional<DialogTemplateData> data;
};

// State of one sheet, reached through a window property. PropertySheetW owns it until
// WM_INITDIALOG arrives; from then on the window does, and SheetProc deletes it in WM_NCDESTROY.
// Code that may destroy the sheet must not touch the state afterwards.
struct Sheet {
    DWORD flags = 0;
    HINSTANCE instance = nullptr;
    PFNPROPSHEETCALLBACK callback = nullptr;
    std::u16string caption;
    std::vector<SheetPage> pages;
    UINT start = 0;
    // Index into pages, or -1 while none is shown. It has to be adjusted whenever a page before it
    // is removed.
    int current = -1;
    std::set<HWND> changed;   // pages that reported changes not applied yet
    bool applied = false;     // a PSN_APPLY round went through
    // Set by End. In a modeless sheet this is the only sign that it is over:
    // PSM_GETCURRENTPAGEHWND then answers null although the window still exists.
    bool ended = false;
    bool modal = false;
    INT_PTR result = 0;
    HWND hwnd = nullptr;
    HWND tab = nullptr;
    // Filled by Layout during WM_INITDIALOG, before the first page is made. Pages added later are
    // placed in this same rectangle.
    RECT pageRect{};          // sheet client coordinates
    // Points at a local of PropertySheetW, which clears it once the window has been created.
    bool* initialized = nullptr;   // set when WM_INITDIALOG took the state over
};

Sheet* SheetOf(HWND w) { return static_cast<Sheet*>(GetPropW(w, reinterpret_cast<LPCWSTR>(kSheetProp))); }

// PSP_USETITLE takes precedence over the template's caption. A page with neither gets an empty tab
// text.
std::u16string PageTitle(SheetPage& p) {
    PROPSHEETPAGEW* psp = p.handle->Page();
    if (psp->dwFlags & PSP_USETITLE) return TextOrString(psp->hInstance, psp->pszTitle);
    return p.data ? p.data->caption : std::u16string();
}

// The answer is what the page left in DWLP_MSGRESULT. A page without a window answers 0, which
// reads as consent everywhere here: may leave, PSNRET_NOERROR, may cancel. The record can live on
// the stack because SendMessageW returns only when the page is done with it.
LRESULT NotifyPage(Sheet& s, HWND page, UINT code, LPARAM lParam = 0) {
    if (!page || !IsWindow(page)) return 0;
    PSHNOTIFY n{NMHDR{s.hwnd, 0, code}, lParam};
    return SendMessageW(page, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&n));
}

HWND CurrentPage(const Sheet& s) {
    return s.current >= 0 && s.current < static_cast<int>(s.pages.size()) ? s.pages[static_cast<std::size_t>(s.current)].hwnd
                                                                          : nullptr;
}

// The current page may be left: PSN_KILLACTIVE did not answer TRUE.
bool MayLeave(Sheet& s) { return NotifyPage(s, CurrentPage(s), PSN_KILLACTIVE) == 0; }

// With PSH_NOAPPLYNOW the template has no Apply button, so the lookup finds nothing and the call
// has no effect.
void SetApply(Sheet& s, bool enabled) {
    if (HWND apply = GetDlgItem(s.hwnd, IDC_PROPSHEET_APPLYNOW)) EnableWindow(apply, enabled ? TRUE : FALSE);
}

// Does nothing for a page that already has its window. A failure leaves hwnd null, so the next
// attempt to show the page tries again, callback included.
bool MakePage(Sheet& s, SheetPage& p) {
    if (p.hwnd) return true;
    PROPSHEETPAGEW* psp = p.handle->Page();
    if (!p.data) return false;
    // The callback can veto the page by answering 0 to PSPCB_CREATE; ShowPage then stays on the
    // page it had.
    if ((psp->dwFlags & PSP_USECALLBACK) && psp->pfnCallback && psp->pfnCallback(nullptr, PSPCB_CREATE, psp) == 0)
        return false;
    const std::vector<BYTE> image = ChildTemplate(*p.data);
    // The page's WM_INITDIALOG receives the sheet's own copy of the record, not the caller's. The
    // page may keep that pointer, so the record must outlive the window.
    HWND page = CreateDialogIndirectParamW(psp->hInstance, image.data(), s.hwnd, psp->pfnDlgProc,
                                           reinterpret_cast<LPARAM>(psp));
    if (!page) return false;
    p.hwnd = page;
    SetWindowPos(page, HWND_TOP, s.pageRect.left, s.pageRect.top, s.pageRect.right - s.pageRect.left,
                 s.pageRect.bottom - s.pageRect.top, SWP_NOACTIVATE);
    return true;
}

// Shows page i (made when first shown) and tells it PSN_SETACTIVE; the caller asked the current
// page whether it may be left.
bool ShowPage(Sheet& s, int i) {
    if (i < 0 || i >= static_cast<int>(s.pages.size())) return false;
    SheetPage& p = s.pages[static_cast<std::size_t>(i)];
    if (!MakePage(s, p)) {
        // After a click the tab control has already moved its selection, so it is set back to the
        // page still on view. TCM_SETCURSEL sends no TCN_SELCHANGING or TCN_SELCHANGE, so this
        // does not come back into ShowPage.
        if (s.current >= 0) SendMessageW(s.tab, TCM_SETCURSEL, static_cast<WPARAM>(s.current), 0);
        return false;
    }
    // Read before current changes below. When page i is already the current one, old equals p.hwnd
    // and the page is neither hidden nor loses the focus.
    HWND old = CurrentPage(s);
    // Taken before any window is shown or hidden, since hiding a window can itself move the focus.
    HWND focus = GetFocus();
    const bool focusInOld = old && old != p.hwnd && (focus == old || IsChild(old, focus));
    s.current = i;
    SendMessageW(s.tab, TCM_SETCURSEL, static_cast<WPARAM>(i), 0);
    // Sent while the page is still hidden on its first showing or return, so it can fill its
    // controls before they are seen.
    NotifyPage(s, p.hwnd, PSN_SETACTIVE);
    ShowWindow(p.hwnd, SW_SHOW);
    if (old && old != p.hwnd) ShowWindow(old, SW_HIDE);
    // Otherwise the keyboard would stay with a control inside the page that was just hidden.
    if (focusInOld) SetFocus(s.tab);
    if (HWND help = GetDlgItem(s.hwnd, IDHELP))
        EnableWindow(help, (p.handle->Page()->dwFlags & PSP_HASHELP) ? TRUE : FALSE);
    return true;
}

// Only records the outcome and, for a modal sheet, stops the loop. The window is destroyed later,
// by PropertySheetW or by the owner of a modeless sheet, so s stays valid for the callers of End.
void End(Sheet& s, INT_PTR result) {
    s.ended = true;
    s.result = result;
    if (s.modal) EndModalLoop(s.hwnd, result);
}

// PSN_APPLY to every page made so far; a page answering PSNRET_INVALID becomes the current one
// and, like PSNRET_INVALID_NOCHANGEPAGE, keeps the sheet open.
bool ApplyAll(Sheet& s, bool ok) {
    // Pages are asked in tab order and the first refusal stops the round. With three pages where
    // the second refuses, the first has already applied, the third is not asked, and changed and
    // the Apply button stay as they were.
    for (std::size_t i = 0; i < s.pages.size(); ++i) {
        const LRESULT answer = NotifyPage(s, s.pages[i].hwnd, PSN_APPLY, ok ? TRUE : FALSE);
        if (answer == PSNRET_INVALID) {
            if (static_cast<int>(i) != s.current) ShowPage(s, static_cast<int>(i));
            return false;
        }
        if (answer == PSNRET_INVALID_NOCHANGEPAGE) return false;
    }
    s.applied = true;
    s.changed.clear();
    SetApply(s, false);
    return true;
}

void PressOk(Sheet& s) {
    // The current page is checked through PSN_KILLACTIVE before any page is told to apply, so its
    // invalid input stops OK before anything is saved.
    if (!MayLeave(s) || !ApplyAll(s, true)) return;
    End(s, 1);
}

void PressApply(Sheet& s) {
    HWND apply = GetDlgItem(s.hwnd, IDC_PROPSHEET_APPLYNOW);
    // PSM_PRESSBUTTON arrives here without a click, so the button's state is checked. A sheet with
    // nothing to apply, or without the button, ignores the request.
    if (!apply || !IsWindowEnabled(apply)) return;
    if (!MayLeave(s)) return;
    ApplyAll(s, false);
}

void PressCancel(Sheet& s, bool closeBox) {
    // Only the current page can refuse the cancel, with a nonzero answer. PSN_RESET afterwards is
    // a plain notice and its answer is not used.
    if (NotifyPage(s, CurrentPage(s), PSN_QUERYCANCEL) != 0) return;
    for (SheetPage& p : s.pages) NotifyPage(s, p.hwnd, PSN_RESET, closeBox ? TRUE : FALSE);
    // Apply followed by Cancel still returns 1, because the applied changes stand; Cancel alone
    // returns 0.
    End(s, s.applied ? 1 : 0);
}

void InsertTab(Sheet& s, int at) {
    std::u16string title = PageTitle(s.pages[static_cast<std::size_t>(at)]);
    TCITEMW item{TCIF_TEXT, 0, 0, reinterpret_cast<LPWSTR>(title.data()), 0, -1, 0};
    SendMessageW(s.tab, TCM_INSERTITEMW, static_cast<WPARAM>(at), reinterpret_cast<LPARAM>(&item));
    // Keeps the control's selection on the shown page whatever the insertion did to it. While
    // current is -1, as during WM_INITDIALOG, the choice is left to ShowPage.
    if (s.current >= 0) SendMessageW(s.tab, TCM_SETCURSEL, static_cast<WPARAM>(s.current), 0);
}

int IndexOf(const Sheet& s, HPROPSHEETPAGE page) {
    for (std::size_t i = 0; i < s.pages.size(); ++i)
        if (s.pages[i].handle == page) return static_cast<int>(i);
    return -1;
}

// An index out of range, such as the -1 IndexOf gives for an unknown handle, is ignored.
void RemovePage(Sheet& s, int i) {
    if (i < 0 || i >= static_cast<int>(s.pages.size())) return;
    if (i == s.current) {
        // The right neighbour takes over, or the left one when the last page goes. Removing page 1
        // of 0..2 first shows page 2, then the decrement below makes current 1, the same page in
        // the shortened list.
        const int other = i + 1 < static_cast<int>(s.pages.size()) ? i + 1 : i - 1;
        if (other >= 0) ShowPage(s, other);
        else s.current = -1;
    }
    // Copied because the erase destroys the element, while its window and handle are still needed
    // below.
    SheetPage p = s.pages[static_cast<std::size_t>(i)];
    s.pages.erase(s.pages.begin() + i);
    if (s.current > i) --s.current;
    SendMessageW(s.tab, TCM_DELETEITEM, static_cast<WPARAM>(i), 0);
    if (s.current >= 0) SendMessageW(s.tab, TCM_SETCURSEL, static_cast<WPARAM>(s.current), 0);
    if (p.hwnd) {
        s.changed.erase(p.hwnd);
        if (s.changed.empty()) SetApply(s, false);
        // The window goes before the record, which it was given as its creation parameter.
        DestroyWindow(p.hwnd);
    }
    DestroyPropertySheetPage(p.handle);
}

void SetTitle(Sheet& s, DWORD style, LPCWSTR text) {
    // Accepts an id as well as a text, resolved against the sheet's module. With PSH_PROPTITLE a
    // text "Display" becomes "Display Properties".
    std::u16string caption = TextOrString(s.instance, text);
    if (style & PSH_PROPTITLE) caption += u" Properties";
    SetWindowTextW(s.hwnd, reinterpret_cast<LPCWSTR>(caption.c_str()));
}

// Ctrl+Tab and Ctrl+Shift+Tab turn the pages; the rest is the dialog's keyboard interface.
bool SheetKeys(Sheet& s, MSG* msg) {
    if (msg->message == WM_KEYDOWN && msg->wParam == VK_TAB && (GetKeyState(VK_CONTROL) & 0x8000) &&
        (msg->hwnd == s.hwnd || IsChild(s.hwnd, msg->hwnd))) {
        const int n = static_cast<int>(s.pages.size());
        if (n > 1) {
            // Going back is n - 1 steps forward, which keeps the remainder from being negative:
            // with 4 pages, from page 0, (0 + 3) % 4 is page 3.
            const int step = (GetKeyState(VK_SHIFT) & 0x8000) ? n - 1 : 1;
            const int next = (std::max(s.current, 0) + step) % n;
            if (MayLeave(s)) ShowPage(s, next);
        }
        return true;
    }
    return IsDialogMessageW(s.hwnd, msg) != FALSE;
}

// Places the tab control, the page area and the buttons (in pixels of the sheet's font) and
// sizes the sheet around them.
void Layout(Sheet& s) {
    // Page sizes come from the templates in dialog units, so pages not made yet count too. The
    // largest width and height are taken separately, with a floor of 100 by 50 units.
    int cx = 0, cy = 0;
    for (const SheetPage& p : s.pages)
        if (p.data) {
            cx = std::max<int>(cx, p.data->cx);
            cy = std::max<int>(cy, p.data->cy);
        }
    RECT page{0, 0, std::max(cx, 100), std::max(cy, 50)};
    MapDialogRect(s.hwnd, &page);
    RECT margin{0, 0, 7, 7};
    MapDialogRect(s.hwnd, &margin);
    RECT button{0, 0, 50, 14};
    MapDialogRect(s.hwnd, &button);
    RECT gap{0, 0, 4, 4};
    MapDialogRect(s.hwnd, &gap);

    RECT tab = page;
    // TRUE turns a display area into the tab window that surrounds it. Left and top can become
    // negative, so sizes below are differences, not right and bottom.
    SendMessageW(s.tab, TCM_ADJUSTRECT, TRUE, reinterpret_cast<LPARAM>(&tab));
    // At least as wide as the row of buttons.
    int buttons = 0;
    // A gap is added before each button but the first. With 75-pixel buttons and 6-pixel gaps,
    // three buttons need 75 + 81 + 81 = 237 pixels.
    for (int id : {IDHELP, IDC_PROPSHEET_APPLYNOW, IDCANCEL, IDOK})
        if (GetDlgItem(s.hwnd, id)) buttons += button.right + (buttons ? gap.right : 0);
    const int tabW = std::max<int>(tab.right - tab.left, buttons), tabH = tab.bottom - tab.top;
    SetWindowPos(s.tab, nullptr, margin.right, margin.bottom, tabW, tabH, SWP_NOZORDER | SWP_NOACTIVATE);
    s.pageRect = RECT{margin.right, margin.bottom, margin.right + tabW, margin.bottom + tabH};
    // The reverse conversion, from the final tab window back to its display area. It is computed
    // again rather than reusing page because the row of buttons may have widened the control.
    SendMessageW(s.tab, TCM_ADJUSTRECT, FALSE, reinterpret_cast<LPARAM>(&s.pageRect));

    const int buttonY = margin.bottom + tabH + margin.bottom;
    int x = margin.right + tabW;
    // Placed from the right edge leftwards, so they read OK, Cancel, Apply, Help from left to
    // right. A button the sheet lacks leaves no hole.
    for (int id : {IDHELP, IDC_PROPSHEET_APPLYNOW, IDCANCEL, IDOK}) {
        HWND b = GetDlgItem(s.hwnd, id);
        if (!b) continue;
        x -= button.right;
        SetWindowPos(b, nullptr, x, buttonY, button.right, button.bottom, SWP_NOZORDER | SWP_NOACTIVATE);
        x -= gap.right;
    }
    RECT window{}, client{};
    GetWindowRect(s.hwnd, &window);
    GetClientRect(s.hwnd, &client);
    // The client rectangle starts at 0,0, so the difference is what caption and borders add.
    // SetWindowPos takes the outer size, so it is added back below.
    const int frameW = (window.right - window.left) - client.right, frameH = (window.bottom - window.top) - client.bottom;
    SetWindowPos(s.hwnd, nullptr, 0, 0, margin.right * 2 + tabW + frameW, buttonY + button.bottom + margin.bottom + frameH,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// A dialog procedure's return value only says whether the message was handled; the sender of a
// PSM_ or WM_NOTIFY message gets this stored value. It is set last, after any nested messages,
// just before returning TRUE.
void Answer(HWND sheet, LRESULT value) { SetWindowLongPtrW(sheet, DWLP_MSGRESULT, value); }

INT_PTR SheetMessage(HWND w, Sheet& s, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_NOTIFY: {
        const auto* header = reinterpret_cast<const NMHDR*>(lParam);
        if (header->hwndFrom != s.tab) return FALSE;
        // TRUE forbids the change, so the consent of MayLeave is inverted. TCN_SELCHANGE follows
        // only if it was allowed, which is why ShowPage is called there without asking again.
        if (header->code == TCN_SELCHANGING) Answer(w, MayLeave(s) ? FALSE : TRUE);
        else if (header->code == TCN_SELCHANGE) ShowPage(s, static_cast<int>(SendMessageW(s.tab, TCM_GETCURSEL, 0, 0)));
        return TRUE;
    }
    case WM_COMMAND:
        switch (LOWORD(wParam)) {
        case IDOK:
            PressOk(s);
            return TRUE;
        case IDCANCEL:
            PressCancel(s, false);
            return TRUE;
        case IDC_PROPSHEET_APPLYNOW:
            PressApply(s);
            return TRUE;
        case IDHELP:
            NotifyPage(s, CurrentPage(s), PSN_HELP);
            return TRUE;
        default:
            return FALSE;
        }
    case PSM_CHANGED:
        // A set, so a page that reports changes several times counts once, and one PSM_UNCHANGED
        // from it is enough. Apply goes grey only when no page is left in the set.
        if (HWND page = reinterpret_cast<HWND>(wParam)) s.changed.insert(page);
        SetApply(s, true);
        return TRUE;
    case PSM_UNCHANGED:
        s.changed.erase(reinterpret_cast<HWND>(wParam));
        if (s.changed.empty()) SetApply(s, false);
        return TRUE;
    case PSM_CANCELTOCLOSE:
        if (HWND cancel = GetDlgItem(w, IDCANCEL)) EnableWindow(cancel, FALSE);
        // Only the label changes; the button keeps the id IDOK and still runs the full OK path.
        SetDlgItemTextW(w, IDOK, u"Close");
        return TRUE;
    case PSM_SETCURSEL: {
        // A page handle in lParam wins over the index in wParam.
        const int index = lParam ? IndexOf(s, reinterpret_cast<HPROPSHEETPAGE>(lParam)) : static_cast<int>(wParam);
        if (index < 0 || index >= static_cast<int>(s.pages.size())) {
            Answer(w, FALSE);
            return TRUE;
        }
        // Selecting the page already shown succeeds without notifying it. Otherwise the current
        // page must agree before the new one is made and shown.
        Answer(w, index == s.current || (MayLeave(s) && ShowPage(s, index)) ? TRUE : FALSE);
        return TRUE;
    }
    case PSM_ADDPAGE: {
        auto page = reinterpret_cast<HPROPSHEETPAGE>(lParam);
        {
            std::lock_guard<std::mutex> guard(g_pagesLock);
            // The handle is only compared here, not dereferenced, so one that was already
            // destroyed is refused. A page already in this sheet is refused below, since the sheet
            // would otherwise release it twice.
            if (!LivePages().count(page)) page = nullptr;
        }
        if (!page || IndexOf(s, page) >= 0) {
            Answer(w, FALSE);
            return TRUE;
        }
        s.pages.push_back(SheetPage{page, nullptr, ReadTemplate(*page->Page())});
        InsertTab(s, static_cast<int>(s.pages.size()) - 1);
        // A sheet that had no page on view shows its first one now.
        if (s.current < 0) ShowPage(s, 0);
        Answer(w, TRUE);
        return TRUE;
    }
    case PSM_REMOVEPAGE:
        RemovePage(s, lParam ? IndexOf(s, reinterpret_cast<HPROPSHEETPAGE>(lParam)) : static_cast<int>(wParam));
        return TRUE;
    case PSM_PRESSBUTTON:
        switch (wParam) {
        case PSBTN_OK:
            PressOk(s);
            break;
        case PSBTN_APPLYNOW:
            PressApply(s);
            break;
        case PSBTN_CANCEL:
            PressCancel(s, false);
            break;
        case PSBTN_HELP:
            NotifyPage(s, CurrentPage(s), PSN_HELP);
            break;
        default:
            break;
        }
        return TRUE;
    case PSM_GETTABCONTROL:
        Answer(w, reinterpret_cast<LRESULT>(s.tab));
        return TRUE;
    case PSM_GETCURRENTPAGEHWND:
        Answer(w, s.ended ? 0 : reinterpret_cast<LRESULT>(CurrentPage(s)));
        return TRUE;
    case PSM_SETTITLEW:
        SetTitle(s, static_cast<DWORD>(wParam), reinterpret_cast<LPCWSTR>(lParam));
        return TRUE;
    case PSM_ISDIALOGMESSAGE:
        Answer(w, lParam && SheetKeys(s, reinterpret_cast<MSG*>(lParam)) ? TRUE : FALSE);
        return TRUE;
    default:
        return FALSE;
    }
}

INT_PTR SheetProc(HWND w, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        // lParam carries the Sheet passed at creation. Messages sent before this one find no
        // property and are left to the default handling.
        auto* s = reinterpret_cast<Sheet*>(lParam);
        s->hwnd = w;
        // Tells PropertySheetW that the window now owns the state, even if creation fails later.
        if (s->initialized) *s->initialized = true;
        SetPropW(w, reinterpret_cast<LPCWSTR>(kSheetProp), s);
        s->tab = GetDlgItem(w, IDC_PROPSHEET_TABCONTROL);
        SetTitle(*s, s->flags & PSH_PROPTITLE, reinterpret_cast<LPCWSTR>(s->caption.c_str()));
        for (int i = 0; i < static_cast<int>(s->pages.size()); ++i) InsertTab(*s, i);
        // Has to come before the first ShowPage, which places the page in the pageRect computed
        // here.
        Layout(*s);
        SetApply(*s, false);
        if ((s->flags & PSH_USECALLBACK) && s->callback) s->callback(w, PSCB_INITIALIZED, 0);
        const int n = static_cast<int>(s->pages.size());
        // Starts at the wanted page and wraps until one can be made: with 3 pages and start 2 it
        // tries 2, 0, 1. If none can, the sheet opens without a page.
        for (int k = 0; k < n; ++k)
            if (ShowPage(*s, (static_cast<int>(s->start) + k) % n)) break;
        return TRUE;
    }
    Sheet* s = SheetOf(w);
    if (!s) return FALSE;
    if (message == WM_NCDESTROY) {
        // Removed first, so messages sent from the release callbacks below find no state. The page
        // windows, being children, are already gone by now, so their records can be freed.
        RemovePropW(w, reinterpret_cast<LPCWSTR>(kSheetProp));
        for (SheetPage& p : s->pages) DestroyPropertySheetPage(p.handle);
        delete s;
        return FALSE;
    }
    return SheetMessage(w, *s, message, wParam, lParam);
}

bool SheetFilter(HWND sheet, MSG* msg) {
    // Looked up for each message, so the filter passes everything on once the sheet's window has
    // lost its state.
    Sheet* s = SheetOf(sheet);
    return s && SheetKeys(*s, msg);
}

std::vector<BYTE> SheetTemplate(const Sheet& s) {
    // Position and size are only starting values, in dialog units; Layout resizes the window and
    // its controls. WS_EX_CONTROLPARENT lets the Tab key move into the controls of the page, which
    // is a child dialog.
    DialogDecl decl{.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_VISIBLE | DS_MODALFRAME | DS_3DLOOK | DS_SETFONT |
                             ((s.flags & PSH_NOCONTEXTHELP) ? 0 : DS_CONTEXTHELP),
                    .exStyle = WS_EX_DLGMODALFRAME | WS_EX_CONTROLPARENT,
                    .x = 20, .y = 20, .cx = 220, .cy = 140, .pointSize = kTemplateFontSize, .face = u"MS Shell Dlg"};
    // The order of the items is the Tab key order: tab control, OK, Cancel, then Apply and Help if
    // present.
    decl.items.push_back({.className = WC_TABCONTROLW, .id = IDC_PROPSHEET_TABCONTROL,
                          .style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_GROUP | WS_CLIPSIBLINGS, .x = 7, .y = 7,
                          .cx = 206, .cy = 106});
    decl.items.push_back({.classAtom = kButtonAtom, .text = u"OK", .id = static_cast<DWORD>(IDOK),
                          .style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_GROUP | BS_DEFPUSHBUTTON, .cx = 50, .cy = 14});
    decl.items.push_back({.classAtom = kButtonAtom, .text = u"Cancel", .id = static_cast<DWORD>(IDCANCEL),
                          .style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, .cx = 50, .cy = 14});
    if (!(s.flags & PSH_NOAPPLYNOW))
        decl.items.push_back({.classAtom = kButtonAtom, .text = u"&Apply", .id = static_cast<DWORD>(IDC_PROPSHEET_APPLYNOW),
                              .style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_DISABLED | BS_PUSHBUTTON, .cx = 50, .cy = 14});
    if (s.flags & PSH_HASHELP)
        decl.items.push_back({.classAtom = kButtonAtom, .text = u"Help", .id = static_cast<DWORD>(IDHELP),
                              .style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, .cx = 50, .cy = 14});
    return BuildDialogTemplate(decl);
}

}  // namespace

HPROPSHEETPAGE CreatePropertySheetPageW(LPCPROPSHEETPAGEW page) {
    if (!page || page->dwSize < PROPSHEETPAGEW_V1_SIZE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto* handle = new PROPSHEETPAGE_HANDLE;
    // With 8-byte pointers a V1 record is 72 bytes and the full one 96; the last 24 stay zero, so
    // the newer fields read as null. A longer record is kept whole.
    handle->record.assign(std::max<std::size_t>(page->dwSize, sizeof(PROPSHEETPAGEW)), 0);
    // A shallow copy: title, template and other pointers still refer to the caller's memory, which
    // must stay valid until the sheet has read them.
    std::memcpy(handle->record.data(), page, page->dwSize);
    {
        std::lock_guard<std::mutex> guard(g_pagesLock);
        LivePages().insert(handle);
    }
    PROPSHEETPAGEW* psp = handle->Page();
    if ((psp->dwFlags & PSP_USECALLBACK) && psp->pfnCallback) psp->pfnCallback(nullptr, PSPCB_ADDREF, psp);
    return handle;
}

BOOL DestroyPropertySheetPage(HPROPSHEETPAGE page) {
    {
        std::lock_guard<std::mutex> guard(g_pagesLock);
        // Erasing comes first, so of two calls for the same handle only one goes on to release and
        // delete it. The other fails without touching the page's memory.
        if (!LivePages().erase(page)) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
    }
    PROPSHEETPAGEW* psp = page->Page();
    if ((psp->dwFlags & PSP_USECALLBACK) && psp->pfnCallback) psp->pfnCallback(nullptr, PSPCB_RELEASE, psp);
    delete page;
    return TRUE;
}

INT_PTR PropertySheetW(LPCPROPSHEETHEADERW header) {
    if (!header || header->dwSize < PROPSHEETHEADERW_V1_SIZE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    auto s = std::make_unique<Sheet>();
    s->flags = header->dwFlags;
    s->instance = header->hInstance;
    s->callback = header->pfnCallback;
    s->caption = TextOrString(header->hInstance, header->pszCaption);
    s->modal = !(header->dwFlags & PSH_MODELESS);
    for (UINT i = 0; i < header->nPages; ++i) {
        HPROPSHEETPAGE page = nullptr;
        if (header->dwFlags & PSH_PROPSHEETPAGE) {
            // The records lie one after another, each as long as it says.
            const BYTE* at = reinterpret_cast<const BYTE*>(header->ppsp);
            // Walks from the start by each record's own dwSize, since callers may append their own
            // data after the standard fields. For i = 2 it adds the sizes of records 0 and 1.
            for (UINT k = 0; k < i; ++k) at += reinterpret_cast<LPCPROPSHEETPAGEW>(at)->dwSize;
            page = CreatePropertySheetPageW(reinterpret_cast<LPCPROPSHEETPAGEW>(at));
        } else {
            page = header->phpage ? header->phpage[i] : nullptr;
        }
        if (page) s->pages.push_back(SheetPage{page, nullptr, ReadTemplate(*page->Page())});
    }
    s->start = header->nStartPage;
    if (header->dwFlags & PSH_USEPSTARTPAGE) {
        // nStartPage shares its storage with pStartPage, so the number read above is part of a
        // pointer here. Page 0 stays chosen if no title matches.
        s->start = 0;
        const std::u16string wanted = TextOrString(header->hInstance, header->pStartPage);
        for (std::size_t i = 0; i < s->pages.size(); ++i)
            if (PageTitle(s->pages[i]) == wanted) s->start = static_cast<UINT>(i);
    }
    // Also covers a sheet without pages, where start becomes 0 and the loop in SheetProc does not
    // run.
    if (s->start >= s->pages.size()) s->start = 0;

    std::vector<BYTE> image = SheetTemplate(*s);
    // The callback edits the image in place, so this has to happen before the window is created
    // from it.
    if ((s->flags & PSH_USECALLBACK) && s->callback) s->callback(nullptr, PSCB_PRECREATE, reinterpret_cast<LPARAM>(image.data()));
    bool initialized = false;
    s->initialized = &initialized;
    // Released before the call because the window may take over the state, and even free it,
    // before CreateDialogIndirectParamW returns.
    Sheet* state = s.release();
    HWND sheet = CreateDialogIndirectParamW(header->hInstance, image.data(), header->hwndParent, SheetProc,
                                            reinterpret_cast<LPARAM>(state));
    if (!sheet) {
        // Made without WM_INITDIALOG, or destroyed during it: WM_NCDESTROY has freed the state then.
        if (!initialized) {
            for (SheetPage& p : state->pages) DestroyPropertySheetPage(p.handle);
            delete state;
        }
        return -1;
    }
    // The local it points at ends with this function, while a modeless sheet's state lives on.
    state->initialized = nullptr;
    if (!state->modal) return reinterpret_cast<INT_PTR>(sheet);
    // The owner is asked from the window rather than taken from hwndParent, because Windows makes
    // the top-level ancestor the owner when a child window is given.
    HWND owner = GetWindow(sheet, GW_OWNER);
    INT_PTR result = 0;
    if (!RunModalLoopFiltered(sheet, owner, &result, SheetFilter)) result = 0;
    // Destroying the sheet frees its state and pages through WM_NCDESTROY, so from here on only
    // the local result is used.
    DestroyWindow(sheet);
    return result;
}

}  // namespace win
