#include "platform/mfc/app/WinApp.h"

#include "platform/mfc/dialogs/AfxMessageBox.h"
#include "platform/mfc/app/AfxState.h"
#include "platform/resources/Resources.h"
#include "platform/ui/dialogs/MessageBox.h"
#include "platform/process/Thread.h"
#include "platform/sync/Wait.h"
#include "platform/ui/window/ModalTest.h"
#include "support/HeadlessWindows.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace mfc;

class CRecordingInfo : public CCommandLineInfo {
public:
    std::vector<std::u16string> seen;
    void ParseParam(LPCWSTR pszParam, BOOL bFlag, BOOL bLast) override {
        seen.push_back(std::u16string(bFlag ? u"flag:" : u"") + pszParam + (bLast ? u"!" : u""));
        CCommandLineInfo::ParseParam(pszParam, bFlag, bLast);
    }
};

class CTestApp : public CWinApp {
public:
    using CWinApp::CWinApp;
    int initCalls = 0;
    BOOL answer = FALSE;
    BOOL InitInstance() override {
        ++initCalls;
        SetRegistryKey(u"Kestrova");
        return answer;
    }
    int ExitInstance() override { return 42; }
};

using WinApps = kes::test::HeadlessWindows;

TEST_F(WinApps, TheApplicationIsRegisteredAndItsNameComesFromString57344) {
    {
        const StringResource title(AFX_IDS_APP_TITLE, u"Kestrova Connect");
        CTestApp app;
        EXPECT_EQ(AfxGetApp(), &app);
        EXPECT_EQ(AfxGetThread(), &app);
        std::u16string commandLine = u"-help /url \"a b\" file.ksc";
        EXPECT_EQ(AfxWinMain(nullptr, nullptr, commandLine.data(), SW_SHOW), 42);   // InitInstance said no
        EXPECT_EQ(app.initCalls, 1);
        EXPECT_EQ(std::u16string(app.m_pszAppName), u"Kestrova Connect");
        EXPECT_EQ(std::u16string(app.m_pszRegistryKey), u"Kestrova");
        EXPECT_EQ(std::u16string(app.m_pszProfileName), u"Kestrova Connect");
        std::u16string help = app.m_pszHelpFilePath;
        EXPECT_EQ(help.substr(help.size() - 4), u".HLP");

        CRecordingInfo info;
        app.ParseCommandLine(info);
        EXPECT_EQ(info.seen, (std::vector<std::u16string>{u"flag:help", u"flag:url", u"a b", u"file.ksc!"}));
        EXPECT_EQ(info.m_strFileName, u"a b");
        EXPECT_EQ(info.m_nShellCommand, CCommandLineInfo::FileOpen);

        // The application's boxes carry its name.
        std::thread answerer([] {
            HWND box = win::test::WaitForModal(20000);
            if (box) win::test::PressButton(box, IDOK);
        });
        EXPECT_EQ(AfxMessageBox(u"Saved.", MB_OK), IDOK);
        answerer.join();
        auto boxes = win::test::MessageBoxRecords();
        ASSERT_FALSE(boxes.empty());
        EXPECT_EQ(boxes.back().caption, u"Kestrova Connect");
        EXPECT_EQ(boxes.back().text, u"Saved.");
    }
    EXPECT_EQ(AfxGetApp(), nullptr);
}

TEST_F(WinApps, AWorkerThreadRunsItsProcedureAndEnds) {
    struct Shared {
        std::atomic<bool> ran{false};
        CWinThread* self = nullptr;
    } shared;
    CWinThread* thread = AfxBeginThread(
        [](LPVOID p) -> UINT {
            auto* s = static_cast<Shared*>(p);
            s->self = AfxGetThread();
            s->ran = true;
            return 7;
        },
        &shared, 0, 0, CREATE_SUSPENDED);
    ASSERT_NE(thread, nullptr);
    thread->m_bAutoDelete = FALSE;
    thread->ResumeThread();
    ASSERT_EQ(WaitForSingleObject(thread->m_hThread, 20000), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(thread->m_hThread, &code));
    EXPECT_EQ(code, 7u);
    EXPECT_TRUE(shared.ran.load());
    EXPECT_EQ(shared.self, thread);
    EXPECT_EQ(AfxGetThread(), nullptr);   // the test's thread has none
    delete thread;
}

}  // namespace
