/*
 * Checks the version functions against files written under a temporary root's drive_c/app, and
 * against the test program's own registered version. The fixture writes a file with an optional
 * sidecar, fetches its block by the size call followed by the copy call, and reads fields back
 * through VerQueryValueW. Expected values are the packed 16-bit halves of the version numbers.
 */
#include "platform/resources/Version.h"

#include "platform/file/Path.h"
#include "platform/text/Text.h"
#include "support/TempRoot.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace win;

// Registered before main, so the program has a record when the tests run. The product version is
// shorter than the file version, which shows that the second text is really used.
static const VersionResource kOwnVersion(u"9.1.0.12", u"9.1");

class VersionTest : public kes::test::TempRoot {
protected:
    // Writes the file, and the sidecar unless it is null, and returns the Windows path. The
    // streams are temporaries, so both files are closed and complete before the path is used.
    std::u16string Put(const std::string& name, const char* sidecar) {
        const std::string folder = RootPath() + "/drive_c/app";
        std::filesystem::create_directories(folder);
        std::ofstream(folder + "/" + name) << "binary";
        if (sidecar) std::ofstream(folder + "/" + name + ".version") << sidecar;
        return u"C:\\app\\" + Utf8ToUtf16(name);
    }
    std::vector<BYTE> Block(const std::u16string& path) {
        // Starts at a value other than 0 to show that the call resets it.
        DWORD handle = 7;
        const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
        EXPECT_EQ(handle, 0u);
        if (size == 0) return {};
        std::vector<BYTE> block(size);
        EXPECT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, block.data()));
        return block;
    }
    // The result points into the block, so keep the block in a variable while using it.
    static const VS_FIXEDFILEINFO* Fixed(const std::vector<BYTE>& block) {
        LPVOID p = nullptr;
        UINT n = 0;
        if (!VerQueryValueW(block.data(), u"\\", &p, &n) || n != sizeof(VS_FIXEDFILEINFO)) return nullptr;
        return static_cast<const VS_FIXEDFILEINFO*>(p);
    }
    static std::u16string String(const std::vector<BYTE>& block, const char16_t* query) {
        LPVOID p = nullptr;
        UINT n = 0;
        if (!VerQueryValueW(block.data(), query, &p, &n)) return u"<none>";
        return std::u16string(static_cast<const WCHAR*>(p), n ? n - 1 : 0);
    }
};

TEST_F(VersionTest, SidecarGivesTheRecord) {
    struct Case {
        const char* sidecar;
        DWORD fileMS, fileLS, productMS, productLS;
    } cases[] = {
        {"1.2.3.4\n", 0x00010002, 0x00030004, 0x00010002, 0x00030004},
        {"10.0\r\n", 0x000A0000, 0, 0x000A0000, 0},  // missing parts are 0
        {"2.5.0.7\nProductVersion=2.5\n", 0x00020005, 0x00000007, 0x00020005, 0},
        {"65535, 1, 2, 3", 0xFFFF0001, 0x00020003, 0xFFFF0001, 0x00020003},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sidecar);
        const auto block = Block(Put("tool.exe", c.sidecar));
        const VS_FIXEDFILEINFO* f = Fixed(block);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->dwSignature, VS_FFI_SIGNATURE);
        EXPECT_EQ(f->dwFileVersionMS, c.fileMS);
        EXPECT_EQ(f->dwFileVersionLS, c.fileLS);
        EXPECT_EQ(f->dwProductVersionMS, c.productMS);
        EXPECT_EQ(f->dwProductVersionLS, c.productLS);
        EXPECT_EQ(f->dwFileType, VFT_APP);
    }
}

TEST_F(VersionTest, StringsTranslationAndShortBuffers) {
    const auto block = Block(Put("viewer.dll", "3.1.4.1\nOriginalFilename=vnc.dll\nCompanyName=K\n"));
    LPVOID p = nullptr;
    UINT n = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), u"\\VarFileInfo\\Translation", &p, &n));
    ASSERT_EQ(n, 4u);
    EXPECT_EQ(static_cast<const WORD*>(p)[0], 0x0409);
    EXPECT_EQ(static_cast<const WORD*>(p)[1], 0x04B0);
    EXPECT_EQ(String(block, u"\\StringFileInfo\\040904b0\\OriginalFilename"), u"vnc.dll");
    EXPECT_EQ(String(block, u"\\StringFileInfo\\040904B0\\FileVersion"), u"3.1.4.1");
    EXPECT_EQ(String(block, u"\\StringFileInfo\\040904b0\\CompanyName"), u"K");
    EXPECT_EQ(String(block, u"\\StringFileInfo\\040904b0\\Missing"), u"<none>");
    // Only the 040904b0 table exists; another language finds nothing even for a known name.
    EXPECT_EQ(String(block, u"\\StringFileInfo\\04070000\\FileVersion"), u"<none>");
    // Without a sidecar line the original name is the file's own.
    EXPECT_EQ(String(Block(Put("x.exe", "1")), u"\\StringFileInfo\\040904b0\\OriginalFilename"), u"x.exe");

    // A short buffer holds what fits, and queries stay inside it.
    const std::u16string path = u"C:\\app\\viewer.dll";
    // The filler past the copied part would be read as string data if a query went beyond the
    // shortened total.
    std::vector<BYTE> part(block.size(), 0xEE);
    // CompanyName is the last entry and takes 4 + 24 + 4 = 32 bytes, so losing 8 cuts into it
    // while the earlier entries stay whole.
    const DWORD shortSize = static_cast<DWORD>(block.size() - 8);
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, shortSize, part.data()));
    EXPECT_NE(Fixed(part), nullptr);
    EXPECT_EQ(String(part, u"\\StringFileInfo\\040904b0\\CompanyName"), u"<none>");
}

// A file without a sidecar, one whose version has no digits and one with a part above 65535 all
// count as having no record. For missing files the error of the attribute lookup comes through;
// the Put calls create the app folder, so only the last path lacks its folder.
TEST_F(VersionTest, FilesWithoutRecordsAndMissingFiles) {
    struct Case {
        std::u16string path;
        DWORD error;
    } cases[] = {
        {Put("plain.exe", nullptr), ERROR_RESOURCE_TYPE_NOT_FOUND},
        {Put("bad.exe", "one.two"), ERROR_RESOURCE_TYPE_NOT_FOUND},
        {Put("huge.exe", "1.70000"), ERROR_RESOURCE_TYPE_NOT_FOUND},
        {u"C:\\app\\missing.exe", ERROR_FILE_NOT_FOUND},
        {u"C:\\nofolder\\missing.exe", ERROR_PATH_NOT_FOUND},
    };
    for (const auto& c : cases) {
        DWORD handle = 0;
        EXPECT_EQ(GetFileVersionInfoSizeW(c.path.c_str(), &handle), 0u) << Utf16ToUtf8(c.path);
        EXPECT_EQ(GetLastError(), c.error) << Utf16ToUtf8(c.path);
    }
}

TEST_F(VersionTest, OwnProgramCarriesItsCompiledVersion) {
    WCHAR self[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
    // The program file has no ".exe" on disk; its Windows name has, and both are answered.
    const auto block = Block(self);
    const VS_FIXEDFILEINFO* f = Fixed(block);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->dwFileVersionMS, 0x00090001u);
    EXPECT_EQ(f->dwFileVersionLS, 0x0000000Cu);
    EXPECT_EQ(f->dwProductVersionMS, 0x00090001u);
    EXPECT_EQ(f->dwProductVersionLS, 0u);
}

}  // namespace
