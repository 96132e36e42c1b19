// The Cisco client's folder prompt on a screen, worked with xdotool as a person would.
#include "connect/launch/KSCiscoHandler.h"

#include "connect/launch/KSViewerSettings.h"
#include "platform/file/Path.h"
#include "platform/gdi/Gdi.h"
#include "platform/shell/FolderBrowser.h"
#include "platform/ui/dialogs/Dialog.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/ModalTest.h"
#include "platform/ui/controls/StdControls.h"
#include "platform/ui/window/Window.h"
#include "support/CapturedLog.h"
#include "support/FakeViewer.h"
#include "support/ScreenWindows.h"
#include "support/WaitUntil.h"
#include "connect/launch/ViewerSettings_test.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace win;

// Runs the folder prompt on a real screen with a fake GUI client in C:\Tools\Cisco. No command
// client is installed, which Initialize logs but accepts.
class CiscoPromptOnScreen : public kes::test::ViewerSettingsTestOn<kes::test::ScreenWindows> {
protected:
    void SetUp() override {
        ViewerSettingsTestOn::SetUp();
        // The base SetUp may have skipped the test, and nothing more should then be made.
        if (IsSkipped()) return;
        m_gui = std::make_unique<kes::test::FakeViewer>(u"C:\\Tools\\Cisco\\vpngui.exe");
        std::filesystem::create_directories(ToLinuxPath(u"C:\\Tools\\Cisco\\Profiles"));
        // A second folder beside Cisco, so that the right row must be found by its text.
        std::filesystem::create_directories(ToLinuxPath(u"C:\\Tools\\Other"));
    }
    bool X(const std::vector<std::string>& argv) const { return Tool(argv) == 0; }
    static std::u16string Text(HWND box, int id) {
        WCHAR text[300] = {};
        GetDlgItemTextW(box, id, text, 300);
        return text;
    }
    // A double click on the row with that text, where the screen shows it.
    bool DoubleClickRow(HWND box, const std::u16string& row) const {
        HWND list = GetDlgItem(box, detail::kBrowseList);
        const int count = static_cast<int>(SendMessageW(list, LB_GETCOUNT, 0, 0));
        for (int i = 0; i < count; ++i) {
            WCHAR text[300] = {};
            SendMessageW(list, LB_GETTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(text));
            if (row != text) continue;
            RECT r{};
            SendMessageW(list, LB_GETITEMRECT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&r));
            POINT at{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
            // The row's rectangle is relative to the list, while xdotool moves the pointer in
            // screen coordinates.
            ClientToScreen(list, &at);
            return X({"xdotool", "mousemove", "--sync", std::to_string(at.x), std::to_string(at.y), "click", "--repeat",
                      "2", "--delay", "80", "1"});
        }
        ADD_FAILURE() << "no row";
        return false;
    }
    // GetWindowRect already gives screen coordinates, so unlike a row's rectangle these need no
    // conversion.
    bool Click(HWND control) const {
        RECT r{};
        GetWindowRect(control, &r);
        return X({"xdotool", "mousemove", "--sync", std::to_string((r.left + r.right) / 2),
                  std::to_string((r.top + r.bottom) / 2), "click", "1"});
    }
    std::unique_ptr<kes::test::FakeViewer> m_gui;
};

TEST_F(CiscoPromptOnScreen, APersonDoubleClicksIntoTheFolderAndOkStoresItWhileEscapeCancels) {
    std::u16string status, title;
    bool reached = false;
    // Works the prompt as a person; false (the prompt cancelled) when a step did not come.
    auto work = [&](HWND box) {
        // Waits until the window is visible, since a click sent earlier would miss it.
        if (!X({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Browse For Folder$"})) return false;
        title = Text(box, detail::kBrowseTitle);
        // Each row to open and the path that must show before the next one is looked for, because
        // opening a folder changes the list.
        const std::pair<const char16_t*, const char16_t*> steps[] = {
            {u"C:\\", u"C:\\"}, {u"[Tools]", u"C:\\Tools"}, {u"[Cisco]", u"C:\\Tools\\Cisco"}};
        for (const auto& [row, then] : steps) {
            if (!DoubleClickRow(box, row)) return false;
            const std::u16string wanted = then;
            if (!kes::test::WaitUntil([&] { return Text(box, detail::kBrowsePath) == wanted; }, std::chrono::seconds(10)))
                return false;
        }
        // The client's callback shows the selected folder's path in the status line.
        if (!kes::test::WaitUntil([&] { return Text(box, detail::kBrowseStatus) == u"C:\\Tools\\Cisco"; },
                                  std::chrono::seconds(10)))
            return false;
        // Copied while the prompt is still there; after OK the control is gone.
        status = Text(box, detail::kBrowseStatus);
        // The pictures are made only when the variable names a folder; the result does not depend
        // on them.
        if (const char* pictures = std::getenv("KES_TEST_PICTURES")) {
            test::WriteScreenPng(std::string(pictures) + "/cisco-prompt-screen.png");
            test::WriteWindowPng(box, std::string(pictures) + "/cisco-prompt.png");
        }
        return Click(GetDlgItem(box, IDOK));
    };
    // Initialize blocks on this test's thread while the prompt is open, so the person works from
    // another one.
    std::thread person([&] {
        HWND box = test::WaitForModal(20000);
        if (!box) return;
        reached = work(box);
        // A step that did not come cancels the prompt, otherwise Initialize would never return and
        // the test would hang.
        if (!reached) test::PressButton(box, IDCANCEL);
    });
    bool found = false;
    {
        CKSCiscoHandler handler;
        found = handler.Initialize();
    }
    // Joined before reached, title and status are read, because the other thread writes them.
    person.join();
    ASSERT_TRUE(reached);
    EXPECT_EQ(title, u"Please identify the Cisco VPN Client (vpngui.exe) installation folder.");
    EXPECT_EQ(status, u"C:\\Tools\\Cisco");
    EXPECT_TRUE(found);
    // The prompt gave the path without a closing backslash; the handler adds it before storing.
    EXPECT_EQ(std::u16string(m_settings->GetCiscoVpnInstallPath()), u"C:\\Tools\\Cisco\\");

    // Without the client there the person is asked again, and Escape gives up.
    std::filesystem::remove(ToLinuxPath(u"C:\\Tools\\Cisco\\vpngui.exe"));
    // The stored folder is now tried first and refused for lack of vpngui.exe, so the prompt comes
    // up once more.
    std::thread escaping([&] {
        HWND box = test::WaitForModal(20000);
        if (!box) return;
        std::string id;
        if (Tool({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Browse For Folder$"}, &id) != 0) {
            test::PressButton(box, IDCANCEL);
            return;
        }
        // xdotool prints one window id per line; only the first is used.
        id = id.substr(0, id.find('\n'));
        // The key goes to the window that has the focus, so the prompt is given it first.
        X({"xdotool", "windowfocus", "--sync", id});
        if (!X({"xdotool", "key", "Escape"})) test::PressButton(box, IDCANCEL);
    });
    kes::test::CapturedLog log;
    {
        CKSCiscoHandler handler;
        EXPECT_FALSE(handler.Initialize());
    }
    escaping.join();
    // This line is logged when the prompt returns no folder, which shows that Escape closed it.
    EXPECT_NE(log.Text().find("Unable to browse for folder"), std::string::npos);
}

}  // namespace
