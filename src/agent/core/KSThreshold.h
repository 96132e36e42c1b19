// One CPU monitor of the agent: a user's load thresholds, the stop event and the thread that
// watches them. Shared by its thread and the agent's CPU-monitor map, each holding a reference;
// the last reference deletes it.
#pragma once
#include "platform/rt/WinTypes.h"
#include "shared/foundation/KSString.h"

#include <atomic>
#include <cstdint>

class CKSAgent;

class CKSThreshold {
public:
    // A new manual-reset stop event, no thread yet and one reference.
    CKSThreshold(CKSAgent* agent, const win::WCHAR* user, const win::WCHAR* domain, std::uint16_t lowPercent,
                 std::uint32_t lowDurationMs, std::uint16_t highPercent, std::uint32_t highDurationMs);
    // Closes the stop event and the thread handle; runs with the last reference only, when the
    // thread no longer needs either.
    virtual ~CKSThreshold();
    CKSThreshold(const CKSThreshold&) = delete;
    CKSThreshold& operator=(const CKSThreshold&) = delete;

    void AddRef();
    // Deletes the record when this was the last reference.
    void Release();

    CKSAgent* m_pAgent;
    CKSString m_user;
    CKSString m_domain;
    std::uint16_t m_lowPercent;
    std::uint32_t m_lowDurationMs;
    std::uint16_t m_highPercent;
    std::uint32_t m_highDurationMs;
    win::HANDLE m_hStopEvent = nullptr;
    win::HANDLE m_hThread = nullptr;  // set by the starter under the CPU-monitor lock
    std::atomic<std::int32_t> m_nRefs{1};
};
