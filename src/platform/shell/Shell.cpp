/*
 * Lets the user, or a scripted answer, choose a folder and hands the choice back as an item
 * identifier list, which SHGetPathFromIDListW turns into a path again. A scripted choice is
 * checked here against the file system and the caller's flags; one from the dialog is taken as it
 * comes.
 */
#include "platform/shell/Shell.h"

#include "platform/file/File.h"
#include "platform/shell/FolderBrowser.h"
#include "platform/text/Text.h"

#include <cstring>
#include <mutex>

namespace win {
namespace {

std::mutex g_lock;
test::FolderBrowserAnswer g_answer;

// The name a person sees for an item: its last part, or "Computer" for the level above the drives.
void CopyDisplayName(const std::u16string& chosen, LPWSTR out) {
    if (!out) return;
    std::u16string display = chosen == detail::kComputerItem ? std::u16string(u"Computer") : chosen;
    if (!detail::IsNamespaceItem(display)) {
        while (display.size() > 3 && (display.back() == u'\\' || display.back() == u'/')) display.pop_back();
        // "C:\Users\Docs\" gives "Docs". "C:\" stays whole: trimming stops at three characters,
        // and nothing follows its slash.
        const std::size_t slash = display.find_last_of(u"\\/");
        if (slash != std::u16string::npos && slash + 1 < display.size()) display = display.substr(slash + 1);
    }
    // Leaves room for the terminator in the caller's MAX_PATH characters.
    if (display.size() >= static_cast<std::size_t>(MAX_PATH)) display.resize(MAX_PATH - 1);
    std::char_traits<WCHAR>::copy(out, display.c_str(), display.size() + 1);
}

}  // namespace

PIDLIST_ABSOLUTE SHBrowseForFolderW(LPBROWSEINFOW info) {
    if (!info) return nullptr;
    test::FolderBrowserAnswer answer;
    {
        std::lock_guard<std::mutex> g(g_lock);
        // Copied so that the answer runs outside the lock and may itself call
        // SetFolderBrowserAnswer.
        answer = g_answer;
    }
    std::optional<std::u16string> chosen;
    if (answer) {
        chosen = answer(info->lpszTitle ? info->lpszTitle : u"");
        if (!chosen || chosen->empty()) return nullptr;
        if (!detail::IsNamespaceItem(*chosen)) {
            const DWORD attributes = GetFileAttributesW(chosen->c_str());
            if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return nullptr;
        } else if (info->ulFlags & BIF_RETURNONLYFSDIRS) {
            return nullptr;  // the OK button stays disabled for such items
        }
    } else {
        chosen = detail::ShowFolderBrowser(info);
        if (!chosen || chosen->empty()) return nullptr;
    }
    CopyDisplayName(*chosen, info->pszDisplayName);
    return detail::MakeItemList(*chosen);
}

BOOL SHGetPathFromIDListW(PCIDLIST_ABSOLUTE list, LPWSTR path) {
    if (!path) return FALSE;
    // Set first, so that a refusal below leaves the caller an empty string.
    path[0] = 0;
    std::u16string name;
    if (!detail::ReadItemList(list, name) || detail::IsNamespaceItem(name) || name.size() >= static_cast<std::size_t>(MAX_PATH))
        return FALSE;
    std::char_traits<WCHAR>::copy(path, name.c_str(), name.size() + 1);
    return TRUE;
}

namespace test {
void SetFolderBrowserAnswer(FolderBrowserAnswer answer) {
    std::lock_guard<std::mutex> g(g_lock);
    g_answer = std::move(answer);
}
}  // namespace test

}  // namespace win
