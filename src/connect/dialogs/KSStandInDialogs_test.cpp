// The makers' stand-ins for the windows and managers not built yet, and the process's one set
// of makers with the test doubles installed in it.
#include "connect/dialogs/KSStandInDialogs.h"

#include "connect/app/KSUserContextList.h"
#include "connect/dialogs/KSClientDialogs.h"
#include "connect/dialogs/resource_windows/KSDeviceListDlg.h"
#include "platform/rt/WinError.h"
#include "platform/sync/Sync.h"
#include "platform/process/Process.h"
#include "shared/broker/calls/KSBrokerCommunicator.h"
#include "shared/gui/KSMruComboBox.h"
#include "support/CapturedLog.h"
#include "support/ScriptedDialogs.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace {

using namespace win;

class StandInDialogs : public kes::test::TempRoot {
protected:
    // Counts overlapping matches too, because the search resumes one character after the last hit:
    // "aa" is found three times in "aaaa". For the long phrases looked for here this equals the
    // number of lines logged.
    static int Count(const std::string& text, const std::string& part) {
        int n = 0;
        for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    }
};

// No host is passed, so the set falls back to its Cancel answers for the broker prompt and the
// options sheet.
TEST_F(StandInDialogs, WindowsWithoutTheProgramAsHostAnswerCancelAndSaySoOnce) {
    kes::test::CapturedLog log;
    CKSBrokerCommunicator communicator(nullptr, false, false);
    CKSStandInDialogs dialogs(communicator);
    CKSUserContextList users;
    CKSResourceList resources;
    CKSList<DWORD> devices;
    CKSMruComboBox addresses;
    // The second round asks for the same windows again, which is what shows that a repeated
    // request logs nothing new.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(dialogs.CreateBrokerPromptDialog(nullptr)->DoModal(), IDCANCEL);
        // The device list is the real window now; unopened it has chosen nothing.
        auto deviceList = dialogs.CreateDeviceListDialog(IKSDeviceListDialog::MODE_CONNECT, nullptr, nullptr,
                                                         resources, devices, nullptr);
        EXPECT_NE(dynamic_cast<CKSDeviceListDlg*>(deviceList.get()), nullptr);
        CKSResourceContext desktop;
        EXPECT_FALSE(deviceList->GetSelectedDesktop(desktop));
        EXPECT_TRUE(devices.IsEmpty());
        EXPECT_EQ(dialogs.CreateOptionsDialog(addresses, nullptr)->DoModal(), IDCANCEL);
    }
    const std::string text = log.Text();
    // Four modal runs, two kinds of window, two lines. The flags behind this last as long as the
    // process, so a test that ran either window earlier in the same process would already have
    // used up its line.
    EXPECT_EQ(Count(text, "has no program to host it; answering Cancel"), 2) << text;
    EXPECT_EQ(Count(text, "in this build"), 0) << text;
    EXPECT_EQ(Count(text, "The USB device list is not available"), 0) << text;
}

// Expects a machine without the vendors' libraries: both managers can still be made and asked, but
// every attempt to start them is refused.
TEST_F(StandInDialogs, ManagersWithoutTheirLibrariesNeitherStartNorMonitor) {
    CKSBrokerCommunicator communicator(nullptr, false, false);
    CKSStandInDialogs dialogs(communicator);

    IKSXyLocManager* xyloc = dialogs.CreateXyLocManager();
    EXPECT_TRUE(xyloc->GetLibraryPath().IsEmpty());
    EXPECT_FALSE(xyloc->Initialize());
    EXPECT_FALSE(xyloc->IsInitialized());
    EXPECT_FALSE(xyloc->StartMonitoring([](std::int32_t, std::int32_t) { return 0; }));
    // The refused start leaves its reason behind, so the error is read straight after
    // StartMonitoring.
    EXPECT_EQ(xyloc->GetLastError(), IKSXyLocManager::ERROR_NOT_BOUND);
    EXPECT_FALSE(xyloc->IsMonitoring());
    CKSString user, domain, password;
    EXPECT_FALSE(xyloc->GetAuthenticatedUser(user, domain, password, false, nullptr));
    // A new manager holds one reference: AddRef makes it 2, and the two releases bring it to 1 and
    // then 0. The pointer must not be used after that.
    EXPECT_EQ(xyloc->AddRef(), 2);
    EXPECT_EQ(xyloc->Release(), 1);
    EXPECT_EQ(xyloc->Release(), 0);

    IKSRFIdeasManager* cards = dialogs.CreateRFIdeasManager(u"C:\\Program Files\\Kestrova\\");
    EXPECT_FALSE(cards->Initialize());
    EXPECT_FALSE(cards->Reconnect());
    EXPECT_FALSE(cards->StartMonitor(0));
    EXPECT_FALSE(cards->IsRunning());
    EXPECT_EQ(cards->GetCardEvent(), nullptr);
    GUID guid{};
    EXPECT_FALSE(cards->GetHIDGuid(guid));
    // One release reaches 0 although the maker also gave this pointer to its login host, so that
    // registration adds no reference of its own.
    EXPECT_EQ(cards->Release(), 0);
}

