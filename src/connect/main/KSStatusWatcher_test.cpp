// The status watcher against the test broker, at a time scale: the poll intervals, failures,
// stopping every watch at the exit, and the caller's messages while it waits.
#include "connect/main/KSStatusWatcher.h"

#include "connect/main/ConnectDlgTest.h"
#include "platform/process/Process.h"
#include "platform/rt/Clock.h"
#include "platform/ui/window/Window.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/WinUser.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

using namespace win;
using kes::test::Json;
using kes::test::RequestMember;

// The time scale every test here runs under, set through the environment. The intervals handed to
// the watchers and read back from the log stay in platform milliseconds, while the std::chrono
// limits are the test's own.
constexpr int kScale = 10;
constexpr const char* kStatus = "Quillane.Session.Status";

// Puts the time scale on top of the dialog tests' fixture. TearDown drops it before the base class
// takes its own set-up down, the reverse of SetUp.
class StatusWatcherTest : public kes::test::ConnectDlgTest {
protected:
    void SetUp() override {
        kes::test::ConnectDlgTest::SetUp();
        m_scale = std::make_unique<kes::test::ScopedEnv>("KESTROVA_TIME_SCALE", std::to_string(kScale).c_str());
    }
    void TearDown() override {
        m_scale.reset();
        kes::test::ConnectDlgTest::TearDown();
    }
    // Takes a JSON array of replies, used up in order. A list of one reply answers later requests
    // as well: the growing-interval test draws 13 requests from such a list.
    void Replies(const std::string& replies) {
        ASSERT_TRUE(m_stub.SetScenario(std::string(R"({"methods": {"Quillane.Session.Status": )") + replies + "}}"));
    }
    // The waits between requests the watcher logged, in platform milliseconds.
    std::vector<int> Waits() const {
        // Must match the text PollStatus logs, or no wait is found. The number follows it directly
        // and atoi stops at the blank after it, so "asked again in 2500 ms" gives 2500.
        static const std::string kMark = "Connection status asked again in ";
        std::vector<int> waits;
        const std::string text = m_log->Text();
        for (std::size_t at = text.find(kMark); at != std::string::npos; at = text.find(kMark, at + 1))
            waits.push_back(std::atoi(text.c_str() + at + kMark.size()));
        return waits;
    }
    std::unique_ptr<kes::test::ScopedEnv> m_scale;
};

// Never the status 3 that the tests wait for, so a watch on this reply ends only by a stop, a quit
// or the exit.
const char* kProcessing = R"([{"result": {"ERROR": 0, "STATUS": "PROCESSING"}}])";

// The poll thread waits 500 ms before its first request. DONE is the wanted status 3, so the loop
// returns before it uses the 2000 ms interval, and one request is all the broker sees.
TEST_F(StatusWatcherTest, DoneOnTheFirstRequestEndsAfterTheFirstHalfSecond) {
    Replies(R"([{"result": {"ERROR": 0, "STATUS": "DONE"}}])");
    CKSStatusWatcher watcher(2000, 500);
    const ULONGLONG start = GetTickCount64();
    watcher.Watch(u"S1", u"17", 3);
    // Only a lower bound, since load can lengthen the watch but not shorten it.
    EXPECT_GE(GetTickCount64() - start, 500u);
    EXPECT_EQ(watcher.GetResult(), 0);
    const auto requests = Requests(kStatus);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(RequestMember(requests[0], "SESSION_ID")["value"].Str(), "S1");
    EXPECT_EQ(RequestMember(requests[0], "RESOURCE_ID")["value"].Str(), "17");
}

TEST_F(StatusWatcherTest, ABrokerThatStaysBusyIsAskedAtGrowingIntervalsUntilTheExit) {
    Replies(kProcessing);
    CKSStatusWatcher watcher(2000, 500);
    std::thread poller([&] { watcher.Watch(u"S1", u"17", 3); });
    // The first request comes after the 500 ms wait and each later one after a logged wait, so 13
    // requests mean at least 12 waits. A thirteenth may be logged before StopAll arrives, hence
    // the >= below.
    ASSERT_TRUE(m_stub.WaitForRequests(13, std::chrono::seconds(60)));
    CKSStatusWatcher::StopAll();
    poller.join();
    EXPECT_EQ(watcher.GetResult(), CKSStatusWatcher::RESULT_ABORTED);
    // The waits the watcher took between the requests, as it logs them: a request's own time
    // under load is no part of them.
    const auto waits = Waits();
    ASSERT_GE(waits.size(), 12u) << m_log->Text();
    EXPECT_EQ(waits[0], 2000) << "the first wait is the one given";
    for (std::size_t i = 1; i < waits.size(); ++i) {
        SCOPED_TRACE(i);
        // After a wait, a random draw either adds the step or leaves the interval alone: 2000 is
        // followed by 2000 or 2500. From 2000 in steps of 500 the interval lands exactly on 10000
        // and then stays there.
        const int grown = waits[i] - waits[i - 1];
        EXPECT_TRUE(grown == 0 || (grown == 500 && waits[i - 1] < 10000)) << waits[i - 1] << " then " << waits[i];
    }
    EXPECT_GT(waits.back(), 2000) << "the interval grows";
}

