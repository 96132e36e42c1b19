// The results a test scripted for the next calls of one stand-in: taken one per call, in order,
// from any thread.
#pragma once
#include "platform/rt/WinTypes.h"

#include <deque>
#include <mutex>
#include <vector>

namespace win::detail {

class ScriptedResults {
public:
    void Assign(const std::vector<DWORD>& results) {
        std::lock_guard<std::mutex> g(m_lock);
        m_results.assign(results.begin(), results.end());
    }
    // The next scripted result, 0 once none is left.
    DWORD Next() {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_results.empty()) return 0;
        const DWORD result = m_results.front();
        m_results.pop_front();
        return result;
    }

private:
    std::mutex m_lock;
    std::deque<DWORD> m_results;
};

}  // namespace win::detail
