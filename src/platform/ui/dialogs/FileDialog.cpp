/*
 * Runs a modal open or save dialog built from an in-memory template and returns the path the user
 * accepted, or nothing. ShowFileDialog parses the caller's OPENFILENAMEW into a Box on its own
 * stack and passes its address to CALLBACK_Proc, which keeps it as the window's user data for
 * later messages. Moving to another folder goes through Open, which sets the folder and has Fill
 * rebuild the rows and the list box together. Typed names, the default button and double-clicked
 * files end in Accept, which validates the path, stores it and closes the dialog.
 */
#include "platform/ui/dialogs/FileDialog.h"

#include "platform/file/Devices.h"
#include "platform/file/File.h"
#include "platform/resources/DialogTemplate.h"
#include "platform/text/Text.h"
#include "platform/ui/controls/Controls.h"
#include "platform/ui/dialogs/Dialog.h"
#include "platform/ui/dialogs/MessageBox.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/controls/StdControls.h"
#include "platform/ui/window/Window.h"
#include "platform/ui/window/WinUser.h"

#include <vector>

namespace win::detail {

namespace {

// One line of the list box. The name is kept raw, without the brackets shown around folders, so it
// can be appended to the current folder as it is.
struct Row {
    enum Kind { Drive, Up, Folder, File } kind;
    std::u16string name;
};

// State shared by the dialog procedure and its helpers for one run of the dialog.
struct Box {
    LPOPENFILENAMEW ofn = nullptr;
    bool save = false;
    std::vector<std::pair<std::u16string, std::u16string>> filters;   // shown text, patterns
    // Zero-based index into filters, whereas nFilterIndex in ofn counts from one.
    int filter = 0;
    std::u16string folder;   // with its trailing backslash
    // Parallel to the list box: entry n here is list item n, so a selection index can be used
    // directly on this vector.
    std::vector<Row> rows;
    // Set just before the dialog closes with IDOK; empty in every other case.
    std::optional<std::u16string> chosen;
};

// An empty path stays empty, so it does not turn into the root of the current drive.
std::u16string WithSlash(std::u16string path) {
    if (!path.empty() && path.back() != u'\\' && path.back() != u'/') path += u'\\';
    return path;
}

// The failure value has all bits set, so it must be ruled out before the directory bit is tested,
// or a missing path would pass as a folder.
bool IsFolder(const std::u16string& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool IsFile(const std::u16string& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// True for anything with a colon in second place or a leading separator, so such names are not
// appended to the current folder.
bool IsAbsolute(const std::u16string& path) {
    return (path.size() >= 2 && path[1] == u':') || (!path.empty() && (path[0] == u'\\' || path[0] == u'/'));
}

// The folder above, or the folder itself at a drive's root.
std::u16string Parent(const std::u16string& folder) {
    // "C:\a\b\" is trimmed to "C:\a\b" and cut after its last separator, giving "C:\a\". "C:\" is
    // three characters long, is never trimmed and comes back unchanged, which Fill relies on to
    // recognise a root.
    std::u16string trimmed = folder;
    while (trimmed.size() > 3 && (trimmed.back() == u'\\' || trimmed.back() == u'/')) trimmed.pop_back();
    const std::size_t slash = trimmed.find_last_of(u"\\/");
    if (slash == std::u16string::npos || trimmed.size() <= 3) return WithSlash(trimmed);
    return trimmed.substr(0, slash + 1);
}

// "a\..\b" and "." parts resolved, so that the path shown is the folder walked to.
std::u16string Normalised(const std::u16string& path) {
    std::vector<std::u16string> parts;
    std::u16string part;
    // Runs one step past the end so that the last part is flushed even without a trailing
    // separator.
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == u'\\' || path[i] == u'/') {
            if (part == u"..") {
                // The first part is never popped, so going up too far stops at the drive:
                // "C:\..\.." gives "C:\".
                if (parts.size() > 1) parts.pop_back();
            } else if (!part.empty() && part != u".") {
                parts.push_back(part);
            }
            part.clear();
        } else {
            part += path[i];
        }
    }
    std::u16string out;
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? u"\\" : u"") + parts[i];
    // A lone drive needs its backslash, since "C:" by itself means the current directory on that
    // drive. Longer results carry no trailing separator; Open adds it.
    if (parts.size() == 1) out += u'\\';
    return out;
}

// Tries each pattern of a semicolon-separated list and stops at the first match. Leading spaces
// are dropped, so "*.txt; *.log" works as two patterns, and empty pieces match nothing.
bool Matches(const std::u16string& patterns, const std::u16string& name) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = patterns.find(u';', start);
        std::u16string pattern = patterns.substr(start, end == std::u16string::npos ? std::u16string::npos : end - start);
        while (!pattern.empty() && pattern.front() == u' ') pattern.erase(0, 1);
        if (!pattern.empty() && MatchesFileWildcard(pattern.c_str(), name.c_str())) return true;
        if (end == std::u16string::npos) return false;
        start = end + 1;
    }
}

