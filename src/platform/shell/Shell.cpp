#include "platform/shell/Shell.h"

#include "platform/file/File.h"
#include "platform/text/Text.h"

#include <cstring>
#include <mutex>

namespace win {
namespace {

std::mutex g_lock;
test::FolderBrowserAnswer g_answer;

bool IsNamespaceItem(const std::u16string& name) { return name.size() >= 2 && name[0] == u':' && name[1] == u':'; }

// One item holding the item's name (UTF-16, terminated), then the empty terminator item.
PIDLIST_ABSOLUTE MakeList(const std::u16string& name) {
    const std::size_t text = (name.size() + 1) * sizeof(WCHAR);
    const std::size_t item = sizeof(USHORT) + text;
    if (item > 0xFFFF) return nullptr;
    auto* bytes = static_cast<BYTE*>(CoTaskMemAlloc(item + sizeof(USHORT)));
    if (!bytes) return nullptr;
    const auto cb = static_cast<USHORT>(item);
    std::memcpy(bytes, &cb, sizeof cb);
    std::memcpy(bytes + sizeof cb, name.c_str(), text);
    std::memset(bytes + item, 0, sizeof(USHORT));
    return reinterpret_cast<PIDLIST_ABSOLUTE>(bytes);
}

bool ReadList(PCIDLIST_ABSOLUTE list, std::u16string& name) {
    if (!list) return false;
    const auto* bytes = reinterpret_cast<const BYTE*>(list);
    USHORT cb = 0;
    std::memcpy(&cb, bytes, sizeof cb);
    if (cb < sizeof(USHORT) + sizeof(WCHAR)) return false;
    const std::size_t chars = (cb - sizeof(USHORT)) / sizeof(WCHAR);
    name.resize(chars);
    std::memcpy(name.data(), bytes + sizeof(USHORT), chars * sizeof(WCHAR));
    while (!name.empty() && name.back() == 0) name.pop_back();
    return true;
}

}  // namespace

PIDLIST_ABSOLUTE SHBrowseForFolderW(LPBROWSEINFOW info) {
    if (!info) return nullptr;
    test::FolderBrowserAnswer answer;
    {
        std::lock_guard<std::mutex> g(g_lock);
        answer = g_answer;
    }
    if (!answer) return nullptr;
    const std::optional<std::u16string> chosen = answer(info->lpszTitle ? info->lpszTitle : u"");
    if (!chosen || chosen->empty()) return nullptr;
    const bool fileSystem = !IsNamespaceItem(*chosen);
    if (fileSystem) {
        const DWORD attributes = GetFileAttributesW(chosen->c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return nullptr;
    } else if (info->ulFlags & BIF_RETURNONLYFSDIRS) {
        return nullptr;  // the OK button stays disabled for such items
    }
    if (info->pszDisplayName) {
        std::u16string display = *chosen;
        while (display.size() > 3 && (display.back() == u'\\' || display.back() == u'/')) display.pop_back();
        const std::size_t slash = display.find_last_of(u"\\/");
        if (slash != std::u16string::npos && slash + 1 < display.size()) display = display.substr(slash + 1);
        if (display.size() >= static_cast<std::size_t>(MAX_PATH)) display.resize(MAX_PATH - 1);
        std::char_traits<WCHAR>::copy(info->pszDisplayName, display.c_str(), display.size() + 1);
    }
    return MakeList(*chosen);
}

BOOL SHGetPathFromIDListW(PCIDLIST_ABSOLUTE list, LPWSTR path) {
    if (!path) return FALSE;
    path[0] = 0;
    std::u16string name;
    if (!ReadList(list, name) || IsNamespaceItem(name) || name.size() >= static_cast<std::size_t>(MAX_PATH))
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
