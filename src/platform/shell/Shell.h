// shell32: the folder browser and item identifier lists.
//
// The browser is a modal dialog of the window system: the caller's title, a status line
// (BIF_STATUSTEXT), the drives and the folders of the open folder in a list, the chosen item's
// path, OK and Cancel. An answer given through win::test::SetFolderBrowserAnswer decides the
// choice instead, without a window.
#pragma once
#include "platform/com/Com.h"
#include "platform/rt/WinTypes.h"

#include <functional>
#include <optional>
#include <string>

namespace win {

struct SHITEMID {
    USHORT cb;  // size including cb itself
    BYTE abID[1];
};
struct ITEMIDLIST {
    SHITEMID mkid;
};
using LPITEMIDLIST = ITEMIDLIST*;
using LPCITEMIDLIST = const ITEMIDLIST*;
using PIDLIST_ABSOLUTE = ITEMIDLIST*;
using PCIDLIST_ABSOLUTE = const ITEMIDLIST*;

using BFFCALLBACK = int (*)(HWND window, UINT message, LPARAM lParam, LPARAM data);

struct BROWSEINFOW {
    HWND hwndOwner;
    PCIDLIST_ABSOLUTE pidlRoot;
    LPWSTR pszDisplayName;  // at least MAX_PATH characters: the chosen item's display name
    LPCWSTR lpszTitle;
    UINT ulFlags;
    BFFCALLBACK lpfn;
    LPARAM lParam;
    int iImage;
};
using LPBROWSEINFOW = BROWSEINFOW*;

constexpr UINT BIF_RETURNONLYFSDIRS = 0x00000001;
constexpr UINT BIF_DONTGOBELOWDOMAIN = 0x00000002;
constexpr UINT BIF_STATUSTEXT = 0x00000004;
constexpr UINT BIF_EDITBOX = 0x00000010;
constexpr UINT BIF_NEWDIALOGSTYLE = 0x00000040;

// What the browser tells its callback (lParam: 0; the new selection's identifier list).
constexpr UINT BFFM_INITIALIZED = 1;
constexpr UINT BFFM_SELCHANGED = 2;
// What the callback may send the browser's window: a new selection (wParam TRUE: lParam is a
// path, FALSE: an identifier list) and the status line's text.
constexpr UINT BFFM_SETSELECTIONW = 0x0400 + 103;
constexpr UINT BFFM_SETSTATUSTEXTW = 0x0400 + 104;

// The chosen item's identifier list (free it with CoTaskMemFree), or null when cancelled.
// With BIF_RETURNONLYFSDIRS a choice that is not a file-system folder is refused (null).
PIDLIST_ABSOLUTE SHBrowseForFolderW(LPBROWSEINFOW info);
// The file-system path of an item (MAX_PATH characters); FALSE for an item outside the file
// system (a shell namespace item such as "::{20D04FE0-3AEA-1069-A2D8-08002B30309D}").
BOOL SHGetPathFromIDListW(PCIDLIST_ABSOLUTE list, LPWSTR path);

namespace test {
// While set, what the user picks in the next folder browsers, asked with the title shown, and no
// window is shown: a Windows path
// (or a shell namespace name starting with "::"), or nothing for Cancel. An empty function
// removes the answer.
using FolderBrowserAnswer = std::function<std::optional<std::u16string>(const std::u16string& title)>;
void SetFolderBrowserAnswer(FolderBrowserAnswer answer);
}  // namespace test

}  // namespace win
