// The process's registry of critical sections: the locks of the settings objects, the program
// log, the endpoint, the key store and the named sections are made and deleted through it, so
// that a thread that dies in an exception can give back every registered lock it still holds.
#pragma once
#include "platform/sync/CriticalSection.h"
#include "shared/foundation/KSList.h"

class CKSCriticalSectionRegistry {
public:
    // The one registry of the process. It is made on first use and lives until the process
    // ends, so no thread can ever enter a registry that another is freeing.
    static CKSCriticalSectionRegistry& Get();

    // Locked append of a section at the tail.
    void Append(win::CRITICAL_SECTION* section);
    // Unlinks the first entry equal to the section; a section not in the list changes nothing.
    void Remove(win::CRITICAL_SECTION* section);
    // For each registered section the calling thread holds: leaves it until it no longer does.
    void LeaveAll();
    // How many registered sections the calling thread holds.
    int GetOwnedCount();
    int GetCount();

private:
    CKSCriticalSectionRegistry();
    ~CKSCriticalSectionRegistry() = delete;

    CKSList<win::CRITICAL_SECTION*, win::CRITICAL_SECTION*> m_sections;
    win::CRITICAL_SECTION m_lock;   // the registry's own lock, not itself registered
};

// Initialises a caller-owned section and registers it.
void KSInitializeCriticalSection(win::CRITICAL_SECTION* section);
// Unregisters the section, then deletes it.
void KSDeleteCriticalSection(win::CRITICAL_SECTION* section);
// Leaves every registered section that the calling thread holds, once per recursive entry.
void KSLeaveCriticalSections();
