/*
 * Checks how a file is opened, measured and appended to through Windows-form paths, with the real
 * files made and read back on the Linux side. The fixture maps the logs folder once, and the tests
 * then compare what AppendFile reports with what lies in that folder. One test runs a table of
 * starting states through OpenExisting; the other follows a file from missing to written twice.
 */
#include "platform/file/AppendFile.h"

#include "platform/file/Path.h"
#include "support/TempRoot.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;

class AppendFileTest : public kes::test::TempRoot {
protected:
    // The base SetUp runs first, so that the path is mapped after the base fixture has done its
    // own preparation.
    void SetUp() override {
        TempRoot::SetUp();
        folder = win::ToLinuxPath(u"C:\\logs");
        fs::create_directories(folder);
    }
    // Read in binary, so that the CR LF pairs are compared byte for byte.
    std::string Contents(const std::string& name) const {
        std::ifstream in(folder + "/" + name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    std::string folder;
};

TEST_F(AppendFileTest, OpenExistingMeasuresWhatIsThere) {
    struct Case {
        const char* name;
        const char16_t* path;
        void (*make)(const std::string& folder);
        std::optional<std::uint64_t> size;
        bool open;
    } cases[] = {
        {"no file", u"C:\\logs\\a.log", [](const std::string&) {}, std::nullopt, false},
        {"a file", u"C:\\logs\\a.log", [](const std::string& f) { std::ofstream(f + "/a.log") << "12345"; }, 5, true},
        {"a file of another case", u"C:\\LOGS\\A.LOG",
         [](const std::string& f) { std::ofstream(f + "/a.log") << "12"; }, 2, true},
        {"a read-only file", u"C:\\logs\\a.log",
         [](const std::string& f) {
             // The unnamed stream is destroyed at the end of this statement, so the three bytes
             // are in the file before its write permission goes.
             std::ofstream(f + "/a.log") << "123";
             fs::permissions(f + "/a.log", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
         },
         3, false},
        {"a folder", u"C:\\logs\\a.log", [](const std::string& f) { fs::create_directories(f + "/a.log"); },
         std::nullopt, false},
        {"no folder", u"C:\\nowhere\\a.log", [](const std::string&) {}, std::nullopt, false},
        {"no path", u"", [](const std::string&) {}, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share the name a.log, and one makes it a folder, so each starts from an empty
        // folder.
        fs::remove_all(folder);
        fs::create_directories(folder);
        c.make(folder);
        win::AppendFile file;
        file.SetPath(c.path);
        EXPECT_EQ(file.OpenExisting(), c.size);
        EXPECT_EQ(file.IsOpen(), c.open);
        // Append must succeed exactly when the file was left open: the read-only file is measured
        // as 3 bytes but refuses text.
        EXPECT_EQ(file.Append(u"x"), c.open);
    }
}

TEST_F(AppendFileTest, OpenMakesTheFileAndTextIsWrittenInTextMode) {
    win::AppendFile file;
    file.SetPath(u"C:\\logs\\a.log");
    ASSERT_FALSE(file.OpenExisting());
    ASSERT_TRUE(file.Open());
    EXPECT_TRUE(file.Append(u"one\ntwo \u00e9 \u20ac\n"));
    file.Close();
    EXPECT_FALSE(file.IsOpen());
    // "one" with CR LF is 5 bytes, and "two ", the single byte e9, a space, '?' and CR LF are 9.
    EXPECT_EQ(file.OpenExisting(), 14u);  // in bytes, with the CRs
    EXPECT_TRUE(file.Append(u"three\n"));
    file.Close();
    EXPECT_EQ(Contents("a.log"), "one\r\ntwo \xe9 ?\r\nthree\r\n");
    // No folder: nothing is made.
    file.SetPath(u"C:\\nowhere\\a.log");
    // Open may create the file but not the folders on its way.
    EXPECT_FALSE(file.Open());
    EXPECT_FALSE(fs::exists(win::ToLinuxPath(u"C:\\nowhere")));
}

}  // namespace
