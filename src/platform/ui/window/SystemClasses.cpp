// The predefined window classes, made when first named.
#include "platform/gdi/Gdi.h"
#include "platform/ui/dialogs/Dialog.h"
#include "platform/ui/input/Input.h"
#include "platform/ui/menus/MenuState.h"
#include "platform/ui/window/WindowClassTable.h"
// Common controls
#include "platform/ui/controls/CommCtrl.h"
#include "platform/ui/controls/CommonControlClasses.h"

namespace win::ui_detail {

namespace {

// What a predefined class needs to be built on demand. The atom identifies it, and extra is the
// number of extra bytes each window gets, for many classes room for one pointer.
struct SystemClass {
    const char16_t* name;
    ATOM atom;
    WNDPROC proc;
    UINT style;
    int extra;
};

const SystemClass kSystemClasses[] = {
    {u"#32770", 0x8002, DefDlgProcW, CS_DBLCLKS | CS_SAVEBITS, DLGWINDOWEXTRA},
    {u"Button", kButtonAtom, ButtonProc, CS_DBLCLKS | CS_HREDRAW | CS_VREDRAW | CS_PARENTDC, sizeof(void*)},
    {u"Static", kStaticAtom, StaticProc, CS_DBLCLKS | CS_PARENTDC, sizeof(void*)},
    {u"#32768", kMenuAtom, MenuWindowProc, CS_DBLCLKS | CS_SAVEBITS, 0},
    {u"Edit", kEditAtom, EditProc, CS_DBLCLKS | CS_PARENTDC, sizeof(void*)},
    {u"ListBox", kListBoxAtom, ListBoxProc, CS_DBLCLKS | CS_PARENTDC, sizeof(void*)},
    {u"ComboBox", kComboBoxAtom, ComboBoxProc, CS_DBLCLKS | CS_PARENTDC | CS_VREDRAW | CS_HREDRAW, sizeof(void*)},
    {u"ScrollBar", kScrollBarAtom, ScrollBarProc, CS_DBLCLKS | CS_PARENTDC | CS_VREDRAW | CS_HREDRAW, sizeof(void*)},
    // The header control and the list view.
    {u"SysHeader32", kHeaderAtom, HeaderProc, CS_DBLCLKS, sizeof(void*)},
    {u"SysListView32", kListViewAtom, ListViewProc, CS_DBLCLKS, sizeof(void*)},
    // Common controls
    {WC_TABCONTROLW, kTabControlAtom, TabControlProc, CS_DBLCLKS | CS_PARENTDC | CS_VREDRAW | CS_HREDRAW, sizeof(void*)},
    {TOOLTIPS_CLASSW, kTooltipAtom, TooltipProc, CS_DBLCLKS | CS_SAVEBITS, sizeof(void*)},
    {PROGRESS_CLASSW, kProgressAtom, ProgressProc, CS_PARENTDC | CS_VREDRAW | CS_HREDRAW, sizeof(void*)},
    {UPDOWN_CLASSW, kUpDownAtom, UpDownProc, CS_PARENTDC | CS_VREDRAW | CS_HREDRAW, sizeof(void*)},
    {DATETIMEPICK_CLASSW, kDateTimeAtom, DateTimeProc, CS_DBLCLKS | CS_VREDRAW | CS_HREDRAW, sizeof(void*)},
    {ANIMATE_CLASSW, kAnimateAtom, AnimateProc, CS_DBLCLKS, sizeof(void*)},
};

bool Named(const SystemClass& c, LPCWSTR name) {
    // A value below 0x10000 is an atom passed in place of a string and must not be read as a
    // pointer. 0x8002, for example, finds the dialog class "#32770".
    if (reinterpret_cast<ULONG_PTR>(name) < 0x10000) return c.atom == static_cast<ATOM>(reinterpret_cast<ULONG_PTR>(name));
    // Names match without regard to case, so "BUTTON" finds "Button".
    return FoldCase(c.name) == FoldCase(name);
}

}  // namespace

// Returns the one shared record of a predefined class, building it on the first request. A null or
// unknown name gives null, and nothing is added.
std::shared_ptr<ClassRec> FindSystemClass(LPCWSTR name) {
    if (!name) return nullptr;
    for (const SystemClass& sc : kSystemClasses) {
        if (!Named(sc, name)) continue;
        // Looked up by atom, so a class asked for first by name and later by atom yields the same
        // record.
        for (auto& c : S().classes)
            if (c->system && c->atom == sc.atom) return c;
        auto c = std::make_shared<ClassRec>();
        c->name = sc.name;
        c->key = FoldCase(c->name);
        c->system = true;
        c->atom = sc.atom;
        c->wc.cbSize = sizeof(WNDCLASSEXW);
        c->wc.style = sc.style | CS_GLOBALCLASS;
        c->wc.lpfnWndProc = sc.proc;
        c->wc.cbWndExtra = sc.extra;
        // Points into the record's own string, so name must not be changed once this is set.
        c->wc.lpszClassName = c->name.c_str();
        // Stored before it is returned; the next request finds it in the loop above.
        S().classes.push_back(c);
        return c;
    }
    return nullptr;
}

}  // namespace win::ui_detail
