// What the login dialogs' tests share: a host over a test broker, the broker's login requests,
// and a small BMP file for banners.
#pragma once
#include "connect/dialogs/login/IKSLoginHost.h"
#include "connect/dialogs/login/IKSRFIdeasManager.h"
#include "platform/file/Path.h"
#include "platform/gdi/Gdi.h"
#include "shared/broker/calls/BrokerCallTest.h"
#include "shared/broker/calls/KSBrokerCommunicator.h"
#include "shared/broker/records/KSGeneralPolicy.h"
#include "support/BrokerStub.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/ModalTest.h"
#include "platform/ui/window/Window.h"
#include "platform/ui/window/WinUser.h"
#include "support/HeadlessWindows.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kes::test {

// Gives a login dialog test what the dialog asks of its host, with a scripted broker behind it.
// SetUp starts the stub broker, aims a communicator at it and lends that communicator to the host;
// a test then sets the replies, drives the dialog through RunModal and reads back the requests the
// broker received. The dialog runs on a worker thread while the test's own thread answers it, so
// values that both touch meanwhile are atomic. The host owns none of the objects it points to, and
// its communicator must be set before it is asked for.
class LoginTestHost : public IKSLoginHost {
public:
    CKSBrokerCommunicator& GetCommunicator() override { return *communicator; }
    CKSSCReader* GetSmartCardReader() override { return reader; }
    IKSRFIdeasManager* GetRFIdeasManager() override { return manager; }
    CKSString GetInstallFolder() override { return CKSString(installFolder); }
    CKSString GetConfiguredBrokerAddress() override { return CKSString(configuredAddress); }
    bool IsShellMode() override { return shell; }
    bool IsClearUser() override { return clearUser; }
    int GetActiveConnectionCount() override { return activeConnections; }

    CKSBrokerCommunicator* communicator = nullptr;
    CKSSCReader* reader = nullptr;
    IKSRFIdeasManager* manager = nullptr;
    std::u16string installFolder = u"C:\\Program Files\\Kestrova\\";
    std::u16string configuredAddress;
    // Tests change these from their answering threads while the dialog reads them.
    std::atomic<bool> shell{false};
    std::atomic<bool> clearUser{false};
    std::atomic<int> activeConnections{0};
};

// A 24-bit BMP file of one colour (blue, green, red).
inline std::string BmpFile(int width, int height, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
    // Rows are padded to a multiple of four bytes: a width of 5 has 15 bytes of pixels, and (15 +
    // 3) & ~3 gives 16.
    const int row = (width * 3 + 3) & ~3;
    const std::uint32_t image = static_cast<std::uint32_t>(row * height);
    std::string out;
    // Writes the low byte first, as BMP requires: 54 over four bytes becomes 36 00 00 00 in hex.
    auto put = [&out](std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    };
    out += "BM";
    // The file header takes 14 bytes and the info header 40, so the pixels start at offset 54 and
    // the file size is 54 plus the image.
    put(54 + image, 4);
    put(0, 4);
    put(54, 4);
    put(40, 4);
    put(static_cast<std::uint32_t>(width), 4);
    // A positive height means bottom-up rows, which makes no difference in a picture of one
    // colour.
    put(static_cast<std::uint32_t>(height), 4);
    put(1, 2);
    put(24, 2);
    put(0, 4);
    put(image, 4);
    put(2835, 4);
    put(2835, 4);
    put(0, 4);
    put(0, 4);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            out.push_back(static_cast<char>(b));
            out.push_back(static_cast<char>(g));
            out.push_back(static_cast<char>(r));
        }
        // Fills the row up to its padded length, one byte for a width of 5; without it each later
        // row would be read shifted.
        out.append(static_cast<std::size_t>(row - width * 3), '\0');
    }
    return out;
}

// A window system (headless, or on a private X server), one test broker the host's
// communicator talks to, and the installation folder made.
template <typename Windows>
class LoginFixtureOn : public Windows {
protected:
    void SetUp() override {
        Windows::SetUp();
        // A skip in the base SetUp only returns from that function, so it has to be checked here
        // before the broker is started.
        if (this->IsSkipped()) return;
        std::string error;
        ASSERT_TRUE(m_stub.Start(StubOptions(), &error)) << error;
        InstallStubSecrets(m_stub);
        m_communicator = std::make_unique<CKSBrokerCommunicator>(nullptr, false, false);
        // The stub must be running by now, since its address is used here and for the host below.
        AimAtStub(*m_communicator, m_stub);
        m_host.communicator = m_communicator.get();
        m_host.configuredAddress = std::u16string(m_stub.Address().begin(), m_stub.Address().end());
        std::filesystem::create_directories(InstallFolder());
    }
    // Undoes SetUp in reverse, so the communicator is gone before its broker stops. It also runs
    // after a skipped SetUp, when m_communicator is still null.
    void TearDown() override {
        m_communicator.reset();
        m_stub.Stop();
        Windows::TearDown();
    }
    // A derived fixture overrides this to start the broker differently; SetUp calls it, so the
    // override is in force by then.
    virtual BrokerStubOptions StubOptions() const { return {}; }

