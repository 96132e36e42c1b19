/*
 * Tests the viewer factory, the lookup by type with its VNC fall-back, and the discovery of
 * installed viewers. Copies of a fake program are put at Windows paths, and a setting or a
 * registry value usually leads to them; the tests then ask for a viewer or run discovery and
 * compare types, paths, rows and log lines. Where the order of probing matters, it is checked
 * through the order of log texts or rows.
 */
#include "connect/launch/KSViewers.h"

#include "connect/launch/IKSVPNHandler.h"
#include "connect/launch/KSPCoIPViewer.h"
#include "connect/launch/KSViewerSettings.h"
#include "platform/registry/Registry.h"
#include "support/CapturedLog.h"
#include "support/FakeViewer.h"
#include "support/TempRoot.h"
#include "connect/launch/ViewerSettings_test.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

KSViewerType Type(std::int32_t number, const char16_t* name = u"") {
    KSViewerType type;
    type.m_type = number;
    type.m_name = name;
    return type;
}

class ViewersTest : public kes::test::ViewerSettingsTest {
protected:
    // A copy of the fake at the path, configured for the protocol name.
    std::unique_ptr<kes::test::FakeViewer> Configure(const char16_t* protocol, const char16_t* path) {
        auto fake = std::make_unique<kes::test::FakeViewer>(path);
        EXPECT_TRUE(fake->Installed());
        EXPECT_TRUE(m_settings->SetPath(protocol, path));
        return fake;
    }
};

TEST_F(ViewersTest, TheFactoryServesConfiguredTypesOnly) {
    // Nothing configured: no type has a viewer but those with classes of their own, which look for
    // their programs themselves and find none.
    for (std::int32_t number = 0; number <= 21; ++number) {
        SCOPED_TRACE(number);
        // These numbers get an object even with nothing configured. 2, the generic VNC type, is
        // not among them: the factory gives null for it and only the fall-back of
        // KSGetViewerForType serves it.
        if (number == 1 || (number >= 3 && number <= 7) || number == 10 || number == 11 || (number >= 16 && number <= 18) ||
            number == 20) {
            auto unconfigured = KSCreateViewer(Type(number, u"SCYLD"));
            ASSERT_NE(unconfigured, nullptr);
            // Set before Initialize, which may otherwise go on to search the program folders.
            unconfigured->SetSilent(true);
            EXPECT_FALSE(unconfigured->Initialize());
            EXPECT_EQ(unconfigured->GetType().m_type, number);
            continue;
        }
        EXPECT_EQ(KSCreateViewer(Type(number, u"SCYLD")), nullptr);
    }
    auto rdp = Configure(u"RDP", u"C:\\Viewers\\rdp.exe");
    auto viewer = KSGetViewerForType(Type(1), false);
    ASSERT_NE(viewer, nullptr);
    EXPECT_EQ(viewer->GetType().m_type, 1);
    EXPECT_TRUE(viewer->Initialize());
    // Types without a viewer class never get one, whatever is configured.
    for (const char16_t* name : {u"UNKNOWN", u"X"}) EXPECT_TRUE(m_settings->SetPath(name, u"C:\\Viewers\\rdp.exe"));
    // The numbers that gave null in the loop above, less 2, which a configured VNC viewer can
    // serve.
    for (std::int32_t number : {0, 8, 9, 12, 13, 14, 15, 19, 21}) {
        SCOPED_TRACE(number);
        EXPECT_EQ(KSGetViewerForType(Type(number), false), nullptr);
    }
}

