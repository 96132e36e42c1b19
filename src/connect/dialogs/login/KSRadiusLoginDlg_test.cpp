// The second-factor dialog against the test broker: the broker's labels, the push button only
// when allowed, a trimmed token sent encrypted with the RADIUS session, a push, and Cancel with
// no call; run modally on a worker as the login does.
#include "connect/dialogs/login/KSRadiusLoginDlg.h"

#include "platform/gdi/Gdi.h"
#include "platform/ui/window/ModalTest.h"
#include "platform/ui/window/Window.h"
#include "shared/broker/calls/BrokerCallTest.h"
#include "shared/broker/calls/KSBrokerCommunicator.h"
#include "shared/broker/records/KSLoginInfo.h"
#include "support/BrokerStub.h"
#include "support/HeadlessWindows.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

namespace {

using namespace win;
using kes::test::Json;
using kes::test::RequestMember;

// Milliseconds to wait for the dialog to open, generous for a slow machine.
constexpr DWORD kModalBound = 60000;
constexpr const char* kAccepted = R"({"result": {"ERROR": 0, "SESSION_ID": "S-42", "USER_ID": "U-7"}})";

class RadiusLogin : public kes::test::HeadlessWindows {
protected:
    void SetUp() override {
        HeadlessWindows::SetUp();
        std::string error;
        ASSERT_TRUE(m_stub.Start({}, &error)) << error;
        // The stub must be running by now, as the secrets and the communicator's target are both
        // taken from it.
        kes::test::InstallStubSecrets(m_stub);
        m_communicator = std::make_unique<CKSBrokerCommunicator>(nullptr, false, false);
        kes::test::AimAtStub(*m_communicator, m_stub);
        // The script holds one accepted login, which is all a dialog should ask for.
        ASSERT_TRUE(m_stub.SetScenario(std::string(R"({"methods": {"Quillane.login": [)") + kAccepted + "]}}"));
        m_info.m_radiusSessionId = u"R-session-1";
        m_info.m_radiusAllowPush = true;
    }
    void TearDown() override {
        // The communicator goes before the stub it is aimed at.
        m_communicator.reset();
        m_stub.Stop();
        HeadlessWindows::TearDown();
    }
    std::vector<Json> Logins() {
        std::vector<Json> logins;
        // Other requests may be recorded too, so only the login method counts.
        for (const Json& request : m_stub.Requests())
            if (request["method"].Str() == "Quillane.login") logins.push_back(request);
        return logins;
    }
    // Runs the dialog on a worker, lets `answer` act on the open window, and gives DoModal's result.
    INT_PTR Run(CKSRadiusLoginDlg& dlg, const std::function<void(HWND)>& answer) {
        // Written by the worker and read here, hence atomic; -1 is neither IDOK nor IDCANCEL.
        std::atomic<INT_PTR> result{-1};
        std::atomic<bool> done{false};
        std::thread worker([&] {
            result = dlg.DoModal();
            done = true;
        });
        HWND dialog = test::WaitForModal(kModalBound);
        EXPECT_NE(dialog, nullptr);
        if (dialog) answer(dialog);
        // If the answer didn't close the dialog, it is ended from here after 30 seconds, since
        // join() would otherwise wait forever on the modal loop.
        if (!kes::test::WaitUntil([&] { return done.load(); }, std::chrono::seconds(30)) && dialog)
            EndDialog(dialog, IDCANCEL);
        worker.join();
        return result;
    }
    // Null when the dialog has no such control. The pointer leads into the facts passed in, so
    // those must stay alive while it is used.
    static const test::ControlFacts* Control(const test::ModalFacts& facts, int id) {
        for (const auto& control : facts.controls)
            if (control.id == id) return &control;
        return nullptr;
    }

