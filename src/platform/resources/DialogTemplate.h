// Dialog templates: dialogs declared in C++ tables, stored as the DLGTEMPLATEEX image Windows
// lays out, and read back from either DLGTEMPLATEEX or the older DLGTEMPLATE image.
//
//     static const win::DialogResource kAbout(199, {.style = DS_SETFONT | WS_CHILD, .cx = 235, .cy = 154,
//         .pointSize = 8, .face = u"MS Sans Serif", .items = {{.className = u"Static", .text = u"...", .id = 2106, ...}}});
#pragma once
#include "platform/rt/WinTypes.h"

#include <cstddef>
#include <string>
#include <vector>

namespace win {

inline LPCWSTR const RT_DIALOG = reinterpret_cast<LPCWSTR>(static_cast<ULONG_PTR>(5));

// Dialog styles.
constexpr DWORD DS_ABSALIGN = 0x0001;
constexpr DWORD DS_SYSMODAL = 0x0002;
constexpr DWORD DS_LOCALEDIT = 0x0020;
constexpr DWORD DS_SETFONT = 0x0040;
constexpr DWORD DS_MODALFRAME = 0x0080;
constexpr DWORD DS_NOIDLEMSG = 0x0100;
constexpr DWORD DS_SETFOREGROUND = 0x0200;
constexpr DWORD DS_3DLOOK = 0x0004;
constexpr DWORD DS_FIXEDSYS = 0x0008;
constexpr DWORD DS_NOFAILCREATE = 0x0010;
constexpr DWORD DS_CONTROL = 0x0400;
constexpr DWORD DS_CENTER = 0x0800;
constexpr DWORD DS_CENTERMOUSE = 0x1000;
constexpr DWORD DS_CONTEXTHELP = 0x2000;
constexpr DWORD DS_SHELLFONT = DS_SETFONT | DS_FIXEDSYS;

// The predefined control classes' atoms, as templates name them.
constexpr WORD kButtonAtom = 0x0080;
constexpr WORD kEditAtom = 0x0081;
constexpr WORD kStaticAtom = 0x0082;
constexpr WORD kListBoxAtom = 0x0083;
constexpr WORD kScrollBarAtom = 0x0084;
constexpr WORD kComboBoxAtom = 0x0085;

// A name or a 16-bit ordinal, as templates hold menus, classes and texts.
struct NameOrOrdinal {
    std::u16string name;
    WORD ordinal = 0;
    bool isOrdinal = false;
    bool Empty() const { return !isOrdinal && name.empty(); }
};

// One control. The class is a name (className) or a predefined atom (classAtom); the text a
// string or, with textId set, a resource id (icons and bitmaps of statics).
struct DialogItemDecl {
    LPCWSTR className = nullptr;
    WORD classAtom = 0;
    LPCWSTR text = nullptr;
    WORD textId = 0;
    DWORD id = 0;
    DWORD style = 0;
    DWORD exStyle = 0;
    short x = 0, y = 0, cx = 0, cy = 0;
    DWORD helpId = 0;
    std::vector<BYTE> creationData{};
};

struct DialogDecl {
    DWORD style = 0;
    DWORD exStyle = 0;
    short x = 0, y = 0, cx = 0, cy = 0;
    LPCWSTR caption = nullptr;
    LPCWSTR className = nullptr;   // null: the dialog class
    WORD menuId = 0;
    WORD pointSize = 0;   // with DS_SETFONT
    WORD weight = 0;
    BYTE italic = 0;
    BYTE charSet = 1;
    LPCWSTR face = nullptr;
    DWORD helpId = 0;
    std::vector<DialogItemDecl> items{};
};

// What a template holds, read back.
struct DialogItem {
    DWORD helpId = 0;
    DWORD exStyle = 0;
    DWORD style = 0;
    short x = 0, y = 0, cx = 0, cy = 0;
    DWORD id = 0;
    NameOrOrdinal windowClass;
    NameOrOrdinal text;
    std::vector<BYTE> creationData;
};

struct DialogTemplateData {
    bool extended = false;
    DWORD helpId = 0;
    DWORD exStyle = 0;
    DWORD style = 0;
    short x = 0, y = 0, cx = 0, cy = 0;
    NameOrOrdinal menu;
    NameOrOrdinal windowClass;
    std::u16string caption;
    WORD pointSize = 0;
    WORD weight = 0;
    BYTE italic = 0;
    BYTE charSet = 0;
    std::u16string face;
    std::vector<DialogItem> items;
};

// The DLGTEMPLATEEX image of a declaration.
std::vector<BYTE> BuildDialogTemplate(const DialogDecl& decl);
// Reads a DLGTEMPLATEEX or DLGTEMPLATE image of at most `size` bytes (SIZE_MAX when unknown, as
// for memory templates). False when it is cut short or not a template.
bool ParseDialogTemplate(const void* data, std::size_t size, DialogTemplateData& out);

}  // namespace win
