/*
 * Keeps the process-wide module pointer and runs the module's life: construction publishes the
 * object, Init stores the object map and instance, and Term or the destructor runs the termination
 * functions. The critical section guards the function list, while the lock count is atomic and
 * needs no section.
 */
#include "shared/foundation/KSModule.h"

#include "platform/rt/WinError.h"

#include <atomic>

using namespace win;

namespace {
std::atomic<CKSModule*> g_module{nullptr};
}  // namespace

CKSModule::CKSModule() {
    g_module.store(this);
    InitializeCriticalSection(&m_csModule);
}

// Term comes first because it enters the critical section deleted next. The exchange clears the
// global pointer only if it still names this object.
CKSModule::~CKSModule() {
    Term();
    DeleteCriticalSection(&m_csModule);
    CKSModule* self = this;
    g_module.compare_exchange_strong(self, nullptr);
}

CKSModule* CKSModule::GetModule() { return g_module.load(); }

HRESULT CKSModule::Init(KSObjectMapEntry* objectMap, HINSTANCE instance) {
    EnterCriticalSection(&m_csModule);
    m_pObjMap = objectMap;
    m_hInst = instance;
    m_termFuncs.clear();
    LeaveCriticalSection(&m_csModule);
    return S_OK;
}

void CKSModule::Term() {
    EnterCriticalSection(&m_csModule);
    std::vector<std::function<void()>> functions;
    functions.swap(m_termFuncs);
    LeaveCriticalSection(&m_csModule);
    // Runs outside the critical section, so other threads can add functions meanwhile; those wait
    // for the next Term.
    for (auto it = functions.rbegin(); it != functions.rend(); ++it) (*it)();
}

void CKSModule::AddTermFunc(std::function<void()> function) {
    EnterCriticalSection(&m_csModule);
    m_termFuncs.push_back(std::move(function));
    LeaveCriticalSection(&m_csModule);
}

HRESULT CKSModule::RegisterClassObjects(DWORD context, DWORD flags) {
    if (!m_pObjMap) return S_OK;
    for (KSObjectMapEntry* entry = m_pObjMap; entry->clsid; ++entry) {
        const HRESULT result = entry->registerClassObject(context, flags, &entry->cookie);
        // Stops at the first failure; entries already registered keep their cookies for
        // RevokeClassObjects.
        if (result < 0) return result;
    }
    return S_OK;
}

HRESULT CKSModule::RevokeClassObjects() {
    if (!m_pObjMap) return S_OK;
    for (KSObjectMapEntry* entry = m_pObjMap; entry->clsid; ++entry) {
        const HRESULT result = entry->revokeClassObject(entry->cookie);
        if (result < 0) return result;
    }
    return S_OK;
}

LONG CKSModule::Lock() { return ++m_nLockCnt; }
LONG CKSModule::Unlock() { return --m_nLockCnt; }
