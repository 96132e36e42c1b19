// The monitor against a real resource manager: pcscd with vpcd readers and card peers.
#include "shared/devices/KSSCReader.h"

#include "platform/file/KnownFolders.h"
#include "platform/file/Path.h"
#include "platform/smartcard/WinSCard.h"
#include "platform/sync/Wait.h"
#include "platform/text/Text.h"
#include "support/Pcscd.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The initialiser runs before main, so the private socket is chosen before a test can start a
// monitor thread; only this side effect matters, hence the unused name.
[[maybe_unused]] const bool kPrivateSocket = !kes::test::UsePrivatePcscdSocket().empty();

// Keeps the monitor's calls as a list of words in arrival order. The monitor thread writes and the
// test thread reads, so every access to the list and to the answer takes the lock.
class RecordingCallback : public IKSSmartCardCallback {
public:
    bool OnCardInserted() override {
        std::lock_guard<std::mutex> guard(m_lock);
        m_events.push_back("inserted");
        m_changed.notify_all();
        return m_answer;
    }
    void OnCardRemoved() override {
        std::lock_guard<std::mutex> guard(m_lock);
        m_events.push_back("removed");
        m_changed.notify_all();
    }
    // Sets what OnCardInserted returns from now on. It has to be called before the card goes in,
    // as the monitor reads the answer during the callback.
    void Answer(bool answer) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_answer = answer;
    }
    // True once `count` events have come.
    bool WaitEvents(std::size_t count) {
        std::unique_lock<std::mutex> guard(m_lock);
        // The count is a total since construction, not a number of new events. Because the
        // predicate is tested before sleeping, events that came before the call are not missed;
        // after 20 seconds the result is false.
        return m_changed.wait_for(guard, 20s, [&] { return m_events.size() >= count; });
    }
    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_events;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::string> m_events;
    bool m_answer = false;
};