// The double the client's tests use: it is the process's set while it lives, records what each
// window got and where it ran, and its managers call back on threads of their own.
class CardCounter : public IKSRFIdeasCallback {
public:
    // Stores the thread before raising the count, so a reader who sees the new count also sees the
    // thread that delivered it.
    void OnCardDetected() override {
        thread = GetCurrentThreadId();
        ++cards;
    }
    std::atomic<int> cards{0};
    std::atomic<DWORD> thread{0};
};

// The monitoring callback captures nothing and reaches these two by name. The first holds the sum
// of the event codes, not how many events came, and nothing resets it.
std::atomic<int> g_xylocEvents{0};
std::atomic<DWORD> g_xylocThread{0};

TEST_F(StandInDialogs, ScriptedSetRecordsWindowsAndRaisesManagerEvents) {
    // Remembered so that the end of the test can check that the former set is back.
    IKSClientDialogs* before = KSGetClientDialogs();
    {
        kes::test::ScriptedDialogs scripted;
        EXPECT_EQ(KSGetClientDialogs(), &scripted);
        kes::test::LogonAnswer answer;
        answer.modalResult = IDOK;
        answer.sessionId = u"S-9";
        answer.policyFlags = CKSUserPolicy::USB_ENABLED;
        scripted.AnswerLogon(answer);

        DWORD ranOn = 0;
        // The logon runs on a thread of its own so that the recorded thread can be told from the
        // test's. The join makes ranOn readable afterwards without an atomic.
        std::thread([&] {
            auto logon = KSGetClientDialogs()->CreateLogonDialog(2, IKSLogonDialog::MODE_SWITCH_USER, nullptr,
                                                                 nullptr, nullptr);
            logon->SetUserName(u"alice");
            logon->SetPassword(u"secret");
            EXPECT_EQ(logon->DoModal(), IDOK);
            EXPECT_EQ(logon->GetResult().m_sessionId, u"S-9");
            EXPECT_EQ(logon->GetTemplateId(), 332u);
            ranOn = GetCurrentThreadId();
        }).join();
        const auto calls = scripted.Calls("logon");
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].given.at("loginType"), "2");
        EXPECT_EQ(calls[0].given.at("mode"), "1");
        EXPECT_EQ(calls[0].given.at("userName"), "alice");
        // The double records a mask in place of the password that was set.
        EXPECT_EQ(calls[0].given.at("password"), "***");
        EXPECT_EQ(calls[0].ranOnThread, ranOn);
        EXPECT_NE(ranOn, GetCurrentThreadId());

        IKSXyLocManager* xyloc = KSGetClientDialogs()->CreateXyLocManager();
        scripted.XyLoc()->SetInitializeResult(true);
        ASSERT_TRUE(xyloc->Initialize());
        ASSERT_TRUE(xyloc->StartMonitoring([](std::int32_t event, std::int32_t) {
            g_xylocThread = GetCurrentThreadId();
            g_xylocEvents += event;
            return 0;
        }));
        DWORD raisedOn = 0;
        ASSERT_TRUE(scripted.XyLoc()->RaiseEvent(2, 0, &raisedOn));
        // One event with code 2 added to 0 gives 2. There is no wait here, so RaiseEvent has to
        // return only after the callback has run.
        EXPECT_EQ(g_xylocEvents, 2);
        EXPECT_EQ(g_xylocThread, raisedOn);
        EXPECT_NE(raisedOn, GetCurrentThreadId());
        xyloc->Release();

        IKSRFIdeasManager* cards = KSGetClientDialogs()->CreateRFIdeasManager(u"C:\\Kestrova");
        scripted.RFIdeas()->SetReaderPresent(true);
        // Lives inside the block and after the scripted set, so it is still there when the manager
        // is released and goes before the set does.
        CardCounter counter;
        ASSERT_TRUE(cards->Initialize());
        cards->SetCallback(&counter);
        ASSERT_TRUE(cards->StartMonitor(2000));
        DWORD readOn = 0;
        ASSERT_TRUE(scripted.RFIdeas()->PresentCard(u"12345678", &readOn));
        EXPECT_EQ(counter.cards, 1);
        EXPECT_EQ(counter.thread, readOn);
        // A timeout of 0 only asks for the state: the event must already be signalled when
        // PresentCard returns.
        EXPECT_EQ(WaitForSingleObject(cards->GetCardEvent(), 0), WAIT_OBJECT_0);
        EXPECT_EQ(cards->GetCardId(), u"12345678");
        cards->Release();
    }
    // The scripted set has left its scope by now, and its end must have put the earlier set back.
    EXPECT_EQ(KSGetClientDialogs(), before);
}

}  // namespace
