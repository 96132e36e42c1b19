// Test helper: waits for a condition with a bound, looking every 2 ms, instead of sleeping.
#pragma once
#include <chrono>
#include <functional>
#include <thread>

namespace kes::test {

// True as soon as the condition holds; false when the bound passed first.
inline bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace kes::test
