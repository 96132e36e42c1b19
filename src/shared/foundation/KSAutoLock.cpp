/*
 * Enters a section on construction and leaves it on destruction, early returns and exceptions
 * included.
 */
#include "shared/foundation/KSAutoLock.h"

CKSAutoLock::CKSAutoLock(win::CRITICAL_SECTION* section) : m_pSection(section) {
    if (m_pSection) win::EnterCriticalSection(m_pSection);
}

CKSAutoLock::~CKSAutoLock() {
    if (m_pSection) win::LeaveCriticalSection(m_pSection);
}