// Rebuilds box.rows and the list box from box.folder and the current filter, in the order drives,
// up, folders, files. Indexes taken before the call are stale after it.
void Fill(HWND dialog, Box& box) {
    SetDlgItemTextW(dialog, kFileFolder, box.folder.c_str());
    box.rows.clear();
    WCHAR drives[128] = {};
    // The result is a run of terminated strings closed by an empty one. Zero means failure and a
    // value above the buffer size means it was too small; the drives are left out in both cases.
    const DWORD length = GetLogicalDriveStringsW(128, drives);
    for (const WCHAR* d = drives; length > 0 && length < 128 && *d; d += std::char_traits<WCHAR>::length(d) + 1)
        box.rows.push_back({Row::Drive, d});
    // A root is its own parent, so it gets no ".." row.
    if (Parent(box.folder) != box.folder) box.rows.push_back({Row::Up, u".."});
    // Files are collected apart because the search returns them mixed with folders, and they have
    // to follow all folders.
    std::vector<Row> files;
    WIN32_FIND_DATAW found{};
    const std::u16string pattern = box.folder + u"*";
    HANDLE find = FindFirstFileW(pattern.c_str(), &found);
    // If the folder cannot be searched, the drives and ".." are still listed, so the user can get
    // out of it.
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const std::u16string name = found.cFileName;
            // In a do-while loop, continue still evaluates the condition, so the search advances
            // past these entries.
            if (name == u"." || name == u"..") continue;
            // Folders skip the filter, otherwise "*.txt" would hide the way to deeper files.
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                box.rows.push_back({Row::Folder, name});
            else if (box.filters.empty() ||
                     Matches(box.filters[static_cast<std::size_t>(box.filter)].second, name))
                files.push_back({Row::File, name});
        } while (FindNextFileW(find, &found));
        FindClose(find);
    }
    box.rows.insert(box.rows.end(), files.begin(), files.end());
    HWND list = GetDlgItem(dialog, kFileList);
    SendMessageW(list, LB_RESETCONTENT, 0, 0);
    for (const Row& row : box.rows) {
        const std::u16string shown = row.kind == Row::Folder ? u"[" + row.name + u"]" : row.name;
        SendMessageW(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(shown.c_str()));
    }
}

void Open(HWND dialog, Box& box, const std::u16string& folder) {
    // Keeps the rule that box.folder ends in a separator, which lets other code append a name to
    // it directly.
    box.folder = WithSlash(Normalised(folder));
    Fill(dialog, box);
}

std::u16string Caption(const Box& box) {
    if (box.ofn->lpstrTitle && *box.ofn->lpstrTitle) return box.ofn->lpstrTitle;
    return box.save ? u"Save As" : u"Open";
}

// A row taken as a double click takes it: into a drive or folder, up, or the file chosen.
bool TakeRow(HWND dialog, Box& box, int index);

