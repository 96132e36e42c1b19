// The proximity-card manager with the fake reader library in the installation folder: card ids
// by bit length, one event and callback per presentation on the monitor thread, one monitor
// however often it is started, binding failures, a missing library and the connect retries.
#include "connect/dialogs/login/KSRFIdeasManager.h"

#include "platform/file/Path.h"
#include "platform/process/Process.h"
#include "platform/rt/Module.h"
#include "platform/sync/Wait.h"
#include "support/CapturedLog.h"
#include "support/ScopedEnv.h"
#include "support/TempRoot.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>

namespace {

using namespace win;

constexpr const char16_t* kFolder = u"C:\\Program Files\\Kestrova\\Connect";

// Entries that the fake library exports next to the reader's own. They are plain pointers into
// that module, so they hold only while it stays loaded.
struct Controls {
    void (*setCard)(int, const unsigned char*, int);
    void (*failConnect)(int, long);
    int (*connectCalls)();
    int (*readCalls)();
};

class CardCounter : public IKSRFIdeasCallback {
public:
    void OnCardDetected() override {
        // The thread id is stored before the count rises, so a test that has waited for the count
        // reads the thread of that same callback.
        thread = GetCurrentThreadId();
        ++count;
    }
    std::atomic<int> count{0};
    std::atomic<DWORD> thread{0};
};

class RFIdeasManager : public kes::test::TempRoot {
protected:
    void SetUp() override {
        TempRoot::SetUp();
        m_log = std::make_unique<kes::test::CapturedLog>(kes::Log::kErr | kes::Log::kWrn | kes::Log::kInf |
                                                         kes::Log::kDig | kes::Log::kTrc | kes::Log::kDmp);
    }
    void TearDown() override {
        // Gives back the reference Fake() took, which is separate from the manager's own.
        if (m_module) FreeLibrary(m_module);
        m_log.reset();
        TempRoot::TearDown();
    }
    // Must run before the manager is constructed, because the constructor already looks for the
    // library. Whichever build is passed, the copy gets the one file name the manager loads.
    void Install(const char* build = KES_FAKE_PCPROX_PATH) {
        const std::string folder = ToLinuxPath(kFolder);
        std::filesystem::create_directories(folder);
        std::filesystem::copy_file(build, folder + "/pcProxAPI.dll", std::filesystem::copy_options::overwrite_existing);
    }
    // The fake's controls, from the same loaded library the manager uses.
    Controls Fake() {
        // Loading a module already in the process only adds a reference, so the controls act on
        // the state the manager sees and stay valid even after the manager unloads its library.
        if (!m_module) m_module = LoadLibraryW((std::u16string(kFolder) + u"\\pcProxAPI.dll").c_str());
        EXPECT_NE(m_module, nullptr);
        auto reset = Proc<void (*)()>("FakeProxReset");
        // The reset happens once per test, so a later Fake() call can fetch the controls without
        // undoing what the test has set up.
        if (reset && !m_reset) {
            reset();
            m_reset = true;
        }
        return {Proc<void (*)(int, const unsigned char*, int)>("FakeProxSetCard"),
                Proc<void (*)(int, long)>("FakeProxFailConnect"), Proc<int (*)()>("FakeProxConnectCalls"),
                Proc<int (*)()>("FakeProxReadCalls")};
    }
    bool Logged(const std::string& text) const { return !m_log->Containing(text).empty(); }
    template <typename F>
    F Proc(const char* name) const {
        // A name the library doesn't export gives null. The step through void* avoids a warning
        // about casting between unrelated function types.
        return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m_module, name)));
    }

    // Set while the fixture is constructed, so the scale is in place before a test makes its
    // manager: 500 / 20 = 25.
    kes::test::ScopedEnv m_scale{"KESTROVA_TIME_SCALE", "20"};   // polls every 25 ms
    std::unique_ptr<kes::test::CapturedLog> m_log;
    HMODULE m_module = nullptr;
    bool m_reset = false;
};

