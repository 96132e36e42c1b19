// The client's message box: the program's name as caption, the main window as default owner,
// texts by string id, and 111 when the program closes the box.
#include "connect/dialogs/KSAppMessageBox.h"

#include "platform/mfc/app/WinApp.h"
#include "platform/mfc/app/Wnd.h"
#include "platform/resources/DataResource.h"
#include "platform/resources/Resources.h"
#include "platform/ui/dialogs/MessageBox.h"
#include "platform/ui/window/ModalTest.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Window.h"
#include "shared/gui/KSMessageBox.h"
#include "support/HeadlessWindows.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace win;

// The id is below 65536, so MAKEINTRESOURCEW can carry it in place of a pointer.
const StringResource kQuestion(65011, u"Disconnect every desktop?");
constexpr DWORD kShowBound = 60000;

class AppMessageBox : public kes::test::HeadlessWindows {
protected:
    void SetUp() override {
        HeadlessWindows::SetUp();
        m_app = std::make_unique<mfc::CWinApp>(u"Kestrova Connect");
        ASSERT_TRUE(m_main.CreateEx(0, u"STATIC", u"main", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr));
        // A worker thread without a main window falls back to this pointer, which makes m_main the
        // expected owner.
        m_app->m_pMainWnd = &m_main;
    }
    void TearDown() override {
        // Undone in reverse order: the pointer is cleared before its window is destroyed, and the
        // application goes before the base class cleans up.
        m_app->m_pMainWnd = nullptr;
        m_main.DestroyWindow();
        m_app.reset();
        HeadlessWindows::TearDown();
    }
    // Pumps meanwhile: the ending box re-enables its owner, a window of this thread.
    static bool AnswerCame(const std::atomic<int>& answer) {
        // The tests start the answer at -1 to mean that the box has not returned yet.
        return kes::test::WaitUntil([&] { Pump(); return answer != -1; }, std::chrono::seconds(60));
    }
    std::unique_ptr<mfc::CWinApp> m_app;
    mfc::CWnd m_main;
};

TEST_F(AppMessageBox, CarriesTheProgramsNameOverTheMainWindowFromAWorker) {
    std::atomic<int> answer{-1};
    // No owner is passed, so the call has to find the main window from a thread that has none.
    std::thread worker([&] { answer = KSAppMessageBox(MAKEINTRESOURCEW(65011), MB_YESNO | MB_ICONQUESTION); });
    // The owner is this thread's window: the ending box re-enables it through this queue.
    struct Join {
        std::thread& thread;
        std::atomic<int>& answer;
        // Runs on a failed ASSERT as well, which leaves the test early; destroying a thread that
        // is still joinable would end the whole process.
        ~Join() {
            kes::test::WaitUntil([this] { Pump(); return answer != -1; }, std::chrono::seconds(60));
            thread.join();
        }
    } join{worker, answer};
    HWND box = win::test::WaitForModal(kShowBound);
    ASSERT_NE(box, nullptr);
    auto facts = win::test::ReadModal(box);
    ASSERT_TRUE(facts);
    EXPECT_TRUE(facts->messageBox);
    EXPECT_EQ(facts->caption, u"Kestrova Connect");
    EXPECT_EQ(facts->text, u"Disconnect every desktop?");
    EXPECT_EQ(facts->owner, m_main.GetSafeHwnd());
    EXPECT_TRUE(win::test::PressButton(box, IDYES));
    ASSERT_TRUE(AnswerCame(answer));
    EXPECT_EQ(answer, IDYES);
}

TEST_F(AppMessageBox, AGivenOwnerWinsAndTheProgramCanCloseTheBox) {
    // Declared before the worker and join. Locals are destroyed in reverse order, so the owner
    // window outlives the thread that uses it.
    struct Other : mfc::CWnd {
        ~Other() { DestroyWindow(); }
    } other;
    ASSERT_TRUE(other.CreateEx(0, u"STATIC", u"other", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr));
    std::atomic<int> answer{-1};
    std::thread worker([&] { answer = KSAppMessageBox(u"Session expired", MB_ICONWARNING, other.GetSafeHwnd()); });
    struct Join {
        std::thread& thread;
        std::atomic<int>& answer;
        ~Join() {
            kes::test::WaitUntil([this] { Pump(); return answer != -1; }, std::chrono::seconds(60));
            thread.join();
        }
    } join{worker, answer};
    HWND box = win::test::WaitForModal(kShowBound);
    ASSERT_NE(box, nullptr);
    auto facts = win::test::ReadModal(box);
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->owner, other.GetSafeHwnd());
    EXPECT_EQ(facts->text, u"Session expired");
    // The box can be visible before it is entered in KSOpenMessageBoxes, so the close message
    // waits for the entry, which is read under the map's lock.
    ASSERT_TRUE(kes::test::WaitUntil(
        [&] {
            std::lock_guard<std::mutex> guard(KSOpenMessageBoxesLock);
            bool open = false;
            return KSOpenMessageBoxes.Lookup(box, open);
        },
        std::chrono::seconds(60)));
    // No button is pressed, so the answer has to be KSMSGBOX_CLOSED and not a button's id.
    SendMessageW(box, KSMSGBOX_CLOSE, 0, 0);
    ASSERT_TRUE(AnswerCame(answer));
    EXPECT_EQ(answer, KSMSGBOX_CLOSED);
}

}  // namespace