TEST_F(ViewersTest, EveryVncKindReadsOneSettingAndFallsBackInOrder) {
    kes::test::CapturedLog log;
    // No VNC viewer: the fall-back tries each kind, then gives none.
    EXPECT_EQ(KSGetViewerForType(Type(5), true), nullptr);
    const std::string tried = log.Take();
    // Each search starts where the last name was found, so the names must come in this order. Once
    // one is missing, at is npos and the later searches fail too. 'VNC' is looked for with its
    // quotes, since without them the end of REAL_ENT_VNC would already match.
    std::size_t at = 0;
    for (const char* kind : {"REAL_VNC", "TIGER_VNC", "ULTRA_VNC", "TIGHT_VNC", "REAL_ENT_VNC", "'VNC'"}) {
        SCOPED_TRACE(kind);
        at = tried.find(std::string(kind), at);
        EXPECT_NE(at, std::string::npos);
    }

    auto vnc = Configure(u"VNC", u"C:\\Viewers\\vncviewer.exe");
    auto tight = KSGetViewerForType(Type(5), false);
    ASSERT_NE(tight, nullptr);
    EXPECT_EQ(tight->GetType().m_type, 5);  // "TIGHT_VNC" read "PathVNC" and initialised
    EXPECT_EQ(std::u16string(tight->GetViewerPath()), u"C:\\Viewers\\vncviewer.exe");
    // The generic type is served by the first kind of the fall-back order.
    auto generic = KSGetViewerForType(Type(2), false);
    ASSERT_NE(generic, nullptr);
    EXPECT_EQ(generic->GetType().m_type, 3);
}

TEST_F(ViewersTest, OnlyTheCiscoVpnClientIsSupported) {
    for (std::int32_t type : {0, 2}) EXPECT_EQ(KSCreateVPNHandler(type), nullptr);
}

TEST_F(ViewersTest, DiscoveryListsAndLogsTheConfiguredViewers) {
    kes::test::CapturedLog log;
    CKSList<KSVIEWERINFO> viewers;
    KSFindViewers(viewers);
    EXPECT_TRUE(viewers.IsEmpty());
    KSLogViewers(viewers);
    std::string text = log.Take();
    // With nothing found the heading is left out, but the yes or no of the probed types is still
    // logged.
    EXPECT_EQ(text.find("Found viewers:"), std::string::npos);
    EXPECT_NE(text.find("RDP: no"), std::string::npos);
    // The VNC kinds are probed only as the family.
    EXPECT_NE(text.find("VNC: no"), std::string::npos);
    EXPECT_EQ(text.find("TIGHT_VNC: "), std::string::npos);

    auto dcv = Configure(u"DCV", u"C:\\Program Files\\NICE\\DCV\\Client\\bin\\dcvviewer.exe");
    // The DCV viewer's version is never read.
    std::ofstream(dcv->LinuxPath() + ".version") << "2023.1.0.0";
    auto rdp = Configure(u"RDP", u"C:\\Viewers\\rdpviewer.exe");
    auto vnc = Configure(u"VNC", u"C:\\Viewers\\vncviewer.exe");
    // The other clients take no configured path: only their installation key finds them.
    auto other = std::make_unique<kes::test::FakeViewer>(u"C:\\Viewers\\wx\\bin\\wxRemote-client.exe");
    // No program is put at this path. The row expected below has the path under the installation
    // key, which shows that the setting was not used.
    ASSERT_TRUE(m_settings->SetPath(u"WXREMOTE", u"C:\\Viewers\\elsewhere.exe"));
    {
        win::HKEY key = nullptr;
        ASSERT_EQ(win::RegCreateKeyExW(win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Colorado Code Craft\\wxRemote Client", 0,
                                       nullptr, 0, win::KEY_WRITE, nullptr, &key, nullptr),
                  win::ERROR_SUCCESS);
        const std::u16string location = u"C:\\Viewers\\wx\\";
        win::RegSetValueExW(key, u"InstallLocation", 0, win::REG_SZ, reinterpret_cast<const win::BYTE*>(location.c_str()),
                            static_cast<win::DWORD>((location.size() + 1) * 2));
        win::RegCloseKey(key);
    }

    KSFindViewers(viewers);
    KSLogViewers(viewers);
    text = log.Take();

    std::vector<std::string> rows;
    for (POSITION p = viewers.GetHeadPosition(); p;) {
        const KSVIEWERINFO& info = viewers.GetNext(p);
        rows.push_back(info.type.ToStdString() + "|" + info.name.ToStdString() + "|" + info.version.ToStdString() +
                       "|" + info.path.ToStdString());
    }
    // Rows follow the probing order, not the order of the set-up: DCV was configured first and
    // comes third. VNC has one row, though several kinds read its setting. The version is 0 where
    // the copy has no version file, and for DCV in spite of one.
    const std::vector<std::string> expected = {
        "RDP|Remote Desktop Connection|0|C:\\Viewers\\rdpviewer.exe",
        "VNC|vncviewer|0|C:\\Viewers\\vncviewer.exe",
        "DCV|NICE\\DCV\\Client|0|C:\\Program Files\\NICE\\DCV\\Client\\bin\\dcvviewer.exe",
        "WXREMOTE|wxRemote-client|0|C:\\Viewers\\wx\\bin\\wxRemote-client.exe",
    };
    EXPECT_EQ(rows, expected);
    EXPECT_NE(text.find("Found viewers:"), std::string::npos);
    EXPECT_NE(text.find("['Remote Desktop Connection', 'RDP', '0', 'C:\\Viewers\\rdpviewer.exe']"), std::string::npos);
    EXPECT_NE(text.find("SCYLD: no"), std::string::npos);
    EXPECT_NE(text.find("WXREMOTE: yes"), std::string::npos);
}