// The byte count rounds up: 26 bits take (26 + 7) / 8 = 4 bytes and 35 take 5, of which the fifth
// no longer fits the 32-bit number. The rows sit around the changes of mask: 32 still gets 16
// bits, 35 and 40 get 20, and 48 gets 24.
TEST(RFIdeasCardId, BitLengthsChooseTheMask) {
    const unsigned char data[8] = {0x78, 0x56, 0x34, 0x12, 0xAB, 0xCD, 0xEF, 0x01};
    struct Case {
        int bits;
        const char16_t* id;
    } cases[] = {
        {8, u"120"},          // one byte
        {16, u"22136"},       // 0x5678
        {26, u"22136"},       // four bytes, low 16 bits
        {32, u"22136"},
        {35, u"284280"},      // low 20 bits: 0x45678
        {40, u"284280"},
        {48, u"3430008"},     // low 24 bits: 0x345678; bytes after the fourth add nothing
        {64, u"3430008"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bits);
        EXPECT_EQ(CKSRFIdeasManager::CardIdOf(data, c.bits), c.id);
    }
}

TEST_F(RFIdeasManager, EachPresentationGivesOneEventAndOneCallbackOnTheMonitorThread) {
    Install();
    // The manager starts with one reference and its destructor is private, so it is made with new
    // and ended by Release(), which returns 0 for the last reference.
    auto* manager = new CKSRFIdeasManager(kFolder);
    ASSERT_TRUE(manager->Initialize());
    EXPECT_TRUE(Logged("Bound to RFIdeas API"));
    EXPECT_TRUE(Logged("RFIdeas api installed, version:"));
    GUID guid{};
    EXPECT_TRUE(manager->GetHIDGuid(guid));
    EXPECT_EQ(guid.Data1, 0x4d5b0330u);

    const Controls fake = Fake();
    CardCounter counter;
    // The manager keeps a bare pointer and calls it from the monitor thread, so the counter has to
    // outlive the monitoring.
    manager->SetCallback(&counter);
    ASSERT_TRUE(manager->StartMonitor(0));
    ASSERT_TRUE(manager->StartMonitor(0));   // already running: no second thread
    EXPECT_EQ(m_log->Containing("Start monitoring RFIdeas events").size(), 1u);
    HANDLE event = manager->GetCardEvent();
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);

    const unsigned char data[4] = {0x78, 0x56, 0x34, 0x12};
    fake.setCard(26, data, 4);
    ASSERT_TRUE(kes::test::WaitUntil([&] { return counter.count == 1; }, std::chrono::seconds(10)));
    // The wait of 0 succeeds only if the event was set by the time the callback counted. It also
    // takes the signal, so the timeout expected after the next polls shows that no second one
    // came.
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_NE(counter.thread.load(), GetCurrentThreadId());
    EXPECT_EQ(manager->GetCardId(), u"22136");

    // Held on the reader for several polls: still one.
    const int reads = fake.readCalls();
    ASSERT_TRUE(kes::test::WaitUntil([&] { return fake.readCalls() >= reads + 4; }, std::chrono::seconds(10)));
    EXPECT_EQ(counter.count, 1);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);

    // Taken away and presented again: one more.
    fake.setCard(0, nullptr, 0);
    const int removed = fake.readCalls();
    // One read may still be under way or unhandled when the card goes. Waiting for a second makes
    // sure the monitor has seen the empty reader, so the next card counts as a new presentation.
    ASSERT_TRUE(kes::test::WaitUntil([&] { return fake.readCalls() >= removed + 2; }, std::chrono::seconds(10)));
    manager->ClearCardId();
    const unsigned char other[6] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
    fake.setCard(48, other, 6);
    ASSERT_TRUE(kes::test::WaitUntil([&] { return counter.count == 2; }, std::chrono::seconds(10)));
    // 48 bits select the 24-bit mask: the first four bytes give 0x04030201, masked to 0x030201.
    EXPECT_EQ(manager->GetCardId(), u"197121");   // 0x030201
    // Both presentations came over a single connection; polling doesn't connect again.
    EXPECT_EQ(fake.connectCalls(), 1);

    manager->StopMonitor();
    EXPECT_FALSE(manager->IsRunning());
    EXPECT_EQ(manager->GetCardEvent(), event);   // kept for a dialog still holding it
    EXPECT_TRUE(Logged("Stopped monitoring RFIdeas events"));
    EXPECT_EQ(manager->Release(), 0);

    // The id is a credential: the log shows neither it nor the card data.
    EXPECT_FALSE(Logged("22136"));
    EXPECT_FALSE(Logged("197121"));
    // The first card's four bytes read as one number, before the mask.
    EXPECT_FALSE(Logged("0x12345678"));
    EXPECT_EQ(m_log->Containing("RFIdeas event: card found, id(***)").size(), 2u);
    EXPECT_TRUE(Logged("RFIdeas data: bits(26), mask(0x0000ffff)"));
}

