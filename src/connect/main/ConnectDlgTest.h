// Test fixture of the client's main dialog: a window system (headless or on a screen), the test
// broker, the application object aimed at it, the scripted client dialogs and the process log
// captured.
#pragma once
#include "connect/main/KSKestrovaConnect.h"
#include "connect/main/KSKestrovaConnectDlg.h"
#include "connect/main/KSStatusWatcher.h"
#include "platform/mfc/app/WinApp.h"
#include "platform/mfc/app/Wnd.h"
#include "shared/broker/calls/BrokerCallTest.h"
#include "connect/main/KSKestrovaConnectDlg_test.h"
#include "support/BrokerStub.h"
#include "support/CapturedLog.h"
#include "support/HeadlessWindows.h"
#include "support/ScopedEnv.h"
#include "support/ScriptedDialogs.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace kes::test {

template <class Windows>
class ConnectDlgTestOn : public Windows {
protected:
    void SetUp() override {
        Windows::SetUp();
        std::string error;
        ASSERT_TRUE(m_stub.Start(BrokerStubOptions{}, &error)) << error;
        m_app = std::make_unique<CKSKestrovaConnect>();
        mfc::AfxWinInit(nullptr, nullptr, m_commandLine.data(), 1);
        AimAtStub(m_app->m_communicator, m_stub);
        m_log = std::make_unique<CapturedLog>(Log::kErr | Log::kWrn | Log::kInf | Log::kTrc | Log::kDig);
    }
    void TearDown() override {
        if (m_dialog) {
            m_app->m_pMainDlg = nullptr;
            m_app->m_pMainWnd = nullptr;
            delete m_dialog;
            m_dialog = nullptr;
        }
        m_app.reset();
        mfc::CWnd::DeleteTempMap();
        m_log.reset();
        CKSStatusWatcher::ClearClosing();
        EXPECT_TRUE(m_stub.Stop()) << m_stub.Log();
        Windows::TearDown();
    }
    // The main dialog, made hidden as the program makes it, on the test's thread.
    // Its start-up thread runs without a broker and is waited for; the stub is the
    // communicator's again afterwards.
    CKSKestrovaConnectDlg& MakeDialog() {
        const CKSString address = m_app->m_communicator.GetAddress();
        const win::USHORT port = m_app->m_communicator.GetPort();
        const bool autoDiscover = m_app->m_settings.m_autoDiscover;
        m_app->m_settings.m_autoDiscover = false;
        m_app->m_communicator.SetAddress(u"", port, 0, 0, false);
        const bool admin = m_app->m_bAdmin;
        // (As the shell a user would be logged off: there the administrator is asked.)
        if (!m_app->IsShellMode()) m_app->m_bAdmin = false;
        m_dialog = new CKSKestrovaConnectDlg(nullptr);
        m_app->m_pMainDlg = m_dialog;
        m_app->m_pMainWnd = m_dialog;
        EXPECT_TRUE(AwaitStartUp(*m_dialog));
        m_app->m_bAdmin = admin;
        m_app->m_settings.m_autoDiscover = autoDiscover;
        m_app->m_communicator.SetAutoDiscover(false);
        m_app->m_communicator.SetAddress(address, port, 0, 0, false);
        return *m_dialog;
    }
    void UseStatusWindow() { m_app->m_pStatusWindow = m_dialogs.CreateStatusWindow(2500, nullptr); }
    // The requests of that method, from the from-th request the stub received on.
    std::vector<Json> Requests(const std::string& method, std::size_t from = 0) const {
        std::vector<Json> out;
        const auto all = m_stub.Requests();
        for (std::size_t i = from; i < all.size(); ++i)
            if (all[i]["method"].Str() == method) out.push_back(all[i]);
        return out;
    }
    std::size_t Count(const std::string& text) const {
        const std::string all = m_log->Text();
        std::size_t n = 0;
        for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
        return n;
    }

    BrokerStub m_stub;
    std::u16string m_commandLine;
    std::unique_ptr<CKSKestrovaConnect> m_app;
    ScriptedDialogs m_dialogs;
    CKSKestrovaConnectDlg* m_dialog = nullptr;
    std::unique_ptr<CapturedLog> m_log;
};

// Headless, as most tests run; ScreenWindows puts the windows on a private X server.
using ConnectDlgTest = ConnectDlgTestOn<HeadlessWindows>;

}  // namespace kes::test
