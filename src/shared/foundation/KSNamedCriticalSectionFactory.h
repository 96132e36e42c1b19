// One critical section per name for the whole process ("ProcessRequest", "NetJoinDomain",
// "KSFindHwndByPid"), handed out by a reference-counted process-wide factory.
#pragma once
#include "platform/sync/CriticalSection.h"
#include "shared/foundation/KSMapStringToAutoPtr.h"

#include <atomic>

class CKSNamedCriticalSectionFactory {
public:
    // The process's factory, made on the first call; every call adds one reference.
    static CKSNamedCriticalSectionFactory* GetInstance();
    // The section of that name (names compare exactly, case counts), made, initialised and
    // registered on the first request. The caller enters and leaves it itself.
    win::CRITICAL_SECTION* GetCriticalSection(const win::WCHAR* name);
    // Gives back one reference; the last one deletes the factory and its sections.
    void Release();

    virtual ~CKSNamedCriticalSectionFactory();
    CKSNamedCriticalSectionFactory(const CKSNamedCriticalSectionFactory&) = delete;
    CKSNamedCriticalSectionFactory& operator=(const CKSNamedCriticalSectionFactory&) = delete;

private:
    CKSNamedCriticalSectionFactory();

    CKSMapStringToAutoPtr m_sections{10};
    win::CRITICAL_SECTION m_lock;
    std::atomic<win::LONG> m_nRefs{1};
};
