#include "shared/devices/USBManager.h"

#include "platform/file/KnownFolders.h"
#include "platform/file/Path.h"
#include "platform/rt/Module.h"
#include "platform/rt/Root.h"
#include "shared/devices/IKSUSBCallback.h"
#include "shared/devices/KSUSBShareRequest.h"
#include "support/CapturedLog.h"
#include "support/HeadlessWindows.h"
#include "support/NetPeers.h"
#include "support/TempRoot.h"
#include "support/UsbRedirector.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace win;

// The redirector service's file in the system folder, with its version record (null: none).
void ServiceFile(const char* version) {
    const std::string path = ToLinuxPath(KnownFolderPath(KnownFolder::System) + u"\\ksusbredirectorsrv.exe");
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << "service";
    if (version) std::ofstream(path + ".version") << version << "\n";
}

std::u16string LibraryPath() { return KnownFolderPath(KnownFolder::System) + u"\\usbrdrapi.dll"; }

class USBManagerLifetimeTest : public kes::test::TempRoot {
protected:
    void SetUp() override {
        TempRoot::SetUp();
        m_capture = std::make_unique<kes::test::CapturedLog>(kes::Log::kErr | kes::Log::kWrn | kes::Log::kInf);
    }
    void TearDown() override {
        m_capture.reset();
        TempRoot::TearDown();
    }
    kes::test::CapturedLog& Capture() { return *m_capture; }
    std::unique_ptr<kes::test::CapturedLog> m_capture;
};

TEST_F(USBManagerLifetimeTest, InstalledFlagVersionAndBindingAtConstruction) {
    struct Case {
        const char* service;  // the service file's version record; null: no file
        bool library;
        bool installed;
        const char* version;  // the rewritten text
        const char* constructionLine;
        const char* initializeLine;
    } cases[] = {
        {nullptr, true, false, "", "INF: USB redirector service not installed", "WRN: USB manager not installed"},
        {"6.12.3.4", false, true, "6.12.3.4", "ERR: Unable to load USB API", "WRN: USB API not loaded"},
        {"6.12.0.9", true, true, "6.12.0.9", "INF: USB redirector service installed, version: 6.12.0.9", nullptr},
    };
    for (const Case& c : cases) {
        const std::string label = c.service ? c.service : "no service";
        std::filesystem::remove_all(ToLinuxPath(KnownFolderPath(KnownFolder::System)));
        if (c.service) ServiceFile(c.service);
        if (c.library) kes::test::InstallUsbRedirector();
        Capture().Take();
        USBManager* manager = USBManager::GetInstance();
        EXPECT_EQ(manager->IsInstalled(), c.installed) << label;
        EXPECT_STREQ(manager->GetVersion().m_text, c.version) << label;
        EXPECT_EQ(manager->GetPort(), 20020) << label;
        EXPECT_FALSE(manager->IsInitialized()) << label;
        const std::string log = Capture().Text();
        EXPECT_NE(log.find(c.constructionLine), std::string::npos) << label << "\n[" << log << "]";
        if (c.initializeLine) {
            EXPECT_FALSE(manager->Initialize(20020, true)) << label;
            EXPECT_FALSE(manager->IsInitialized()) << label;
            EXPECT_NE(Capture().Text().find(c.initializeLine), std::string::npos) << label;
        }
        EXPECT_TRUE(kes::test::UsbCalls().empty()) << label;  // nothing reached a library
        manager->Release();
    }
}

TEST_F(USBManagerLifetimeTest, EveryReferenceIsReleasedOnceAndTheLastFreesTheBinding) {
    ServiceFile("6.12.0.0");
    kes::test::InstallUsbRedirector();
    HMODULE ours = LoadLibraryW(LibraryPath().c_str());  // a load of our own to watch the count
    ASSERT_NE(ours, nullptr);

    USBManager* first = USBManager::GetInstance();
    USBManager* second = USBManager::GetInstance();
    EXPECT_EQ(first, second);
    EXPECT_EQ(first->GetReferenceCount(), 2);
    EXPECT_EQ(test::LoadCount(ours), 2);  // the manager holds one binding
    first->Release();
    EXPECT_EQ(test::LoadCount(ours), 2);
    second->Release();
    EXPECT_EQ(test::LoadCount(ours), 1);  // the manager is gone, with its binding

    Capture().Take();
    USBManager* again = USBManager::GetInstance();  // a new manager, built afresh
    EXPECT_EQ(again->GetReferenceCount(), 1);
    EXPECT_NE(Capture().Text().find("USB redirector service installed"), std::string::npos);
    EXPECT_EQ(test::LoadCount(ours), 2);
    again->Release();
    EXPECT_EQ(test::LoadCount(ours), 1);
    EXPECT_TRUE(FreeLibrary(ours));
}

// A release to zero never races a new reference: threads take and give back references while
// no other holder keeps the manager alive, so every pair may make and free one.
TEST_F(USBManagerLifetimeTest, ReferencesTakenAndReleasedOnManyThreads) {
    Capture().Log().enabled = false;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 50; ++i) {
                USBManager* manager = USBManager::GetInstance();
                EXPECT_GE(manager->GetReferenceCount(), 1);
                EXPECT_FALSE(manager->IsInstalled());
                manager->Release();
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    USBManager* manager = USBManager::GetInstance();
    EXPECT_EQ(manager->GetReferenceCount(), 1);  // nothing was left behind
    manager->Release();
}

}  // namespace

namespace {

using namespace win;

TEST(USBManagerParseClientText, NameAddressOrBoth) {
    struct Case {
        const char* text;
        const char* address;  // dotted, or "" for 0
        const char* host;
        const char* addressText;
        bool result;
    } cases[] = {
        {"laptop (10.1.2.3)", "10.1.2.3", "laptop", "10.1.2.3", true},
        {"laptop (10.1.2.3", "10.1.2.3", "laptop", "10.1.2.3", true},
        {"laptop (not-an-address)", "", "laptop", "not-an-address", true},
        {"laptop 10.1.2.3", "", "laptop", "", true},
        {"laptop", "", "laptop", "", true},
        {"192.168.7.9", "192.168.7.9", "", "192.168.7.9", true},
        {"192.168.7", "", "192.168.7", "", true},
        {"", "", "", "", false},
    };
    for (const Case& c : cases) {
        DWORD address = 1;
        std::string host = "x", addressText = "y";
        EXPECT_EQ(USBManager::ParseClientText(c.text, address, host, addressText), c.result) << c.text;
        DWORD expected = 0;
        if (*c.address) {
            ASSERT_EQ(::inet_pton(AF_INET, c.address, &expected), 1);
        }
        EXPECT_EQ(address, expected) << c.text;
        EXPECT_EQ(host, c.host) << c.text;
        EXPECT_EQ(addressText, c.addressText) << c.text;
    }
}

}  // namespace
