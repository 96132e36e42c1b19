/*
 * Tests the PCoIP viewer and the clients that are told apart by name, with fake programs and
 * registry values written by the tests. The PCoIP tests follow the search from App Paths through
 * the remembered path to the program folders. As that path belongs to the whole process, the
 * fixture clears it around each test. The last test runs each named client through a failed
 * lookup, a successful one and a launch.
 */
#include "connect/launch/KSPCoIPViewer.h"

#include "connect/launch/KSCCCraftViewer.h"
#include "connect/launch/KSViewerSettings.h"
#include "connect/launch/KSViewers.h"
#include "platform/registry/Registry.h"
#include "support/CapturedLog.h"
#include "support/FakeViewer.h"
#include "support/TempRoot.h"
#include "connect/launch/ViewerSettings_test.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using kes::test::FakeViewer;

// Writes a text value below the local machine, creating the key when needed. A null name sets the
// default value, which is where App Paths keeps a program's path.
void SetMachineText(const std::u16string& path, const char16_t* name, const std::u16string& value) {
    win::HKEY key = nullptr;
    ASSERT_EQ(win::RegCreateKeyExW(win::HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, win::KEY_WRITE, nullptr, &key,
                                   nullptr),
              win::ERROR_SUCCESS);
    win::RegSetValueExW(key, name, 0, win::REG_SZ, reinterpret_cast<const win::BYTE*>(value.c_str()),
                        static_cast<win::DWORD>((value.size() + 1) * sizeof(char16_t)));
    win::RegCloseKey(key);
}

// Reads the latest start, so a test must have waited for one before.
std::vector<std::string> Arguments(const FakeViewer& fake) {
    const kes::test::Json start = fake.Starts().back();
    std::vector<std::string> out;
    for (const auto& a : start["arguments"].Items()) out.push_back(a.Str());
    return out;
}

// The clients made here share one type number, so only the name can tell them apart.
KSViewerType Other(const char16_t* name) {
    KSViewerType type;
    type.m_type = 20;
    type.m_name = name;
    return type;
}

// Forgets the remembered path before and after each test; otherwise a path found in one test would
// let the next succeed without any search.
class ClientViewerTest : public kes::test::ViewerSettingsTest {
protected:
    void SetUp() override {
        ViewerSettingsTest::SetUp();
        CKSPCoIPViewer::ForgetClientPath();
    }
    void TearDown() override {
        CKSPCoIPViewer::ForgetClientPath();
        ViewerSettingsTest::TearDown();
    }
};

const std::u16string kAppPath = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\pcoip_client.exe";

// Goes through the life of the remembered path: nothing found, found through the registry, then
// used by a second viewer after the registry key is gone.
TEST_F(ClientViewerTest, PcoipIsFoundThroughAppPathsAndRemembered) {
    {
        kes::test::CapturedLog log;
        CKSPCoIPViewer none;
        EXPECT_FALSE(none.Initialize());
        EXPECT_NE(log.Take().find("Registry key(HKLM\\" + std::string(kAppPath.begin(), kAppPath.end()) + ") not found"),
                  std::string::npos);
    }
    FakeViewer fake(u"C:\\Teradici\\bin\\pcoip_client.exe");
    // The stored value has doubled backslashes and a blank at its end. Both must be cleaned away
    // before the file is looked for, as the path expected below shows.
    SetMachineText(kAppPath, nullptr, u"C:\\\\Teradici\\\\bin\\\\pcoip_client.exe ");
    {
        kes::test::CapturedLog log;
        CKSPCoIPViewer viewer;
        ASSERT_TRUE(viewer.Initialize());
        EXPECT_EQ(std::u16string(viewer.GetViewerPath()), u"C:\\Teradici\\bin\\pcoip_client.exe");
        EXPECT_NE(log.Take().find("Found PCoIP client binary: C:\\Teradici\\bin\\pcoip_client.exe"), std::string::npos);

        KSCONNECTIONINFO info;
        info.m_connectionFile = u"C:\\T\\f.txt";
        // A connection file alone is not enough: this client takes its connection from the
        // parameters, and Start fails without them.
        EXPECT_FALSE(viewer.Start(info, nullptr));
        EXPECT_NE(log.Take().find("PCoIP client command line argument not supplied"), std::string::npos);
        info.m_commandParams = u"--connect s3cret";
        ASSERT_TRUE(viewer.Start(info, nullptr));
        ASSERT_TRUE(fake.WaitForStarts(1));
        EXPECT_EQ(Arguments(fake), (std::vector<std::string>{"--connect", "s3cret"}));
        const std::string text = log.Take();
        EXPECT_NE(text.find("Starting PCoIP viewer: 'C:\\Teradici\\bin\\pcoip_client.exe'"), std::string::npos);
        // The parameters reach the program but must not show up in the log.
        EXPECT_EQ(text.find("s3cret"), std::string::npos);
        viewer.Stop();
        viewer.WaitForExit(10000);
    }
    // A second viewer uses the remembered path without the registry.
    win::RegDeleteKeyW(win::HKEY_LOCAL_MACHINE, kAppPath.c_str());
    // The key no longer exists, so any look at the registry would log a warning; its absence
    // proves that the lookup was skipped.
    kes::test::CapturedLog log;
    CKSPCoIPViewer second;
    ASSERT_TRUE(second.Initialize());
    EXPECT_EQ(std::u16string(second.GetViewerPath()), u"C:\\Teradici\\bin\\pcoip_client.exe");
    EXPECT_EQ(log.Take().find("Registry key"), std::string::npos);
}

