// Test fixture for the main dialog: an application object in a root of its own (log at
// C:\logs\KestrovaConnect.log), the scripted client dialogs, and the dialog made as the
// program makes it, on the test's thread.
#pragma once
#include "connect/app/KSUserContext.h"
#include "connect/main/KSKestrovaConnect.h"
#include "connect/main/KSKestrovaConnectDlg.h"
#include "connect/main/KSStatusWatcher.h"
#include "platform/file/Path.h"
#include "platform/mfc/app/AfxState.h"
#include "platform/mfc/app/Wnd.h"
#include "platform/net/IpHelper.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/ModalTest.h"
#include "platform/ui/window/Window.h"
#include "shared/foundation/KSRegistry.h"
#include "support/HeadlessWindows.h"
#include "support/ScriptedDialogs.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace kes::test {

// Every dialog runs its start-up thread as it is made: this waits until it has ended,
// answering the boxes it shows meanwhile (no broker address, no broker) with OK or No.
inline bool AwaitStartUp(CKSKestrovaConnectDlg& dialog, std::chrono::milliseconds bound = std::chrono::seconds(60)) {
    std::vector<win::HWND> seen;
    return WaitUntil(
        [&] {
            win::MSG message{};
            // Sent messages are delivered; what was posted stays for the test.
            win::PeekMessageW(&message, nullptr, 0, 0, win::PM_NOREMOVE);
            // A box just opened may not take a click yet: it is pressed again until it goes.
            if (win::HWND modal = win::test::WaitForModal(0, seen)) {
                auto facts = win::test::ReadModal(modal);
                if (facts && facts->messageBox) {
                    if (!win::test::PressButton(modal, win::IDOK)) win::test::PressButton(modal, win::IDNO);
                } else {
                    seen.push_back(modal);
                }
            }
            return !dialog.IsStartUpRunning();
        },
        bound);
}

template <typename Base>
class MainDialogTestOn : public Base {
protected:
    static constexpr const win::WCHAR* kClientKey = u"Software\\Kestrova\\Kestrova Connect";

    void SetUp() override {
        Base::SetUp();
        if (this->IsSkipped()) return;
        CKSRegistry key(kClientKey, win::HKEY_LOCAL_MACHINE, true);
        ASSERT_TRUE(key.WriteDWORD(u"TraceLevel", 0x803F));
        ASSERT_TRUE(key.WriteString(u"TraceFileLocation", u"C:\\logs\\"));
        // The start-up thread every dialog runs finds a network at once and does no discovery.
        ASSERT_TRUE(key.WriteDWORD(u"AutoDiscover", 0));
        win::test::NetAdapter lan;
        lan.name = "eth0";
        lan.description = "eth0 adapter";
        lan.mac = {0, 1, 2, 3, 4, 5};
        lan.addresses = {"10.0.0.9"};
        win::test::SetAdapters({lan});
    }
    void TearDown() override {
        DeleteDialog();
        // An exit leaves the status watches stopped for the process: the next test starts anew.
        CKSStatusWatcher::ClearClosing();
        win::test::ClearAdapters();
        if (m_app) m_app->m_pMainWnd = nullptr;
        m_app.reset();
        m_dialogs.reset();
        mfc::CWnd::DeleteTempMap();
        Base::TearDown();
    }
    // The settings are read as the object is made: write them first.
    CKSKestrovaConnect& MakeApp(std::u16string commandLine = u"") {
        m_dialogs = std::make_unique<ScriptedDialogs>();
        m_app = std::make_unique<CKSKestrovaConnect>();
        m_commandLine = std::move(commandLine);
        mfc::AfxWinInit(nullptr, nullptr, m_commandLine.data(), 1);
        m_app->ParseCommandLine(m_app->m_commandLine);
        return *m_app;
    }
    CKSKestrovaConnectDlg& MakeDialog() {
        if (!m_app) MakeApp();
        // Its start-up finds no broker address; as a user it says so only in the log.
        const bool admin = m_app->m_bAdmin;
        // (As the shell a user would be logged off: there the administrator is asked.)
        if (!m_app->IsShellMode()) m_app->m_bAdmin = false;
        m_dialog = new CKSKestrovaConnectDlg(nullptr);
        m_app->m_pMainDlg = m_dialog;
        m_app->m_pMainWnd = m_dialog;
        EXPECT_TRUE(AwaitStartUp(*m_dialog)) << Log();
        m_app->m_bAdmin = admin;
        return *m_dialog;
    }
    void DeleteDialog() {
        if (!m_dialog) return;
        if (m_app) {
            m_app->m_pMainDlg = nullptr;
            m_app->m_pMainWnd = nullptr;
        }
        delete m_dialog;
        m_dialog = nullptr;
    }
    // A logged-in user with a session, stored in the dialog's list.
    CKSUserContext* AddUser(const char16_t* name, const char16_t* sessionId) {
        auto* context = new CKSUserContext(name, u"CORP", u"");
        context->m_sessionId = sessionId;
        context->SetLoginState(CKSUserContext::LOGIN_DONE);
        m_dialog->m_userContexts.Add(context);
        context->Release();
        return context;
    }
    static CKSResourceContext Resource(const char16_t* id, const char16_t* name, const char16_t* sessionId,
                                       std::int32_t type = CKSResourceContext::TYPE_DESKTOP) {
        CKSResourceContext resource;
        resource.m_resourceInfo.m_resourceId = id;
        resource.m_displayName = name;
        resource.m_sessionId = sessionId;
        resource.m_type = type;
        return resource;
    }
    static std::string Log() {
        std::ifstream in(win::ToLinuxPath(u"C:\\logs\\KestrovaConnect.log"), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    static int Count(const std::string& part) {
        const std::string text = Log();
        int n = 0;
        for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    }
    // Takes the message from the dialog thread's queue; false when none is there.
    static bool TakeMessage(win::HWND window, win::UINT message, win::MSG& taken) {
        return win::PeekMessageW(&taken, window, message, message, win::PM_REMOVE) != 0;
    }
    // Pumps until the loop was asked to end (WM_QUIT seen).
    static bool PumpUntilQuit(std::chrono::milliseconds bound = std::chrono::seconds(10)) {
        bool quit = false;
        return WaitUntil(
            [&] {
                win::MSG message{};
                while (!quit && win::PeekMessageW(&message, nullptr, 0, 0, win::PM_REMOVE)) {
                    if (message.message == win::WM_QUIT) quit = true;
                    win::DispatchMessageW(&message);
                }
                return quit;
            },
            bound);
    }

    std::unique_ptr<ScriptedDialogs> m_dialogs;
    std::unique_ptr<CKSKestrovaConnect> m_app;
    CKSKestrovaConnectDlg* m_dialog = nullptr;
    std::u16string m_commandLine;
};

// A class of its own, so that fixtures over it can name it as their base.
class MainDialogTest : public MainDialogTestOn<HeadlessWindows> {};

}  // namespace kes::test
