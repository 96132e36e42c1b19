/*
 * Runs the file and folder helpers against a temporary tree that stands for drive C:. Tests build
 * and inspect the tree with std::filesystem through host paths, while the helpers get the matching
 * Windows paths, so results are checked without relying on the helpers themselves. Read-only
 * entries, links, open handles and missing parents provoke the failures. Dialog tests answer the
 * modal folder browser from a second thread or through an installed answer function, and the
 * access tests read the DACL back after each change.
 */
#include "shared/foundation/KSFile.h"

#include "platform/com/Com.h"
#include "platform/file/File.h"
#include "platform/file/Path.h"
#include "platform/rt/Memory.h"
#include "platform/rt/WinError.h"
#include "platform/security/AccessControl.h"
#include "platform/security/Identity.h"
#include "platform/shell/FolderBrowser.h"
#include "platform/shell/Shell.h"
#include "platform/ui/dialogs/Dialog.h"
#include "platform/ui/window/ModalTest.h"
#include "platform/ui/window/Window.h"
#include "platform/sync/Handle.h"
#include "platform/text/Text.h"
#include "support/HeadlessWindows.h"
#include "support/TempRoot.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace win;

// Gives the tests one mapping between the two path forms: L("a/b") is the host path of what the
// helpers see as C:\a\b.
class KSFileTest : public kes::test::TempRoot {
protected:
    std::string L(const std::string& relative) const { return RootPath() + "/drive_c/" + relative; }
    void Write(const std::string& relative, const std::string& text = "x") {
        // Parents are made first because an output stream creates a file but no folders; with them
        // in place a test can name a deeply nested file in one call.
        fs::create_directories(fs::path(L(relative)).parent_path());
        std::ofstream(L(relative)) << text;
    }
    // Turns the list into standard strings so that whole results, order included, can be compared
    // with one EXPECT_EQ.
    static std::vector<std::u16string> Texts(const std::vector<CKSString>& list) {
        std::vector<std::u16string> out;
        for (const auto& s : list) out.emplace_back(static_cast<const WCHAR*>(s));
        return out;
    }
};

TEST_F(KSFileTest, CreateDirectoriesMakesMissingParents) {
    fs::create_directories(L("a"));
    EXPECT_TRUE(KSCreateDirectories(u"C:\\a\\b\\c", nullptr));  // the two last are missing
    EXPECT_TRUE(fs::is_directory(L("a/b/c")));
    EXPECT_TRUE(KSCreateDirectories(u"C:\\a\\b\\c", nullptr));  // exists: true at once
    EXPECT_TRUE(KSCreateDirectories(u"C:/x/y/z/", nullptr));     // slashes and a trailing separator
    EXPECT_TRUE(fs::is_directory(L("x/y/z")));

    ::setenv("KES_TEST_LOGS", "C:\\logs", 1);
    // The variable stands for C:\logs, which does not exist yet, so three levels have to be
    // created after the expansion.
    EXPECT_TRUE(KSCreateDirectories(u"%KES_TEST_LOGS%\\agent\\old", nullptr));
    EXPECT_TRUE(fs::is_directory(L("logs/agent/old")));
    ::unsetenv("KES_TEST_LOGS");

    // A file where a folder should be: neither the name itself nor anything below it is a folder.
    Write("file");
    EXPECT_FALSE(KSCreateDirectories(u"C:\\file", nullptr));
    EXPECT_FALSE(KSCreateDirectories(u"C:\\file\\sub", nullptr));
    // A null path is refused with false.
    EXPECT_FALSE(KSCreateDirectories(nullptr, nullptr));
}

