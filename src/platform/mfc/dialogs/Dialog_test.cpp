/*
 * Runs framework dialogs modally and drives them from outside, to check data exchange, input
 * prompts, owner disabling and the moment a dialog counts as shown. The test thread creates the
 * owner window, while DoModal runs on a worker thread, so the test thread has to keep pumping
 * messages whenever it waits. StartModal launches the worker and returns the dialog window, the
 * test then edits controls and presses buttons, and FinishModal collects the answer. The worker
 * reports back through two atomics, the result first and the done flag after it.
 */
#include "platform/mfc/dialogs/Dialog.h"

#include "platform/mfc/dialogs/DataExchange.h"
#include "platform/resources/DialogTemplate.h"
#include "platform/ui/controls/Controls.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/ModalLoop.h"
#include "platform/ui/window/ModalTest.h"
#include "platform/ui/controls/StdControls.h"
#include "platform/ui/window/Window.h"
#include "support/HeadlessWindows.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace {

using namespace mfc;
using kes::test::HeadlessWindows;

constexpr int kCount = 101;
constexpr int kName = 102;

// Builds the template in memory, so no resource is needed. Each test keeps the returned bytes in a
// local declared before the dialog, so they outlive the dialog that was given a pointer to them.
std::vector<BYTE> NumbersTemplate() {
    const DWORD edit = WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_BORDER | ES_AUTOHSCROLL;
    const DWORD button = WS_CHILD | WS_VISIBLE | WS_TABSTOP;
    return BuildDialogTemplate(DialogDecl{
        .style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT,
        .cx = 200,
        .cy = 90,
        .caption = u"Numbers",
        .pointSize = 8,
        .face = u"MS Shell Dlg",
        .items = {
            {.classAtom = kEditAtom, .text = u"", .id = kCount, .style = edit, .x = 10, .y = 10, .cx = 80, .cy = 12},
            {.classAtom = kEditAtom, .text = u"", .id = kName, .style = edit, .x = 10, .y = 30, .cx = 80, .cy = 12},
            {.classAtom = kButtonAtom, .text = u"OK", .id = IDOK, .style = button | BS_DEFPUSHBUTTON, .x = 30,
             .y = 65, .cx = 50, .cy = 14},
            {.classAtom = kButtonAtom, .text = u"Cancel", .id = IDCANCEL, .style = button, .x = 100, .y = 65,
             .cx = 50, .cy = 14},
        }});
}

class CNumbersDialog : public CDialog {
public:
    CNumbersDialog(const std::vector<BYTE>& image, CWnd* parent) { InitModalIndirect(image.data(), parent); }
    UINT count = 7;
    CString name = u"start";

protected:
    // Serves both directions: filling the controls at start and saving them at OK. The length
    // check comes after the transfer of name, so that on saving it judges the text just read.
    void DoDataExchange(CDataExchange* pDX) override {
        DDX_Text(pDX, kCount, count);
        DDX_Text(pDX, kName, name);
        DDV_MaxChars(pDX, name, 10);
    }
};

