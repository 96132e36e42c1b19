/*
 * Drives the check-list dialog through real button presses, clicks and keys, and checks the mask
 * it leaves. The modal loop blocks, so the dialog runs on its own thread while the test thread
 * sends the input. A counter of check changes links the two: the test notes it, acts, then waits
 * for it to rise. Finishing a dialog joins its thread, and only after that are the result and mask
 * read.
 */
#include "shared/gui/KSCheckListDlg.h"

#include "platform/gdi/Gdi.h"
#include "platform/ui/controls/Controls.h"
#include "platform/ui/input/InputDefs.h"
#include "platform/ui/input/InputTest.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/ModalTest.h"
#include "platform/ui/controls/StdControls.h"
#include "platform/ui/window/Window.h"
#include "support/HeadlessWindows.h"
#include "support/WaitUntil.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace kes::test {
namespace {

using namespace win;
using namespace std::chrono_literals;

// The flags add up to 0xBE. Their order differs from the bit order, and no row has 0x40, so a row
// index can't pass for a bit number.
const KSCHECKLISTITEM kEvents[] = {{u"Errors", 0x02},    {u"Warnings", 0x04}, {u"Information", 0x08},
                                   {u"Winsock", 0x80},   {u"Trace", 0x10},    {u"Diagnostic", 0x20},
                                   {nullptr, 0}};

// Counts the check changes the dialog hears, so that a test knows when its input was handled.
class CountingCheckListDlg : public CKSCheckListDlg {
public:
    using CKSCheckListDlg::CKSCheckListDlg;
    // Atomic because the dialog's thread raises it while the test thread polls it.
    std::atomic<int> changes{0};

protected:
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override {
        const BOOL handled = CKSCheckListDlg::OnCommand(wParam, lParam);
        // Counted after the base handler, so once the test sees the new count, OK's enabled state
        // is already up to date.
        if (HIWORD(wParam) == mfc::CLBN_CHKCHANGE) ++changes;
        return handled;
    }
};

class KSCheckListDlgTest : public HeadlessWindows {
protected:
    void TearDown() override {
        // Still joinable when a test stopped before Finish. The dialog is cancelled to end its
        // modal loop, and the join must come before the reset because the thread uses m_dialog.
        if (m_thread.joinable()) {
            if (m_window != nullptr) win::test::PressButton(m_window, IDCANCEL);
            m_thread.join();
        }
        m_dialog.reset();
        HeadlessWindows::TearDown();
    }
    void Run(std::int32_t mask) {
        m_dialog = std::make_unique<CountingCheckListDlg>(200, kEvents, mask);
        m_thread = std::thread([this] {
            m_result = m_dialog->DoModal();
            // The temporary window map belongs to the thread, so it is cleared here and not from
            // the test thread.
            mfc::CWnd::DeleteTempMap();
        });
        m_window = win::test::WaitForModal(5000);
        ASSERT_NE(m_window, nullptr);
        m_list = GetDlgItem(m_window, 1701);
        // The first change is the one OnInitDialog sends itself, so the rows and start ticks are
        // in place by then.
        ASSERT_TRUE(WaitUntil([&] { return m_dialog->changes.load() >= 1; }, 5s));
        // Clicks go by screen position: the window must be shown where it stays.
        ASSERT_TRUE(WaitUntil([&] { return IsWindowVisible(m_window) != 0; }, 5s));
    }
    INT_PTR Finish(int button) {
        EXPECT_TRUE(win::test::PressButton(m_window, button));
        // After the join, m_result and the dialog's mask can be read without a lock. Clearing
        // m_window marks the window as gone.
        m_thread.join();
        m_window = nullptr;
        return m_result;
    }
    bool OkEnabled() const { return IsWindowEnabled(GetDlgItem(m_window, IDOK)) != 0; }
    // A point of a row in screen coordinates: on its box, or on its text.
    POINT RowPoint(int row, bool onBox) const {
        RECT rect{};
        SendMessageW(m_list, LB_GETITEMRECT, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&rect));
        // Offsets from the row's left edge: 8 pixels lands on the box, 60 on the text. The height
        // is the row's middle.
        POINT point{onBox ? rect.left + 8 : rect.left + 60, (rect.top + rect.bottom) / 2};
        ClientToScreen(m_list, &point);
        return point;
    }
    void ClickRow(int row, bool onBox) {
        // Read before the click; read later, it might already include the change, and the wait
        // would time out.
        const int before = m_dialog->changes.load();
        const POINT point = RowPoint(row, onBox);
        win::test::Click(point.x, point.y);
        // The click selects its row; on the box it also toggles the tick.
        ASSERT_TRUE(WaitUntil([&] { return SendMessageW(m_list, LB_GETCARETINDEX, 0, 0) == row; }, 5s));
        if (onBox) {
            ASSERT_TRUE(WaitUntil([&] { return m_dialog->changes.load() > before; }, 5s));
        }
    }
    // Toggles the row that has the caret, so a ClickRow on the text comes first to choose it.
    void PressSpace() {
        const int before = m_dialog->changes.load();
        win::test::PressKey(VK_SPACE);
        ASSERT_TRUE(WaitUntil([&] { return m_dialog->changes.load() > before; }, 5s));
    }