    kes::test::BrokerStub m_stub;
    std::unique_ptr<CKSBrokerCommunicator> m_communicator;
    KSLOGININFO m_info;
};

TEST_F(RadiusLogin, SendsTheTrimmedTokenWithTheSessionUnderTheBrokersLabels) {
    m_info.m_radiusLoginLabel = u"Verify";
    m_info.m_radiusPushLabel = u"Send Push";
    m_info.m_radiusPrompt = u"Passcode";
    m_info.m_radiusTitle = u"Corp Second Factor";
    // Without a logo and an owner, the template's banner stays and the placement step is skipped.
    CKSRadiusLoginDlg dlg(nullptr, nullptr, &m_info, *m_communicator);
    const INT_PTR result = Run(dlg, [&](HWND dialog) {
        auto facts = test::ReadModal(dialog);
        // A failed assertion here leaves only the lambda. Run() then closes the dialog with
        // IDCANCEL, and the check for IDOK fails as well.
        ASSERT_TRUE(facts);
        EXPECT_EQ(facts->caption, u"Corp Second Factor");
        // All four are checked before use, as the lines below dereference them.
        ASSERT_TRUE(Control(*facts, IDOK) && Control(*facts, 3) && Control(*facts, 1171) && Control(*facts, 1172));
        EXPECT_EQ(Control(*facts, IDOK)->text, u"Verify");
        EXPECT_EQ(Control(*facts, 3)->text, u"Send Push");
        EXPECT_TRUE(Control(*facts, 3)->visible);
        EXPECT_EQ(Control(*facts, 1171)->text, u"Passcode");
        EXPECT_NE(Control(*facts, 1172)->style & ES_PASSWORD, 0u);
        // Spaces in front and a space and tab behind must go, while the space inside the token
        // must survive.
        ASSERT_TRUE(test::SetControlText(dialog, 1172, u"  4711 903182 \t"));
        // Keeps a picture for viewing when a folder is named; the one written to the test's root
        // is always checked.
        if (const char* dir = std::getenv("KES_PICTURE_DIR")) test::WriteWindowPng(dialog, std::string(dir) + "/radius.png");
        EXPECT_TRUE(test::WriteWindowPng(dialog, RootPath() + "/radius.png"));
        EXPECT_TRUE(test::PressButton(dialog, IDOK));
    });
    EXPECT_EQ(result, IDOK);
    EXPECT_TRUE(dlg.GetResult());
    const auto logins = Logins();
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_FALSE(RequestMember(logins[0], "RADIUS_SESSION_ID").IsNull());
    // An ordinary login leaves the push member out altogether instead of sending false.
    EXPECT_TRUE(RequestMember(logins[0], "RADIUS_PUSH").IsNull());
    const Json& token = logins[0]["passwords"]["TOKEN"];

    // The stub's view of the encrypted password: valid says it could be decrypted, and a failure
    // prints its reason.
    EXPECT_TRUE(token["valid"].Bool()) << token["error"].Str();
    EXPECT_EQ(token["text"].Str(), "4711 903182");
    EXPECT_TRUE(m_info.m_token.IsEmpty());   // no clear copy stays behind
}

TEST_F(RadiusLogin, PushAsksTheBrokerWithoutAToken) {
    CKSRadiusLoginDlg dlg(nullptr, nullptr, &m_info, *m_communicator);
    const INT_PTR result = Run(dlg, [&](HWND dialog) {
        auto facts = test::ReadModal(dialog);
        ASSERT_TRUE(facts);
        EXPECT_EQ(facts->caption, u"Two-Factor Authentication Required");   // empty labels keep the template's
        EXPECT_EQ(Control(*facts, 3)->text, u"Get Push");
        EXPECT_EQ(Control(*facts, IDOK)->text, u"Login");
        EXPECT_TRUE(test::PressButton(dialog, 3));
    });
    EXPECT_EQ(result, IDOK);
    EXPECT_TRUE(dlg.GetResult());
    const auto logins = Logins();
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(RequestMember(logins[0], "RADIUS_PUSH")["type"].Str(), "boolean");
    // The raw request is searched as well as the decoded passwords, so a token member that was
    // sent but couldn't be decoded would still be noticed.
    EXPECT_EQ(kes::test::RequestRaw(logins[0]).find("<name>TOKEN</name>"), std::string::npos);
    EXPECT_TRUE(logins[0]["passwords"]["TOKEN"].IsNull());
}

TEST_F(RadiusLogin, NoPushButtonUnlessAllowedAndCancelCallsNothing) {
    m_info.m_radiusAllowPush = false;
    CKSRadiusLoginDlg dlg(nullptr, nullptr, &m_info, *m_communicator);
    const INT_PTR result = Run(dlg, [&](HWND dialog) {
        auto facts = test::ReadModal(dialog);
        ASSERT_TRUE(facts);
        // The button is hidden, not removed, so the control must still be found.
        ASSERT_TRUE(Control(*facts, 3));
        EXPECT_FALSE(Control(*facts, 3)->visible);
        EXPECT_TRUE(test::PressButton(dialog, IDCANCEL));
    });
    EXPECT_EQ(result, IDCANCEL);
    // The result keeps its initial false, because Cancel makes no broker call that could set it.
    EXPECT_FALSE(dlg.GetResult());
    EXPECT_TRUE(Logins().empty());
}

}  // namespace
