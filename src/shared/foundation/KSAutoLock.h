// The scope lock of every locked region: enters a critical section for one scope.
#pragma once
#include "platform/sync/CriticalSection.h"

class CKSAutoLock {
public:
    // A null section is allowed: then nothing is entered or left.
    explicit CKSAutoLock(win::CRITICAL_SECTION* section);
    ~CKSAutoLock();
    CKSAutoLock(const CKSAutoLock&) = delete;
    CKSAutoLock& operator=(const CKSAutoLock&) = delete;

private:
    win::CRITICAL_SECTION* m_pSection;
};