class FrameworkDialogs : public HeadlessWindows {
protected:
    // The owner is created on the test thread, which therefore has to handle the messages sent to
    // it.
    void SetUp() override {
        HeadlessWindows::SetUp();
        ASSERT_TRUE(m_owner.CreateEx(0, nullptr, u"Owner", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 50, 50, 500, 400,
                                     nullptr, nullptr));
    }
    void TearDown() override {
        // A test that stopped early leaves no modal window running.
        if (m_worker.joinable()) {
            // Ending one modal window can uncover another, such as the dialog beneath a message
            // box, so the inner loop repeats until none is open, and the wait goes on until
            // DoModal has returned.
            Await([&] {
                while (HWND open = win::test::WaitForModal(0)) EndModalLoop(open, IDCANCEL);
                return m_done.load();
            });
            // A std::thread that is still joinable when destroyed terminates the program.
            m_worker.join();
        }
        // Comes after the join, because the worker's dialog is owned by this window.
        m_owner.DestroyWindow();
        CWnd::DeleteTempMap();
        HeadlessWindows::TearDown();
    }
    // Waits (pumping the owner's thread) for the next modal window that `skip` does not hold.
    HWND NextModal(const std::vector<HWND>& skip = {}) {
        HWND found = nullptr;
        // The last poll's answer stays in found, so a timeout returns null.
        Await([&] { return (found = win::test::WaitForModal(0, skip)) != nullptr; });
        return found;
    }
    // Pumps the test thread (the owner's) while waiting for what another thread does.
    static bool Await(const std::function<bool()>& done) {
        // Disabling or activating the owner from the worker can send messages to this thread.
        // Waiting without pumping could leave both threads stuck.
        return kes::test::WaitUntil(
            [&] {
                Pump();
                return done();
            },
            std::chrono::seconds(20));
    }
    // The two markers let a failed comparison show whether the dialog could not be read or merely
    // has no control with that id.
    std::u16string TextOf(HWND dialog, int id) {
        auto facts = win::test::ReadModal(dialog);
        if (!facts) return u"<gone>";
        for (const auto& c : facts->controls)
            if (c.id == id) return c.text;
        return u"<none>";
    }
    // Runs the dialog's DoModal on a worker thread; the dialog once it runs modally.
    HWND StartModal(CDialog& dialog) {
        // The dialog is captured by reference, so it must stay alive until the worker has
        // finished.
        m_worker = std::thread([this, &dialog] {
            // The result is stored before the flag, so a thread that sees m_done true reads the
            // final answer.
            m_result = dialog.DoModal();
            m_done = true;
        });
        return NextModal();
    }
    // The worker's DoModal answer (-5 when it did not return).
    INT_PTR FinishModal() {
        // On a timeout the worker stays joinable, which leaves closing the windows and joining to
        // TearDown.
        if (!Await([&] { return m_done.load(); })) return -5;
        m_worker.join();
        return m_result.load();
    }
    // Clicks as a person does, without waiting for what the click starts.
    static void Click(HWND dialog, int id) { PostMessageW(GetDlgItem(dialog, id), BM_CLICK, 0, 0); }
    CWnd m_owner;
    std::thread m_worker;
    std::atomic<INT_PTR> m_result{-5};
    std::atomic<bool> m_done{false};
};

TEST_F(FrameworkDialogs, DoModalOnAWorkerIsOwnedByAMainThreadWindowAndExchangesData) {
    const std::vector<BYTE> image = NumbersTemplate();
    CNumbersDialog dialog(image, &m_owner);
    HWND dlg = StartModal(dialog);
    ASSERT_NE(dlg, nullptr);
    // Polled, because the worker may still be disabling the owner when the dialog is found.
    EXPECT_TRUE(Await([&] { return !IsWindowEnabled(m_owner.m_hWnd); }));
    EXPECT_EQ(GetWindow(dlg, GW_OWNER), m_owner.m_hWnd);
    EXPECT_EQ(TextOf(dlg, kCount), u"7");   // OnInitDialog filled the controls
    EXPECT_EQ(TextOf(dlg, kName), u"start");

    // 4000000000 is above the signed 32-bit maximum of 2147483647 but fits a UINT, so a signed
    // conversion would fail here. The spaces around it must be accepted.
    EXPECT_TRUE(win::test::SetControlText(dlg, kCount, u" 4000000000 "));
    EXPECT_TRUE(win::test::SetControlText(dlg, kName, u"changed"));
    EXPECT_TRUE(win::test::PressButton(dlg, IDOK));
    EXPECT_EQ(FinishModal(), IDOK);
    EXPECT_EQ(dialog.count, 4000000000u);
    EXPECT_EQ(dialog.name, u"changed");
    EXPECT_TRUE(IsWindowEnabled(m_owner.m_hWnd));
    EXPECT_FALSE(IsWindow(dlg));
    // The object has let go of its window by the time DoModal returns.
    EXPECT_EQ(dialog.m_hWnd, nullptr);
}