// Handles the default button and a chosen file row. It either navigates, reports a problem and
// leaves the dialog open, or records the path and ends the dialog.
void Accept(HWND dialog, Box& box) {
    WCHAR typed[1024] = {};
    GetDlgItemTextW(dialog, kFileName, typed, 1024);
    std::u16string name = typed;
    while (!name.empty() && name.back() == u' ') name.pop_back();
    while (!name.empty() && name.front() == u' ') name.erase(0, 1);
    if (name.empty()) {
        // With nothing typed, the selected row is taken instead. For a file row, TakeRow fills the
        // edit control and calls back here, and that second pass finds a name. No selection gives
        // a negative index.
        const int index = static_cast<int>(SendDlgItemMessageW(dialog, kFileList, LB_GETCURSEL, 0, 0));
        if (index >= 0) TakeRow(dialog, box, index);
        return;
    }
    std::u16string path = IsAbsolute(name) ? name : box.folder + name;
    // Tested before the extension is added, so typing "docs" enters that folder instead of saving
    // "docs.txt". The edit is cleared because the name has been used up.
    if (IsFolder(path)) {
        SetDlgItemTextW(dialog, kFileName, u"");
        Open(dialog, box, path);
        return;
    }
    // Done before the checks below so that they, and the overwrite question, see the final name:
    // "report" with extension "txt" is tested as "report.txt".
    if (box.save) path = WithDefaultExtension(path, box.ofn->lpstrDefExt);
    const std::u16string caption = Caption(box);
    if ((box.ofn->Flags & OFN_PATHMUSTEXIST) && !IsFolder(Parent(path))) {
        const std::u16string text = path + u"\nPath does not exist.\nCheck the path and try again.";
        MessageBoxW(dialog, text.c_str(), caption.c_str(), MB_OK | MB_ICONWARNING);
        return;
    }
    if (!box.save && (box.ofn->Flags & OFN_FILEMUSTEXIST) && !IsFile(path)) {
        const std::u16string text = path + u"\nFile not found.\nCheck the file name and try again.";
        MessageBoxW(dialog, text.c_str(), caption.c_str(), MB_OK | MB_ICONWARNING);
        return;
    }
    if (box.save && (box.ofn->Flags & OFN_OVERWRITEPROMPT) && IsFile(path)) {
        const std::u16string text = path + u" already exists.\nDo you want to replace it?";
        // Any answer but Yes keeps the dialog open with the typed name intact.
        if (MessageBoxW(dialog, text.c_str(), caption.c_str(), MB_YESNO | MB_ICONWARNING) != IDYES) return;
    }
    box.chosen = path;
    // Back to counting from one: the first filter, index 0, is reported as 1.
    box.ofn->nFilterIndex = static_cast<DWORD>(box.filter + 1);
    EndDialog(dialog, IDOK);
}

bool TakeRow(HWND dialog, Box& box, int index) {
    if (index < 0 || index >= static_cast<int>(box.rows.size())) return false;
    // Copied because Open makes Fill clear box.rows, which would leave a reference into it
    // dangling.
    const Row row = box.rows[static_cast<std::size_t>(index)];
    switch (row.kind) {
    case Row::Drive: Open(dialog, box, row.name); break;
    case Row::Up: Open(dialog, box, Parent(box.folder)); break;
    case Row::Folder: Open(dialog, box, box.folder + row.name); break;
    case Row::File:
        SetDlgItemTextW(dialog, kFileName, row.name.c_str());
        Accept(dialog, box);
        break;
    }
    return true;
}