// No App Paths entry exists here, and the program lies three folders below Program Files, so the
// search has to descend into subfolders.
TEST_F(ClientViewerTest, PcoipIsSearchedInTheProgramFolders) {
    FakeViewer fake(u"C:\\Program Files\\Teradici\\PCoIP Client\\bin\\pcoip_client.exe");
    CKSPCoIPViewer viewer;
    ASSERT_TRUE(viewer.Initialize());
    EXPECT_EQ(std::u16string(viewer.GetViewerPath()), u"C:\\Program Files\\Teradici\\PCoIP Client\\bin\\pcoip_client.exe");
    CKSPCoIPViewer silent;
    silent.SetSilent(true);
    EXPECT_TRUE(silent.Initialize());  // remembered
}

// Each row names a client, the key that holds its InstallLocation and the program's path below
// that location.
TEST_F(ClientViewerTest, OtherClientsAreFoundByTheirInstallationKeys) {
    const struct {
        const char16_t* name;
        const char16_t* key;
        const char16_t* executable;
    } rows[] = {
        {u"SCYLD", u"SOFTWARE\\Penguin Computing\\Scyld Cloud Workstation Client", u"bin\\scw-client.exe"},
        {u"WXREMOTE", u"SOFTWARE\\Colorado Code Craft\\wxRemote Client", u"bin\\wxRemote-client.exe"},
        {u"RAP_VDI", u"SOFTWARE\\Scale Logic\\RAP-VDI Client", u"bin\\rap-vdi-client.exe"},
        {u"TAZMERO", u"SOFTWARE\\Kestrova Corporation\\Tazmero Client", u"bin\\kes-client.exe"},
    };
    for (const auto& row : rows) {
        // The location is tried with and without a backslash at its end; the viewer has to join
        // both correctly.
        for (const char16_t* location : {u"C:\\Clients\\One\\", u"C:\\Clients\\Two"}) {
            SCOPED_TRACE(std::string(row.name, row.name + std::char_traits<char16_t>::length(row.name)));
            // A fresh root for each round drops the key written in the round before, without which
            // the first Initialize below would succeed.
            kes::test::ScopedTempRoot root;
            // "C:\Clients\" has 11 characters, so the rest is "One\" or "Two".
            const std::u16string folder = u"C:\\Clients\\" + std::u16string(location).substr(11);
            const std::u16string path =
                (folder.back() == u'\\' ? folder : folder + u"\\") + std::u16string(row.executable);
            FakeViewer fake(path);
            auto viewer = KSCreateViewer(Other(row.name));
            ASSERT_NE(viewer, nullptr);
            // The program is already in place, so what is lacking is the key. The same viewer must
            // succeed once the key is there, so a failed Initialize may be repeated.
            EXPECT_FALSE(viewer->Initialize());
            SetMachineText(row.key, u"InstallLocation", location);
            ASSERT_TRUE(viewer->Initialize());
            EXPECT_EQ(std::u16string(viewer->GetViewerPath()), path);
            EXPECT_EQ(std::u16string(viewer->GetType().m_name), row.name);
            KSCONNECTIONINFO info;
            info.m_connectionFile = u"C:\\T\\f.txt";
            info.m_commandParams = u"-a b";
            ASSERT_TRUE(viewer->Start(info, nullptr));
            ASSERT_TRUE(fake.WaitForStarts(1));
            // Only the parameters arrive; the connection file set above is not passed to these
            // clients.
            EXPECT_EQ(Arguments(fake), (std::vector<std::string>{"-a", "b"}));
            viewer->Stop();
            viewer->WaitForExit(10000);
        }
    }
    // Names are compared with their case.
    SetMachineText(rows[0].key, u"InstallLocation", u"C:\\Clients\\One\\");
    FakeViewer fake(u"C:\\Clients\\One\\bin\\scw-client.exe");
    // Key and program are both present for SCYLD, so nothing but the small letters of the name can
    // make this fail.
    CKSCCCraftViewer lower(Other(u"scyld"));
    EXPECT_FALSE(lower.Initialize());
}

}  // namespace