TEST_F(KSFileTest, DeleteDirectoryRemovesReadOnlyFilesAndLinksButNotTheirTargets) {
    Write("tree/a.txt");
    Write("tree/sub/deep/b.txt");
    Write("tree/sub/ro.txt");
    ::chmod(L("tree/sub/ro.txt").c_str(), 0444);
    fs::create_directories(L("tree/rodir"));
    // The file goes in before the folder loses its write permission; the other way round the setup
    // itself could not create it. Deleting c.txt later needs the folder made writable again, not
    // just the file.
    Write("tree/rodir/c.txt");
    ::chmod(L("tree/rodir").c_str(), 0555);
    // A link to a folder outside the tree, and one to a file outside it.
    Write("outside/keep.txt", "precious");
    ::chmod(L("outside/keep.txt").c_str(), 0444);
    // One link sits deep in the tree and one at its top, covering both a folder link and a file
    // link, each with its target outside the tree.
    fs::create_directory_symlink(L("outside"), L("tree/sub/link"));
    fs::create_symlink(L("outside/keep.txt"), L("tree/filelink"));

    EXPECT_TRUE(KSDeleteDirectory(u"C:\\tree"));
    // symlink_status looks at the entry itself, so a leftover link would count as existing even if
    // its target were gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(L("tree"))));
    ASSERT_TRUE(fs::exists(L("outside/keep.txt")));
    std::ifstream in(L("outside/keep.txt"));
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "precious");
    // The target was made read-only above. Finding the write bit still off shows that clearing the
    // read-only state did not reach through the link.
    EXPECT_EQ(fs::status(L("outside/keep.txt")).permissions() & fs::perms::owner_write, fs::perms::none);

    // The tree given as a link: the link goes, its target stays whole.
    fs::create_directory_symlink(L("outside"), L("alias"));
    // The trailing backslash must not make the path mean the link's target instead of the link.
    EXPECT_TRUE(KSDeleteDirectory(u"C:\\alias\\"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(L("alias"))));
    EXPECT_TRUE(fs::exists(L("outside/keep.txt")));

    // A tree that never existed counts as gone and gives true, whereas an empty or null path names
    // nothing and gives false.
    EXPECT_TRUE(KSDeleteDirectory(u"C:\\never\\was"));
    EXPECT_FALSE(KSDeleteDirectory(u""));
    EXPECT_FALSE(KSDeleteDirectory(nullptr));
}

