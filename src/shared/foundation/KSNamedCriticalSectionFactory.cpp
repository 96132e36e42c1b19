/*
 * Shares one factory across the process and gives callers who ask for the same name the same
 * critical section. GetInstance publishes the factory through an atomic pointer and counts
 * references, and GetCriticalSection fills the name map on demand under the factory's own lock.
 * Section pointers stay valid only while the factory lives, so a caller must finish with a section
 * before its Release.
 */
#include "shared/foundation/KSNamedCriticalSectionFactory.h"

#include "shared/foundation/KSAutoLock.h"
#include "shared/foundation/KSCriticalSectionRegistry.h"

namespace {
std::atomic<CKSNamedCriticalSectionFactory*> g_instance{nullptr};
}

CKSNamedCriticalSectionFactory* CKSNamedCriticalSectionFactory::GetInstance() {
    for (;;) {
        CKSNamedCriticalSectionFactory* current = g_instance.load();
        if (current) {
            current->m_nRefs.fetch_add(1);
            return current;
        }
        // Programs make the first call while single-threaded; should two threads race anyway,
        // one factory wins and the other is given back.
        auto* made = new CKSNamedCriticalSectionFactory;
        CKSNamedCriticalSectionFactory* expected = nullptr;
        // The winner returns without an increment, because a new factory already starts with one
        // reference.
        if (g_instance.compare_exchange_strong(expected, made)) return made;
        made->m_nRefs.store(0);
        delete made;
    }
}

CKSNamedCriticalSectionFactory::CKSNamedCriticalSectionFactory() { KSInitializeCriticalSection(&m_lock); }

CKSNamedCriticalSectionFactory::~CKSNamedCriticalSectionFactory() {
    CKSNamedCriticalSectionFactory* self = this;
    // Clears the pointer only if it names this object, so deleting the loser of a race leaves the
    // winner published.
    g_instance.compare_exchange_strong(self, nullptr);
    KSDeleteCriticalSection(&m_lock);
    for (POSITION p = m_sections.GetStartPosition(); p;) {
        const win::WCHAR* name = nullptr;
        void* section = nullptr;
        m_sections.GetNextAssoc(p, name, section);
        if (section) KSDeleteCriticalSection(static_cast<win::CRITICAL_SECTION*>(section));
    }
    // The map's own destructor frees the sections' storage.
}

win::CRITICAL_SECTION* CKSNamedCriticalSectionFactory::GetCriticalSection(const win::WCHAR* name) {
    // Held over both lookup and insert, so two threads asking for a new name cannot each create a
    // section.
    CKSAutoLock lock(&m_lock);
    void* found = nullptr;
    if (m_sections.Lookup(name, found) && found) return static_cast<win::CRITICAL_SECTION*>(found);
    auto* section = new win::CRITICAL_SECTION;
    KSInitializeCriticalSection(section);
    m_sections[name] = section;
    return section;
}

void CKSNamedCriticalSectionFactory::Release() {
    if (m_nRefs.fetch_sub(1) == 1) delete this;
}
