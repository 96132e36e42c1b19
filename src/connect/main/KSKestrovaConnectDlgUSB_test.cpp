// The client's USB work over the redirector stand-in: which devices go to which resource, the
// USB manager's callbacks, device events, the proximity reader's notifications and the test mode.
#include "connect/main/KSKestrovaConnectDlg.h"

#include "connect/app/KSUserContext.h"
#include "connect/main/KSKestrovaConnectDlg_test.h"
#include "platform/process/Thread.h"
#include "platform/rt/Root.h"
#include "platform/sync/Handle.h"
#include "platform/sync/Sync.h"
#include "platform/sync/Wait.h"
#include "platform/text/Text.h"
#include "platform/ui/window/DeviceNotify.h"
#include "platform/ui/window/ForeignWindowTest.h"
#include "platform/ui/window/ModalTest.h"
#include "shared/devices/KSUSBDevice.h"
#include "shared/devices/USBManager.h"
#include "shared/foundation/KSAutoLock.h"
#include "shared/foundation/KSRegistry.h"
#include "shared/foundation/KSUserConfig.h"
#include "support/BrokerStub.h"
#include "support/ModalResponder.h"
#include "support/NetPeers.h"
#include "support/UsbRedirector.h"
#include "support/WaitUntil.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

using namespace win;
using namespace std::chrono_literals;

