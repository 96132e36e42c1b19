// The option pages and the check list on an X screen, worked by xdotool as a person would.
#include "connect/dialogs/options/KSHotkeysTab.h"
#include "connect/dialogs/options/KSLogTab.h"
#include "connect/dialogs/options/OptionsPage_test.h"
#include "platform/file/Path.h"
#include "platform/rt/Clock.h"
#include "platform/ui/window/Message.h"
#include "platform/shell/Shell.h"
#include "platform/ui/input/Focus.h"
#include "platform/ui/window/ModalTest.h"
#include "platform/ui/controls/StdControls.h"
#include "shared/foundation/KSConnectConfig.h"
#include "shared/foundation/KSUserConfig.h"
#include "shared/gui/KSCheckListDlg.h"
#include "support/ScreenWindows.h"
#include "support/WaitUntil.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

namespace kes::test {
namespace {

using namespace win;

// Reads at most 299 characters; longer text is cut.
std::u16string TextOf(HWND window) {
    WCHAR text[300] = {};
    GetWindowTextW(window, text, 300);
    return text;
}

// Input comes from xdotool as real X events, so nothing happens in the sheet until messages are
// pumped. Each action is therefore followed by PumpSheet with the condition that shows it has
// arrived.
class OptionsPagesOnScreen : public ScreenWindows {
protected:
    void TearDown() override {
        if (m_sheet && m_sheet->m_hWnd) m_sheet->DestroyWindow();
        // The sheet points to the pages, so it is released before they are.
        m_sheet.reset();
        m_pages.clear();
        mfc::CWnd::DeleteTempMap();
        ScreenWindows::TearDown();
    }
    // The pages in a sheet of their own, on the screen.
    void ShowSheet(std::vector<std::unique_ptr<CKSPropertyPage>> pages) {
        m_pages = std::move(pages);
        m_sheet = std::make_unique<CKSPropertySheet>(u"Kestrova Connect Options");
        for (auto& page : m_pages) m_sheet->AddPage(page.get());
        ASSERT_TRUE(m_sheet->Create());
        ShowWindow(m_sheet->m_hWnd, SW_SHOW);
        SetForegroundWindow(m_sheet->m_hWnd);
        // A click goes to a screen position, so the window has to be visible before the first one.
        // A failed ASSERT ends only this helper, not the test that called it.
        ASSERT_TRUE(PumpUntilViewable(u"Kestrova Connect Options"));
    }
    // Pumps as the program's message loop does, the sheet and its pages translating first (the
    // dialog keys, the hot-key filter), until the condition holds; false after the bound.
    bool PumpSheet(const std::function<bool()>& done, unsigned milliseconds = 20000) {
        const ULONGLONG end = GetTickCount64() + milliseconds;
        for (;;) {
            MSG m;
            // Empties the queue before the condition is tested, so the condition sees the effect
            // of everything that has arrived.
            while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
                // A message taken here, such as Tab moving the focus, is finished and must not be
                // dispatched as well.
                if (mfc::CWnd::WalkPreTranslateTree(m_sheet->m_hWnd, &m)) continue;
                TranslateMessage(&m);
                DispatchMessageW(&m);
            }
            // Tested before the time, so a condition met in the last round still counts.
            if (done()) return true;
            const ULONGLONG now = GetTickCount64();
            if (now >= end) return false;
            // Waits at most 10 ms, because a condition may change without a message, as when
            // another thread sets a flag. Near the end the wait shrinks: with 4 ms left it is 4.
            MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(std::min<ULONGLONG>(end - now, 10)),
                                      QS_ALLINPUT);
        }
    }
    bool X(const std::vector<std::string>& argv) const { return Tool(argv) == 0; }
    // Clicks at half height, in the middle by default or dx pixels from the left edge. For a
    // window from 100 to 300, the default is x 200 and a dx of 8 gives 108.
    bool ClickAt(HWND window, int dx = -1) const {
        RECT r{};
        GetWindowRect(window, &r);
        const int x = dx < 0 ? (r.left + r.right) / 2 : r.left + dx;
        return X({"xdotool", "mousemove", std::to_string(x), std::to_string((r.top + r.bottom) / 2), "click", "1"});
    }

