/*
 * Runs the modal folder browser and packs item names into shell identifier lists.
 * ShowFolderBrowser builds the dialog template in memory and hands Proc a Browser from its own
 * stack, which Proc keeps in the window's user data for later messages. Opening a folder,
 * revealing a path and highlighting a row all end in Select, which keeps the path box, the OK
 * button and the caller's callback in step. Items are plain strings: a folder path, a drive root
 * or a namespace name. The rows and the list box match index for index, so Fill rebuilds both
 * together.
 */
#include "platform/shell/FolderBrowser.h"

#include "platform/file/Devices.h"
#include "platform/file/File.h"
#include "platform/resources/DialogTemplate.h"
#include "platform/ui/controls/Controls.h"
#include "platform/ui/dialogs/Dialog.h"
#include "platform/ui/input/InputDefs.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/controls/StdControls.h"
#include "platform/ui/window/Window.h"
#include "platform/ui/window/WinUser.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

namespace win::detail {

namespace {

struct Row {
    // Up is a kind of its own because its item is the parent folder: opening the row goes there,
    // but highlighting it must not select it.
    enum Kind { Drive, Up, Folder } kind;
    std::u16string item;  // what the row opens: a folder, a drive's root, or empty for the computer
    std::u16string shown;
};

struct Browser {
    LPBROWSEINFOW info = nullptr;
    // The computer is empty here but kComputerItem in selection; Open converts between the two.
    std::u16string folder;     // the open folder's item; empty while the computer is open
    std::vector<Row> rows;
    std::u16string selection;  // the selected item
    // Set only on an accepted OK, so it stays empty when the dialog is cancelled.
    std::optional<std::u16string> chosen;
};

// Folds only A to Z; names that differ in the case of other letters count as different when rows
// are sorted or matched.
std::u16string Lower(std::u16string text) {
    for (char16_t& c : text)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    return text;
}

// A folder as an item: backslashes, no trailing one except at a drive's root ("C:\").
std::u16string AsItem(std::u16string path) {
    // Example: "c:/temp/" becomes "c:\temp\", then "C:\temp\", then "C:\temp". The trimming stops
    // at three characters, so "C:\" keeps its backslash.
    std::replace(path.begin(), path.end(), u'/', u'\\');
    if (path.size() >= 2 && path[1] == u':' && path[0] >= u'a' && path[0] <= u'z')
        path[0] = static_cast<char16_t>(path[0] - u'a' + u'A');
    while (path.size() > 3 && path.back() == u'\\') path.pop_back();
    // A bare "C:" would mean the current directory on that drive, so the backslash is added to
    // name its root.
    if (path.size() == 2 && path[1] == u':') path += u'\\';
    return path;
}

bool IsDriveRoot(const std::u16string& item) { return item.size() == 3 && item[1] == u':' && item[2] == u'\\'; }

bool IsFolder(const std::u16string& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    // The failure value has every bit set, the directory bit included, so it has to be ruled out
    // first.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The item holding an item: its folder, or the computer (empty) for a drive's root.
std::u16string Container(const std::u16string& item) {
    if (item.empty() || IsDriveRoot(item)) return {};
    const std::size_t slash = item.find_last_of(u'\\');
    if (slash == std::u16string::npos) return {};
    // The backslash is kept in the cut so that "C:\Users" gives "C:\" and not "C:"; for
    // "C:\Users\ann" AsItem then trims "C:\Users\" to "C:\Users".
    return AsItem(item.substr(0, slash + 1));
}

// The folder must not be empty, since its last character is read; Fill calls this only with a
// folder open. A drive root already ends in a backslash and gets no second one.
std::u16string Below(const std::u16string& folder, const std::u16string& name) {
    return folder.back() == u'\\' ? folder + name : folder + u"\\" + name;
}

void Fill(HWND dialog, Browser& b) {
    b.rows.clear();
    WCHAR drives[128] = {};
    const DWORD length = GetLogicalDriveStringsW(128, drives);
    // The buffer holds strings that each end in a null, with an empty one last, so "C:\" advances
    // by 3 + 1 characters. A length of 0 is a failure and one of 128 or more means the drives did
    // not fit; both leave the drive rows out.
    for (const WCHAR* d = drives; length > 0 && length < 128 && *d; d += std::char_traits<WCHAR>::length(d) + 1)
        b.rows.push_back({Row::Drive, d, d});
    if (!b.folder.empty()) {
        b.rows.push_back({Row::Up, Container(b.folder), u".."});
        std::vector<std::u16string> names;
        WIN32_FIND_DATAW found{};
        const std::u16string pattern = Below(b.folder, u"*");
        HANDLE find = FindFirstFileW(pattern.c_str(), &found);
        // A folder that cannot be read still shows the drives and "..", so the user can leave it.
        if (find != INVALID_HANDLE_VALUE) {
            do {
                const std::u16string name = found.cFileName;
                if (name != u"." && name != u".." && (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
                    names.push_back(name);
            } while (FindNextFileW(find, &found));
            FindClose(find);
        }
        // Sorted as bare names, before the brackets are added, and without regard to ASCII case.
        std::sort(names.begin(), names.end(),
                  [](const std::u16string& a, const std::u16string& c) { return Lower(a) < Lower(c); });
        for (const std::u16string& name : names) b.rows.push_back({Row::Folder, Below(b.folder, name), u"[" + name + u"]"});
    }
    HWND list = GetDlgItem(dialog, kBrowseList);
    SendMessageW(list, LB_RESETCONTENT, 0, 0);
    // Added in the order of the rows, because a list index is later used directly as an index into
    // them.
    for (const Row& row : b.rows) SendMessageW(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(row.shown.c_str()));
}

void Notify(HWND dialog, const Browser& b, UINT message, LPARAM lParam) {
    if (b.info->lpfn) b.info->lpfn(dialog, message, lParam, b.info->lParam);
}

// With BIF_RETURNONLYFSDIRS a namespace name such as the computer cannot be chosen. Select uses
// this for the OK button, and Proc asks again when IDOK arrives.
bool Refused(const Browser& b, const std::u16string& item) {
    return (b.info->ulFlags & BIF_RETURNONLYFSDIRS) && IsNamespaceItem(item);
}

// The selection shown, OK enabled only for an item that may be chosen, and the callback told.
void Select(HWND dialog, Browser& b, const std::u16string item) {
    // Compared before the selection is overwritten. Selecting the same item again refreshes the
    // controls but does not tell the callback twice.
    const bool changed = item != b.selection;
    b.selection = item;
    SetDlgItemTextW(dialog, kBrowsePath, item == kComputerItem ? u"Computer" : item.c_str());
    EnableWindow(GetDlgItem(dialog, IDOK), Refused(b, item) ? FALSE : TRUE);
    if (!changed) return;
    PIDLIST_ABSOLUTE list = MakeItemList(item);
    if (!list) return;
    // Comes after the state is updated because the callback may send BFFM_SETSELECTIONW back and
    // re-enter this code through Reveal. The list is freed as soon as the callback returns, so it
    // is valid only during the call.
    Notify(dialog, b, BFFM_SELCHANGED, reinterpret_cast<LPARAM>(list));
    CoTaskMemFree(list);
}

// Opens a folder (or the computer for an empty item): its folders are listed and it is selected.
void Open(HWND dialog, Browser& b, const std::u16string item) {  // a copy: the rows change below
    b.folder = item;
    Fill(dialog, b);
    // Takes the highlight away: the opened folder is selected, yet none of the rows listed stands
    // for it.
    SendDlgItemMessageW(dialog, kBrowseList, LB_SETCURSEL, static_cast<WPARAM>(-1), 0);
    Select(dialog, b, item.empty() ? std::u16string(kComputerItem) : item);
}

// Shows an item in its folder, its row highlighted and selected.
bool Reveal(HWND dialog, Browser& b, const std::u16string& path) {
    if (path == kComputerItem) {
        Open(dialog, b, {});
        return true;
    }
    const std::u16string item = AsItem(path);
    // Refused before anything changes, so a bad path leaves the open folder and the selection as
    // they were.
    if (item.empty() || IsNamespaceItem(item) || !IsFolder(item)) return false;
    // For "C:\Users\ann" this opens "C:\Users" and looks for the row "[ann]"; for "C:\" the
    // container is empty, so the computer is opened and the drive row is matched.
    b.folder = Container(item);
    Fill(dialog, b);
    int index = -1;
    for (std::size_t i = 0; i < b.rows.size(); ++i)
        if (b.rows[i].kind != Row::Up && Lower(b.rows[i].item) == Lower(item)) index = static_cast<int>(i);
    SendDlgItemMessageW(dialog, kBrowseList, LB_SETCURSEL, static_cast<WPARAM>(index), 0);
    // The row's spelling wins over the caller's, so "c:\USERS" is shown as it is listed. Without a
    // matching row the index stays -1, which clears the highlight, and the path itself is
    // selected.
    Select(dialog, b, index >= 0 ? b.rows[static_cast<std::size_t>(index)].item : item);
    return true;
}

// The list box's own procedure, under ours: Enter on a highlighted row opens it as a double
// click does; without one it stays the dialog's (OK).
std::atomic<WNDPROC> g_listProc{nullptr};

LRESULT ListProc(HWND list, UINT message, WPARAM wParam, LPARAM lParam) {
    const WNDPROC own = g_listProc.load();
    // The dialog manager sends WM_GETDLGCODE with the key in wParam before it acts on Enter.
    // Answering DLGC_WANTMESSAGE makes it pass the key to the list instead of pressing OK, and
    // WM_KEYDOWN then follows.
    const bool enter = (message == WM_GETDLGCODE || message == WM_KEYDOWN) && wParam == VK_RETURN;
    const bool highlighted = enter && CallWindowProcW(own, list, LB_GETCURSEL, 0, 0) >= 0;
    if (message == WM_GETDLGCODE && highlighted)
        return CallWindowProcW(own, list, message, wParam, lParam) | DLGC_WANTMESSAGE;
    if (message == WM_KEYDOWN && highlighted) {
        // Sent as a double-click notification so that Proc has a single path for opening a row.
        SendMessageW(GetParent(list), WM_COMMAND, MAKELONG(kBrowseList, LBN_DBLCLK), reinterpret_cast<LPARAM>(list));
        return 0;
    }
    return CallWindowProcW(own, list, message, wParam, lParam);
}

// Gives -1 when nothing is highlighted or the index is outside the rows, so callers may index the
// rows with any other result.
int Highlighted(HWND dialog, const Browser& b) {
    const int index = static_cast<int>(SendDlgItemMessageW(dialog, kBrowseList, LB_GETCURSEL, 0, 0));
    return index >= 0 && index < static_cast<int>(b.rows.size()) ? index : -1;
}

INT_PTR Proc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    // Null until WM_INITDIALOG stores it, and messages can arrive before that, which is why the
    // other handlers test it.
    Browser* b = reinterpret_cast<Browser*>(GetWindowLongPtrW(dialog, GWLP_USERDATA));
    switch (message) {
    case WM_INITDIALOG: {
        b = reinterpret_cast<Browser*>(lParam);
        SetWindowLongPtrW(dialog, GWLP_USERDATA, lParam);
        SetDlgItemTextW(dialog, kBrowseTitle, b->info->lpszTitle ? b->info->lpszTitle : u"");
        if (!(b->info->ulFlags & BIF_STATUSTEXT)) ShowWindow(GetDlgItem(dialog, kBrowseStatus), SW_HIDE);
        HWND list = GetDlgItem(dialog, kBrowseList);
        const auto own = reinterpret_cast<WNDPROC>(
            SetWindowLongPtrW(list, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&ListProc)));
        WNDPROC none = nullptr;
        // Only the first browser in the process stores the list box's procedure; for later ones
        // the exchange fails and the stored value stays.
        g_listProc.compare_exchange_strong(none, own);
        // With the computer already set as the selection, the Open below sees no change, so no
        // BFFM_SELCHANGED goes out ahead of BFFM_INITIALIZED.
        b->selection = kComputerItem;  // told with the first change after BFFM_INITIALIZED
        Open(dialog, *b, {});
        // Sent last because a callback often answers with BFFM_SETSELECTIONW, which needs the user
        // data and the filled list.
        Notify(dialog, *b, BFFM_INITIALIZED, 0);
        return TRUE;
    }
    case BFFM_SETSTATUSTEXTW:
        if (b) SetDlgItemTextW(dialog, kBrowseStatus, lParam ? reinterpret_cast<LPCWSTR>(lParam) : u"");
        return TRUE;
    case BFFM_SETSELECTIONW: {
        if (!b || !lParam) return TRUE;
        std::u16string path;
        // A nonzero wParam means lParam is a path string; zero means it is an identifier list.
        if (wParam)
            path = reinterpret_cast<LPCWSTR>(lParam);
        else if (!ReadItemList(reinterpret_cast<PCIDLIST_ABSOLUTE>(lParam), path))
            return TRUE;
        Reveal(dialog, *b, path);
        return TRUE;
    }
    case WM_COMMAND: {
        if (!b) return FALSE;
        const int id = LOWORD(wParam);
        const int code = HIWORD(wParam);
        if (id == IDOK) {
            // When the item is refused the dialog simply stays open.
            if (!Refused(*b, b->selection)) {
                b->chosen = b->selection;
                EndDialog(dialog, IDOK);
            }
        } else if (id == IDCANCEL) {
            EndDialog(dialog, IDCANCEL);
        } else if (id == kBrowseList && code == LBN_DBLCLK) {
            // Reached by a real double click and by Enter passed on from ListProc.
            const int index = Highlighted(dialog, *b);
            if (index >= 0) Open(dialog, *b, b->rows[static_cast<std::size_t>(index)].item);
        } else if (id == kBrowseList && code == LBN_SELCHANGE) {
            // ".." highlighted leaves the open folder selected.
            const int index = Highlighted(dialog, *b);
            if (index < 0) return TRUE;
            const Row& row = b->rows[static_cast<std::size_t>(index)];
            if (row.kind == Row::Up)
                Select(dialog, *b, b->folder.empty() ? std::u16string(kComputerItem) : b->folder);
            else
                Select(dialog, *b, row.item);
        } else {
            return FALSE;
        }
        return TRUE;
    }
    default:
        return FALSE;
    }
}

constexpr DWORD kLabel = WS_CHILD | WS_VISIBLE | SS_LEFT | SS_NOPREFIX;

// The list is created without LBS_SORT, since sorting would break the match between list indexes
// and rows. The path box is read-only, so a selection comes only from the list or from the
// callback.
std::vector<BYTE> Template() {
    return BuildDialogTemplate(DialogDecl{
        .style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT | DS_CENTER,
        .cx = 220,
        .cy = 198,
        .caption = u"Browse For Folder",
        .pointSize = 8,
        .face = u"MS Shell Dlg",
        .items = {
            {.classAtom = kStaticAtom, .text = u"", .id = static_cast<DWORD>(kBrowseTitle), .style = kLabel, .x = 7,
             .y = 7, .cx = 206, .cy = 18},
            {.classAtom = kStaticAtom, .text = u"", .id = static_cast<DWORD>(kBrowseStatus),
             .style = kLabel | SS_ENDELLIPSIS, .x = 7, .y = 27, .cx = 206, .cy = 9},
            {.classAtom = kListBoxAtom, .text = u"", .id = static_cast<DWORD>(kBrowseList),
             .style = WS_CHILD | WS_VISIBLE | WS_BORDER | WS_VSCROLL | WS_TABSTOP | LBS_NOTIFY, .x = 7, .y = 39,
             .cx = 206, .cy = 114},
            {.classAtom = kStaticAtom, .text = u"Folder:", .id = 0xFFFF, .style = kLabel, .x = 7, .y = 160, .cx = 28,
             .cy = 8},
            {.classAtom = kEditAtom, .text = u"", .id = static_cast<DWORD>(kBrowsePath),
             .style = WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL | ES_READONLY, .x = 36,
             .y = 158, .cx = 177, .cy = 12},
            {.classAtom = kButtonAtom, .text = u"OK", .id = IDOK,
             .style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, .x = 109, .y = 177, .cx = 50, .cy = 14},
            {.classAtom = kButtonAtom, .text = u"Cancel", .id = IDCANCEL,
             .style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, .x = 163, .y = 177, .cx = 50, .cy = 14},
        }});
}

}  // namespace

// A drive path has its colon in second place, so it cannot be taken for a name starting with "::".
bool IsNamespaceItem(const std::u16string& name) { return name.size() >= 2 && name[0] == u':' && name[1] == u':'; }

// Layout: a two-byte size that counts itself, the text with its terminator, then a zero size that
// ends the list. For "C:\" the text takes (3 + 1) * 2 = 8 bytes, the size is 10 and the allocation
// 12.
PIDLIST_ABSOLUTE MakeItemList(const std::u16string& name) {
    const std::size_t text = (name.size() + 1) * sizeof(WCHAR);
    const std::size_t item = sizeof(USHORT) + text;
    // The size field has 16 bits, so the longest name that fits has 32765 characters.
    if (item > 0xFFFF) return nullptr;
    auto* bytes = static_cast<BYTE*>(CoTaskMemAlloc(item + sizeof(USHORT)));
    if (!bytes) return nullptr;
    const auto cb = static_cast<USHORT>(item);
    std::memcpy(bytes, &cb, sizeof cb);
    std::memcpy(bytes + sizeof cb, name.c_str(), text);
    std::memset(bytes + item, 0, sizeof(USHORT));
    return reinterpret_cast<PIDLIST_ABSOLUTE>(bytes);
}

// Reads the first item only, and leaves the name untouched when it returns false.
bool ReadItemList(PCIDLIST_ABSOLUTE list, std::u16string& name) {
    if (!list) return false;
    const auto* bytes = reinterpret_cast<const BYTE*>(list);
    USHORT cb = 0;
    std::memcpy(&cb, bytes, sizeof cb);
    // An item needs its size field and at least one character, 4 bytes in all; this also turns
    // away an empty list, whose first size is 0.
    if (cb < sizeof(USHORT) + sizeof(WCHAR)) return false;
    // A size of 10 gives (10 - 2) / 2 = 4 characters, terminator included; the trailing nulls are
    // dropped below, leaving "C:\" at 3.
    const std::size_t chars = (cb - sizeof(USHORT)) / sizeof(WCHAR);
    name.resize(chars);
    std::memcpy(name.data(), bytes + sizeof(USHORT), chars * sizeof(WCHAR));
    while (!name.empty() && name.back() == 0) name.pop_back();
    return true;
}

std::optional<std::u16string> ShowFolderBrowser(LPBROWSEINFOW info) {
    Browser b;
    b.info = info;
    // Kept in a named local so that the template outlives the modal call that reads it.
    const std::vector<BYTE> image = Template();
    const INT_PTR result =
        DialogBoxIndirectParamW(nullptr, image.data(), info->hwndOwner, &Proc, reinterpret_cast<LPARAM>(&b));
    // Covers a cancel as well as a dialog that could not be created, so the caller sees both as
    // nullopt.
    if (result != IDOK) return std::nullopt;
    return b.chosen;
}

}  // namespace win::detail