// The first reply leads to one wait and a second request, whose error ends the poll. LeaveError
// stores 7 because the result is still 0. The text can be read without a lock, as Watch returns
// only after the poll thread has ended.
TEST_F(StatusWatcherTest, AFailedRequestLeavesItsErrorAndText) {
    Replies(R"([{"result": {"ERROR": 0, "STATUS": "PROCESSING"}},
               {"result": {"ERROR": 7, "ERROR_TEXT": "db down"}}])");
    CKSStatusWatcher watcher(2000, 500);
    watcher.Watch(u"S1", u"17", 3);
    EXPECT_EQ(watcher.GetResult(), 7);
    EXPECT_EQ(std::u16string(watcher.GetErrorText()), u"db down");
    EXPECT_EQ(Requests(kStatus).size(), 2u);
}

TEST_F(StatusWatcherTest, StopAllEndsEveryWatchAndNoneStartsAfterIt) {
    Replies(kProcessing);
    // Waits far longer than the test's bounds: a watch that ends at all was ended by the stop,
    // inside its wait, however slowly the machine runs.
    constexpr DWORD kLongWait = 600000;
    CKSStatusWatcher first(kLongWait, 500), second(kLongWait, 500);
    std::atomic<int> ended{0};
    std::thread a([&] { first.Watch(u"S1", u"17", 3); ++ended; });
    std::thread b([&] { second.Watch(u"S1", u"18", 3); ++ended; });
    // Both have asked once and wait now: each logs its wait before it starts it.
    ASSERT_TRUE(m_stub.WaitForRequests(2, std::chrono::seconds(30)));
    // A request count of 2 alone would not show that the replies were taken in. A stop that falls
    // between the log line and the wait is not lost, because the event stays set until a wait
    // consumes it.
    ASSERT_TRUE(kes::test::WaitUntil([&] { return Waits().size() == 2; }, std::chrono::seconds(30))) << m_log->Text();
    CKSStatusWatcher::StopAll();
    EXPECT_TRUE(kes::test::WaitUntil([&] { return ended == 2; }, std::chrono::seconds(30)))
        << "each ends within its current wait";
    a.join();
    b.join();
    EXPECT_EQ(first.GetResult(), -1);
    EXPECT_EQ(second.GetResult(), -1);
    EXPECT_EQ(Requests(kStatus).size(), 2u) << "neither asked again";
    EXPECT_TRUE(CKSStatusWatcher::IsClosing());

    // Counts requests of every method, so the refused watch is shown to send nothing at all: Watch
    // returns at its closing check, before it creates a thread.
    const std::size_t before = m_stub.Requests().size();
    CKSStatusWatcher late(2000, 500);
    late.Watch(u"S1", u"19", 3);
    EXPECT_EQ(late.GetResult(), -1);
    EXPECT_EQ(m_stub.Requests().size(), before);

    // The exit called off: watches run again.
    CKSStatusWatcher::ClearClosing();
    Replies(R"([{"result": {"ERROR": 0, "STATUS": "DONE"}}])");
    // The same watcher can be used again: Watch sets the result back to 0 before it polls, so the
    // earlier -1 does not remain.
    late.Watch(u"S1", u"19", 3);
    EXPECT_EQ(late.GetResult(), 0);
}

// The stop event cannot interrupt a broker call. StopAll waits up to 5000 ms for the thread and
// then returns, so the delayed reply has to outlast that wait for the check on ended to hold.
TEST_F(StatusWatcherTest, StopAllDuringAStalledRequestReturnsInTimeAndTheWatchEndsWithTheAnswer) {
    Replies(R"([{"result": {"ERROR": 0, "STATUS": "PROCESSING"}, "delay": 2}])");
    CKSStatusWatcher watcher(2000, 500);
    std::atomic<bool> ended{false};
    std::thread poller([&] {
        watcher.Watch(u"S1", u"17", 3);
        ended = true;
    });
    ASSERT_TRUE(m_stub.WaitForRequests(1, std::chrono::seconds(30)));
    const ULONGLONG start = GetTickCount64();
    CKSStatusWatcher::StopAll();
    EXPECT_LE(GetTickCount64() - start, 5000u + 1000u);
    EXPECT_FALSE(ended) << "the request is still unanswered";
    // Once the answer is in, the loop sees the closing flag before it waits or asks again. That
    // keeps the count at one request and the result at -1.
    EXPECT_TRUE(kes::test::WaitUntil([&] { return ended.load(); }, std::chrono::seconds(30)));
    poller.join();
    EXPECT_EQ(watcher.GetResult(), -1);
    EXPECT_EQ(Requests(kStatus).size(), 1u);
}

