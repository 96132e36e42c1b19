/*
 * Checks the mapping between Windows-form and Linux paths, the image and module names built on it,
 * and the known folders. Expected Linux paths are put together from the fixture's root, and files
 * are really created where a test depends on what is on disk. The current folder and the module
 * name override belong to the whole process, so the tests that change them put them back at their
 * end.
 */
#include "platform/file/KnownFolders.h"
#include "platform/file/Path.h"
#include "platform/rt/Module.h"
#include "platform/rt/WinError.h"
#include "platform/text/Text.h"
#include "support/TempRoot.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <dlfcn.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

class PathTest : public kes::test::TempRoot {
protected:
    // Made lexically normal, as the mapping does with its own root, so expected paths can be built
    // by joining strings.
    std::string Root() const { return fs::path(RootPath()).lexically_normal().string(); }
    // The parents come first because an ofstream creates the file but not its folders.
    void Touch(const std::string& linuxPath) {
        fs::create_directories(fs::path(linuxPath).parent_path());
        std::ofstream(linuxPath) << "x";
    }
};

// Folding works on a list of components: in C:\a\..\..\..\b the first ".." removes a, the other
// two find the list empty and do nothing, and b is left.
TEST_F(PathTest, DrivesMapUnderTheRootAndZIsTheLinuxRoot) {
    struct Case {
        const char16_t* windows;
        std::string linuxRelative;  // to the root, or absolute when it starts with '/'
    } cases[] = {
        {u"C:\\Windows\\System32", "drive_c/Windows/System32"},
        {u"c:/Windows/System32", "drive_c/Windows/System32"},
        {u"C:\\Windows/System32\\\\", "drive_c/Windows/System32"},
        {u"D:\\data\\a.txt", "drive_d/data/a.txt"},
        {u"C:", "drive_c"},
        {u"C:\\a\\..\\..\\..\\b", "drive_c/b"},  // ".." never climbs above the drive
        {u"C:\\a\\.\\b", "drive_c/a/b"},
        {u"\\\\?\\C:\\a", "drive_c/a"},
        {u"Z:\\usr\\bin", "/usr/bin"},
        {u"z:/usr/bin/", "/usr/bin"},
        {u"Z:\\", "/"},
        {u"Z:\\..\\usr", "/usr"},
        {u"\\usr\\bin", "/usr/bin"},
    };
    for (const Case& c : cases) {
        const std::string want = c.linuxRelative[0] == '/' ? c.linuxRelative : Root() + "/" + c.linuxRelative;
        EXPECT_EQ(win::ToLinuxPath(c.windows), want) << win::Utf16ToUtf8(c.windows);
    }
}

TEST_F(PathTest, NetworkAndDevicePathsAreRefused) {
    win::SetLastError(0);
    // The error stays set from one refusal to the next, so the expected codes are checked right
    // after each call.
    EXPECT_EQ(win::ToLinuxPath(u"\\\\server\\share\\x"), "");
    EXPECT_EQ(win::GetLastError(), win::ERROR_BAD_NETPATH);
    // Once the prefix is dropped, UNC\server\share has no leading separator and would pass for a
    // relative path, so the mapping tests for it separately.
    EXPECT_EQ(win::ToLinuxPath(u"\\\\?\\UNC\\server\\share"), "");
    EXPECT_EQ(win::GetLastError(), win::ERROR_BAD_NETPATH);
    EXPECT_EQ(win::ToLinuxPath(u"\\\\.\\PhysicalDrive0"), "");
    EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_NAME);
}

TEST_F(PathTest, RelativePathsStartAtTheCurrentFolder) {
    const fs::path old = fs::current_path();
    fs::create_directories(Root() + "/cwd");
    fs::current_path(Root() + "/cwd");
    EXPECT_EQ(win::ToLinuxPath(u"sub\\f.txt"), Root() + "/cwd/sub/f.txt");
    // A path without a drive is folded together with the whole current folder, so ".." can leave
    // cwd here.
    EXPECT_EQ(win::ToLinuxPath(u"..\\f.txt"), Root() + "/f.txt");
    fs::current_path(old);
}

