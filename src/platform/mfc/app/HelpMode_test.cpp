/*
 * Drives the help mode without a user by posting the ending message before the mode starts, since
 * AfxRunHelpMode blocks and finds it in the queue. A child window records what it was asked and
 * gives a preset answer, and the recorded help requests show what reached WinHelp.
 */
#include "platform/mfc/app/HelpMode.h"

#include "platform/gdi/Gdi.h"
#include "platform/mfc/app/WinApp.h"
#include "platform/mfc/app/Wnd.h"
#include "platform/ui/input/Input.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/dialogs/WinHelp.h"
#include "platform/ui/window/Window.h"
#include "support/HeadlessWindows.h"

#include <gtest/gtest.h>

namespace {

using namespace mfc;

// Stands in for a window with context help: it returns `answer` and notes the point and the cursor
// at the time of the question.
class CAnswering : public CWnd {
public:
    LRESULT answer = 0;
    // -1 means not asked; the tests reset it before each run.
    LPARAM askedAt = -1;
    bool helpCursor = false;

protected:
    afx_msg LRESULT OnHelpHitTest(WPARAM, LPARAM lParam) {
        askedAt = lParam;
        helpCursor = GetCursor() == LoadCursorW(nullptr, IDC_HELP);
        return answer;
    }
    DECLARE_MESSAGE_MAP()
};
BEGIN_MESSAGE_MAP(CAnswering, CWnd)
ON_MESSAGE(WM_HELPHITTEST, OnHelpHitTest)
END_MESSAGE_MAP()

using HelpModes = kes::test::HeadlessWindows;

TEST_F(HelpModes, AClickAsksTheWindowUnderItAndOnlyAPositiveAnswerBecomesAHelpRequest) {
    CWinApp app(u"Help Test");
    app.m_pszHelpFilePath = u"C:\\Kestrova\\HelpTest.HLP";
    CWnd main;
    ASSERT_TRUE(main.CreateEx(0, nullptr, u"Main", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 100, 400, 300, nullptr,
                              nullptr));
    app.m_pMainWnd = &main;
    CAnswering child;
    ASSERT_TRUE(child.CreateEx(0, nullptr, u"", WS_CHILD | WS_VISIBLE, 50, 40, 100, 80, main.m_hWnd,
                               reinterpret_cast<HMENU>(10)));
    struct Case {
        // Zero and negative answers must end the mode without a request, so only 77 expects one.
        LRESULT answer;
        bool requested;
    } cases[] = {{0, false}, {-2, false}, {-1, false}, {77, true}};
    for (const Case& c : cases) {
        win::test::ClearHelpRequests();
        child.answer = c.answer;
        child.askedAt = -1;
        // The click lands 20,20 into the child.
        PostMessageW(main.m_hWnd, WM_LBUTTONDOWN, 0, MAKELONG(70, 60));
        EXPECT_EQ(AfxRunHelpMode(&app, main.m_hWnd), c.requested ? TRUE : FALSE);
        EXPECT_EQ(child.askedAt, static_cast<LPARAM>(MAKELONG(20, 20))) << c.answer;
        EXPECT_TRUE(child.helpCursor);
        // The mode must leave no capture behind, whatever the answer was.
        EXPECT_EQ(GetCapture(), nullptr);
        auto requests = win::test::HelpRequests();
        if (!c.requested) {
            EXPECT_TRUE(requests.empty()) << c.answer;
            continue;
        }
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].command, HELP_CONTEXT);
        EXPECT_EQ(requests[0].data, 77u);
        EXPECT_EQ(requests[0].file, u"C:\\Kestrova\\HelpTest.HLP");
        // The request names the application's main window, not the child that answered.
        EXPECT_EQ(requests[0].window, main.m_hWnd);
    }
    // Escape ends the mode without asking anyone.
    child.askedAt = -1;
    PostMessageW(main.m_hWnd, WM_KEYDOWN, VK_ESCAPE, 0);
    EXPECT_FALSE(AfxRunHelpMode(&app, main.m_hWnd));
    EXPECT_EQ(child.askedAt, -1);
    // The application must not keep a pointer to a window that is about to be destroyed.
    app.m_pMainWnd = nullptr;
    child.DestroyWindow();
    main.DestroyWindow();
}

}  // namespace
