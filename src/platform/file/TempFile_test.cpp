/*
 * Tests the temporary folder and file names against the real file system below the test root. The
 * path, once turned into a Linux path, is checked for its mode and place. Names are tried both
 * with a given number, which must create nothing, and with 0, which must create a new private file
 * even when links already occupy the likely names.
 */
#include "platform/file/Path.h"
#include "platform/file/TempFile.h"
#include "platform/rt/Clock.h"
#include "platform/rt/WinError.h"
#include "platform/text/Text.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

using namespace win;

namespace {

class TempFiles : public kes::test::TempRoot {};

std::u16string TempPath() {
    WCHAR buffer[MAX_PATH];
    // The length returned leaves out the terminator, so it is the string's size.
    DWORD n = GetTempPathW(MAX_PATH, buffer);
    return std::u16string(buffer, n);
}

TEST_F(TempFiles, TempPathIsPrivateAndEndsWithASeparator) {
    // With no buffer the call returns the size needed, terminator included, hence one more than
    // the path's length.
    DWORD need = GetTempPathW(0, nullptr);
    std::u16string path = TempPath();
    EXPECT_EQ(need, path.size() + 1);
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path.back(), u'\\');
    struct stat st;
    ASSERT_EQ(::stat(ToLinuxPath(path).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(ToLinuxPath(path).rfind(RootPath(), 0), 0u);  // under the platform root
}

TEST_F(TempFiles, NamesWithANumberAreOnlyMade) {
    WCHAR name[MAX_PATH];
    // The prefix is cut to three characters, and 0x12345 & 0xFFFF leaves 0x2345. A null prefix
    // adds nothing to the name.
    struct Case {
        const char16_t* prefix;
        UINT unique;
        const char16_t* file;
    } cases[] = {
        {u"kestrova", 0x1F, u"kes1F.TMP"},
        {u"ab", 0xABCD, u"abABCD.TMP"},
        {nullptr, 0x12345, u"2345.TMP"},  // only the low 16 bits count
    };
    const std::u16string folder = TempPath();
    for (const Case& c : cases) {
        ASSERT_NE(GetTempFileNameW(folder.c_str(), c.prefix, c.unique, name), 0u);
        EXPECT_EQ(std::u16string(name), folder + c.file);
        EXPECT_FALSE(std::filesystem::exists(ToLinuxPath(name)));
    }
    // The folder is looked up only when the number is 0, so this call needs 0 to reach the error.
    EXPECT_EQ(GetTempFileNameW(u"Z:\\no\\such\\folder", u"x", 0, name), 0u);
    EXPECT_EQ(GetLastError(), 267u);  // ERROR_DIRECTORY
}

TEST_F(TempFiles, UniqueFilesAreCreatedPrivatelyAndNeverThroughALink) {
    const std::u16string folder = TempPath();
    const std::string linuxFolder = ToLinuxPath(folder);
    const std::string victim = RootPath() + "/victim";
    std::ofstream(victim) << "keep";
    // Links for the numbers the next ticks will draw; a creation must step past them all.
    const UINT start = static_cast<UINT>(GetTickCount64() & 0xFFFF);
    std::set<UINT> planted;
    // Numbers come from a millisecond tick, so 300 links cover draws made within about 300 ms of
    // reading start.
    for (UINT i = 0; i < 300; ++i) {
        UINT n = (start + i) & 0xFFFF;
        // The generator skips 0 on wrapping, so no link is needed for it.
        if (n == 0) continue;
        char hex[8];
        std::snprintf(hex, sizeof hex, "%X", n);
        ASSERT_EQ(::symlink(victim.c_str(), (linuxFolder + "/tst" + hex + ".TMP").c_str()), 0);
        planted.insert(n);
    }
    WCHAR first[MAX_PATH], second[MAX_PATH];
    UINT a = GetTempFileNameW(folder.c_str(), u"tst", 0, first);
    UINT b = GetTempFileNameW(folder.c_str(), u"tst", 0, second);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    // The first file still exists, so the second call has to move on to another number.
    EXPECT_NE(a, b);
    EXPECT_EQ(planted.count(a), 0u);
    EXPECT_EQ(planted.count(b), 0u);
    for (const WCHAR* name : {first, second}) {
        struct stat st;
        // lstat looks at the name itself; stat would follow a link and could report a regular file
        // behind it.
        ASSERT_EQ(::lstat(ToLinuxPath(name).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(st.st_size, 0);
    }
    std::ifstream in(victim);
    std::string text;
    in >> text;
    EXPECT_EQ(text, "keep");
}

}  // namespace
