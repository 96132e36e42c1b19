// The program module base of the service programs (the agent, the update service): the object
// map of the classes it serves (they serve none), the program instance, the module lock count
// and critical section, and the functions to run at termination. The process-wide module
// pointer names the one module.
#pragma once
#include "platform/com/Com.h"
#include "platform/rt/WinTypes.h"
#include "platform/sync/CriticalSection.h"

#include <atomic>
#include <functional>
#include <vector>

// One class the module serves; a map ends with an entry whose class id is null.
struct KSObjectMapEntry {
    const win::CLSID* clsid;
    win::HRESULT (*registerClassObject)(win::DWORD context, win::DWORD flags, win::DWORD* cookie);
    win::HRESULT (*revokeClassObject)(win::DWORD cookie);
    win::DWORD cookie;
};

class CKSModule {
public:
    CKSModule();
    virtual ~CKSModule();
    CKSModule(const CKSModule&) = delete;
    CKSModule& operator=(const CKSModule&) = delete;

    // The module of the process, null before one is made and after it is gone.
    static CKSModule* GetModule();

    // Keeps the object map and the instance, and readies the termination list.
    win::HRESULT Init(KSObjectMapEntry* objectMap, win::HINSTANCE instance);
    // Runs the termination functions, last added first.
    void Term();
    void AddTermFunc(std::function<void()> function);

    // Registers (and revokes) the class objects of the map; an empty map does nothing.
    win::HRESULT RegisterClassObjects(win::DWORD context, win::DWORD flags);
    win::HRESULT RevokeClassObjects();

    virtual win::LONG Lock();
    virtual win::LONG Unlock();
    win::LONG GetLockCount() const { return m_nLockCnt.load(); }
    win::HINSTANCE GetModuleInstance() const { return m_hInst; }

protected:
    win::HINSTANCE m_hInst = nullptr;
    KSObjectMapEntry* m_pObjMap = nullptr;
    win::CRITICAL_SECTION m_csModule{};
    std::atomic<win::LONG> m_nLockCnt{0};
    std::vector<std::function<void()>> m_termFuncs;
};
