/*
 * Implements the life of a reference-counted CPU monitor record: it creates the stop event, and
 * the last Release closes the handles.
 */
#include "agent/core/KSThreshold.h"

#include "platform/sync/Handle.h"
#include "platform/sync/Sync.h"

CKSThreshold::CKSThreshold(CKSAgent* agent, const win::WCHAR* user, const win::WCHAR* domain,
                           std::uint16_t lowPercent, std::uint32_t lowDurationMs, std::uint16_t highPercent,
                           std::uint32_t highDurationMs)
    : m_pAgent(agent),
      m_user(user ? user : u""),
      m_domain(domain ? domain : u""),
      m_lowPercent(lowPercent),
      m_lowDurationMs(lowDurationMs),
      m_highPercent(highPercent),
      m_highDurationMs(highDurationMs) {
    m_hStopEvent = win::CreateEventW(nullptr, win::TRUE, win::FALSE, nullptr);
}

CKSThreshold::~CKSThreshold() {
    if (m_hStopEvent) win::CloseHandle(m_hStopEvent);
    if (m_hThread) win::CloseHandle(m_hThread);
}

void CKSThreshold::AddRef() { m_nRefs.fetch_add(1, std::memory_order_relaxed); }

void CKSThreshold::Release() {
    // fetch_sub returns the count before the subtraction, so 1 means the last reference. The
    // acquire-release order makes other threads' earlier writes visible before the delete.
    if (m_nRefs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}