namespace {

// The longest that Eventually waits; only a condition that stays false costs this much time.
constexpr auto kBound = 20s;

// Builds one device line of the redirector's override text. The id also goes into the first name
// and the instance, so two sticks never share them: Stick(2, 4, "client=8") gives id=2, state=4,
// "Stick 2", an instance ending in S2, then client=8. The extra text stands before the newline and
// so belongs to this device; records of another kind have to follow as lines of their own.
std::string Stick(int id, int state, const std::string& extra = "") {
    return "device id=" + std::to_string(id) + " vendor=0001 product=0002 class=08 subclass=06 protocol=50 state=" +
           std::to_string(state) + " first=\"Stick " + std::to_string(id) + "\" second=\"Maker\" instance=\"USB\\VID_0001&PID_0002\\S" +
           std::to_string(id) + "\" " + extra + "\n";
}

// Body of the thread that stands for a running connection. It stays alive until TearDown sets the
// event, so the thread handle in the context remains unsignalled during the test.
unsigned HoldUntilSet(void* event) {
    WaitForSingleObject(static_cast<HANDLE>(event), INFINITE);
    return 0;
}

// The please-wait window as a count of shows and hides.
class CountingStatus : public IKSStatusWindow {
public:
    void Show() override { ++m_count; }
    void Hide() override {
        // A hide without a show leaves the count at zero, so the next show still counts as one.
        if (m_count > 0) --m_count;
    }
    void SetStatusText(const WCHAR*) override {}
    void DisableUpdates() override {}
    void EnableUpdates() override {}
    int Count() const { return m_count; }

private:
    // Atomic because the tests poll the count while jobs on other threads may show or hide the
    // window.
    std::atomic<int> m_count{0};
};

// Fixture for the USB tests. Client has to run first, as it makes the dialog and picks the USB
// port that Desktop then uses. Desktop may be called several times, also for the same session.
class ClientUsbTest : public kes::test::MainDialogTest {
protected:
    void SetUp() override {
        // Kept as an optional so that TearDown can tell a variable that was unset from one that
        // was empty.
        if (const char* old = std::getenv("KESTROVA_TIME_SCALE")) m_oldScale = old;
        ::setenv("KESTROVA_TIME_SCALE", "100", 1);
        kes::test::MainDialogTest::SetUp();
        // Manual reset and initially unset: a single SetEvent in TearDown releases every holding
        // thread, however many desktops a test made.
        m_release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        kes::test::InstallUsbRedirector();
        kes::test::InstallUsbRedirectorService();
    }
    void TearDown() override {
        // The threads are released before anything waits for them; in the other order each wait
        // would run to its ten second limit.
        SetEvent(m_release);
        for (HANDLE thread : m_threads) WaitForSingleObject(thread, 10000);
        if (m_dialog) {
            {
                // The lock ends with this block. The wait below takes it again at each poll, and
                // the list can only be emptied by others while it is free.
                CKSAutoLock lock(m_dialog->m_threadContexts.GetLock());
                for (POSITION at = m_dialog->m_threadContexts.GetHeadPosition(); at;)
                    m_dialog->m_threadContexts.GetNext(at)->m_state = CKSThreadContext::STATE_DONE;
            }
            m_dialog->m_skipLastClose = true;
            SetEvent(m_dialog->m_hConnectionEvent);
            EXPECT_TRUE(Eventually([&] {
                CKSAutoLock lock(m_dialog->m_threadContexts.GetLock());
                return m_dialog->m_threadContexts.IsEmpty();
            }));
            // Jobs hold references until their threads end.
            if (m_dialog->m_pUSBManager) {
                // A count of one means that just the dialog's own reference is left, so no job
                // still uses the manager when it is uninitialized.
                EXPECT_TRUE(Eventually([&] { return m_dialog->m_pUSBManager->GetReferenceCount() == 1; }));
                m_dialog->m_pUSBManager->Uninitialize();
            }
        }
        // These are the fixture's duplicates, closed only after the waits above have used them.
        for (HANDLE thread : m_threads) CloseHandle(thread);
        // Destroys the counting window that m_status points to, so the count must not be read
        // after this.
        if (m_app) m_app->m_pStatusWindow.reset();
        DeleteDialog();
        CloseHandle(m_release);
        kes::test::StopUsbRedirectorService();
        m_stub.Stop();
        kes::test::MainDialogTest::TearDown();
        if (m_oldScale)
            ::setenv("KESTROVA_TIME_SCALE", m_oldScale->c_str(), 1);
        else
            ::unsetenv("KESTROVA_TIME_SCALE");
    }
    // The client's USB manager over these devices, a broker for the session checks, the counting
    // status window.
    CKSKestrovaConnectDlg& Client(const std::string& devices) {
        // Written before the dialog and its USB manager are made, so their first look at the
        // devices already finds this text.
        kes::test::WriteUsbOverride(devices);
        kes::test::BrokerStubOptions options;
        std::string error;
        EXPECT_TRUE(m_stub.Start(options, &error)) << error;
        CKSRegistry key(kClientKey, HKEY_LOCAL_MACHINE, true);
        // The client has to know the stub's CA file before the application is made and talks to
        // it.
        EXPECT_TRUE(key.WriteString(u"BrokerCAFile", ToWindowsPath(m_stub.CaFile()).c_str()));
        MakeApp();
        m_app->m_communicator.SetAddress(Utf8ToUtf16(m_stub.Address()).c_str(), m_stub.Port(), 0, 0, false);
        auto status = std::make_unique<CountingStatus>();
        // The application takes ownership below; the raw pointer is kept only to read the count.
        m_status = status.get();
        m_app->m_pStatusWindow = std::move(status);
        MakeDialog();
        EXPECT_NE(m_dialog->m_pUSBManager, nullptr);
        // The redirector listens on its port: a desktop's USB port here reaches this machine's own.
        m_usbPort = kes::test::ClosedPort("127.0.0.1");
        EXPECT_TRUE(m_dialog->m_pUSBManager->Initialize(m_usbPort, false));
        // Drops the calls recorded while the manager started, so Calls reports just what the test
        // itself causes. A file that is not there is no error.
        std::filesystem::remove(PlatformPath("usbredirector/calls"));
        return *m_dialog;
    }
    // A user with a desktop at the agent's listener, and its running connection.
    CKSResourceContext Desktop(const char16_t* session, const char16_t* resource, bool running = true) {
        CKSUserContext* user = m_dialog->m_userContexts.FindBySession(session);
        if (!user) {
            user = AddUser(session, session);
            // Evens out the two paths: whether the user was found or newly added, one reference is
            // held here and given back by the Release below.
            user->AddRef();
        }
        // The flag belongs to the user, not to the desktop, so one call turns USB on for the whole
        // session, even for a user added earlier without it.
        user->m_userPolicy.m_flags |= CKSUserPolicy::USB_ENABLED;
        // The caller gets this back by value. Changing the returned context, as the policy test
        // does with m_allowAll, leaves the entry in the user's list as it was.
        CKSResourceContext desktop = Resource(resource, u"Desk", session);
        desktop.m_connectionInfo.m_hostAddress = u"127.0.0.1";
        desktop.m_connectionInfo.m_hostAgentPort = m_agent.Port();
        desktop.m_connectionInfo.m_hostUsbPort = m_usbPort;
        desktop.m_usbPolicy.m_allowAll = true;
        {
            CKSAutoLock hold(user->GetLock());
            user->m_resources.AddTail(desktop);
        }
        user->Release();
        if (running) {
            auto context = std::make_shared<CKSThreadContext>();
            context->m_sessionId = session;
            context->m_resourceId = resource;
            context->m_state = CKSThreadContext::STATE_RUNNING;
            // Held until the thread handle is stored, so nobody who takes the lock can see a
            // context in the running state without its thread.
            CKSAutoLock lock(m_dialog->m_threadContexts.GetLock());
            m_dialog->m_threadContexts.AddTail(context);
            const HANDLE thread =
                reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, HoldUntilSet, m_release, 0, nullptr));
            HANDLE own = nullptr;
            // Two handles to one thread: the original goes into the context, the duplicate stays
            // with the fixture. TearDown can therefore wait on and close its own, whatever has
            // become of the context's.
            DuplicateHandle(GetCurrentProcess(), thread, GetCurrentProcess(), &own, 0, FALSE, DUPLICATE_SAME_ACCESS);
            m_threads.push_back(own);
            context->m_thread = thread;
            // Keeps the context alive after it has left the dialog's list.
            m_contexts.push_back(context);
        }
        return desktop;
    }
    // Pumps this thread's messages before each check. Jobs that report back to the dialog's window
    // need that, and a plain sleep would leave their messages waiting.
    static bool Eventually(const std::function<bool()>& condition) {
        return kes::test::WaitUntil(
            [&] {
                Pump();
                return condition();
            },
            kBound);
    }
    // Finds the recorded calls of one entry point. The added space makes the match exact:
    // "urShareDevice" would not pick up a line that begins with "urShareDeviceEx".
    static std::vector<std::string> Calls(const std::string& entry) {
        std::vector<std::string> out;
        for (const std::string& line : kes::test::UsbCalls())
            if (line.rfind(entry + " ", 0) == 0) out.push_back(line);
        return out;
    }
    static CKSList<DWORD> Ids(std::initializer_list<DWORD> ids) {
        CKSList<DWORD> list;
        for (DWORD id : ids) list.AddTail(id);
        return list;
    }
    // True only if the device is known and its user data equals exactly this pair, session under
    // key 1 and resource under key 2. An unknown id gives false, so a negative check also passes
    // for a device the manager has not seen.
    bool Tagged(DWORD id, const char16_t* session, const char16_t* resource) {
        CKSMap<int, CKSString> tag;
        tag[1] = session;
        tag[2] = resource;
        const auto device = m_dialog->m_pUSBManager->FindDevice(id);
        return device && device->IsUserDataEqual(&tag);
    }

    std::optional<std::string> m_oldScale;
    kes::test::BrokerStub m_stub;
    kes::test::TcpListener m_agent{"127.0.0.1", 0};
    CountingStatus* m_status = nullptr;
    std::uint16_t m_usbPort = 0;
    HANDLE m_release = nullptr;
    std::vector<HANDLE> m_threads;
    std::vector<std::shared_ptr<CKSThreadContext>> m_contexts;
};