    std::string InstallFolder() const { return win::ToLinuxPath(m_host.installFolder); }
    // The replies of "Quillane.login" in order (the last repeats), with more methods' lists.
    void Replies(const std::string& logins, const std::string& more = "") {
        // With logins A and more "X": [B], the scenario reads {"methods": {"Quillane.login": [A],
        // "X": [B]}}. A failed assertion leaves only this helper, not the calling test.
        ASSERT_TRUE(m_stub.SetScenario(R"({"methods": {"Quillane.login": [)" + logins + "]" +
                                       (more.empty() ? "" : ", " + more) + "}}"));
    }
    // Returns copies in the order the stub lists them; a null stub means the fixture's own.
    std::vector<Json> Requests(const std::string& method, BrokerStub* stub = nullptr) {
        std::vector<Json> out;
        for (const Json& request : (stub ? *stub : m_stub).Requests())
            if (request["method"].Str() == method) out.push_back(request);
        return out;
    }
    static std::string Value(const Json& request, const std::string& name) {
        return RequestMember(request, name)["value"].Str();
    }
    // Runs the dialog modally on a worker, as the login job does; `answer` acts on the window
    // once it is up. DoModal's result.
    template <typename Dialog>
    win::INT_PTR RunModal(Dialog& dlg, const std::function<void(win::HWND)>& answer) {
        std::atomic<win::INT_PTR> result{-1};
        std::atomic<bool> done{false};
        std::thread worker([&] {
            result = dlg.DoModal();
            done = true;
        });
        win::HWND dialog = win::test::WaitForModal(60000);
        EXPECT_NE(dialog, nullptr);
        if (dialog) {
            // EXPECT rather than ASSERT: an early return here would destroy a thread that is still
            // joinable, which ends the process.
            EXPECT_TRUE(WaitUntil([&] { return win::IsWindowVisible(dialog) != win::FALSE; }, std::chrono::seconds(10)));
            answer(dialog);
        }
        // A dialog still open 30 seconds after the answer is cancelled so that the join can
        // finish; the result is then the cancelled dialog's.
        if (!WaitUntil([&] { return done.load(); }, std::chrono::seconds(30)) && dialog)
            win::PostMessageW(dialog, win::WM_COMMAND, win::IDCANCEL, 0);
        worker.join();
        return result;
    }
    // A control's rectangle in the dialog's client coordinates.
    static win::RECT ClientRect(win::HWND dialog, int id) {
        win::RECT r{};
        win::GetWindowRect(win::GetDlgItem(dialog, id), &r);
        // A null source window means screen coordinates, and the rectangle is converted as its two
        // corner points.
        win::MapWindowPoints(nullptr, dialog, reinterpret_cast<win::POINT*>(&r), 2);
        return r;
    }
    // A control that does not exist counts as not visible.
    static bool Visible(win::HWND dialog, int id) {
        win::HWND control = win::GetDlgItem(dialog, id);
        return control && win::IsWindowVisible(control);
    }
    static bool Enabled(win::HWND dialog, int id) {
        win::HWND control = win::GetDlgItem(dialog, id);
        return control && win::IsWindowEnabled(control);
    }
    static std::u16string Text(win::HWND dialog, int id) {
        // Holds 511 characters and the terminator; longer text is cut.
        win::WCHAR buffer[512] = {};
        win::GetDlgItemTextW(dialog, id, buffer, 512);
        return buffer;
    }
    // Waits for the next window other than the ones given and gives its facts.
    static std::optional<win::test::ModalFacts> NextModal(const std::vector<win::HWND>& skip) {
        win::HWND next = win::test::WaitForModal(30000, skip);
        if (!next) return std::nullopt;
        // The outcome of this wait is not checked, so after ten seconds the facts are read even
        // from a window that is not visible.
        WaitUntil([&] { return win::IsWindowVisible(next) != win::FALSE; }, std::chrono::seconds(10));
        return win::test::ReadModal(next);
    }

    // Members are destroyed in reverse order, so the host goes before the communicator it points
    // to, and the communicator before the stub.
    BrokerStub m_stub;
    std::unique_ptr<CKSBrokerCommunicator> m_communicator;
    LoginTestHost m_host;
    CKSGeneralPolicy m_policy;
};
using LoginFixture = LoginFixtureOn<HeadlessWindows>;

}  // namespace kes::test