// Dialog procedure: TRUE means the message was handled, FALSE leaves it to the dialog manager.
INT_PTR CALLBACK_Proc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    Box* box = reinterpret_cast<Box*>(GetWindowLongPtrW(dialog, GWLP_USERDATA));
    switch (message) {
    case WM_INITDIALOG: {
        box = reinterpret_cast<Box*>(lParam);
        // Stored before anything else so that later messages find the Box; until then the user
        // data is zero.
        SetWindowLongPtrW(dialog, GWLP_USERDATA, lParam);
        SetWindowTextW(dialog, Caption(*box).c_str());
        SetDlgItemTextW(dialog, IDOK, box->save ? u"&Save" : u"&Open");
        HWND combo = GetDlgItem(dialog, kFileFilter);
        for (const auto& filter : box->filters)
            SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(filter.first.c_str()));
        SendMessageW(combo, CB_SETCURSEL, static_cast<WPARAM>(box->filter), 0);
        // The starting name: what the caller's buffer holds, without its folder.
        std::u16string initial = box->ofn->lpstrFile;
        std::u16string folder = box->ofn->lpstrInitialDir ? box->ofn->lpstrInitialDir : u"";
        const std::size_t slash = initial.find_last_of(u"\\/");
        if (slash != std::u16string::npos) {
            // An existing initial directory wins over the folder in the file buffer. With none
            // given, "D:\docs\a.txt" starts in "D:\docs\" with "a.txt" in the edit.
            if (folder.empty() || !IsFolder(folder)) folder = initial.substr(0, slash + 1);
            initial = initial.substr(slash + 1);
        }
        if (folder.empty() || !IsFolder(folder)) folder = u"C:\\";
        SetDlgItemTextW(dialog, kFileName, initial.c_str());
        Open(dialog, *box, folder);
        return TRUE;
    }
    case WM_COMMAND: {
        // Messages can arrive before WM_INITDIALOG has stored the pointer.
        if (!box) return FALSE;
        const int id = LOWORD(wParam);
        const int code = HIWORD(wParam);
        if (id == IDOK) {
            Accept(dialog, *box);
        } else if (id == IDCANCEL) {
            EndDialog(dialog, IDCANCEL);
        } else if (id == kFileList && code == LBN_DBLCLK) {
            TakeRow(dialog, *box, static_cast<int>(SendDlgItemMessageW(dialog, kFileList, LB_GETCURSEL, 0, 0)));
        } else if (id == kFileList && code == LBN_SELCHANGE) {
            const int index = static_cast<int>(SendDlgItemMessageW(dialog, kFileList, LB_GETCURSEL, 0, 0));
            // Selecting a drive or folder leaves the typed name alone, so a save name survives
            // browsing.
            if (index >= 0 && index < static_cast<int>(box->rows.size()) &&
                box->rows[static_cast<std::size_t>(index)].kind == Row::File)
                SetDlgItemTextW(dialog, kFileName, box->rows[static_cast<std::size_t>(index)].name.c_str());
        } else if (id == kFileFilter && code == CBN_SELCHANGE) {
            const int index = static_cast<int>(SendDlgItemMessageW(dialog, kFileFilter, CB_GETCURSEL, 0, 0));
            if (index >= 0) box->filter = index;
            // The folder stays the same; only the files shown can differ under the new filter.
            Fill(dialog, *box);
        } else {
            return FALSE;
        }
        return TRUE;
    }
    default:
        return FALSE;
    }
}

constexpr DWORD kLabel = WS_CHILD | WS_VISIBLE | SS_LEFT;