// Each name is looked up in the folder already found, so PROGRAM FILES is first corrected to
// Program Files and kestrova is then sought inside that.
TEST_F(PathTest, MissingComponentsAreFoundWithoutCase) {
    Touch(Root() + "/drive_c/Program Files/Kestrova/Agent.log");
    Touch(Root() + "/drive_c/Program Files/Kestrova/agent.LOG.old");
    const std::string dir = Root() + "/drive_c/Program Files/Kestrova";
    // Exact names win over other spellings; a missing name keeps the caller's case below it.
    EXPECT_EQ(win::ToLinuxPath(u"c:\\PROGRAM FILES\\kestrova\\AGENT.LOG"), dir + "/Agent.log");
    EXPECT_EQ(win::ToLinuxPath(u"C:\\program files\\KESTROVA\\agent.LOG.old"), dir + "/agent.LOG.old");
    EXPECT_EQ(win::ToLinuxPath(u"C:\\program files\\New\\Sub\\x.txt"),
              Root() + "/drive_c/Program Files/New/Sub/x.txt");
    // Both spellings exist: each one maps to itself.
    Touch(Root() + "/drive_c/Case/a");
    // The exact name is tried before the folder is scanned without case, so C:\case does not end
    // up in Case. This needs a file system that tells the two apart.
    Touch(Root() + "/drive_c/case/b");
    EXPECT_EQ(win::ToLinuxPath(u"C:\\Case\\a"), Root() + "/drive_c/Case/a");
    EXPECT_EQ(win::ToLinuxPath(u"C:\\case\\b"), Root() + "/drive_c/case/b");
}

TEST_F(PathTest, PathsRoundTripThroughTheMapping) {
    Touch(Root() + "/drive_c/Users/Ann/AppData/Local/k.txt");
    for (const char16_t* path : {u"C:\\Users\\Ann\\AppData\\Local\\k.txt", u"C:\\Users\\Ann", u"C:\\",
                                 u"D:\\x\\y", u"Z:\\tmp\\x y\\z.txt", u"Z:\\"}) {
        EXPECT_EQ(win::ToWindowsPath(win::ToLinuxPath(path)), path) << win::Utf16ToUtf8(path);
    }
    EXPECT_EQ(win::ToZPath("/usr//lib/./x"), u"Z:\\usr\\lib\\x");
    std::u16string rootZ = u"Z:" + win::Utf8ToUtf16(Root());
    std::replace(rootZ.begin(), rootZ.end(), u'/', u'\\');
    EXPECT_EQ(win::ToZPath(Root() + "/drive_c/a"), rootZ + u"\\drive_c\\a");
    // Neither "drive_z" nor longer names are drives.
    EXPECT_EQ(win::ToWindowsPath(Root() + "/drive_cc/a"), win::ToZPath(Root() + "/drive_cc/a"));
    EXPECT_EQ(win::ToWindowsPath(Root() + "/drive_z/a"), win::ToZPath(Root() + "/drive_z/a"));
}

TEST(ImageName, ProgramFilesAreShownWithExe) {
    struct Case {
        const char16_t* file;
        const char16_t* shown;
    } cases[] = {{u"sleep", u"sleep.exe"},
                 {u"Kestrova.Agent", u"Kestrova.Agent.exe"},
                 {u"python3.11", u"python3.11.exe"},
                 {u"KestrovaAgent.exe", u"KestrovaAgent.exe"},
                 {u"SETUP.EXE", u"SETUP.EXE"}};
    for (const Case& c : cases) EXPECT_EQ(win::ImageNameOf(c.file), c.shown);
}

