/*
 * Checks whole-file reading and writing through Windows-form paths against real files on disk. The
 * fixture's helpers go through plain standard streams, so expected bytes are prepared and
 * inspected without the functions under test. Failures are exercised both ways: with throwing off
 * they must give an empty result or false, with it on an exception carrying the path and code.
 */
#include "shared/foundation/FileContents.h"

#include "platform/file/Path.h"
#include "shared/foundation/KesException.h"
#include "support/TempRoot.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

namespace fs = std::filesystem;

class FileContentsTest : public kes::test::TempRoot {
protected:
    void Put(const std::u16string& path, const std::string& bytes) {
        const std::string p = win::ToLinuxPath(path);
        fs::create_directories(fs::path(p).parent_path());
        std::ofstream(p, std::ios::binary) << bytes;
    }
    std::string Bytes(const std::u16string& path) {
        std::ifstream in(win::ToLinuxPath(path), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // The explicit length of 9 is needed because the data holds a zero byte, where a plain literal
    // conversion would stop after 4 characters.
    const std::string m_bytes = std::string("a\r\nb\0\xff\xe9z\n", 9);
};

TEST_F(FileContentsTest, ReadsBytesUnchanged) {
    Put(u"C:\\certs\\server.pem", m_bytes);
    // The path differs in case from the one written, so this also expects the lookup to ignore
    // case.
    EXPECT_EQ(kes::ReadFileContents(u"C:\\Certs\\SERVER.pem", true), m_bytes);
    std::u16string wide;
    // Going through unsigned char keeps 0xff as 0x00ff; a signed char would extend to 0xffff.
    for (unsigned char c : m_bytes) wide += static_cast<char16_t>(c);
    EXPECT_EQ(kes::ReadFileContentsW(u"C:\\certs\\server.pem", true), wide);

    // An empty file is a valid result, so nothing is thrown even with throwing on.
    Put(u"C:\\certs\\empty.pem", "");
    EXPECT_EQ(kes::ReadFileContents(u"C:\\certs\\empty.pem", true), "");
    EXPECT_EQ(kes::ReadFileContentsW(u"C:\\certs\\empty.pem", true), u"");
}

TEST_F(FileContentsTest, FilesThatCannotBeOpened) {
    // A directory exists but must still count as a file that can't be opened.
    fs::create_directories(win::ToLinuxPath(u"C:\\certs\\folder"));
    for (const std::u16string path : {u"C:\\certs\\missing.pem", u"C:\\nowhere\\x.pem", u"C:\\certs\\folder"}) {
        EXPECT_EQ(kes::ReadFileContents(path, false), "");
        EXPECT_EQ(kes::ReadFileContentsW(path, false), u"");
        try {
            kes::ReadFileContents(path, true);
            ADD_FAILURE() << "no exception";
        } catch (const kes::KesException& e) {
            EXPECT_EQ(e.GetMessage(), u"Can't open file '" + path + u"'");
            EXPECT_EQ(e.GetCode(), 1);
            EXPECT_STREQ(e.what(), "Kes exception");
        }
        EXPECT_THROW(kes::ReadFileContentsW(path, true), kes::KesException);
    }
    EXPECT_FALSE(kes::WriteFileContents(u"C:\\nowhere\\x.txt", u"x", false));
    try {
        kes::WriteFileContents(u"C:\\nowhere\\x.txt", u"x", true);
        ADD_FAILURE() << "no exception";
    } catch (const kes::KesException& e) {
        EXPECT_EQ(e.GetMessage(), u"Can't open file 'C:\\nowhere\\x.txt'");
        EXPECT_EQ(e.GetCode(), 1);
    }
}

TEST_F(FileContentsTest, WriteReplacesTheFileInBinary) {
    Put(u"C:\\out.txt", "a much longer old content");
    EXPECT_TRUE(kes::WriteFileContents(u"C:\\out.txt", u"new\ntext \u00e9\u20ac", true));
    // U+00E9 fits in one byte and stays 0xe9, while U+20AC does not fit and becomes a question
    // mark.
    EXPECT_EQ(Bytes(u"C:\\out.txt"), "new\ntext \xe9?");  // no CR, one byte each
    EXPECT_TRUE(kes::WriteFileContents(u"C:\\out.txt", u"", false));
    EXPECT_EQ(Bytes(u"C:\\out.txt"), "");
}

// The device opens normally but refuses the data, so false must come from the stream state after
// write and close, not from the open check.
TEST_F(FileContentsTest, WriteReportsAFullDisk) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    EXPECT_FALSE(kes::WriteFileContents(u"Z:\\dev\\full", std::u16string(5000, u'x'), false));
}

TEST(KesException, IsCopyable) {
    const kes::KesException a(u"message", 7);
    const kes::KesException b = a;
    EXPECT_EQ(b.GetMessage(), u"message");
    EXPECT_EQ(b.GetCode(), 7);
    const std::exception& base = b;
    EXPECT_STREQ(base.what(), "Kes exception");
}

}  // namespace
