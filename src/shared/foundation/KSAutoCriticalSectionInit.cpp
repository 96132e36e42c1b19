/*
 * Ties a critical section's life to an object's: the constructor initialises it and the destructor
 * deletes it.
 */
#include "shared/foundation/KSAutoCriticalSectionInit.h"

CKSAutoCriticalSectionInit::CKSAutoCriticalSectionInit(win::CRITICAL_SECTION* section) : m_pSection(section) {
    if (m_pSection) win::InitializeCriticalSection(m_pSection);
}

CKSAutoCriticalSectionInit::~CKSAutoCriticalSectionInit() {
    if (m_pSection) win::DeleteCriticalSection(m_pSection);
}
