/*
 * Tests the critical section registry, the named section factory and the scope helpers by looking
 * at the owner and recursion count of real sections. Registry counts are compared with a base
 * taken at the start of a test, since the registry lives as long as the process and may already
 * hold entries. Probe supplies a second thread, which signals entered once it has the section and
 * keeps it until leave is set or the wait runs out.
 */
#include "shared/foundation/KSCriticalSectionRegistry.h"

#include "platform/process/Process.h"
#include "platform/process/Thread.h"
#include "platform/sync/Sync.h"
#include "shared/foundation/KSAutoCriticalSectionInit.h"
#include "shared/foundation/KSAutoLock.h"
#include "shared/foundation/KSNamedCriticalSectionFactory.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace win;

// In milliseconds: a wait that cannot succeed ends after ten seconds and fails its check, so the
// test does not hang.
constexpr DWORD kBound = 10000;

class LocksTest : public kes::test::TempRoot {};

// OwningThread keeps a thread id in a field of type HANDLE, so the id is cast to be comparable
// with it.
HANDLE Me() { return reinterpret_cast<HANDLE>(static_cast<UINT_PTR>(GetCurrentThreadId())); }

// Another thread enters the section, then says whether it got it.
struct Probe {
    CRITICAL_SECTION* section;
    HANDLE entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE leave = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread = nullptr;
    explicit Probe(CRITICAL_SECTION* s) : section(s) {
        // Started in the constructor body, after the members are set, because Run uses the section
        // and both events through this.
        thread = CreateThread(nullptr, 0, Run, this, 0, nullptr);
    }
    ~Probe() {
        // The thread is released and waited for before the handles it uses are closed. The events
        // are manual-reset, so setting leave again after a test has done so changes nothing.
        SetEvent(leave);
        WaitForSingleObject(thread, kBound);
        for (HANDLE h : {entered, leave, thread}) CloseHandle(h);
    }
    static DWORD Run(LPVOID p) {
        auto* self = static_cast<Probe*>(p);
        EnterCriticalSection(self->section);
        SetEvent(self->entered);
        WaitForSingleObject(self->leave, kBound);
        LeaveCriticalSection(self->section);
        return 0;
    }
};

TEST_F(LocksTest, RegistryKeepsSectionsInOrderAndIgnoresStrangers) {
    CKSCriticalSectionRegistry& registry = CKSCriticalSectionRegistry::Get();
    int base = registry.GetCount();
    CRITICAL_SECTION a, b, stranger;
    KSInitializeCriticalSection(&a);
    KSInitializeCriticalSection(&b);
    EXPECT_EQ(registry.GetCount(), base + 2);
    InitializeCriticalSection(&stranger);
    KSDeleteCriticalSection(&stranger);   // never registered: only deleted
    EXPECT_EQ(registry.GetCount(), base + 2);
    KSDeleteCriticalSection(&a);
    KSDeleteCriticalSection(&b);
    EXPECT_EQ(registry.GetCount(), base);
    EXPECT_EQ(&registry, &CKSCriticalSectionRegistry::Get());   // the registry stays
    KSInitializeCriticalSection(&a);
    EXPECT_EQ(registry.GetCount(), base + 1);
    KSDeleteCriticalSection(&a);
}

TEST_F(LocksTest, LeaveCriticalSectionsGivesBackOnlyTheCallersSections) {
    CRITICAL_SECTION mine, theirs;
    KSInitializeCriticalSection(&mine);
    KSInitializeCriticalSection(&theirs);
    Probe other(&theirs);
    ASSERT_EQ(WaitForSingleObject(other.entered, kBound), WAIT_OBJECT_0);
    for (int i = 0; i < 3; ++i) EnterCriticalSection(&mine);
    EXPECT_EQ(mine.RecursionCount, 3);
    // Sections are counted, not entries: mine was entered three times and counts once, and theirs
    // belongs to the probe.
    EXPECT_EQ(CKSCriticalSectionRegistry::Get().GetOwnedCount(), 1);

    KSLeaveCriticalSections();
    EXPECT_EQ(mine.OwningThread, nullptr);
    EXPECT_EQ(mine.RecursionCount, 0);
    EXPECT_NE(theirs.OwningThread, nullptr);   // the other thread's section is untouched
    EXPECT_NE(theirs.OwningThread, Me());
    EXPECT_EQ(theirs.RecursionCount, 1);
    {
        Probe next(&mine);   // another thread can now enter
        EXPECT_EQ(WaitForSingleObject(next.entered, kBound), WAIT_OBJECT_0);
    }
    // The probe has to be out of theirs before the section is deleted below; its destructor would
    // run only after that.
    SetEvent(other.leave);
    ASSERT_EQ(WaitForSingleObject(other.thread, kBound), WAIT_OBJECT_0);
    KSDeleteCriticalSection(&mine);
    KSDeleteCriticalSection(&theirs);
}

TEST_F(LocksTest, NamedSectionsAreOnePerExactName) {
    CKSCriticalSectionRegistry& registry = CKSCriticalSectionRegistry::Get();
    int base = registry.GetCount();
    CKSNamedCriticalSectionFactory* f1 = CKSNamedCriticalSectionFactory::GetInstance();
    CKSNamedCriticalSectionFactory* f2 = CKSNamedCriticalSectionFactory::GetInstance();
    CKSNamedCriticalSectionFactory* f3 = CKSNamedCriticalSectionFactory::GetInstance();
    EXPECT_EQ(f1, f2);
    EXPECT_EQ(f2, f3);
    CRITICAL_SECTION* a = f1->GetCriticalSection(u"ProcessRequest");
    EXPECT_EQ(f2->GetCriticalSection(u"ProcessRequest"), a);
    // Names are matched with case, so this makes a second section.
    CRITICAL_SECTION* other = f1->GetCriticalSection(u"processrequest");
    EXPECT_NE(other, a);
    EXPECT_EQ(registry.GetCount(), base + 3);   // the factory's own lock and two sections
    {
        CKSAutoLock lock(a);
        EXPECT_EQ(a->OwningThread, Me());
    }
    EXPECT_EQ(a->OwningThread, nullptr);
    f1->Release();
    f2->Release();
    // Three GetInstance calls need three releases, so after two of them nothing has been removed
    // yet.
    EXPECT_EQ(registry.GetCount(), base + 3);
    f3->Release();   // the last reference deletes the factory and its sections
    EXPECT_EQ(registry.GetCount(), base);
}

TEST_F(LocksTest, ScopeLockAndStaticHolder) {
    { CKSAutoLock nothing(nullptr); }   // a null section is neither entered nor left
    CRITICAL_SECTION section;
    // The pattern makes sure that the zeros checked below come from the holder's initialisation.
    std::memset(&section, 0x5A, sizeof section);
    {
        CKSAutoCriticalSectionInit holder(&section);
        EXPECT_EQ(section.OwningThread, nullptr);
        EXPECT_EQ(section.RecursionCount, 0);
        // Destruction runs in reverse order, so inner and outer have both left the section before
        // holder ends.
        CKSAutoLock outer(&section);
        CKSAutoLock inner(&section);
        EXPECT_EQ(section.RecursionCount, 2);
        EXPECT_EQ(section.OwningThread, Me());
    }
    EXPECT_EQ(section.OwningThread, nullptr);
    CKSAutoCriticalSectionInit none(nullptr);
}

}  // namespace
