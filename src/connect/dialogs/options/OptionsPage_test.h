// Test helpers for the option pages: a recording host and one page shown in a sheet of its own.
#pragma once
#include "connect/dialogs/options/IKSOptionsHost.h"
#include "platform/gdi/Gdi.h"
#include "platform/mfc/app/Wnd.h"
#include "platform/ui/controls/Controls.h"
#include "platform/ui/dialogs/Dialog.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/ModalTest.h"
#include "platform/ui/window/Window.h"
#include "shared/gui/KSPropertySheet.h"
#include "support/HeadlessWindows.h"

#include <cstdlib>
#include <functional>
#include <thread>
#include <memory>
#include <string>
#include <vector>

namespace kes::test {

// Stands in for the options host: what a page sends is kept in the vectors and the counter, and
// what it asks for comes from the public fields. GetBrokerCommunicator and GetConfig dereference
// their pointers, so a test must set them before showing a page that calls these.
class RecordingOptionsHost : public IKSOptionsHost {
public:
    bool IsShellMode() override { return shell; }
    void SetHotkeys(const win::WCHAR* text) override { hotkeys.emplace_back(text); }
    void SetLogTiming(int zone) override { timing.push_back(zone); }
    void LogSystemInfo() override { ++systemInfo; }
    bool IsAdministrator() override { return administrator; }
    CKSBrokerCommunicator& GetBrokerCommunicator() override { return *communicator; }
    CKSConnectConfig& GetConfig() override { return *config; }
    CKSLog* GetLog() override { return nullptr; }
    win::HICON GetProgramIcon() override { return nullptr; }
    void GetInstalledOptions(std::vector<win::UINT>& options) override { options = installed; }

    bool shell = false;
    bool administrator = true;
    CKSBrokerCommunicator* communicator = nullptr;   // set by the tests that use them
    CKSConnectConfig* config = nullptr;
    std::vector<win::UINT> installed;
    std::vector<std::u16string> hotkeys;
    std::vector<int> timing;
    int systemInfo = 0;
};

// Runs the action on this thread while another answers the modal windows it brings, one button
// each in turn; the windows' texts.
inline std::vector<std::u16string> AnswerModals(const std::vector<int>& buttons, const std::function<void()>& action,
                                                win::DWORD wait = 5000) {
    // Filled by the answering thread and read here only after the join, so it needs no lock.
    std::vector<std::u16string> texts;
    std::thread answerer([&] {
        // Windows already answered are handed to the wait, so that one still closing is not taken
        // for the next.
        std::vector<win::HWND> answered;
        for (int button : buttons) {
            win::HWND box = win::test::WaitForModal(wait, answered);
            // A wait that runs out ends the thread. The result is then shorter than the list of
            // buttons, which is how a caller can tell that a window did not come.
            if (box == nullptr) return;
            if (auto facts = win::test::ReadModal(box)) texts.push_back(facts->text);
            win::test::PressButton(box, button);
            answered.push_back(box);
        }
    });
    action();
    // With more buttons than windows, this blocks until the wait for the next one has run out, 5
    // seconds by default.
    answerer.join();
    return texts;
}

// Holds one page in one sheet. The sheet is given a plain pointer to the page, so wherever both
// go, the sheet's window goes first, then the sheet, then the page.
template <typename Page>
class OptionsPageTest : public HeadlessWindows {
protected:
    void TearDown() override {
        if (m_sheet && m_sheet->m_hWnd) m_sheet->DestroyWindow();
        m_sheet.reset();
        m_page.reset();
        // Drops the temporary CWnd wrappers made during the test before the base class tears down
        // the windowing underneath.
        mfc::CWnd::DeleteTempMap();
        HeadlessWindows::TearDown();
    }
    template <typename... Args>
    Page& Show(Args&&... args) {
        // A test may call Show again to open the page afresh. The old sheet has to go before the
        // line that replaces m_page frees the page it points to.
        if (m_sheet && m_sheet->m_hWnd) m_sheet->DestroyWindow();
        m_sheet.reset();
        // The arguments go to the page's constructor, so Show(&m_host) suits a page that takes a
        // host.
        m_page = std::make_unique<Page>(std::forward<Args>(args)...);
        m_sheet = std::make_unique<CKSPropertySheet>(u"Kestrova Connect Options");
        m_sheet->AddPage(m_page.get());
        EXPECT_TRUE(m_sheet->Create());
        win::ShowWindow(m_sheet->m_hWnd, win::SW_SHOW);
        return *m_page;
    }
    win::HWND Item(int id) const { return win::GetDlgItem(m_page->m_hWnd, id); }
    bool Checked(int id) const { return win::IsDlgButtonChecked(m_page->m_hWnd, id) == win::BST_CHECKED; }
    bool Enabled(int id) const { return win::IsWindowEnabled(Item(id)) != 0; }
    bool Visible(int id) const { return win::IsWindowVisible(Item(id)) != 0; }
    // SendMessageW returns after the click has been handled, so a test can check the page on its
    // next line.
    void Click(int id) { win::SendMessageW(Item(id), win::BM_CLICK, 0, 0); }
    // A picture of the sheet: in the test's root, or in KES_TEST_PICTURES when set, to be looked at.
    bool Picture(win::HWND window, const std::string& name) const {
        const char* folder = std::getenv("KES_TEST_PICTURES");
        return win::test::WriteWindowPng(window, (folder != nullptr ? std::string(folder) : RootPath()) + "/" + name);
    }
    // Reads at most 599 characters; longer text is cut.
    std::u16string Text(int id) const {
        win::WCHAR buffer[600] = {};
        win::GetDlgItemTextW(m_page->m_hWnd, id, buffer, 600);
        return buffer;
    }

    // Declared before the page and the sheet and so destroyed after them, which keeps the host
    // pointer a page may hold valid.
    RecordingOptionsHost m_host;
    std::unique_ptr<Page> m_page;
    std::unique_ptr<CKSPropertySheet> m_sheet;
};

}  // namespace kes::test