    RecordingOptionsHost m_host;
    std::vector<std::unique_ptr<CKSPropertyPage>> m_pages;
    std::unique_ptr<CKSPropertySheet> m_sheet;
};

TEST_F(OptionsPagesOnScreen, AHotKeyLetterIsTypedAndATakenOneRefused) {
    // One letter for each row, in row order: the first row shows C and the second O. Stored before
    // the page is created so that it opens with them.
    CKSUserConfig(true).SetHotkeys(u"C:O:M:L:X");
    std::vector<std::unique_ptr<CKSPropertyPage>> pages;
    pages.push_back(std::make_unique<CKSHotkeysTab>(&m_host));
    ShowSheet(std::move(pages));
    const HWND page = m_pages[0]->m_hWnd;
    const HWND first = GetDlgItem(page, 1170), second = GetDlgItem(page, 1173);

    ASSERT_TRUE(ClickAt(first));
    // Keys go to the window with the focus, so typing has to wait until the click has moved it.
    ASSERT_TRUE(PumpSheet([&] { return GetFocus() == first; }));
    // "o" belongs to the second row: refused. Tab moves on only after it was handled.
    ASSERT_TRUE(X({"xdotool", "type", "o"}));
    ASSERT_TRUE(X({"xdotool", "key", "Tab"}));
    ASSERT_TRUE(PumpSheet([&] { return GetFocus() == second; }, 3000))
        << GetDlgCtrlID(GetFocus()) << " " << CKSString(TextOf(first).c_str()).ToStdString();
    EXPECT_EQ(TextOf(first), u"C");
    EXPECT_FALSE(m_pages[0]->m_bModified);

    ASSERT_TRUE(X({"xdotool", "type", "z"}));
    // The typed z is shown as a capital Z.
    ASSERT_TRUE(PumpSheet([&] { return TextOf(second) == u"Z"; }));
    EXPECT_TRUE(m_pages[0]->m_bModified);
    EXPECT_TRUE(m_pages[0]->OnApply());
    // Only the second place differs from the opening text, which also shows that the refused
    // letter left no trace in the first row.
    EXPECT_EQ(m_host.hotkeys, std::vector<std::u16string>{u"C:Z:M:L:X"});
}

TEST_F(OptionsPagesOnScreen, CheckListRowsTickAndUntickByClicksAndSpace) {
    // Errors and Warnings ticked; rows: Errors, Warnings, Information, Winsock, Trace, Diagnostic.
    CKSCheckListDlg dialog(200, CKSLogTab::kEvents, 0x06);
    // Set at the end of the thread's work, so an early return shows up as a failure below.
    std::atomic<bool> worked{false};
    // DoModal holds the test's own thread until the dialog closes, so the clicks and keys have to
    // come from another.
    std::thread person([&] {
        if (!WaitUntil([&] { return X({"xdotool", "search", "--onlyvisible", "--name", "^Log Events$"}); },
                       std::chrono::seconds(20))) {
            ADD_FAILURE() << "the check list did not show";
            return;
        }
        const HWND list = GetDlgItem(win::test::WaitForModal(20000), 1701);
        auto row = [&](int index, bool onTheBox) {
            // The list box gives the row in its own client coordinates and xdotool needs screen
            // ones. Both corners are mapped, hence the count of 2.
            RECT r{};
            SendMessageW(list, LB_GETITEMRECT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&r));
            MapWindowPoints(list, nullptr, reinterpret_cast<POINT*>(&r), 2);
            // 8 pixels from the left lands on the tick box and 60 on the text, which selects the
            // row without ticking it.
            const int x = onTheBox ? r.left + 8 : r.left + 60;
            return X({"xdotool", "mousemove", std::to_string(x), std::to_string((r.top + r.bottom) / 2), "click",
                      "1"});
        };
        EXPECT_TRUE(row(0, true));    // Errors off
        EXPECT_TRUE(row(2, true));    // Information on
        EXPECT_TRUE(row(3, false));   // Winsock chosen, not ticked...
        EXPECT_TRUE(X({"xdotool", "key", "space"}));   // ...until Space
        EXPECT_TRUE(X({"xdotool", "key", "Return"}));
        worked = true;
    });
    const INT_PTR result = dialog.DoModal();
    person.join();
    ASSERT_TRUE(worked);
    EXPECT_EQ(result, IDOK);
    // The start was 0x06: Errors (0x02) went off, Warnings (0x04) stayed, and Information (0x08)
    // and Winsock (0x80) came on, 0x8C in all.
    EXPECT_EQ(dialog.m_selectedMask, 0x04 | 0x08 | 0x80);
}

