#include "platform/sync/WaitOnAddress.h"

#include "platform/rt/WinError.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace {

using namespace win;

TEST(WaitOnAddressTest, AWaitEndsOnAChangedWordAWakeOrItsTime) {
    std::atomic<std::int32_t> word{0};
    std::int32_t seen = 1;
    // A word that no longer holds the value seen: no sleep.
    EXPECT_TRUE(WaitOnAddress(&word, &seen, sizeof seen, INFINITE));
    // The value is still there and no one wakes: the time runs out.
    seen = 0;
    SetLastError(0);
    EXPECT_FALSE(WaitOnAddress(&word, &seen, sizeof seen, 20));
    EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
    // A change and its wake from another thread end a wait without time-out, also one that
    // begins after the wake (it sees the changed word).
    for (const bool all : {false, true}) {
        SCOPED_TRACE(all ? "woken by WakeByAddressAll" : "woken by WakeByAddressSingle");
        word = 0;
        std::atomic<bool> woken{false};
        std::thread waiter([&] {
            std::int32_t was = 0;
            while (word.load() == was) WaitOnAddress(&word, &was, sizeof was, INFINITE);
            woken = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(woken);
        word = 1;
        if (all)
            WakeByAddressAll(&word);
        else
            WakeByAddressSingle(&word);
        waiter.join();
        EXPECT_TRUE(woken);
    }
}

TEST(WaitOnAddressTest, OnlyFourByteWordsAreWaitedOn) {
    std::int64_t wide = 0;
    std::int64_t seenWide = 0;
    std::int16_t narrow = 0;
    std::int16_t seenNarrow = 0;
    for (const auto& [address, compare, size] : {std::tuple<void*, void*, SIZE_T>{&wide, &seenWide, sizeof wide},
                                                 {&narrow, &seenNarrow, sizeof narrow},
                                                 {nullptr, &seenWide, 4}}) {
        SetLastError(0);
        EXPECT_FALSE(WaitOnAddress(address, compare, size, 1000));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
}

}  // namespace