TEST_F(FrameworkDialogs, BadUnsignedTextShowsThePositiveIntegerPromptAndKeepsTheDialogOpen) {
    const std::vector<BYTE> image = NumbersTemplate();
    CNumbersDialog dialog(image, &m_owner);
    HWND dlg = StartModal(dialog);
    ASSERT_NE(dlg, nullptr);
    // 4294967296 is 2^32, one more than a 32-bit UINT can hold, and 12x begins with valid digits
    // but does not end with them.
    for (const char16_t* bad : {u"-3", u"abc", u"", u"4294967296", u"12x"}) {
        EXPECT_TRUE(win::test::SetControlText(dlg, kCount, bad));
        // Posted, because handling this click opens a message box, and a call that waited for it
        // would not return until the box closed.
        Click(dlg, IDOK);
        // The dialog is still a modal window itself, so it is skipped to find the box above it.
        HWND box = NextModal({dlg});
        ASSERT_NE(box, nullptr);
        auto facts = win::test::ReadModal(box);
        ASSERT_TRUE(facts.has_value());
        EXPECT_TRUE(facts->messageBox);
        EXPECT_EQ(facts->text, u"Enter a positive integer.");
        EXPECT_TRUE(win::test::PressButton(box, IDOK));
        // Without this wait the next round could pick up the old box.
        EXPECT_TRUE(Await([&] { return !IsWindow(box); }));
        EXPECT_FALSE(m_done.load());
        EXPECT_TRUE(IsWindow(dlg));
    }
    EXPECT_EQ(dialog.count, 7u);   // nothing bad was kept
    EXPECT_TRUE(win::test::SetControlText(dlg, kCount, u"12"));
    EXPECT_TRUE(win::test::PressButton(dlg, IDOK));
    EXPECT_EQ(FinishModal(), IDOK);
    EXPECT_EQ(dialog.count, 12u);
}

TEST_F(FrameworkDialogs, ATooLongTextIsPromptedForAndCancelEndsTheDialog) {
    const std::vector<BYTE> image = NumbersTemplate();
    CNumbersDialog dialog(image, &m_owner);
    HWND dlg = StartModal(dialog);
    ASSERT_NE(dlg, nullptr);
    // This name has 19 characters against a limit of 10. The count still reads 7 and passes, so
    // the prompt can come only from the name.
    EXPECT_TRUE(win::test::SetControlText(dlg, kName, u"far too long a name"));
    Click(dlg, IDOK);
    HWND box = NextModal({dlg});
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(win::test::ReadModal(box)->text, u"Enter no more than 10 characters.");
    EXPECT_TRUE(win::test::PressButton(box, IDOK));
    // The name is still too long here, so this also shows that Cancel does not validate.
    EXPECT_TRUE(win::test::PressButton(dlg, IDCANCEL));
    EXPECT_EQ(FinishModal(), IDCANCEL);
}

// What a dialog's start queued is still being handled when its loop begins; its idle time shows it.
class CSlowStartDialog : public CNumbersDialog {
public:
    using CNumbersDialog::CNumbersDialog;
    static constexpr UINT kSlowStart = WM_APP + 7;

protected:
    BOOL OnInitDialog() override {
        CNumbersDialog::OnInitDialog();
        // Posted, not sent, so the message waits in the queue until the modal loop starts taking
        // messages.
        PostMessageW(m_hWnd, kSlowStart, 0, 0);
        return TRUE;
    }
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        if (message == kSlowStart) {
            // The dialog's thread handles nothing else during these 300 ms, which widens the gap
            // in which a wait that returned too early would hand out a window not yet visible.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            return 0;
        }
        return CNumbersDialog::WindowProc(message, wParam, lParam);
    }
};

TEST_F(FrameworkDialogs, TheModalWindowWaitedForIsOneAPersonCouldAlreadySee) {
    const std::vector<BYTE> image = NumbersTemplate();
    CSlowStartDialog dialog(image, &m_owner);
    HWND dlg = StartModal(dialog);
    ASSERT_NE(dlg, nullptr);
    // Checked at once, without Await, because being visible is what the wait itself has to
    // guarantee.
    EXPECT_TRUE(IsWindowVisible(dlg));
    EXPECT_TRUE(IsWindowVisible(GetDlgItem(dlg, IDOK)));
    EXPECT_TRUE(win::test::PressButton(dlg, IDCANCEL));
    EXPECT_EQ(FinishModal(), IDCANCEL);
}

}  // namespace
