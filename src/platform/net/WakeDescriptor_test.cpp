#include "platform/net/WakeDescriptor.h"

#include "support/TempRoot.h"

#include <atomic>
#include <thread>

namespace {

class WakeDescriptorTest : public kes::test::TempRoot {};

// Polls the descriptor beside a listening socket that never becomes ready.
int PollOnce(const win::WakeDescriptor& wake, win::SOCKET quiet, int timeoutMs, win::SHORT* wakeEvents) {
    win::WSAPOLLFD fds[2] = {{quiet, win::POLLRDNORM, 0}, {wake.Descriptor(), win::POLLRDNORM, 0}};
    const int n = win::WSAPoll(fds, 2, timeoutMs);
    EXPECT_EQ(fds[0].revents, 0);
    *wakeEvents = fds[1].revents;
    return n;
}

TEST_F(WakeDescriptorTest, SignalWakesABlockedPollUntilReset) {
    win::WakeDescriptor wake;
    ASSERT_TRUE(wake.IsValid());
    const win::SOCKET quiet = win::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    ASSERT_EQ(win::bind(quiet, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(win::listen(quiet, 1), 0);

    std::atomic<int> result{-2};
    std::atomic<win::SHORT> events{0};
    std::thread waiter([&] {
        win::SHORT e = 0;
        result = PollOnce(wake, quiet, -1, &e);  // without limit: only the signal ends it
        events = e;
    });
    wake.Signal();
    waiter.join();
    EXPECT_EQ(result.load(), 1);
    EXPECT_EQ(events.load(), win::POLLRDNORM);

    // Still readable until reset; several signals are reset at once.
    win::SHORT e = 0;
    EXPECT_EQ(PollOnce(wake, quiet, 0, &e), 1);
    wake.Signal();
    wake.Reset();
    EXPECT_EQ(PollOnce(wake, quiet, 0, &e), 0);
    EXPECT_EQ(e, 0);
    wake.Reset();  // nothing to reset: no block, no change
    EXPECT_EQ(PollOnce(wake, quiet, 0, &e), 0);
    wake.Signal();
    EXPECT_EQ(PollOnce(wake, quiet, 0, &e), 1);
    win::closesocket(quiet);
}

}  // namespace
