// The parameter record of a main-dialog worker thread: the starter fills it, the thread's entry
// frees it when the thread ends.
#pragma once
#include "connect/app/KSThreadContext.h"
#include "connect/app/KSUserContext.h"
#include "platform/rt/WinTypes.h"
#include "platform/sync/Handle.h"
#include "shared/foundation/KSList.h"
#include "shared/foundation/KSString.h"

#include <cstdint>
#include <memory>

class CKSKestrovaConnectDlg;

struct KSTHREADPARAM {
    // m_flags of a connection thread: share the devices not shared yet once the resource runs.
    static constexpr std::uint32_t FLAG_SHARE_ALL_USB = 0x1;

    KSTHREADPARAM() = default;
    KSTHREADPARAM(const KSTHREADPARAM&) = delete;
    KSTHREADPARAM& operator=(const KSTHREADPARAM&) = delete;
    // Gives back the user context's reference, if the record still carries one.
    ~KSTHREADPARAM() {
        if (m_userContext) m_userContext->Release();
        if (m_stoppedThread) win::CloseHandle(m_stoppedThread);
    }

    CKSKestrovaConnectDlg* m_dialog = nullptr;
    CKSString m_sessionId;
    CKSString m_resourceId;
    std::shared_ptr<CKSThreadContext> m_threadContext;  // may be empty
    CKSList<win::DWORD> m_usbDeviceIds;
    std::uint32_t m_flags = 0;                          // its meaning belongs to the thread
    CKSUserContext* m_userContext = nullptr;            // one reference, for login threads
    // A restart's: the thread of the connection it stopped, which ends before the restart goes
    // on; a handle of the record's own.
    win::HANDLE m_stoppedThread = nullptr;
};