// One entry that can't be bound fails the whole initialization, and the later calls must refuse
// instead of going through a null entry.
TEST_F(RFIdeasManager, AMissingExportIsNamedAndTheLibraryUnloaded) {
    Install(KES_FAKE_PCPROX_NOGETDID_PATH);
    auto* manager = new CKSRFIdeasManager(kFolder);
    EXPECT_FALSE(manager->Initialize());
    EXPECT_FALSE(manager->IsInitialized());
    EXPECT_TRUE(m_log->Has("ERR", "Unable to bind to GetDID(), error"));
    GUID guid{};
    EXPECT_FALSE(manager->GetHIDGuid(guid));   // unbound again with the rest
    EXPECT_FALSE(manager->StartMonitor(0));
    EXPECT_EQ(manager->Release(), 0);
}

TEST_F(RFIdeasManager, WithoutTheLibraryNothingStartsAndNothingComplains) {
    auto* manager = new CKSRFIdeasManager(kFolder);
    EXPECT_TRUE(m_log->Has("INF", "RFIdeas api not installed"));
    EXPECT_TRUE(manager->GetLibraryPath().IsEmpty());
    EXPECT_FALSE(manager->Initialize());
    EXPECT_TRUE(m_log->Has("WRN", "Not initializing RFIdeas manager, not istalled"));
    EXPECT_FALSE(manager->Reconnect());
    EXPECT_FALSE(manager->StartMonitor(0));
    EXPECT_EQ(manager->GetCardEvent(), nullptr);
    // A missing reader library is an ordinary state, reported as information and a warning but not
    // as an error.
    EXPECT_TRUE(m_log->Containing("ERR").empty());
    EXPECT_EQ(manager->Release(), 0);
}

TEST_F(RFIdeasManager, ReconnectRetriesOnlyABusyReader) {
    Install();
    // The trailing backslash checks that the folder is accepted with or without one.
    auto* manager = new CKSRFIdeasManager((std::u16string(kFolder) + u"\\").c_str());
    ASSERT_TRUE(manager->Initialize());
    const Controls fake = Fake();
    struct Case {
        int failures;
        long error;
        bool connected;
        int calls;
    } cases[] = {
        {0, 0, true, 1},
        {5, 0x1, false, 1},          // refused: no retry
        {5, 0x20001, false, 3},      // busy throughout: three tries
        {2, 0x20000, true, 3},       // busy twice, then connected
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        fake.failConnect(c.failures, c.error);
        // The fake counts connects over the whole test, so each case compares against the total
        // before it.
        const int before = fake.connectCalls();
        EXPECT_EQ(manager->Reconnect(), c.connected);
        EXPECT_EQ(fake.connectCalls() - before, c.calls);
        // A case can leave failures unspent: of 5 set, three tries use up 3. They are cleared so
        // that they don't reach a later connect.
        fake.failConnect(0, 0);
    }
    EXPECT_EQ(manager->Release(), 0);
}

TEST_F(RFIdeasManager, AReaderThatRefusesEndsTheMonitor) {
    Install();
    auto* manager = new CKSRFIdeasManager(kFolder);
    ASSERT_TRUE(manager->Initialize());
    Fake().failConnect(1, 0x5);
    // Starting succeeds although the reader will refuse, because the connect happens on the
    // monitor thread. The refusal shows only in the log, so the test waits for it there.
    ASSERT_TRUE(manager->StartMonitor(0));
    ASSERT_TRUE(kes::test::WaitUntil([&] { return Logged("Failed to start RFIdeas event monitor, error 5"); },
                                     std::chrono::seconds(10)));
    // Stopping must also work when the monitor has already ended by itself.
    manager->StopMonitor();
    EXPECT_EQ(manager->Release(), 0);
}

}  // namespace
