// The window of the folder browser: the caller's title, the status line, the drives, ".." and
// the folders of the open folder in a list, the selected item's path, OK and Cancel.
#pragma once
#include "platform/shell/Shell.h"

#include <optional>
#include <string>

namespace win::detail {

// The controls.
constexpr int kBrowseTitle = 14146;   // the caller's title
constexpr int kBrowseStatus = 14147;  // the status line, shown with BIF_STATUSTEXT
constexpr int kBrowseList = 14145;    // drives, "..", "[folder]"
constexpr int kBrowsePath = 14148;    // the selected item's path

// The shell namespace name of the computer, the level above the drives: no file-system path.
inline constexpr char16_t kComputerItem[] = u"::{20D04FE0-3AEA-1069-A2D8-08002B30309D}";

// Runs the browser modally over info->hwndOwner; the chosen item (a folder path, a drive's root
// with its backslash, or a namespace name), or nullopt when it was cancelled.
std::optional<std::u16string> ShowFolderBrowser(LPBROWSEINFOW info);

// Identifier lists of one item holding its name (free with CoTaskMemFree); the name read back.
PIDLIST_ABSOLUTE MakeItemList(const std::u16string& name);
bool ReadItemList(PCIDLIST_ABSOLUTE list, std::u16string& name);
bool IsNamespaceItem(const std::u16string& name);

}  // namespace win::detail