TEST_F(ClientUsbTest, RefusedRedirectedAndForeignDevicesAreSkippedEachWithItsReason) {
    CKSKestrovaConnectDlg& dialog = Client(Stick(1, 0) + Stick(2, 4, "client=8") + Stick(3, 4, "client=9") +
                                           "client id=8 text=\"localhost\"\nclient id=9 text=\"laptop (10.1.2.3)\"\n");
    CKSResourceContext desktop = Desktop(u"S1", u"R1");
    desktop.m_usbPolicy.m_allowAll = false;  // nothing authorised
    // False because no device was left to redirect, which is not the same as nothing done: device
    // 2 gets its tag in this call.
    EXPECT_FALSE(dialog.AttachUSBDevices(Ids({1, 2, 3}), desktop, true));
    EXPECT_EQ(Count("Device(1) not authorized by policy, not redirecting 'Stick 1"), 1) << Log();
    EXPECT_EQ(Count("USB device(2) is already attached to resource(R1), skipping"), 1);
    EXPECT_TRUE(Tagged(2, u"S1", u"R1"));
    EXPECT_EQ(Count("USB device(3) is redirected, not associatd, skipping"), 1);
    EXPECT_FALSE(Tagged(3, u"S1", u"R1"));
    EXPECT_TRUE(Calls("urShareDeviceEx").empty());
    EXPECT_EQ(m_status->Count(), 0);
    // Once tagged, it counts as attached.
    EXPECT_FALSE(dialog.AttachUSBDevices(Ids({2}), desktop, true));
    EXPECT_EQ(Count("USB device(2) is attached, skipping"), 1);
    // The start-up's own calls come first.
    std::vector<std::string> methods;
    for (const auto& request : m_stub.Requests()) methods.push_back(request["method"].Str());
    // The broker has been asked to validate the session even though no device was shared.
    EXPECT_NE(std::find(methods.begin(), methods.end(), "Quillane.validate_session"), methods.end());
}