// The list box must stay without LBS_SORT, since sorting would break the match between its items
// and box.rows. Item order matters too: the mnemonic of a label moves the focus to the control
// that follows it.
std::vector<BYTE> Template() {
    // The caption and the IDOK text are placeholders that WM_INITDIALOG replaces. SS_NOPREFIX
    // makes an ampersand in a folder name show as itself.
    return BuildDialogTemplate(DialogDecl{
        .style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT,
        .cx = 260,
        .cy = 190,
        .caption = u"Open",
        .pointSize = 8,
        .face = u"MS Shell Dlg",
        .items = {
            {.classAtom = kStaticAtom, .text = u"Look in:", .id = 1091, .style = kLabel, .x = 7, .y = 9, .cx = 40,
             .cy = 8},
            {.classAtom = kStaticAtom, .text = u"", .id = static_cast<DWORD>(kFileFolder),
             .style = kLabel | SS_NOPREFIX, .x = 50, .y = 9, .cx = 203, .cy = 8},
            {.classAtom = kListBoxAtom, .text = u"", .id = static_cast<DWORD>(kFileList),
             .style = WS_CHILD | WS_VISIBLE | WS_BORDER | WS_VSCROLL | WS_TABSTOP | LBS_NOTIFY, .x = 7, .y = 22,
             .cx = 246, .cy = 110},
            {.classAtom = kStaticAtom, .text = u"File &name:", .id = 1090, .style = kLabel, .x = 7, .y = 140,
             .cx = 50, .cy = 8},
            {.classAtom = kEditAtom, .text = u"", .id = static_cast<DWORD>(kFileName),
             .style = WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL, .x = 60, .y = 138, .cx = 136,
             .cy = 13},
            {.classAtom = kStaticAtom, .text = u"Files of &type:", .id = 1089, .style = kLabel, .x = 7, .y = 159,
             .cx = 50, .cy = 8},
            {.classAtom = kComboBoxAtom, .text = u"", .id = static_cast<DWORD>(kFileFilter),
             .style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST, .x = 60, .y = 157,
             .cx = 136, .cy = 80},
            {.classAtom = kButtonAtom, .text = u"&Open", .id = IDOK,
             .style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, .x = 203, .y = 137, .cx = 50,
             .cy = 14},
            {.classAtom = kButtonAtom, .text = u"Cancel", .id = IDCANCEL,
             .style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, .x = 203, .y = 156, .cx = 50, .cy = 14},
        }});
}

}  // namespace

// Appends the extension, given without its dot, unless the last path component already has one. A
// null or empty extension leaves the path unchanged.
std::u16string WithDefaultExtension(const std::u16string& path, LPCWSTR extension) {
    const std::size_t name = path.find_last_of(u"\\/");
    const std::size_t dot = path.find_last_of(u'.');
    // A dot counts only after the last separator: in "C:\v1.2\report" the dot is at 5 and the
    // separator at 7, so "txt" is still added.
    const bool hasExtension = dot != std::u16string::npos && (name == std::u16string::npos || dot > name);
    if (hasExtension || !extension || !*extension) return path;
    return path + u"." + extension;
}

// Blocks until the dialog closes. The path is handed over in the return value; of the caller's
// structure only nFilterIndex is written, and only on acceptance. lpstrFile must point to a
// terminated string.
std::optional<std::u16string> ShowFileDialog(LPOPENFILENAMEW ofn, bool save) {
    Box box;
    box.ofn = ofn;
    box.save = save;
    // The filter is a sequence of pairs ended by an empty string: "Text", "*.txt", "All", "*.*"
    // gives two entries.
    for (LPCWSTR p = ofn->lpstrFilter; p && *p;) {
        const std::u16string shown = p;
        p += shown.size() + 1;
        const std::u16string patterns = *p ? std::u16string(p) : std::u16string(u"*.*");
        // If the patterns are missing, p already rests on the closing null and must not move past
        // it; the loop then ends.
        if (*p) p += patterns.size() + 1;
        box.filters.emplace_back(shown, patterns);
    }
    // Zero or a number beyond the list keeps the first filter, so box.filter is a valid index
    // whenever filters is not empty.
    if (ofn->nFilterIndex >= 1 && ofn->nFilterIndex <= box.filters.size())
        box.filter = static_cast<int>(ofn->nFilterIndex - 1);
    const std::vector<BYTE> dialog = Template();
    // The call returns only after the dialog has ended, which is why pointers to the local Box and
    // template bytes may be passed.
    const INT_PTR result = DialogBoxIndirectParamW(ofn->hInstance, dialog.data(), ofn->hwndOwner, &CALLBACK_Proc,
                                                   reinterpret_cast<LPARAM>(&box));
    // Covers cancelling as well as a dialog that could not be created.
    if (result != IDOK) return std::nullopt;
    return box.chosen;
}

}  // namespace win::detail
