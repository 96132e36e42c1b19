/*
 * Tests how the redirector's service file is found and its version read, and how CKSUSBApi loads,
 * refuses and frees the library. Both fixtures build on a temporary root: the tests write program
 * files and version records into it, run the code, then check the returned version, the captured
 * log or the list of calls that reached the test library. CKSUSBApi is shared by the whole
 * process, so a test that takes an instance must release it, or the next one would get the old
 * binding instead of a fresh load.
 */
#include "shared/devices/KSUSBApi.h"

#include "platform/file/KnownFolders.h"
#include "platform/file/Path.h"
#include "shared/foundation/KSRegistry.h"
#include "platform/rt/Module.h"
#include "platform/rt/WinError.h"
#include "shared/logging/Log.h"
#include "support/CapturedLog.h"
#include "support/TempRoot.h"
#include "support/UsbRedirector.h"

#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace win;

class USBRedirectorVersionTest : public kes::test::TempRoot {
protected:
    // A program file with its version record beside it.
    static void Program(const std::u16string& windowsPath, const char* version) {
        const std::string path = ToLinuxPath(windowsPath);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path) << "program";
        // A null version writes no record, which gives a file that exists but has no version to
        // read.
        if (version) std::ofstream(path + ".version") << version << "\n";
    }
    // Sets the service's path, replacing an earlier one. The ASSERT leaves only this helper: after
    // a failed write the test is marked failed but runs on.
    static void ImagePath(const char16_t* value) {
        CKSRegistry service(u"SYSTEM\\CurrentControlSet\\Services\\ksusbredirectorsrv", HKEY_LOCAL_MACHINE, true);
        ASSERT_TRUE(service.WriteString(u"ImagePath", value));
    }
    static std::u16string SystemCopy() { return KnownFolderPath(KnownFolder::System) + u"\\ksusbredirectorsrv.exe"; }
};

TEST_F(USBRedirectorVersionTest, TheServicePathComesFirstThenTheSystemFolder) {
    // A start value other than zero, so that "left as it was" can be told from "set to zeros".
    CKSVersion version(u"1.1.1.1");
    EXPECT_FALSE(KSGetUSBRedirectorVersion(&version));  // neither a service nor a system copy
    EXPECT_EQ(version.m_major, 1);
    EXPECT_EQ(version.m_revision, 1);

    Program(SystemCopy(), "6.12.0.7");
    ASSERT_TRUE(KSGetUSBRedirectorVersion(&version));  // no service key: the system folder
    EXPECT_EQ(version.m_major, 6);
    EXPECT_EQ(version.m_minor, 12);
    EXPECT_EQ(version.m_revision, 7);

    // Both copies exist from here on, and their minor versions tell which one answered: 13 for the
    // service's path, 12 for the system folder.
    Program(u"C:\\Program Files\\Redirector\\ksusbredirectorsrv.exe", "6.13.2.0");
    ImagePath(u"C:\\Program Files\\Redirector\\ksusbredirectorsrv.exe");
    ASSERT_TRUE(KSGetUSBRedirectorVersion(&version));
    EXPECT_EQ(version.m_minor, 13);
    EXPECT_EQ(version.m_build, 2);
    // Without a version to fill, the call only tells whether the file is there.
    EXPECT_TRUE(KSGetUSBRedirectorVersion(nullptr));

    // Taken exactly as stored: a quoted path is not a file, so the system copy answers.
    ImagePath(u"\"C:\\Program Files\\Redirector\\ksusbredirectorsrv.exe\"");
    ASSERT_TRUE(KSGetUSBRedirectorVersion(&version));
    EXPECT_EQ(version.m_minor, 12);
}

TEST_F(USBRedirectorVersionTest, AFileWithoutAVersionRecordIsFoundWithZeros) {
    Program(u"C:\\Redirector\\ksusbredirectorsrv.exe", nullptr);
    ImagePath(u"C:\\Redirector\\ksusbredirectorsrv.exe");
    // Must be overwritten: a file that is found sets the version even when it has none to read,
    // unlike a file that is not found.
    CKSVersion version(u"9.9.9.9");
    ASSERT_TRUE(KSGetUSBRedirectorVersion(&version));
    EXPECT_EQ(version.m_major, 0);
    EXPECT_EQ(version.m_minor, 0);
}