TEST_F(ClientUsbTest, TwoDevicesGoToTheDesktopInTwoJobsAndAFailedConnectIsUnshared) {
    CKSKestrovaConnectDlg& dialog = Client(Stick(1, 0) + Stick(2, 0));
    const CKSResourceContext desktop = Desktop(u"S1", u"R1");
    // True says that the jobs were started, not that they succeeded. The tags and the status count
    // show how they end, hence the waits.
    ASSERT_TRUE(dialog.AttachUSBDevices(Ids({1, 2}), desktop, true));
    ASSERT_TRUE(Eventually([&] { return Tagged(1, u"S1", u"R1") && Tagged(2, u"S1", u"R1"); })) << Log();
    ASSERT_TRUE(Eventually([&] { return m_status->Count() == 0; })) << "hidden once both jobs ended";
    EXPECT_EQ(Calls("urShareDeviceEx").size(), 2u);
    // Both ways of connecting are added up, as the test does not fix which of them a job takes.
    EXPECT_EQ(Calls("urConnectDeviceToClient").size() + Calls("urCreateCallbackConnection").size() >= 2, true)
        << testing::PrintToString(kes::test::UsbCalls());

    // A desktop the redirector cannot reach: the job gives the device back.
    kes::test::WriteUsbOverride(Stick(1, 0) + Stick(2, 0) + Stick(3, 0) +
                                "fail entry=urCreateCallbackConnection error=10061 extra=0\n"
                                "fail entry=urConnectDeviceToClient error=10061 extra=0\n");
    // The new text replaces the old one as a whole, which is why sticks 1 and 2 are repeated in
    // it. Device 3 can be attached only once the manager has picked it up.
    ASSERT_TRUE(Eventually([&] { return dialog.m_pUSBManager->FindDevice(3) != nullptr; }));
    // Still true, although both connect entries now fail with 10061, connection refused: the
    // failure comes up later, inside the job.
    ASSERT_TRUE(dialog.AttachUSBDevices(Ids({3}), desktop, true));
    ASSERT_TRUE(Eventually([&] { return !Calls("urUnshareDevice").empty(); })) << Log();
    EXPECT_EQ(Count("Unable to redirect USB device(3)"), 1);
    // A device that was given back must not keep the tag, or it would count as attached at the
    // next attempt.
    EXPECT_FALSE(Tagged(3, u"S1", u"R1"));
    ASSERT_TRUE(Eventually([&] { return m_status->Count() == 0; }));
}