TEST_F(OptionsPagesOnScreen, BrowsePicksAFolderAndLeavingAMissingOneAsks) {
    CKSConnectConfig config(u"KestrovaConnect.log", true);
    config.SetTraceFileLocation(u"C:\\Logs\\");
    config.SetTraceLevel(0x803F);
    // The picked folder has to exist, so that the only missing one in this test is the one typed
    // later.
    std::filesystem::create_directories(ToLinuxPath(u"C:\\Picked"));
    // The folder browser has no window of its own here: the person's choice is its answer.
    win::test::SetFolderBrowserAnswer([](const std::u16string&) { return std::optional<std::u16string>(u"C:\\Picked"); });
    std::vector<std::unique_ptr<CKSPropertyPage>> pages;
    pages.push_back(std::make_unique<CKSLogTab>(config, nullptr, &m_host));
    // A second page gives Ctrl+Tab somewhere to go.
    pages.push_back(std::make_unique<CKSHotkeysTab>(&m_host));
    ShowSheet(std::move(pages));
    const HWND page = m_pages[0]->m_hWnd;
    const HWND folder = GetDlgItem(page, 2144);

    ASSERT_TRUE(ClickAt(GetDlgItem(page, 1100)));
    // A prefix test, so a backslash added after the folder name does not matter.
    ASSERT_TRUE(PumpSheet([&] { return TextOf(folder).rfind(u"C:\\Picked", 0) == 0; }));
    // Removes the answer, which would otherwise outlast this test.
    win::test::SetFolderBrowserAnswer(nullptr);

    ASSERT_TRUE(ClickAt(folder));
    ASSERT_TRUE(PumpSheet([&] { return GetFocus() == folder; }, 3000)) << GetDlgCtrlID(GetFocus());
    // From the end of the text, 30 BackSpaces are more than enough to clear the picked path of
    // about ten characters.
    ASSERT_TRUE(X({"xdotool", "key", "End", "key", "--repeat", "30", "BackSpace"}));
    ASSERT_TRUE(X({"xdotool", "type", "--delay", "20", "C:\\Missing\\Logs"}));
    ASSERT_TRUE(PumpSheet([&] { return TextOf(folder) == u"C:\\Missing\\Logs"; }, 3000))
        << CKSString(TextOf(folder).c_str()).ToStdString();

    // Ctrl+Tab to the next page: the question comes, and No keeps the page.
    std::u16string asked;
    std::atomic<bool> answered{false};
    // The question's own message loop runs inside PumpSheet on the test's thread, so another
    // thread has to press the key and answer.
    std::thread person([&] {
        EXPECT_TRUE(X({"xdotool", "key", "ctrl+Tab"}));
        if (HWND box = win::test::WaitForModal(20000)) {
            if (auto facts = win::test::ReadModal(box)) asked = facts->text;
            win::test::PressButton(box, IDNO);
        }
        // Set even when no window came, so that PumpSheet can end on the flag.
        answered = true;
    });
    const bool done = PumpSheet([&] { return answered.load(); });
    // Joined before the ASSERT, because a return with the thread still joinable would end the
    // whole program. The join also makes asked ready to be read.
    person.join();
    ASSERT_TRUE(done);
    EXPECT_NE(asked.find(u"'C:\\Missing\\Logs'"), std::u16string::npos) << CKSString(asked.c_str()).ToStdString();
    // Answering No leaves the first page active, and as the next check shows, the folder is not
    // created.
    EXPECT_EQ(m_sheet->GetActiveIndex(), 0);
    EXPECT_FALSE(std::filesystem::exists(ToLinuxPath(u"C:\\Missing\\Logs")));
}

}  // namespace
}  // namespace kes::test