TEST_F(ViewersTest, DiscoveryListsTheLauncherViewersInProbingOrder) {
    // Writes a text value, creating the key if needed. A null name sets the key's default value,
    // where application paths, extensions and open commands keep their text. A failed ASSERT
    // leaves only the lambda, not the test.
    auto setText = [](win::HKEY root, const std::u16string& path, const char16_t* name, const std::u16string& value) {
        win::HKEY key = nullptr;
        ASSERT_EQ(win::RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, win::KEY_WRITE, nullptr, &key, nullptr),
                  win::ERROR_SUCCESS);
        win::RegSetValueExW(key, name, 0, win::REG_SZ, reinterpret_cast<const win::BYTE*>(value.c_str()),
                            static_cast<win::DWORD>((value.size() + 1) * sizeof(char16_t)));
        win::RegCloseKey(key);
    };
    std::vector<std::unique_ptr<kes::test::FakeViewer>> copies;
    for (const char16_t* path : {u"C:\\Program Files\\NoMachine\\bin\\nxplayer.exe", u"C:\\Teradici\\pcoip_client.exe",
                                 u"C:\\TGX\\TGXLauncher.exe",
                                 u"C:\\Program Files (x86)\\NICE\\DCV\\Client\\bin\\dcvviewer.exe",
                                 u"C:\\Scyld\\bin\\scw-client.exe"})
        copies.push_back(std::make_unique<kes::test::FakeViewer>(path));
    // The programs are found by different trails. PCOIP has its entry under App Paths, and SCYLD
    // an installation folder above the bin folder its program is in. Nothing points to the DCV
    // copy, so its place under the program folder must be enough.
    setText(win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\pcoip_client.exe", nullptr,
            u"C:\\Teradici\\pcoip_client.exe");
    // TGX takes two steps: the extension names the class TGX.Session, and that class's open
    // command holds the program, in quotes and followed by the file.
    setText(win::HKEY_CURRENT_USER, u"Software\\Classes\\.tgx", nullptr, u"TGX.Session");
    setText(win::HKEY_CURRENT_USER, u"Software\\Classes\\TGX.Session\\shell\\open\\command", nullptr,
            u"\"C:\\TGX\\TGXLauncher.exe\" \"%1\"");
    setText(win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Penguin Computing\\Scyld Cloud Workstation Client", u"InstallLocation",
            u"C:\\Scyld");
    // Discovery is silent, so NX is found where an earlier search stored its folder.
    ASSERT_TRUE(m_settings->SetNXInstallPath(u"C:\\Program Files\\NoMachine\\bin\\"));
    copies.push_back(std::make_unique<kes::test::FakeViewer>(u"C:\\Program Files\\NoMachine\\bin\\NXWin.exe"));
    // The call is static, so the path it drops is shared by the whole process. It is dropped
    // before discovery so that an earlier answer is not used, and again afterwards so that later
    // tests do not get this one.
    CKSPCoIPViewer::ForgetClientPath();
    CKSList<KSVIEWERINFO> viewers;
    KSFindViewers(viewers);
    CKSPCoIPViewer::ForgetClientPath();
    std::vector<std::string> types;
    for (POSITION p = viewers.GetHeadPosition(); p;) types.push_back(viewers.GetNext(p).type.ToStdString());
    EXPECT_EQ(types, (std::vector<std::string>{"NX", "PCOIP", "TGX", "DCV", "SCYLD"}));
}

}  // namespace
