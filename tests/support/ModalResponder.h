// Test helper: answers every modal window (dialog or message box) that opens while it lives,
// from a thread of its own, so that code under test can run its modal loops on the test's thread.
#pragma once
#include "platform/ui/window/ModalTest.h"

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace kes::test {

class ModalResponder {
public:
    explicit ModalResponder(std::function<void(const win::test::ModalFacts&)> answer)
        : m_answer(std::move(answer)), m_thread([this] { Run(); }) {}
    ~ModalResponder() {
        m_stop = true;
        m_thread.join();
    }
    ModalResponder(const ModalResponder&) = delete;
    ModalResponder& operator=(const ModalResponder&) = delete;
    int Count() const { return m_count; }

private:
    void Run() {
        std::vector<win::HWND> seen;
        while (!m_stop) {
            win::HWND modal = win::test::WaitForModal(50, seen);
            if (modal == nullptr) continue;
            seen.push_back(modal);
            if (auto facts = win::test::ReadModal(modal)) {
                ++m_count;
                m_answer(*facts);
            }
        }
    }
    std::function<void(const win::test::ModalFacts&)> m_answer;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_count{0};
    std::thread m_thread;
};

}  // namespace kes::test
