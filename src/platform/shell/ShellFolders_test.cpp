/*
 * Checks both folder calls from one table of ids: a known id must give its path, and an unknown
 * one must be refused in the way each call reports errors.
 */
#include "platform/shell/ShellFolders.h"

#include "platform/file/Path.h"
#include "platform/rt/WinError.h"
#include "support/TempRoot.h"

#include <filesystem>
#include <string>

namespace {

using namespace win;

class ShellFoldersTest : public kes::test::TempRoot {};

TEST_F(ShellFoldersTest, KnownFolderIdsGiveTheirPathsAndOthersAreRefused) {
    struct Case {
        int folder;
        HRESULT result;
        std::u16string path;
    } cases[] = {
        {CSIDL_PROGRAM_FILES, S_OK, u"C:\\Program Files"},
        {CSIDL_PROGRAM_FILESX86, S_OK, u"C:\\Program Files (x86)"},
        {CSIDL_PROGRAM_FILES_COMMON, S_OK, u"C:\\Program Files\\Common Files"},
        {CSIDL_PROGRAM_FILES_COMMON | 0x8000, S_OK, u"C:\\Program Files\\Common Files"},  // CSIDL_FLAG_CREATE
        {0x0005, E_INVALIDARG, u""},   // My Documents: not a folder of this platform
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        // The filler shows that the buffer is really written: a refused id must leave an empty
        // string, not the old text.
        WCHAR path[MAX_PATH] = u"untouched";
        EXPECT_EQ(SHGetFolderPathW(nullptr, c.folder, nullptr, SHGFP_TYPE_CURRENT, path), c.result);
        EXPECT_EQ(std::u16string(path), c.path);
        if (c.result == S_OK) {
            // The path must also lead to a real directory once it is translated to its Linux form.
            EXPECT_TRUE(std::filesystem::is_directory(ToLinuxPath(path)));
        }
        WCHAR special[MAX_PATH] = u"untouched";
        // Cleared so that the error checked below can only come from the call that follows.
        SetLastError(0);
        EXPECT_EQ(SHGetSpecialFolderPathW(nullptr, special, c.folder, FALSE), c.result == S_OK ? TRUE : FALSE);
        if (c.result == S_OK) {
            EXPECT_EQ(std::u16string(special), c.path);
        } else {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        }
    }
}

}  // namespace
