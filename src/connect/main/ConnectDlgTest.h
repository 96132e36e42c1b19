// Test fixture of the client's main dialog with the test broker: a window system (headless or on a
// screen), the application object aimed at the stub, the scripted client dialogs and the process
// log captured.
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

// The main dialog's fixture (the client's settings, the scripted dialogs, the dialog made as the
// program makes it) with the test broker: the application object is made at once and aimed at it.
template <class Windows>
class ConnectDlgTestOn : public MainDialogTestOn<Windows> {
protected:
    using Base = MainDialogTestOn<Windows>;

    void SetUp() override {
        Base::SetUp();
        if (this->IsSkipped()) return;
        // An exit of the program run before, in this process, leaves watches called off.
        CKSStatusWatcher::ClearClosing();
        std::string error;
        ASSERT_TRUE(m_stub.Start(BrokerStubOptions{}, &error)) << error;
        AimAtStub(this->MakeApp().m_communicator, m_stub);
        m_log = std::make_unique<CapturedLog>(Log::kErr | Log::kWrn | Log::kInf | Log::kTrc | Log::kDig);
    }
    void TearDown() override {
        this->DeleteDialog();
        this->m_app.reset();
        mfc::CWnd::DeleteTempMap();
        m_log.reset();
        CKSStatusWatcher::ClearClosing();
        EXPECT_TRUE(m_stub.Stop()) << m_stub.Log();
        Base::TearDown();
    }
    // The main dialog, its start-up run without a broker and waited for; the stub is the
    // communicator's again afterwards.
    CKSKestrovaConnectDlg& MakeDialog() {
        auto& app = *this->m_app;
        const CKSString address = app.m_communicator.GetAddress();
        const win::USHORT port = app.m_communicator.GetPort();
        const bool autoDiscover = app.m_settings.m_autoDiscover;
        app.m_settings.m_autoDiscover = false;
        app.m_communicator.SetAddress(u"", port, 0, 0, false);
        CKSKestrovaConnectDlg& dialog = Base::MakeDialog();
        app.m_settings.m_autoDiscover = autoDiscover;
        app.m_communicator.SetAutoDiscover(false);
        app.m_communicator.SetAddress(address, port, 0, 0, false);
        return dialog;
    }
    void UseStatusWindow() { this->m_app->m_pStatusWindow = this->m_dialogs->CreateStatusWindow(2500, nullptr); }
    // The requests of that method, from the from-th request the stub received on.
    std::vector<Json> Requests(const std::string& method, std::size_t from = 0) const {
        std::vector<Json> out;
        const auto all = m_stub.Requests();
        for (std::size_t i = from; i < all.size(); ++i)
            if (all[i]["method"].Str() == method) out.push_back(all[i]);
        return out;
    }
    // How often the text stands in the captured log.
    std::size_t Count(const std::string& text) const {
        const std::string all = m_log->Text();
        std::size_t n = 0;
        for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
        return n;
    }

    BrokerStub m_stub;
    std::unique_ptr<CapturedLog> m_log;
};

// Headless, as most tests run; ScreenWindows puts the windows on a private X server.
using ConnectDlgTest = ConnectDlgTestOn<HeadlessWindows>;

}  // namespace kes::test
