// Holds a process-wide critical section from static initialisation to exit: programs declare
// it as a static object beside a static CRITICAL_SECTION.
#pragma once
#include "platform/sync/CriticalSection.h"

class CKSAutoCriticalSectionInit {
public:
    // Initialises the section (not registered).
    explicit CKSAutoCriticalSectionInit(win::CRITICAL_SECTION* section);
    // Deletes it, when there is one.
    virtual ~CKSAutoCriticalSectionInit();
    CKSAutoCriticalSectionInit(const CKSAutoCriticalSectionInit&) = delete;
    CKSAutoCriticalSectionInit& operator=(const CKSAutoCriticalSectionInit&) = delete;

private:
    win::CRITICAL_SECTION* m_pSection;
};
