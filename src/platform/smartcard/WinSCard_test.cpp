/*
 * Exercises the smart-card calls against a daemon started by the test itself, or against none at
 * all. One test covers failure without a service, one follows a reader list through the buffer
 * forms and then polls a reader's state, and one races cancel and release against a wait on
 * another thread. Tests that need the daemon skip themselves when it reports a reason to. Waits
 * for other threads are bounded, so a hang shows as a failure.
 */
#include "platform/smartcard/WinSCard.h"

#include "support/Pcscd.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The call matters, not the value: as a namespace-scope initialiser it runs before the tests do,
// ahead of their first use of the client library.
[[maybe_unused]] const bool kPrivateSocket = !kes::test::UsePrivatePcscdSocket().empty();

class WinSCardTest : public kes::test::TempRoot {
protected:
    // Polls the daemon's log every 5 ms and gives up with false after 20 seconds.
    static bool WaitForDaemonWait(const kes::test::Pcscd& daemon) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (daemon.Log().find("CMD_WAIT_READER_STATE_CHANGE") != std::string::npos) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
};

// Two names of 12 characters, a terminator after each and the final one: 27 in all. The
// terminators are appended singly because a string built from a literal pointer stops at the first
// zero.
const std::u16string kExpected = std::u16string(u"K\u00e9s R0 00 00") + u'\0' + u"K\u00e9s R0 00 01" + u'\0' + u'\0';

TEST_F(WinSCardTest, WithoutTheDaemonThereIsNoService) {
    // Starts at a value other than 0 to show that the failing call clears it.
    win::SCARDCONTEXT context = 77;
    EXPECT_EQ(win::SCardEstablishContext(win::SCARD_SCOPE_USER, nullptr, nullptr, &context), win::SCARD_E_NO_SERVICE);
    EXPECT_EQ(context, 0u);
    // This number was never established, so the lookup in the table refuses it.
    EXPECT_EQ(win::SCardReleaseContext(12345), win::SCARD_E_INVALID_HANDLE);
}

TEST_F(WinSCardTest, ReaderNamesAsAWideMultiStringInEveryBufferForm) {
    kes::test::Pcscd daemon({"K\xc3\xa9s R0"});
    if (!daemon.Skip().empty()) GTEST_SKIP() << daemon.Skip();
    win::SCARDCONTEXT context = 0;
    ASSERT_EQ(win::SCardEstablishContext(win::SCARD_SCOPE_USER, nullptr, nullptr, &context), win::SCARD_S_SUCCESS)
        << daemon.Log();

    win::DWORD size = 0;
    ASSERT_EQ(win::SCardListReadersW(context, nullptr, nullptr, &size), win::SCARD_S_SUCCESS);
    EXPECT_EQ(size, kExpected.size());

    // One character short, 26 for 27: the smallest shortfall must already be refused, and the full
    // size reported.
    std::vector<win::WCHAR> shortBuffer(size - 1);
    win::DWORD shortSize = size - 1;
    EXPECT_EQ(win::SCardListReadersW(context, nullptr, shortBuffer.data(), &shortSize), win::SCARD_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(shortSize, size);

    std::vector<win::WCHAR> buffer(size);
    ASSERT_EQ(win::SCardListReadersW(context, nullptr, buffer.data(), &size), win::SCARD_S_SUCCESS);
    EXPECT_EQ(std::u16string(buffer.begin(), buffer.end()), kExpected);

    win::LPWSTR allocated = nullptr;
    win::DWORD autoSize = win::SCARD_AUTOALLOCATE;
    // In this mode the buffer argument is really the address of a pointer, hence the cast.
    ASSERT_EQ(win::SCardListReadersW(context, nullptr, reinterpret_cast<win::LPWSTR>(&allocated), &autoSize),
              win::SCARD_S_SUCCESS);
    EXPECT_EQ(std::u16string(allocated, autoSize), kExpected);
    EXPECT_EQ(win::SCardFreeMemory(context, allocated), win::SCARD_S_SUCCESS);
    // The pointer is merely looked up here, not followed; the first call has already removed it
    // from the table.
    EXPECT_EQ(win::SCardFreeMemory(context, allocated), win::SCARD_E_INVALID_VALUE);

    // An empty reader, asked with its own state, has nothing new to say.
    win::SCARD_READERSTATEW state{};
    // The list begins with the first name and its terminator, so the buffer itself serves as that
    // reader's name.
    state.szReader = buffer.data();
    // The zeroed dwCurrentState is SCARD_STATE_UNAWARE, so the call reports the present state at
    // once even with a timeout of 0.
    ASSERT_EQ(win::SCardGetStatusChangeW(context, 0, &state, 1), win::SCARD_S_SUCCESS);
    EXPECT_TRUE(state.dwEventState & win::SCARD_STATE_EMPTY);
    state.dwCurrentState = state.dwEventState;
    EXPECT_EQ(win::SCardGetStatusChangeW(context, 0, &state, 1), win::SCARD_E_TIMEOUT);
    EXPECT_EQ(win::SCardReleaseContext(context), win::SCARD_S_SUCCESS);
}

TEST_F(WinSCardTest, CancelEndsAWaitAndReleaseEndsOneBeforeReleasing) {
    kes::test::Pcscd daemon({"Kes R0"});
    if (!daemon.Skip().empty()) GTEST_SKIP() << daemon.Skip();
    win::SCARDCONTEXT context = 0;
    ASSERT_EQ(win::SCardEstablishContext(win::SCARD_SCOPE_USER, nullptr, nullptr, &context), win::SCARD_S_SUCCESS)
        << daemon.Log();
    // The first call fetches the present state and the second waits for a change from it. Without
    // the first, the endless wait would return at once instead of blocking.
    auto wait = [context] {
        win::SCARD_READERSTATEW state{};
        state.szReader = u"Kes R0 00 00";
        win::SCardGetStatusChangeW(context, 0, &state, 1);
        state.dwCurrentState = state.dwEventState;
        return win::SCardGetStatusChangeW(context, win::INFINITE, &state, 1);
    };

    auto cancelled = std::async(std::launch::async, wait);
    ASSERT_TRUE(WaitForDaemonWait(daemon));
    // The daemon's log also shows the first, immediate query, and a cancel that comes before the
    // long wait has begun does not end it: cancel until the wait has ended, within a bound.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Each round sends one cancel and gives the wait 50 ms to finish before the next.
    do {
        EXPECT_EQ(win::SCardCancel(context), win::SCARD_S_SUCCESS);
    } while (cancelled.wait_for(50ms) != std::future_status::ready && std::chrono::steady_clock::now() < deadline);
    ASSERT_EQ(cancelled.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(cancelled.get(), win::SCARD_E_CANCELLED);

    // However soon the release comes, the wait returns and the release does not hang.
    auto waiting = std::async(std::launch::async, wait);
    // Nothing orders the two threads: the release may come before the wait, between its two calls
    // or during the long one.
    auto released = std::async(std::launch::async, [context] { return win::SCardReleaseContext(context); });
    ASSERT_EQ(released.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(released.get(), win::SCARD_S_SUCCESS);
    ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
    // Which error comes back depends on that race: a wait caught at the daemon is cancelled, while
    // one that starts after the release has begun gets an invalid handle.
    EXPECT_NE(waiting.get(), win::SCARD_S_SUCCESS);
    EXPECT_EQ(win::SCardCancel(context), win::SCARD_E_INVALID_HANDLE);
}

}  // namespace
