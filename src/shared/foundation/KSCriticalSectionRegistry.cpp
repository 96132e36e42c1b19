/*
 * Keeps one process-wide list of critical sections, so that a thread can leave the ones it holds
 * with a single call. The free functions pair initialising and deleting a section with a change to
 * the list, and the registry's own lock guards each walk over it.
 */
#include "shared/foundation/KSCriticalSectionRegistry.h"

#include "platform/process/Process.h"
#include "shared/foundation/KSAutoLock.h"
#include "shared/foundation/KSKeptForever.h"

namespace {

bool HeldByCaller(const win::CRITICAL_SECTION* section) {
    // Read without entering the section, so another thread's id may change at any moment. The
    // answer still holds for the caller, because only the calling thread can put its own id there
    // or take it away.
    auto owner = reinterpret_cast<win::UINT_PTR>(__atomic_load_n(&section->OwningThread, __ATOMIC_RELAXED));
    return owner != 0 && owner == win::GetCurrentThreadId();
}

}  // namespace

CKSCriticalSectionRegistry& CKSCriticalSectionRegistry::Get() {
    // Made once (thread-safe static initialisation) and never freed.
    static CKSCriticalSectionRegistry* registry = KSKeptForever(new CKSCriticalSectionRegistry);
    return *registry;
}

CKSCriticalSectionRegistry::CKSCriticalSectionRegistry() { win::InitializeCriticalSection(&m_lock); }

void CKSCriticalSectionRegistry::Append(win::CRITICAL_SECTION* section) {
    CKSAutoLock lock(&m_lock);
    m_sections.AddTail(section);
}

void CKSCriticalSectionRegistry::Remove(win::CRITICAL_SECTION* section) {
    CKSAutoLock lock(&m_lock);
    for (POSITION p = m_sections.GetHeadPosition(); p;) {
        POSITION at = p;
        // GetNext moves p on, so the position to unlink is kept in at.
        if (m_sections.GetNext(p) == section) {
            m_sections.RemoveAt(at);
            return;
        }
    }
}

void CKSCriticalSectionRegistry::LeaveAll() {
    CKSAutoLock lock(&m_lock);
    for (POSITION p = m_sections.GetHeadPosition(); p;) {
        win::CRITICAL_SECTION* section = m_sections.GetNext(p);
        while (HeldByCaller(section)) win::LeaveCriticalSection(section);
    }
}

int CKSCriticalSectionRegistry::GetOwnedCount() {
    CKSAutoLock lock(&m_lock);
    int count = 0;
    for (POSITION p = m_sections.GetHeadPosition(); p;)
        if (HeldByCaller(m_sections.GetNext(p))) ++count;
    return count;
}

int CKSCriticalSectionRegistry::GetCount() {
    CKSAutoLock lock(&m_lock);
    return m_sections.GetCount();
}

void KSInitializeCriticalSection(win::CRITICAL_SECTION* section) {
    CKSCriticalSectionRegistry& registry = CKSCriticalSectionRegistry::Get();
    win::InitializeCriticalSection(section);
    registry.Append(section);
}

void KSDeleteCriticalSection(win::CRITICAL_SECTION* section) {
    // Unlinked first, so that LeaveAll cannot meet a section that is already deleted.
    CKSCriticalSectionRegistry::Get().Remove(section);
    win::DeleteCriticalSection(section);
}

void KSLeaveCriticalSections() { CKSCriticalSectionRegistry::Get().LeaveAll(); }