TEST_F(ClientUsbTest, DisconnectByTagUnsharesOnlyThatResourcesDevices) {
    CKSKestrovaConnectDlg& dialog = Client(Stick(1, 4) + Stick(2, 4));
    // Fills the manager's device list first, since the results of FindDevice are used below
    // without a null check.
    ASSERT_TRUE(dialog.m_pUSBManager->UpdateUSBCache(nullptr, false));
    CKSMap<int, CKSString> tag;
    tag[1] = u"S1";
    tag[2] = u"R1";
    dialog.m_pUSBManager->FindDevice(1)->SetUserData(tag);
    // One map serves both devices. Only key 2 changes between the two calls, which leaves device 1
    // with R1 and device 2 with R2 in the same session.
    tag[2] = u"R2";
    dialog.m_pUSBManager->FindDevice(2)->SetUserData(tag);
    // With device id 0 the tag selects the devices. The result is false here without a match and
    // below with one, so the recorded calls are what tells the two cases apart.
    EXPECT_FALSE(dialog.USBDisconnect(0, u"S1", u"R9"));
    EXPECT_TRUE(Calls("urUnshareDevice").empty());
    EXPECT_FALSE(dialog.USBDisconnect(0, u"S1", u"R1"));
    const std::vector<std::string> unshared = Calls("urUnshareDevice");
    ASSERT_EQ(unshared.size(), 1u);
    // The space after the 1 keeps an id such as 10 from passing as device 1.
    EXPECT_EQ(unshared[0].rfind("urUnshareDevice 1 ", 0), 0u) << unshared[0];
    EXPECT_EQ(m_status->Count(), 0);
}

TEST_F(ClientUsbTest, UsbEventsAndReplugs) {
    CKSKestrovaConnectDlg& dialog = Client(Stick(1, 0));
    // The Desktop call further down finds this same user by its session and switches the flag on,
    // so the order of the two halves matters.
    AddUser(u"alice", u"S1");  // without USB_ENABLED
    EXPECT_EQ(dialog.OnUSBEvent(0, 0), 0);
    EXPECT_EQ(Count("Received USB event, while USB redirection is disabled by policy"), 1);

    // While the device list is open a plugged device only tells the list.
    Desktop(u"S1", u"R1");
    m_app->m_bUsbListOpen = true;
    // Cleared first, so that the wait with a zero timeout proves that this very call of OnUSBEvent
    // set the event.
    ResetEvent(dialog.m_hUSBEventDone);
    EXPECT_EQ(dialog.OnUSBEvent(0, 0), 1);
    EXPECT_EQ(WaitForSingleObject(dialog.m_hUSBEventDone, 0), WAIT_OBJECT_0);
    EXPECT_EQ(Count("ProcessAttachedUSBDevices: enter"), 0);
    m_app->m_bUsbListOpen = false;

    std::u16string shown;
    {
        // The replug message is modal and holds up the call until it is answered, so the responder
        // has to exist before it. The block ends the responder again before the text is compared.
        kes::test::ModalResponder answers([&](const win::test::ModalFacts& facts) {
            shown = facts.text;
            win::test::EndModal(facts.hwnd, IDOK);
        });
        EXPECT_EQ(dialog.OnUSBReplug(0, 1), 1);
    }
    const CKSString description = dialog.m_pUSBManager->FindDevice(1)->GetDescription();
    const std::u16string name(static_cast<const WCHAR*>(description));
    EXPECT_EQ(shown, u"Unable to redirect '" + name + u"'. Please unplug '" + name +
                         u"' and plug it back in to reinitialize this device.");
    // No device has the id 77, so there is no name to show: the result is 0 and only the log tells
    // of it.
    EXPECT_EQ(dialog.OnUSBReplug(0, 77), 0);
    EXPECT_EQ(Count("Device requires replug, invalid device pointer"), 1);
}