// The binding of the redirector's library, with the stand-in in the root's system folder.
class USBApiTest : public kes::test::TempRoot {
protected:
    // The log capture lives inside the root's lifetime: started after the root is set up, ended
    // before it is torn down.
    void SetUp() override {
        TempRoot::SetUp();
        m_log.emplace(kes::Log::kErr | kes::Log::kWrn | kes::Log::kInf | kes::Log::kTrc | kes::Log::kDig);
    }
    void TearDown() override {
        m_log.reset();
        TempRoot::TearDown();
    }
    // The log lines so far, and forgets them.
    std::vector<std::string> TakeLog() {
        // Copied first, because Take empties the capture.
        std::vector<std::string> lines = m_log->Lines();
        m_log->Take();
        return lines;
    }
    static bool Has(const std::vector<std::string>& lines, const std::string& text) {
        for (const std::string& line : lines)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
    static std::string LibraryPath() { return ToLinuxPath(KnownFolderPath(KnownFolder::System) + u"\\usbrdrapi.dll"); }
    static void LibraryVersion(const char* version) {
        // Removed first, so that null really means no record; removing a file that is not there is
        // no error.
        std::filesystem::remove(LibraryPath() + ".version");
        if (version) std::ofstream(LibraryPath() + ".version") << version << "\n";
    }
    static void ServiceVersion(const char* version) {
        const std::string service = ToLinuxPath(KnownFolderPath(KnownFolder::System) + u"\\ksusbredirectorsrv.exe");
        // File and record both go first, so nothing is left over from the case before. Null then
        // stops here, "" writes the file alone, and other texts write the file and its record.
        std::filesystem::remove(service);
        std::filesystem::remove(service + ".version");
        if (!version) return;
        std::ofstream(service) << "service";
        if (*version) std::ofstream(service + ".version") << version << "\n";
    }
    // Whether a fresh binding loads: its urGetProgramVersion reaches the library.
    static bool Loads() {
        // The binding is fresh only if nobody else holds a reference: then the Release below is
        // the last one and the next call loads again.
        CKSUSBApi* api = CKSUSBApi::GetInstance();
        DWORD version = 0;
        const bool loaded = api->urGetProgramVersion(&version) != 0;
        api->Release();
        return loaded;
    }

    std::optional<kes::test::CapturedLog> m_log;
};

TEST_F(USBApiTest, OnlyVersion6Point12Loads) {
    kes::test::InstallUsbRedirector();
    struct Case {
        const char* library;  // the library's version record, null: none
        const char* service;  // the service file's record, null: no file, "": a file without one
        bool loads;
        const char* line;  // a log line that tells why
    } cases[] = {
        {"6.12.0.0", nullptr, true, "Loaded USB api library, version: 6.12.0.0"},
        {"6.12.7.3", "6.11.0.0", true, "Loaded USB api library, version: 6.12.7.3"},
        {"6.11.0.0", nullptr, false, "Installed USB version(6.11) does not match expected version(6.12)"},
        {"6.13.0.0", "6.12.0.0", false, "Installed USB version(6.13) does not match expected version(6.12)"},
        {"7.12.0.0", nullptr, false, "Installed USB version(7.12) does not match expected version(6.12)"},
        {nullptr, "6.12.4.0", true, "Loaded USB api library, version: 6.12.4.0"},
        {nullptr, "6.11.9.0", false, "Installed USB version(6.11) does not match expected version(6.12)"},
        {nullptr, "", true, "Unable get USB api version using(C:\\Windows\\System32\\ksusbredirectorsrv.exe), error 1813"},
        {nullptr, nullptr, true, "Unable get USB api version using(C:\\Windows\\System32\\ksusbredirectorsrv.exe), error 2"},
    };
    for (const Case& c : cases) {
        const std::string label = std::string(c.library ? c.library : "-") + " / " + (c.service ? c.service : "-");
        LibraryVersion(c.library);
        ServiceVersion(c.service);
        // Drops the lines of the case before, so the check below sees only this load.
        TakeLog();
        EXPECT_EQ(Loads(), c.loads) << label;
        EXPECT_TRUE(Has(TakeLog(), c.line)) << label << ": " << c.line;
    }
}

// A failed load still yields a usable object: its calls answer 0 and leave their out parameters
// alone, so extra keeps its 7. It holds a reference like any other and needs its Release.
TEST_F(USBApiTest, WithoutTheLibraryEveryCallAnswersZero) {
    CKSUSBApi* api = CKSUSBApi::GetInstance();
    EXPECT_TRUE(Has(TakeLog(), "USB support not installed, not found: C:\\Windows\\System32\\usbrdrapi.dll"));
    DWORD extra = 7, size = 0;
    EXPECT_EQ(api->urInitApi(), 0u);
    EXPECT_EQ(api->urGetLastError(&extra), 0u);
    EXPECT_EQ(extra, 7u);
    EXPECT_EQ(api->urEnumLocalDevices(nullptr, &size), 0u);
    EXPECT_EQ(api->urRemoveServer(1), 0u);
    EXPECT_FALSE(api->Unload());
    api->Release();
}

// One missing required entry point undoes the whole binding. urInitApi was found, as no line
// complains about it, and still answers 0 afterwards. Error 127 is the system's "procedure not
// found".
TEST_F(USBApiTest, ALibraryWithoutServiceCallFailsTheBind) {
    kes::test::InstallUsbRedirector("6.12.0.0", kes::test::UsbRedirectorBuild::WithoutServiceCall);
    CKSUSBApi* api = CKSUSBApi::GetInstance();
    const std::vector<std::string> log = TakeLog();
    EXPECT_TRUE(Has(log, "Unable to bind to urServiceCall(), error 127"));
    EXPECT_FALSE(Has(log, "Unable to bind to urInitApi()"));
    DWORD size = 0, value = 5;
    const DWORD results[] = {api->urInitApi(), api->urEnumLocalDevices(nullptr, &size), api->urShareDeviceEx(1, 1),
                             api->urServiceCall(3, &value, sizeof value), api->urGetProgramVersion(&value),
                             api->urGetLastError(&value)};
    for (DWORD r : results) EXPECT_EQ(r, 0u);
    EXPECT_TRUE(kes::test::UsbCalls().empty());  // nothing reached the library
    EXPECT_FALSE(api->Unload());
    api->Release();
}

// Watches the system's load count of the library. The binding adds one load however many
// references it has, and the test's own load adds another.
TEST_F(USBApiTest, TheLastReleaseFreesTheLibraryOnce) {
    kes::test::InstallUsbRedirector();
    CKSUSBApi* first = CKSUSBApi::GetInstance();
    CKSUSBApi* second = CKSUSBApi::GetInstance();
    EXPECT_EQ(first, second);
    const std::u16string path = KnownFolderPath(KnownFolder::System) + u"\\usbrdrapi.dll";
    HMODULE ours = LoadLibraryW(path.c_str());  // a load of our own to watch the count
    ASSERT_NE(ours, nullptr);
    EXPECT_EQ(test::LoadCount(ours), 2);
    // Takes back one of two references, so the binding keeps its load and the count stays at 2.
    first->Release();
    EXPECT_EQ(test::LoadCount(ours), 2);
    second->Release();
    EXPECT_EQ(test::LoadCount(ours), 1);

    CKSUSBApi* again = CKSUSBApi::GetInstance();  // a new binding, loaded afresh
    EXPECT_EQ(test::LoadCount(ours), 2);
    // Unload frees the library at once though the reference is still held; Load can then bring it
    // back into the same object.
    EXPECT_TRUE(again->Unload());
    EXPECT_EQ(test::LoadCount(ours), 1);
    EXPECT_FALSE(again->Unload());
    EXPECT_TRUE(again->Load());
    EXPECT_NE(again->urInitApi(), 0u);
    EXPECT_NE(again->urDeinitApi(), 0u);
    again->Release();
    EXPECT_EQ(test::LoadCount(ours), 1);
    EXPECT_TRUE(FreeLibrary(ours));
    // RTLD_NOLOAD only looks for a library already in the process, so null proves that the last
    // load is gone.
    EXPECT_EQ(::dlopen(LibraryPath().c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);  // unloaded
    const std::vector<std::string> calls = kes::test::UsbCalls();
    // Just the two calls made above, so loading and freeing add none of their own.
    EXPECT_EQ(calls, (std::vector<std::string>{"urInitApi -> 1", "urDeinitApi -> 1"}));
}

}  // namespace
