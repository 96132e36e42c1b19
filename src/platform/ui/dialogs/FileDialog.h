// The window of the Open and Save As boxes: the current folder, a list of the drives, the
// folder above, the folders and the files of the chosen filter, a name field, the filter box,
// and Open (or Save) and Cancel.
#pragma once
#include "platform/ui/dialogs/CommDlg.h"

#include <optional>
#include <string>

namespace win::detail {

// The controls, by the ids the Windows boxes give them.
constexpr int kFileFolder = 1088;   // the current folder's path
constexpr int kFileList = 1120;     // drives, "..", "[folder]" and files
constexpr int kFileFilter = 1136;
constexpr int kFileName = 1152;

// Runs the box modally over ofn->hwndOwner; the chosen path in Windows form, or nullopt when it
// was cancelled.
std::optional<std::u16string> ShowFileDialog(LPOPENFILENAMEW ofn, bool save);
// The path with "." and the extension added when its name has no extension.
std::u16string WithDefaultExtension(const std::u16string& path, LPCWSTR extension);

}  // namespace win::detail
