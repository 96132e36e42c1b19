/*
 * Checks the file streams against the exact bytes on disk. The fixture's helpers write and read
 * those bytes with plain binary standard streams, so line-end conversion by the code under test
 * cannot hide a mistake on both sides. The tests cover wide output and input, the fail state,
 * FILE* modes with their errno values, and narrow streams. Output is closed before its bytes are
 * compared, since buffered text reaches the file only then.
 */
#include "platform/file/FileStream.h"
#include "platform/file/Path.h"
#include "support/TempRoot.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

namespace fs = std::filesystem;

// Paths go through win::ToLinuxPath in the helpers, so tests name files in Windows form
// throughout.
class FileStreamTest : public kes::test::TempRoot {
protected:
    // The bytes of the Linux file behind a Windows-form path.
    std::string Bytes(const char16_t* path) {
        std::ifstream in(win::ToLinuxPath(path), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // Creates the parent folders too, so a test can name a nested file directly.
    void Put(const char16_t* path, const std::string& bytes) {
        const std::string p = win::ToLinuxPath(path);
        fs::create_directories(fs::path(p).parent_path());
        std::ofstream(p, std::ios::binary) << bytes;
    }
    std::u16string ReadWide(const char16_t* path, std::ios_base::openmode mode) {
        // Stream buffer iterators take characters straight from the buffer and need no char16_t
        // locale facet.
        win::wifstream in(path, mode);
        // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a
        // value.
        EXPECT_TRUE(in.is_open());
        return std::u16string((std::istreambuf_iterator<char16_t>(in)), std::istreambuf_iterator<char16_t>());
    }
};

TEST_F(FileStreamTest, WideOutputWritesOneBytePerCharacter) {
    {
        win::wofstream out(u"C:\\log.txt");  // text mode
        ASSERT_TRUE(out.is_open());
        // U+00E9 fits in one byte and becomes E9; U+20AC is above 255 and becomes '?'.
        out << u"caf\u00e9 \u20ac\n" << u'x';
        out.write(u"\n", 1);
    }
    EXPECT_EQ(Bytes(u"C:\\log.txt"), "caf\xe9 ?\r\nx\r\n");
    {
        win::wofstream out(u"C:\\log.txt", std::ios_base::app);
        out << u"more\n";
    }
    EXPECT_EQ(Bytes(u"C:\\log.txt"), "caf\xe9 ?\r\nx\r\nmore\r\n");
    {
        win::wofstream out(u"C:\\log.txt", std::ios_base::out | std::ios_base::binary);
        out << u"a\nb";
    }
    EXPECT_EQ(Bytes(u"C:\\log.txt"), "a\nb");  // truncated, untranslated
}

TEST_F(FileStreamTest, WideInputWidensBytesAndFoldsLineEnds) {
    // A CR LF split by the buffer's edge and a CR on its own.
    std::string bytes(4095, 'a');
    bytes += "\r\nx\ry\r\n\xff\r";
    Put(u"C:\\in.txt", bytes);
    std::u16string want(4095, u'a');
    // Only a CR directly before LF disappears. The CR between x and y stays, and so does the last
    // one, which is held back until the next read finds the end.
    want += u"\nx\ry\n\u00ff\r";
    EXPECT_EQ(ReadWide(u"C:\\in.txt", std::ios_base::in), want);
    std::u16string raw(bytes.begin(), bytes.end());
    // Where char is signed, FF widens to FFFF; the cast brings it back to 00FF.
    for (char16_t& c : raw) c = static_cast<unsigned char>(c);
    EXPECT_EQ(ReadWide(u"C:\\in.txt", std::ios_base::binary), raw);

    win::wifstream in(u"C:\\in.txt");
    std::u16string line;
    std::getline(in, line, u'\n');
    EXPECT_EQ(line, std::u16string(4095, u'a'));
}

TEST_F(FileStreamTest, OpenFailuresSetTheFailState) {
    win::wifstream missing(u"C:\\nothing\\here.txt");
    EXPECT_FALSE(missing.is_open());
    EXPECT_TRUE(missing.fail());

    fs::create_directories(win::ToLinuxPath(u"C:\\folder"));
    win::wifstream folder(u"C:\\folder");
    EXPECT_TRUE(folder.fail());

    win::wofstream out;
    // With failbit in the exception mask, the setstate in open throws instead of only marking the
    // stream.
    out.exceptions(std::ios_base::failbit);
    EXPECT_THROW(out.open(u"C:\\no\\such\\folder\\f.txt"), std::ios_base::failure);
}

TEST_F(FileStreamTest, CRuntimeTextAndBinaryModes) {
    FILE* f = win::_wfopen(u"C:\\t.txt", u"w");
    ASSERT_NE(f, nullptr);
    fputs("one\ntwo\n", f);
    fclose(f);
    EXPECT_EQ(Bytes(u"C:\\t.txt"), "one\r\ntwo\r\n");

    // The path differs in case but must reach the same file, and b keeps the appended LF as it is.
    f = win::_wfsopen(u"c:\\T.TXT", u"a+b", win::_SH_DENYNO);
    ASSERT_NE(f, nullptr);
    fputs("3\n", f);
    fclose(f);
    EXPECT_EQ(Bytes(u"C:\\t.txt"), "one\r\ntwo\r\n3\n");

    Put(u"C:\\r.txt", std::string(8191, 'z') + "\r\n\r\r\nend\r");
    f = win::_wfopen(u"C:\\r.txt", u"rt");
    ASSERT_NE(f, nullptr);
    std::string read;
    for (int c; (c = fgetc(f)) != EOF;) read += static_cast<char>(c);
    fclose(f);
    // Of CR CR LF only the second CR is folded away, which leaves CR LF in the result.
    EXPECT_EQ(read, std::string(8191, 'z') + "\n\r\nend\r");
}

TEST_F(FileStreamTest, CRuntimeOpenErrors) {
    struct Case {
        const char16_t* path;
        const char16_t* mode;
        int error;
    } cases[] = {
        {u"C:\\missing.txt", u"r", ENOENT},
        {u"C:\\", u"r", EACCES},  // a folder
        {u"C:\\dir\\x.txt", u"w", ENOENT},
        {u"C:\\exists.txt", u"wx", EEXIST},
        {u"C:\\exists.txt", u"r, ccs=UTF-8", EINVAL},
        {u"C:\\exists.txt", u"q", EINVAL},
    };
    Put(u"C:\\exists.txt", "e");
    for (const Case& c : cases) {
        // Cleared so that an error left by the previous case cannot pass for this one.
        errno = 0;
        EXPECT_EQ(win::_wfopen(c.path, c.mode), nullptr);
        EXPECT_EQ(errno, c.error);
    }
}

TEST_F(FileStreamTest, NarrowStreamsOpenWindowsPaths) {
    // The length is given because the text holds a NUL, at which a plain literal would end: a, CR,
    // LF, b, NUL, c make 6.
    Put(u"C:\\Data\\n.bin", std::string("a\r\nb\0c", 6));
    std::ifstream in;
    win::OpenFileStream(in, u"c:\\data\\N.BIN", std::ios_base::binary);
    ASSERT_TRUE(in.is_open());
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
              std::string("a\r\nb\0c", 6));
    std::ifstream dir;
    win::OpenFileStream(dir, u"C:\\Data");
    EXPECT_TRUE(dir.fail());
    std::ofstream out;
    win::OpenFileStream(out, u"C:\\Data\\o.bin", std::ios_base::binary);
    out << "o";
    // Closing writes out the buffered byte before the file is read back.
    out.close();
    EXPECT_EQ(Bytes(u"C:\\Data\\o.bin"), "o");
}

}  // namespace