TEST_F(StatusWatcherTest, StopEndsOneWatchWithTheGivenResult) {
    Replies(kProcessing);
    CKSStatusWatcher watcher(2000, 500), other(2000, 500);
    std::atomic<bool> ended{false};
    std::thread poller([&] {
        watcher.Watch(u"S1", u"17", 3);
        ended = true;
    });
    std::thread bystander([&] { other.Watch(u"S1", u"18", 3); });
    ASSERT_TRUE(m_stub.WaitForRequests(2, std::chrono::seconds(30)));
    // Stop stores 42 before it signals, and the poll thread's own errors replace only a 0. It sets
    // this watcher's event and leaves the closing flag alone, so the other watch is not touched.
    watcher.Stop(42);
    EXPECT_TRUE(kes::test::WaitUntil([&] { return ended.load(); }, std::chrono::seconds(30)));
    poller.join();
    EXPECT_EQ(watcher.GetResult(), 42);
    EXPECT_FALSE(CKSStatusWatcher::IsClosing());
    // The other watch polls on until the exit stops it.
    CKSStatusWatcher::StopAll();
    bystander.join();
    EXPECT_EQ(other.GetResult(), -1);
}

// WM_USER + 1 hands over the address of the counter and WM_USER + 2 adds one to it. The counter
// has to live as long as such messages can arrive.
LRESULT CountingProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    static std::atomic<int>* counter = nullptr;
    if (message == WM_USER + 1) counter = reinterpret_cast<std::atomic<int>*>(lParam);
    if (message == WM_USER + 2 && counter) ++*counter;
    return DefWindowProcW(window, message, wParam, lParam);
}

TEST_F(StatusWatcherTest, TheCallersMessagesFlowWhileItWaitsAndAQuitEndsTheWatch) {
    Replies(R"([{"result": {"ERROR": 0, "STATUS": "PROCESSING"}},
               {"result": {"ERROR": 0, "STATUS": "DONE"}}])");
    ASSERT_NE(RegisterTestClass(u"WatchCounter", CountingProc), 0);
    HWND window = CreateWindowExW(0, u"WatchCounter", u"", 0, 0, 0, 1, 1, nullptr, nullptr, TestModule(), nullptr);
    ASSERT_NE(window, nullptr);
    std::atomic<int> handled{0};
    SendMessageW(window, WM_USER + 1, 0, reinterpret_cast<LPARAM>(&handled));
    // Posted from another thread while the watch waits: handled before the watch ends.
    std::thread poster([&] {
        // The first request is followed by a 2000 ms wait, so the message is posted while Watch is
        // pumping. The window belongs to the test's thread, and only that thread can dispatch it.
        ASSERT_TRUE(m_stub.WaitForRequests(1, std::chrono::seconds(30)));
        PostMessageW(window, WM_USER + 2, 0, 0);
    });
    CKSStatusWatcher watcher(2000, 500);
    watcher.Watch(u"S1", u"17", 3);
    poster.join();
    EXPECT_EQ(watcher.GetResult(), 0);
    EXPECT_EQ(handled, 1);

    // A quit waiting in the queue ends the watch as aborted and stays queued.
    Replies(kProcessing);
    // Posted before the watch starts, so WaitForThread finds it on its first look at the queue.
    // Watch then sets -1, signals the poll thread and waits for it to end.
    PostQuitMessage(0);
    watcher.Watch(u"S1", u"17", 3);
    EXPECT_EQ(watcher.GetResult(), -1);
    MSG msg;
    // Shows that the watch left the quit in place, and takes it out so that no later message loop
    // on this thread ends on it.
    EXPECT_TRUE(PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
    EXPECT_TRUE(DestroyWindow(window));
}

TEST_F(StatusWatcherTest, AThreadWithoutAWindowHasItsMessagesPumped) {
    Replies(R"([{"result": {"ERROR": 0, "STATUS": "PROCESSING"}},
               {"result": {"ERROR": 0, "STATUS": "DONE"}}])");
    std::atomic<DWORD> thread{0};
    std::atomic<bool> queued{true};
    // Neither 0 nor -1, so a result that was never stored would show.
    std::int32_t result = -5;
    std::thread worker([&] {
        MSG msg;
        // Looking at the queue makes the system create it; PostThreadMessageW fails for a thread
        // that has none. The id is stored before Watch, so it is valid once the first request is
        // seen.
        PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // the thread's queue
        thread = GetCurrentThreadId();
        CKSStatusWatcher watcher(2000, 500);
        watcher.Watch(u"S1", u"17", 3);
        result = watcher.GetResult();
        // Looks for WM_APP alone, after the watch has ended: had the wait not pumped this thread's
        // queue, the message would still be there.
        queued = PeekMessageW(&msg, nullptr, WM_APP, WM_APP, PM_NOREMOVE) != FALSE;
    });
    ASSERT_TRUE(m_stub.WaitForRequests(1, std::chrono::seconds(30)));
    ASSERT_TRUE(PostThreadMessageW(thread, WM_APP, 0, 0));
    worker.join();
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(queued) << "the message was taken out while the watch waited";
}

}  // namespace