    std::unique_ptr<CountingCheckListDlg> m_dialog;
    std::thread m_thread;
    HWND m_window = nullptr;
    HWND m_list = nullptr;
    INT_PTR m_result = 0;
};

TEST_F(KSCheckListDlgTest, TheMaskTicksItsRowsAndOkGivesTheTickedFlags) {
    Run(0x1006);   // bits outside the table are not shown and not given back
    EXPECT_EQ(SendMessageW(m_list, LB_GETCOUNT, 0, 0), 6);
    EXPECT_TRUE(OkEnabled());
    EXPECT_EQ(Finish(IDOK), IDOK);
    EXPECT_EQ(m_dialog->m_selectedMask, 0x06);
}

TEST_F(KSCheckListDlgTest, NothingTickedDisablesOkAndSelectAllTicksEveryRow) {
    Run(0);
    EXPECT_FALSE(OkEnabled());
    ASSERT_TRUE(win::test::PressButton(m_window, 1120));
    EXPECT_TRUE(WaitUntil([&] { return OkEnabled(); }, 5s));
    ASSERT_TRUE(win::test::PressButton(m_window, 1121));
    // Waiting for OK to go grey proves the unselect was handled; otherwise the next wait could
    // pass on the earlier enabled state.
    EXPECT_TRUE(WaitUntil([&] { return !OkEnabled(); }, 5s));
    ASSERT_TRUE(win::test::PressButton(m_window, 1120));
    EXPECT_TRUE(WaitUntil([&] { return OkEnabled(); }, 5s));
    EXPECT_EQ(Finish(IDOK), IDOK);
    EXPECT_EQ(m_dialog->m_selectedMask, 0xBE);
}

TEST_F(KSCheckListDlgTest, ClicksOnTheBoxAndSpaceToggleRowsButClicksOnTheTextDoNot) {
    Run(0x02);
    // The mask runs 0x02, 0x06 with Warnings, 0x0E with Information, 0x0C without Errors, then
    // 0x1C and back to 0x0C as Trace goes on and off.
    ClickRow(1, true);    // Warnings ticked
    ClickRow(2, false);   // Information only selected
    PressSpace();         // ... and now ticked
    ClickRow(0, true);    // Errors cleared
    ClickRow(4, false);
    PressSpace();         // Trace ticked
    PressSpace();         // and cleared again
    const char* folder = std::getenv("KES_TEST_PICTURES");
    if (folder != nullptr) {
        win::test::WriteWindowPng(m_window, std::string(folder) + "/checklist-200.png");
    }
    EXPECT_EQ(Finish(IDOK), IDOK);
    EXPECT_EQ(m_dialog->m_selectedMask, 0x04 | 0x08);
}

TEST_F(KSCheckListDlgTest, CancelKeepsTheMask) {
    Run(0x20);
    // Ticks every row, yet 0x20 must survive because only OnOK writes the mask.
    ASSERT_TRUE(win::test::PressButton(m_window, 1120));
    EXPECT_EQ(Finish(IDCANCEL), IDCANCEL);
    EXPECT_EQ(m_dialog->m_selectedMask, 0x20);
}

}  // namespace
}  // namespace kes::test