class SCReaderMonitorTest : public kes::test::TempRoot {
protected:
    void SetUp() override {
        TempRoot::SetUp();
        const std::string sys = win::ToLinuxPath(win::KnownFolderPath(win::KnownFolder::System));
        fs::copy_file(KES_TEST_PKCS11_PATH, sys + "/cryptoki.dll", fs::copy_options::overwrite_existing);
        // The slot is listed without the word "token", so it stands for an empty slot. The module
        // itself is needed because StartMonitor refuses to run when no PKCS #11 provider is found.
        std::ofstream(sys + "/cryptoki.dll.tokens") << "slot 1\n";
    }
    // Counts the daemon's log lines that say a client began to wait for a state change.
    static bool WaitForWaits(const kes::test::Pcscd& daemon, std::size_t count) {
        // Rereads the whole log on each pass, so the count covers the daemon's life, not the time
        // since the last call. Callers therefore pass a running total: one wait at the start and
        // one more after each reported event.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            std::string log = daemon.Log();
            std::size_t seen = 0;
            for (std::size_t at = log.find("CMD_WAIT_READER_STATE_CHANGE"); at != std::string::npos;
                 at = log.find("CMD_WAIT_READER_STATE_CHANGE", at + 1))
                ++seen;
            if (seen >= count) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    // The readers in the daemon's order.
    static std::vector<std::string> Readers() {
        win::SCARDCONTEXT context = 0;
        std::vector<std::string> names;
        if (win::SCardEstablishContext(win::SCARD_SCOPE_USER, nullptr, nullptr, &context) != win::SCARD_S_SUCCESS)
            return names;
        win::LPWSTR list = nullptr;
        win::DWORD size = win::SCARD_AUTOALLOCATE;
        // With SCARD_AUTOALLOCATE the call allocates the list itself and stores its address
        // through the string parameter, which is why the address of the pointer is cast. That
        // memory must go back through SCardFreeMemory.
        if (win::SCardListReadersW(context, nullptr, reinterpret_cast<win::LPWSTR>(&list), &size) == win::SCARD_S_SUCCESS) {
            // The list is a run of null-terminated names closed by an empty one: for "A", "B", ""
            // the pointer steps over each name and its null, then stops at the empty string.
            for (const win::WCHAR* p = list; *p; p += std::char_traits<win::WCHAR>::length(p) + 1)
                names.push_back(win::Utf16ToUtf8(p));
            win::SCardFreeMemory(context, list);
        }
        win::SCardReleaseContext(context);
        return names;
    }
    // "Kes R<i> 00 0<s>" sits on port 2i + s.
    static int PortOf(const std::string& reader) {
        // Reads single digits only. "Kes R5 00 01" has '5' at index 5 and '1' at the end, which
        // gives 2 * 5 + 1 = 11.
        int entry = reader[5] - '0';
        int slot = reader.back() - '0';
        return kes::test::Pcscd::Port(2 * entry + slot);
    }
    template <typename F>
    static bool ReturnsWithin(F f) {
        // The call runs on its own thread so that its time can be measured. The future's
        // destructor joins that thread, so a late call yields false only after it has ended, and
        // locals captured by reference stay valid.
        auto done = std::async(std::launch::async, f);
        return done.wait_for(20s) == std::future_status::ready;
    }
};

TEST_F(SCReaderMonitorTest, InsertionAndRemovalReachTheCallbackAndAnUnhandledInsertionSignals) {
    kes::test::Pcscd daemon({"Kes R0"});
    if (!daemon.Skip().empty()) GTEST_SKIP() << daemon.Skip();
    RecordingCallback callback;
    CKSSCReader reader;
    reader.SetCallback(&callback);
    ASSERT_TRUE(reader.StartMonitor());
    win::HANDLE inserted = reader.GetCardInsertedEvent();
    ASSERT_NE(inserted, nullptr);

    struct Round {
        bool answer;
        // An insertion the callback did not handle must signal the event within 20 seconds; a
        // handled one must leave it unsignalled, which is polled with a zero timeout. The second
        // round also needs the first round's signal to have been consumed.
        win::DWORD signalled;
    } rounds[] = {{false, win::WAIT_OBJECT_0}, {true, win::WAIT_TIMEOUT}};
    std::size_t events = 0;
    for (const Round& round : rounds) {
        callback.Answer(round.answer);
        // The card may go in only once the monitor waits again. Round one has 0 events and needs 1
        // wait; round two has 2 events and needs 3: the initial wait, one after the insertion and
        // one after the removal.
        ASSERT_TRUE(WaitForWaits(daemon, events + 1));
        {
            kes::test::VpcdCard card(daemon, kes::test::Pcscd::Port(1));
            ASSERT_TRUE(card.WaitInserted(20s));
            ASSERT_TRUE(callback.WaitEvents(++events));
            EXPECT_EQ(win::WaitForSingleObject(inserted, round.answer ? 0 : 20000), round.signalled);
        }
        // The card object ended with the block above, and that is what the monitor reports as a
        // removal.
        ASSERT_TRUE(callback.WaitEvents(++events));
    }
    EXPECT_EQ(callback.Events(), (std::vector<std::string>{"inserted", "removed", "inserted", "removed"}));
    EXPECT_TRUE(ReturnsWithin([&] { reader.StopMonitor(); }));
}

TEST_F(SCReaderMonitorTest, TheEleventhReaderIsNotWatched) {
    kes::test::Pcscd daemon({"Kes R0", "Kes R1", "Kes R2", "Kes R3", "Kes R4", "Kes R5"});
    if (!daemon.Skip().empty()) GTEST_SKIP() << daemon.Skip();
    std::vector<std::string> readers = Readers();
    // Six daemon entries with two slots each make twelve readers, so index 10 is the eleventh and
    // one more lies beyond it.
    ASSERT_EQ(readers.size(), 12u);
    RecordingCallback callback;
    CKSSCReader reader;
    reader.SetCallback(&callback);
    ASSERT_TRUE(reader.StartMonitor());
    ASSERT_TRUE(WaitForWaits(daemon, 1));
    // The card in the eleventh reader is seen by the daemon before the first reader gets one;
    // a watched eleventh reader would have reported it first.
    kes::test::VpcdCard eleventh(daemon, PortOf(readers[10]));
    ASSERT_TRUE(eleventh.WaitInserted(20s));
    {
        kes::test::VpcdCard first(daemon, PortOf(readers[0]));
        ASSERT_TRUE(first.WaitInserted(20s));
        ASSERT_TRUE(callback.WaitEvents(1));
    }
    ASSERT_TRUE(callback.WaitEvents(2));
    // The eleventh card is still in place here, yet both events belong to the first reader.
    EXPECT_EQ(callback.Events(), (std::vector<std::string>{"inserted", "removed"}));
    reader.StopMonitor();
}

TEST_F(SCReaderMonitorTest, RestartAndStopReturnPromptlyWhileTheMonitorWaits) {
    kes::test::Pcscd daemon({"Kes R0"});
    if (!daemon.Skip().empty()) GTEST_SKIP() << daemon.Skip();
    RecordingCallback callback;
    CKSSCReader reader;
    reader.SetCallback(&callback);
    ASSERT_TRUE(reader.StartMonitor());
    ASSERT_TRUE(WaitForWaits(daemon, 1));
    EXPECT_TRUE(ReturnsWithin([&] { reader.RestartMonitor(); }));
    // The monitor made a new context and waits again; it still sees cards.
    ASSERT_TRUE(WaitForWaits(daemon, 2));
    {
        kes::test::VpcdCard card(daemon, kes::test::Pcscd::Port(0));
        ASSERT_TRUE(card.WaitInserted(20s));
        ASSERT_TRUE(callback.WaitEvents(1));
    }
    ASSERT_TRUE(callback.WaitEvents(2));
    // The total is now four waits: the first start, the restart, and one after each of the two
    // card events. Reaching it proves that the stop below meets a waiting monitor.
    ASSERT_TRUE(WaitForWaits(daemon, 4));
    EXPECT_TRUE(ReturnsWithin([&] { reader.StopMonitor(); }));
    // A stop that saw its thread end leaves no event handle behind, unlike the stuck monitor in
    // the last test.
    EXPECT_EQ(reader.GetCardInsertedEvent(), nullptr);
}

// A callback that does not return until the test lets it.
class BlockingCallback : public IKSSmartCardCallback {
public:
    bool OnCardInserted() override {
        std::unique_lock<std::mutex> guard(m_lock);
        m_entered = true;
        m_changed.notify_all();
        // Waiting gives up the lock, so WaitEntered and Release can take it while the monitor
        // thread is held here. The release flag stays set, so a release that comes first is not
        // lost and later insertions pass straight through.
        m_changed.wait(guard, [&] { return m_released; });
        return false;
    }
    void OnCardRemoved() override {}
    bool WaitEntered() {
        std::unique_lock<std::mutex> guard(m_lock);
        return m_changed.wait_for(guard, 20s, [&] { return m_entered; });
    }
    void Release() {
        std::lock_guard<std::mutex> guard(m_lock);
        m_released = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_entered = false;
    bool m_released = false;
};

TEST_F(SCReaderMonitorTest, AMonitorStuckInItsCallbackOutlivesStopAndTheReaderWaitsForIt) {
    kes::test::Pcscd daemon({"Kes R0"});
    if (!daemon.Skip().empty()) GTEST_SKIP() << daemon.Skip();
    // Declared before the reader so that it is destroyed after it; the monitor thread may still be
    // inside this object while the reader is being torn down.
    BlockingCallback callback;
    auto reader = std::make_unique<CKSSCReader>();
    reader->SetCallback(&callback);
    ASSERT_TRUE(reader->StartMonitor());
    ASSERT_TRUE(WaitForWaits(daemon, 1));
    kes::test::VpcdCard card(daemon, kes::test::Pcscd::Port(0));
    ASSERT_TRUE(callback.WaitEntered());
    // Stop gives up after its wait; the thread still signals the event, so that stays open.
    reader->StopMonitor();
    win::HANDLE inserted = reader->GetCardInsertedEvent();
    ASSERT_NE(inserted, nullptr);
    // Once let go, the thread signals the event and ends; the reader is freed only after that.
    auto destroyed = std::async(std::launch::async, [&] { reader.reset(); });
    // The reader's destructor waits for the monitor thread, which is stuck until this call. That
    // is why the reset runs on another thread: done here first, it would block before the release
    // could be reached.
    callback.Release();
    ASSERT_EQ(destroyed.wait_for(20s), std::future_status::ready);
}

}  // namespace