TEST_F(PathTest, ModuleFileNameIsTheProgramsZPath) {
    win::WCHAR buffer[win::MAX_PATH];
    const win::DWORD n = win::GetModuleFileNameW(nullptr, buffer, win::MAX_PATH);
    ASSERT_GT(n, 0u);
    const std::u16string path(buffer, n);
    const std::string exe = fs::read_symlink("/proc/self/exe").string();
    // Holds as long as the test program's own file has no .exe ending.
    EXPECT_EQ(path, win::ToZPath(exe) + u".exe");
    // "X.exe" names the file X.
    EXPECT_EQ(win::ToLinuxPath(path.substr(0, path.size() - 4)), exe);

    EXPECT_EQ(win::GetModuleFileNameW(win::GetModuleHandleW(nullptr), buffer, win::MAX_PATH), n);
    EXPECT_EQ(std::u16string(buffer), path);
    // A loaded library by its load address: its own file, named as it is.
    Dl_info libc{};
    // Any function of the C library would do: dladdr yields the library's load address, and that
    // is the handle the call accepts.
    ASSERT_NE(::dladdr(reinterpret_cast<void*>(&::getpid), &libc), 0);
    const win::DWORD libLength =
        win::GetModuleFileNameW(static_cast<win::HMODULE>(libc.dli_fbase), buffer, win::MAX_PATH);
    ASSERT_GT(libLength, 0u);
    EXPECT_EQ(std::u16string(buffer), win::ToZPath(fs::canonical(libc.dli_fname).string()));
    // A stack address belongs to no loaded library, so the lookup fails instead of falling back to
    // the program's path.
    int local = 0;
    EXPECT_EQ(win::GetModuleFileNameW(reinterpret_cast<win::HMODULE>(&local), buffer, win::MAX_PATH), 0u);
    EXPECT_EQ(win::GetLastError(), win::ERROR_MOD_NOT_FOUND);

    win::WCHAR shortBuffer[5];
    // Size 5 leaves room for four characters and the terminator, and the result is the buffer
    // size, not the length needed.
    EXPECT_EQ(win::GetModuleFileNameW(nullptr, shortBuffer, 5), 5u);
    EXPECT_EQ(win::GetLastError(), win::ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(std::u16string(shortBuffer), path.substr(0, 4));

    win::test::SetModuleFileName(u"Z:\\opt\\k\\Kestrova.Agent.exe");
    EXPECT_EQ(win::GetModuleFileNameW(nullptr, buffer, win::MAX_PATH), 27u);
    EXPECT_EQ(std::u16string(buffer), u"Z:\\opt\\k\\Kestrova.Agent.exe");
    win::test::SetModuleFileName(u"");
}

TEST_F(PathTest, KnownFoldersAreMadeUnderDriveC) {
    struct Case {
        win::KnownFolder folder;
        const char16_t* path;
    } cases[] = {{win::KnownFolder::Windows, u"C:\\Windows"},
                 {win::KnownFolder::System, u"C:\\Windows\\System32"},
                 {win::KnownFolder::ProgramFiles, u"C:\\Program Files"},
                 {win::KnownFolder::ProgramFilesCommon, u"C:\\Program Files\\Common Files"},
                 {win::KnownFolder::ProgramData, u"C:\\ProgramData"}};
    for (const Case& c : cases) {
        EXPECT_EQ(win::KnownFolderPath(c.folder), c.path);
        // The disk is checked as well, because KnownFolderPath returns the path even when creating
        // the folder failed.
        EXPECT_TRUE(fs::is_directory(win::ToLinuxPath(c.path)));
    }
    const std::u16string temp = win::KnownFolderPath(win::KnownFolder::Temp);
    const std::u16string local = win::KnownFolderPath(win::KnownFolder::LocalAppData);
    EXPECT_TRUE(fs::is_directory(win::ToLinuxPath(temp)));
    // rfind from position 0 can match only at the start, so a result of 0 means the text is a
    // prefix.
    EXPECT_EQ(win::ToLinuxPath(temp).rfind(Root() + "/drive_c/", 0), 0u);
    // For root, Temp is not below the local application data and the profile is not under
    // C:\Users, so these checks hold for other accounts only.
    if (::geteuid() != 0) {
        EXPECT_EQ(temp, local + u"\\Temp");
        EXPECT_EQ(local.rfind(u"C:\\Users\\", 0), 0u);
    }
}

}  // namespace
