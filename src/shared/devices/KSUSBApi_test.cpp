#include "shared/devices/KSUSBApi.h"

#include "platform/file/KnownFolders.h"
#include "platform/file/Path.h"
#include "shared/foundation/KSRegistry.h"
#include "support/TempRoot.h"

#include <filesystem>
#include <fstream>

namespace {

using namespace win;

class USBRedirectorVersionTest : public kes::test::TempRoot {
protected:
    // A program file with its version record beside it.
    static void Program(const std::u16string& windowsPath, const char* version) {
        const std::string path = ToLinuxPath(windowsPath);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path) << "program";
        if (version) std::ofstream(path + ".version") << version << "\n";
    }
    static void ImagePath(const char16_t* value) {
        CKSRegistry service(u"SYSTEM\\CurrentControlSet\\Services\\ksusbredirectorsrv", HKEY_LOCAL_MACHINE, true);
        ASSERT_TRUE(service.WriteString(u"ImagePath", value));
    }
    static std::u16string SystemCopy() { return KnownFolderPath(KnownFolder::System) + u"\\ksusbredirectorsrv.exe"; }
};

TEST_F(USBRedirectorVersionTest, TheServicePathComesFirstThenTheSystemFolder) {
    CKSVersion version(u"1.1.1.1");
    EXPECT_FALSE(KSGetUSBRedirectorVersion(&version));  // neither a service nor a system copy
    EXPECT_EQ(version.m_major, 1);
    EXPECT_EQ(version.m_revision, 1);

    Program(SystemCopy(), "6.12.0.7");
    ASSERT_TRUE(KSGetUSBRedirectorVersion(&version));  // no service key: the system folder
    EXPECT_EQ(version.m_major, 6);
    EXPECT_EQ(version.m_minor, 12);
    EXPECT_EQ(version.m_revision, 7);

    Program(u"C:\\Program Files\\Redirector\\ksusbredirectorsrv.exe", "6.13.2.0");
    ImagePath(u"C:\\Program Files\\Redirector\\ksusbredirectorsrv.exe");
    ASSERT_TRUE(KSGetUSBRedirectorVersion(&version));
    EXPECT_EQ(version.m_minor, 13);
    EXPECT_EQ(version.m_build, 2);
    EXPECT_TRUE(KSGetUSBRedirectorVersion(nullptr));

    // Taken exactly as stored: a quoted path is not a file, so the system copy answers.
    ImagePath(u"\"C:\\Program Files\\Redirector\\ksusbredirectorsrv.exe\"");
    ASSERT_TRUE(KSGetUSBRedirectorVersion(&version));
    EXPECT_EQ(version.m_minor, 12);
}

TEST_F(USBRedirectorVersionTest, AFileWithoutAVersionRecordIsFoundWithZeros) {
    Program(u"C:\\Redirector\\ksusbredirectorsrv.exe", nullptr);
    ImagePath(u"C:\\Redirector\\ksusbredirectorsrv.exe");
    CKSVersion version(u"9.9.9.9");
    ASSERT_TRUE(KSGetUSBRedirectorVersion(&version));
    EXPECT_EQ(version.m_major, 0);
    EXPECT_EQ(version.m_minor, 0);
}

}  // namespace