TEST_F(KSFileTest, DeleteDirectoryFailsWhenSomethingInsideStays) {
    Write("busy/held.txt");
    Write("busy/other.txt");
    // Sharing leaves out FILE_SHARE_DELETE, so the file cannot be deleted while this handle is
    // open.
    HANDLE held = CreateFileW(u"C:\\busy\\held.txt", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(KSDeleteDirectory(u"C:\\busy"));
    EXPECT_TRUE(fs::exists(L("busy/held.txt")));
    CloseHandle(held);
    // With the handle closed the same call succeeds, whether or not the failed attempt already
    // removed other.txt.
    EXPECT_TRUE(KSDeleteDirectory(u"C:\\busy"));
}

TEST_F(KSFileTest, CopyDirectoryWithAndWithoutRecursionAndCopyErrors) {
    Write("src/a.txt", "A");
    Write("src/b.txt", "B");
    Write("src/sub/c.txt", "C");
    DWORD error = 0;
    ASSERT_TRUE(KSCopyDirectory(u"C:\\src", u"C:\\flat", false, true, nullptr, &error));
    // On success the error value is the code that ended the listing, not 0, so callers must go by
    // the return value.
    EXPECT_EQ(error, ERROR_NO_MORE_FILES);
    EXPECT_TRUE(fs::exists(L("flat/a.txt")));
    // Without recursion the subfolder is left out altogether, not created empty.
    EXPECT_FALSE(fs::exists(L("flat/sub")));

    // The source may end in a backslash; the copied paths still come out right.
    ASSERT_TRUE(KSCopyDirectory(u"C:\\src\\", u"C:\\deep", true, true, nullptr, &error));
    EXPECT_TRUE(fs::exists(L("deep/sub/c.txt")));

    // A read-only file in the way cannot be overwritten.
    Write("blocked/a.txt", "old");
    ::chmod(L("blocked/a.txt").c_str(), 0444);
    // With stopOnCopyError set, the first file that cannot be overwritten ends the copy and its
    // error is handed back.
    EXPECT_FALSE(KSCopyDirectory(u"C:\\src", u"C:\\blocked", true, true, nullptr, &error));
    EXPECT_EQ(error, ERROR_ACCESS_DENIED);
    // The same obstacle with stopOnCopyError off: a.txt is skipped, and b.txt and the subfolder's
    // c.txt still arrive, so the call counts as a success.
    EXPECT_TRUE(KSCopyDirectory(u"C:\\src", u"C:\\blocked", true, false, nullptr, &error));  // passed over
    EXPECT_TRUE(fs::exists(L("blocked/b.txt")));
    EXPECT_TRUE(fs::exists(L("blocked/sub/c.txt")));

    EXPECT_FALSE(KSCopyDirectory(u"C:\\nosource", u"C:\\nodest", true, true, nullptr, &error));
    EXPECT_EQ(error, ERROR_PATH_NOT_FOUND);
    // Only the last level of the destination may be missing here: C:\missing does not exist, so
    // C:\missing\parent is not created. KSCreateDirectories, by contrast, makes missing parents.
    EXPECT_FALSE(KSCopyDirectory(u"C:\\src", u"C:\\missing\\parent", true, true, nullptr, &error));
    EXPECT_EQ(error, ERROR_PATH_NOT_FOUND);
}

TEST_F(KSFileTest, FindFilesAndFindFile) {
    Write("keys/b.pem");
    Write("keys/a.PEM");
    Write("keys/notes.txt");
    fs::create_directories(L("keys/old.pem"));
    // The pattern ignores case, so a.PEM matches *.pem, and the names come back without the
    // folder.
    EXPECT_EQ(Texts(KSFindFiles(u"C:\\keys", u"*.pem")),
              (std::vector<std::u16string>{u"a.PEM", u"b.pem", u"old.pem"}));  // folders match too
    EXPECT_EQ(Texts(KSFindFiles(u"C:\\keys\\", u"*.txt")), (std::vector<std::u16string>{u"notes.txt"}));
    fs::create_directories(L("empty"));
    // An empty folder and a missing one give the same empty list, so a caller cannot tell them
    // apart by the result.
    EXPECT_TRUE(KSFindFiles(u"C:\\empty", u"*.pem").empty());
    EXPECT_TRUE(KSFindFiles(u"C:\\nowhere", u"*.pem").empty());

    // Two files share the name. "one" is listed before "three", so the search goes down through
    // one\two and returns that match although the other lies nearer the top.
    Write("tree/one/two/target.dll");
    Write("tree/three/target.dll");
    Write("tree/zzz.txt");
    CKSString found;
    // The name exists only in subfolders, so a search without recursion must not find it.
    EXPECT_FALSE(KSFindFile(u"C:\\tree", u"target.dll", false, found));
    ASSERT_TRUE(KSFindFile(u"C:\\tree", u"target.dll", true, found));
    EXPECT_EQ(std::u16string(found), u"C:\\tree\\one\\two\\target.dll");  // depth-first, listing order
    // The name is matched without regard to case, and the path returned carries the spelling on
    // disk, zzz.txt. The folder's own backslash is not doubled.
    ASSERT_TRUE(KSFindFile(u"C:\\tree\\", u"ZZZ.TXT", true, found));
    EXPECT_EQ(std::u16string(found), u"C:\\tree\\zzz.txt");
    EXPECT_FALSE(KSFindFile(u"C:\\tree", u"absent.dll", true, found));
    EXPECT_EQ(test::OpenHandleCount(), 0u);  // every search closed its handles
}

TEST_F(KSFileTest, ExistenceSizesAndWritability) {
    // The sizes are chosen so that a wrong sum shows what was counted: 1500 + 24 = 1524 is
    // expected, and including .hidden would give 1624.
    Write("d/f.bin", std::string(1500, 'x'));
    Write("d/.hidden", std::string(100, 'x'));
    Write("d/s/g.bin", std::string(24, 'x'));
    struct Case {
        const char16_t* path;
        bool folder, exists;
    } cases[] = {
        {u"C:\\d", true, true}, {u"C:\\d\\", true, true}, {u"C:\\d\\f.bin", false, true},
        {u"C:\\none", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KSDirectoryExists(c.path), c.folder) << Utf16ToUtf8(c.path);
        EXPECT_EQ(KSFileExists(c.path), c.exists) << Utf16ToUtf8(c.path);
    }
    // A narrow literal selects the 8-bit overload, here also with a trailing backslash.
    EXPECT_TRUE(KSDirectoryExists("C:\\d\\s\\"));
    // The cast picks the overload; a bare nullptr would fit both pointer types and not compile.
    EXPECT_FALSE(KSDirectoryExists(static_cast<const char*>(nullptr)));

    EXPECT_EQ(KSGetFileSize(u"C:\\d\\f.bin"), 1500);
    EXPECT_EQ(KSGetFileSize(u"C:\\d\\missing.bin"), -1);
    // Share mode 0 refuses every other open while the handle lives, so the size cannot be read and
    // the result is the same -1 as for a missing file.
    HANDLE locked = CreateFileW(u"C:\\d\\f.bin", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(KSGetFileSize(u"C:\\d\\f.bin"), -1);
    CloseHandle(locked);

    ULARGE_INTEGER total{};
    ASSERT_TRUE(KSGetFolderSize(u"C:\\d", total));
    EXPECT_EQ(total.QuadPart, 1524u);  // dot names passed over
    EXPECT_FALSE(KSGetFolderSize(u"C:\\none", total));

    EXPECT_TRUE(KSCanWriteFile(u"C:\\d\\f.bin"));
    EXPECT_EQ(fs::file_size(L("d/f.bin")), 1500u);  // appended nothing
    EXPECT_TRUE(KSCanWriteFile(u"C:\\d\\new.log"));
    EXPECT_FALSE(fs::exists(L("d/new.log")));  // made and deleted again
    // The probe creates only the file, never its folder, so a missing parent means not writable.
    EXPECT_FALSE(KSCanWriteFile(u"C:\\none\\new.log"));
    ::chmod(L("d/f.bin").c_str(), 0444);
    EXPECT_FALSE(KSCanWriteFile(u"C:\\d\\f.bin"));
}

TEST_F(KSFileTest, ModuleDirectoryAndFolderBrowser) {
    // The program's path is set by hand, so the expected folder does not depend on where the test
    // binary lies.
    test::SetModuleFileName(u"C:\\Program Files\\Kestrova\\KestrovaAgent.exe");
    CKSString folder;
    ASSERT_TRUE(KSGetModuleDirectory(folder));
    EXPECT_EQ(std::u16string(folder), u"C:\\Program Files\\Kestrova");
    test::SetModuleFileName(u"");

    fs::create_directories(L("Logs"));
    WCHAR path[MAX_PATH] = {};
    {
        // Nobody answers for the user: the browser's window is there, and Cancel is pressed.
        std::thread person([] {
            // KSBrowseForFolder blocks this thread until its window closes, so the button press
            // has to come from another one. The wait is limited to 10000 milliseconds.
            if (HWND box = test::WaitForModal(10000)) test::PressButton(box, IDCANCEL);
        });
        EXPECT_FALSE(KSBrowseForFolder(nullptr, u"Log folder", path));
        person.join();
    }
    // From here on a function answers in place of a user: a path stands for a choice and an empty
    // optional for cancelling.
    test::SetFolderBrowserAnswer([](const std::u16string&) { return std::optional<std::u16string>(u"C:\\Logs"); });
    ASSERT_TRUE(KSBrowseForFolder(nullptr, u"Log folder", path));
    EXPECT_EQ(std::u16string(path), u"C:\\Logs\\");  // ends in a backslash
    test::SetFolderBrowserAnswer([](const std::u16string&) { return std::optional<std::u16string>(u"C:\\"); });
    ASSERT_TRUE(KSBrowseForFolder(nullptr, u"Log folder", path));
    EXPECT_EQ(std::u16string(path), u"C:\\");
    test::SetFolderBrowserAnswer([](const std::u16string&) { return std::optional<std::u16string>(); });
    EXPECT_FALSE(KSBrowseForFolder(nullptr, u"Log folder", path));
    test::SetFolderBrowserAnswer(nullptr);
}

class KSFileBrowseTest : public kes::test::HeadlessWindows {};

// Drives the real browser window: for each start folder the second thread notes what is selected
// and then presses OK, so the result must be the start folder in its normal form, with exactly one
// backslash at the end.
TEST_F(KSFileBrowseTest, TheFolderBrowserStartsAtTheGivenFolder) {
    std::filesystem::create_directories(RootPath() + "/drive_c/Logs/Kestrova");
    struct Case {
        const char16_t* start;
        const char16_t* shown;   // the selection when the browser is up
        const char16_t* result;  // after OK
    } cases[] = {
        {u"C:\\Logs\\Kestrova\\", u"C:\\Logs\\Kestrova", u"C:\\Logs\\Kestrova\\"},
        {u"C:\\Logs", u"C:\\Logs", u"C:\\Logs\\"},
        {u"C:\\", u"C:\\", u"C:\\"},
    };
    for (const Case& c : cases) {
        WCHAR path[MAX_PATH] = {};
        // The added 1 copies the terminator too. The buffer serves both as the start folder and as
        // the place for the answer, so it is refilled for each case.
        std::char_traits<WCHAR>::copy(path, c.start, std::char_traits<WCHAR>::length(c.start) + 1);
        std::u16string shown;
        std::thread person([&] {
            HWND box = test::WaitForModal(10000);
            if (!box) return;
            WCHAR text[MAX_PATH] = {};
            GetDlgItemTextW(box, detail::kBrowsePath, text, MAX_PATH);
            // The selection is read before the button is pressed, because the window is gone
            // afterwards. The main thread reads the text only after join, so the two never touch
            // it at once.
            shown = text;
            test::PressButton(box, IDOK);
        });
        const bool chosen = KSBrowseForFolder(nullptr, u"Log folder", path);
        person.join();
        EXPECT_EQ(shown, c.shown);
        EXPECT_TRUE(chosen);
        EXPECT_EQ(std::u16string(path), c.result);
    }
    // An empty buffer starts at the computer, which has no path: OK stays refused, Cancel ends it.
    WCHAR empty[MAX_PATH] = {};
    // Starts as true so that the test also fails when the window never appears and the thread
    // returns early.
    bool okEnabled = true;
    std::thread person([&] {
        HWND box = test::WaitForModal(10000);
        if (!box) return;
        okEnabled = IsWindowEnabled(GetDlgItem(box, IDOK)) != FALSE;
        test::PressButton(box, IDCANCEL);
    });
    EXPECT_FALSE(KSBrowseForFolder(nullptr, u"Log folder", empty));
    person.join();
    EXPECT_FALSE(okEnabled);
}

TEST_F(KSFileTest, ShortcutsNeedComAndWriteTheLink) {
    // COM is initialised per thread, so a fresh thread is certain to lack it whatever the test's
    // own thread has done. It is joined before this thread initialises COM.
    std::thread([] {
        // Without COM on this thread the shell link cannot be made.
        EXPECT_EQ(KSCreateShortcut(u"C:\\a.exe", u"", u"C:\\a.lnk", nullptr, 0, u"A"), E_FAIL);
    }).join();
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    EXPECT_EQ(KSCreateShortcut(u"C:\\Kestrova\\k.exe", u"/silent", u"C:\\k.lnk", u"C:\\Kestrova\\k.ico", 1,
                               u"Kestrova"),
              S_OK);
    // The saved link is readable text here, with one Name=value entry for each property, so plain
    // searches can check it.
    std::ifstream in(L("k.lnk"));
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("Target=C:\\Kestrova\\k.exe"), std::string::npos);
    EXPECT_NE(text.find("Arguments=/silent"), std::string::npos);
    EXPECT_NE(text.find("Description=Kestrova"), std::string::npos);
    // A failure to save comes back as the HRESULT form of the Win32 error, distinct from the
    // E_FAIL given when the shell link object cannot be made.
    EXPECT_EQ(KSCreateShortcut(u"C:\\k.exe", u"", u"C:\\nofolder\\k.lnk", nullptr, 0, u""),
              HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
    CoUninitialize();
}

TEST_F(KSFileTest, FileAndProductVersionsFromSidecars) {
    Write("app/viewer.exe", "binary");
    // The version record comes from a text file beside the program: the bare first line gives the
    // file version and the ProductVersion line the product version. They differ, so mixing up the
    // two functions would show.
    Write("app/viewer.exe.version", "5.4.3.2\nProductVersion=5.4\n");
    Write("app/plain.exe", "binary");
    Write("app/broken.exe", "binary");
    Write("app/broken.exe.version", "not a version");
    CKSVersion v;
    // Starts at a value other than 0, so the check below proves that success really writes 0.
    DWORD error = 99;
    ASSERT_TRUE(KSGetFileVersion(v, u"C:\\app\\viewer.exe", &error));
    EXPECT_EQ(error, 0u);
    EXPECT_EQ((std::vector<int>{v.m_major, v.m_minor, v.m_build, v.m_revision}), (std::vector<int>{5, 4, 3, 2}));
    EXPECT_EQ(v.m_text[0], 0);
    ASSERT_TRUE(KSGetProductVersion(v, u"C:\\app\\viewer.exe", &error));
    // The product version has only two parts, 5.4; the missing build and revision read as 0.
    EXPECT_EQ((std::vector<int>{v.m_major, v.m_minor, v.m_build, v.m_revision}), (std::vector<int>{5, 4, 0, 0}));

    struct Case {
        const char16_t* path;
        DWORD error;
    } cases[] = {
        {u"C:\\app\\plain.exe", ERROR_RESOURCE_TYPE_NOT_FOUND},
        {u"C:\\app\\broken.exe", ERROR_RESOURCE_TYPE_NOT_FOUND},
        {u"C:\\app\\missing.exe", ERROR_FILE_NOT_FOUND},
    };
    for (const auto& c : cases) {
        // Filled with non-zero parts before each call, which makes the zero sum below proof that a
        // failed read clears the old version.
        v = CKSVersion(u"1.2.3.4");
        EXPECT_FALSE(KSGetFileVersion(v, c.path, &error)) << Utf16ToUtf8(c.path);
        EXPECT_EQ(error, c.error) << Utf16ToUtf8(c.path);
        EXPECT_EQ(v.m_major + v.m_minor + v.m_build + v.m_revision, 0);  // cleared
    }
    // The error pointer may be null on the failing path too.
    EXPECT_FALSE(KSGetFileVersion(v, u"C:\\app\\missing.exe", nullptr));
}

// The explicit entries of the object's DACL, in order.
std::vector<detail::AceEntry> DaclOf(const WCHAR* path) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetNamedSecurityInfoW(path, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd) !=
        ERROR_SUCCESS)
        return {};
    // The ACL lies inside the descriptor's memory, so the entries are read out before LocalFree
    // releases it.
    std::vector<detail::AceEntry> aces = detail::ReadAcl(dacl);
    LocalFree(sd);
    return aces;
}