TEST_F(ClientUsbTest, WithNoViewerInFrontAndTwoDesktopsRunningThePluggedDevicesDesktopIsAsked) {
    CKSKestrovaConnectDlg& dialog = Client(Stick(1, 0));
    Desktop(u"S1", u"R1");
    Desktop(u"S1", u"R2");
    // A window that no viewer owns in front: with two desktops running the user picks one.
    const HWND editor = CreateWindowExW(0, u"STATIC", u"Editor", WS_POPUP | WS_VISIBLE, 0, 0, 50, 50, nullptr,
                                        nullptr, nullptr, nullptr);
    ASSERT_NE(editor, nullptr);
    SetForegroundWindow(editor);
    CKSResourceList picked;
    picked.AddTail(Resource(u"R2", u"Desk", u"S1"));
    // R2 is the second desktop added. A tag with R2 therefore shows that the user's choice was
    // followed and not simply the first running desktop.
    m_dialogs->SelectResources(picked);
    m_dialogs->Answer("selectUSBDesktop", IDOK);
    EXPECT_TRUE(dialog.ProcessAttachedUSBDevices(Ids({1})));
    EXPECT_EQ(m_dialogs->Calls("selectUSBDesktop").size(), 1u);
    EXPECT_EQ(Count("Unable to find active desktop, prompting user instead"), 1) << Log();
    EXPECT_EQ(Count("Attaching new USB device to selected resource(R2)"), 1);
    // The attach runs in a job, so the tag may appear some time after the call above has returned.
    ASSERT_TRUE(Eventually([&] { return Tagged(1, u"S1", u"R2"); })) << Log();
    DestroyWindow(editor);
}

TEST_F(ClientUsbTest, TheProximityReadersArrivalAndRemovalArePassedOnOnce) {
    CKSKestrovaConnectDlg& dialog = Client("");
    // The reader is made present before Initialize, so the manager starts with it there.
    static_cast<kes::test::ScriptedRFIdeasManager*>(m_app->m_pRFIdeas)->SetReaderPresent(true);
    m_app->m_pRFIdeas->Initialize();
    dialog.m_generalPolicy.m_flags |= CKSGeneralPolicy::ALLOW_USERID_LOGIN;
    GUID reader{};
    ASSERT_TRUE(m_app->m_pRFIdeas->GetHIDGuid(reader));
    auto notice = [&](const GUID& guid, const std::u16string& name) {
        // The structure already has room for one character of the name, so adding the name's
        // length leaves space for the terminator: a name of 5 characters gets at least 6. The
        // vector starts out zeroed, which supplies that terminator. The record lives inside the
        // vector, so the caller must keep the vector for as long as the pointer is used.
        std::vector<BYTE> bytes(sizeof(DEV_BROADCAST_DEVICEINTERFACE_W) + name.size() * sizeof(WCHAR));
        auto* record = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(bytes.data());
        record->dbcc_size = static_cast<DWORD>(bytes.size());
        record->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        record->dbcc_classguid = guid;
        std::copy(name.begin(), name.end(), record->dbcc_name);
        return bytes;
    };
    const std::u16string readerName = u"\\\\?\\HID#VID_0C27&PID_3BFA#7&1#{guid}";
    auto arrival = notice(reader, readerName);
    // The same arrival is sent twice, but only the first may be passed on; the count below stays
    // at 1.
    for (int i = 0; i < 2; ++i)
        dialog.OnDeviceChange(DBT_DEVICEARRIVAL, reinterpret_cast<DWORD_PTR>(arrival.data()));
    EXPECT_EQ(Count("OnRFIdDeviceChange(DBT_DEVICEARRIVAL)"), 1) << Log();
    dialog.OnDeviceChange(DBT_DEVICEREMOVECOMPLETE, reinterpret_cast<DWORD_PTR>(arrival.data()));
    EXPECT_EQ(Count("OnRFIdDeviceChange(DBT_DEVICEREMOVECOMPLETE), ignoring"), 1);

    GUID otherClass = reader;
    // Flipping one bit is enough to make a class that surely differs from the reader's, while the
    // device name stays the same. The class alone must cause the rejection.
    otherClass.Data1 ^= 1;
    auto foreign = notice(otherClass, readerName);
    dialog.OnDeviceChange(DBT_DEVICEARRIVAL, reinterpret_cast<DWORD_PTR>(foreign.data()));
    EXPECT_EQ(Count("does not match RFIdeas guid("), 1);
    // The reverse case: the reader's class with another vendor and product in the name.
    auto keyboard = notice(reader, u"\\\\?\\HID#VID_046D&PID_C31C#7&2");
    dialog.OnDeviceChange(DBT_DEVICEARRIVAL, reinterpret_cast<DWORD_PTR>(keyboard.data()));
    EXPECT_EQ(Count("VID_046D&PID_C31C#7&2), skipping"), 1) << Log();
    // Still 1 from the first arrival, so neither of the two foreign notices got through.
    EXPECT_EQ(Count("OnRFIdDeviceChange(DBT_DEVICEARRIVAL)"), 1);
    // A notice without a record has no class to read and has to be skipped without following the
    // null pointer.
    dialog.OnDeviceChange(DBT_DEVICEARRIVAL, 0);
    EXPECT_EQ(Count("DBT_DEVICEARRIVAL, guid(unknown), skipping"), 1);
}