// Gives the first entry with this SID and type, or null. The pointer refers into the caller's
// vector and is invalid once that vector is assigned again, so the tests look the entry up anew
// after each DaclOf.
const detail::AceEntry* Find(const std::vector<detail::AceEntry>& aces, const detail::SidBytes& sid, BYTE type) {
    for (const auto& a : aces)
        if (a.sid == sid && a.type == type) return &a;
    return nullptr;
}

TEST_F(KSFileTest, ObjectAccessEntriesAreAddedAndReadBack) {
    Write("shared/data.txt");
    const WCHAR* folder = u"C:\\shared";
    // A SID built from a user number needs no account of that name, and the identity made below
    // with the same number 2030 matches it.
    detail::SidBytes reader = detail::SidForUid(2030);

    // By SID, inherited by files and subfolders.
    ASSERT_EQ(KSAddObjectAccess(folder, SE_FILE_OBJECT, reinterpret_cast<LPWSTR>(reader.data()), TRUSTEE_IS_SID,
                                FILE_GENERIC_READ, GRANT_ACCESS, SUB_CONTAINERS_AND_OBJECTS_INHERIT),
              ERROR_SUCCESS);
    auto aces = DaclOf(folder);
    const detail::AceEntry* allowed = Find(aces, reader, ACCESS_ALLOWED_ACE_TYPE);
    ASSERT_NE(allowed, nullptr);
    EXPECT_EQ(allowed->mask, FILE_GENERIC_READ);
    // SUB_CONTAINERS_AND_OBJECTS_INHERIT must come back as both inheritance flags: one for files,
    // one for subfolders.
    EXPECT_EQ(allowed->flags, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
    const detail::Identity who = test::MakeIdentity(u"erin", 2030, false);
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_EQ(GetNamedSecurityInfoW(folder, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                                    &sd),
              ERROR_SUCCESS);
    // Beyond reading the entry back, this runs an access check for a user with that SID and
    // expects exactly the read rights asked for.
    EXPECT_EQ(detail::GrantedAccess(who, nullptr, dacl, FILE_GENERIC_READ, detail::FileGenericMapping()),
              FILE_GENERIC_READ);
    LocalFree(sd);

    // A second grant adds to the trustee's entry; by name, a denying entry goes first.
    ASSERT_EQ(KSAddObjectAccess(folder, SE_FILE_OBJECT, reinterpret_cast<LPWSTR>(reader.data()), TRUSTEE_IS_SID,
                                FILE_GENERIC_WRITE, GRANT_ACCESS, SUB_CONTAINERS_AND_OBJECTS_INHERIT),
              ERROR_SUCCESS);
    WCHAR everyone[] = u"Everyone";
    ASSERT_EQ(KSAddObjectAccess(folder, SE_FILE_OBJECT, everyone, TRUSTEE_IS_NAME, FILE_GENERIC_WRITE, DENY_ACCESS,
                                NO_INHERITANCE),
              ERROR_SUCCESS);
    aces = DaclOf(folder);
    ASSERT_FALSE(aces.empty());
    // The denying entry was added last but must stand first, since an access check goes through
    // the entries in order and an earlier allowing entry could otherwise win.
    EXPECT_EQ(aces.front().type, ACCESS_DENIED_ACE_TYPE);
    EXPECT_EQ(aces.front().sid, detail::EveryoneSid());
    EXPECT_EQ(aces.front().mask, FILE_GENERIC_WRITE);
    allowed = Find(aces, reader, ACCESS_ALLOWED_ACE_TYPE);
    ASSERT_NE(allowed, nullptr);
    // GRANT_ACCESS joins the new rights to the old ones: the mask is read and write together, not
    // just the write rights of the second call.
    EXPECT_EQ(allowed->mask, FILE_GENERIC_READ | FILE_GENERIC_WRITE);

    // Revoking removes the trustee's entries; the others stay.
    ASSERT_EQ(KSAddObjectAccess(folder, SE_FILE_OBJECT, reinterpret_cast<LPWSTR>(reader.data()), TRUSTEE_IS_SID, 0,
                                REVOKE_ACCESS, NO_INHERITANCE),
              ERROR_SUCCESS);
    aces = DaclOf(folder);
    EXPECT_EQ(Find(aces, reader, ACCESS_ALLOWED_ACE_TYPE), nullptr);
    EXPECT_NE(Find(aces, detail::EveryoneSid(), ACCESS_DENIED_ACE_TYPE), nullptr);
}

// Makes each call fail for a different reason and then compares the DACL with the one read at the
// start, so a partly applied change would show.
TEST_F(KSFileTest, ObjectAccessFailuresLeaveTheDaclAlone) {
    Write("private/notes.txt");
    const WCHAR* file = u"C:\\private\\notes.txt";
    const auto before = DaclOf(file);
    // DaclOf returns an empty list on failure; without this check two failed reads would compare
    // as equal.
    ASSERT_FALSE(before.empty());
    WCHAR everyone[] = u"Everyone", nobody[] = u"no-such-account-here";
    // One row for each failing step, with the error it must report; the text names the row when an
    // expectation fails.
    struct Case {
        const char* what;
        const WCHAR* name;
        SE_OBJECT_TYPE type;
        LPWSTR trustee;
        DWORD error;
    };
    const Case cases[] = {
        {"null name", nullptr, SE_FILE_OBJECT, everyone, ERROR_INVALID_PARAMETER},
        {"missing file", u"C:\\private\\missing.txt", SE_FILE_OBJECT, everyone, ERROR_FILE_NOT_FOUND},
        {"unknown trustee", file, SE_FILE_OBJECT, nobody, ERROR_NONE_MAPPED},
        {"registry key", u"MACHINE\\SOFTWARE", SE_REGISTRY_KEY, everyone, ERROR_NOT_SUPPORTED},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KSAddObjectAccess(c.name, c.type, c.trustee, TRUSTEE_IS_NAME, FILE_GENERIC_READ, GRANT_ACCESS,
                                    NO_INHERITANCE),
                  c.error)
            << c.what;
    {
        // Only the owner or an administrator may change the rights.
        test::ScopedIdentity user(test::MakeIdentity(u"dave", 1023, false));
        EXPECT_EQ(KSAddObjectAccess(file, SE_FILE_OBJECT, everyone, TRUSTEE_IS_NAME, FILE_GENERIC_READ, GRANT_ACCESS,
                                    NO_INHERITANCE),
                  ERROR_ACCESS_DENIED);
    }
    const auto after = DaclOf(file);
    // Stops the test on a different count, so the loop below cannot index past the end of the
    // earlier list.
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(after[i].sid, before[i].sid);
        EXPECT_EQ(after[i].mask, before[i].mask);
        EXPECT_EQ(after[i].type, before[i].type);
    }
}

}  // namespace