TEST_F(ClientUsbTest, TheTestModeExitsOnCancelAndGivesASharedDeviceBack) {
    CKSKestrovaConnectDlg& dialog = Client(Stick(1, 0));
    // Cancelled: the client exits.
    EXPECT_TRUE(dialog.RunUSBTest());
    MSG exit{};
    // Takes the exit command off the queue, so the same check after the second run needs a command
    // posted by that run.
    ASSERT_TRUE(TakeMessage(dialog.m_hWnd, WM_COMMAND, exit));
    EXPECT_EQ(exit.wParam, CKSKestrovaConnectDlg::kCommandExit);

    // Shared and connected: unshared at the end.
    std::vector<std::u16string> boxes;
    // The responder's callback may run on another thread than the test, so both sides take this
    // mutex around the list. It is declared before the responder and therefore outlives it.
    std::mutex lock;
    kes::test::ModalResponder answers([&](const win::test::ModalFacts& facts) {
        {
            std::lock_guard<std::mutex> hold(lock);
            boxes.push_back(facts.text);
        }
        win::test::EndModal(facts.hwnd, IDOK);
    });
    // Scripts the device list for the second run: device 1 is chosen and the list closes with OK.
    m_dialogs->ChooseDevices({1}, nullptr);
    m_dialogs->Answer("deviceList", IDOK);
    EXPECT_TRUE(dialog.RunUSBTest());
    EXPECT_FALSE(Calls("urShareDeviceEx").empty()) << testing::PrintToString(kes::test::UsbCalls());
    EXPECT_FALSE(Calls("urUnshareDevice").empty()) << Log();
    ASSERT_TRUE(TakeMessage(dialog.m_hWnd, WM_COMMAND, exit));
    // Any please-wait window shown during sharing and connecting has been hidden again by the time
    // the test mode returns.
    EXPECT_EQ(m_status->Count(), 0);
    std::lock_guard<std::mutex> hold(lock);
    ASSERT_FALSE(boxes.empty());
    // Only the first box is compared; it asks for the connect after the share has succeeded.
    EXPECT_EQ(boxes[0], u"Device shared, click OK to connect");
}

TEST_F(ClientUsbTest, TheTestModeReportsAShareFailureWithTheRedirectorsErrors) {
    // The two numbers in the failure line come back in the log as error(31) and extra error(6),
    // which shows that both are passed through unchanged.
    CKSKestrovaConnectDlg& dialog = Client(Stick(1, 0) + "fail entry=urShareDeviceEx error=31 extra=6\n");
    std::u16string shown;
    kes::test::ModalResponder answers([&](const win::test::ModalFacts& facts) {
        shown = facts.text;
        win::test::EndModal(facts.hwnd, IDOK);
    });
    m_dialogs->ChooseDevices({1}, nullptr);
    m_dialogs->Answer("deviceList", IDOK);
    // True even though the share fails: the result does not tell success from failure, and the
    // exit command is posted in either case.
    EXPECT_TRUE(dialog.RunUSBTest());
    EXPECT_EQ(Count("Failed to share device(1), error(31), extra error(6)"), 1) << Log();
    MSG exit{};
    EXPECT_TRUE(TakeMessage(dialog.m_hWnd, WM_COMMAND, exit));
    EXPECT_EQ(m_status->Count(), 0);
}

}  // namespace
