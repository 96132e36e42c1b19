// Test helper: asks every connection thread of the main dialog to stop and waits for it (bounded),
// so that no connection outlives the test's dialog, broker and application.
#pragma once
#include "connect/main/KSKestrovaConnectDlg.h"
#include "platform/sync/Handle.h"
#include "platform/sync/Wait.h"
#include "shared/foundation/KSAutoLock.h"

#include <vector>

namespace kes::test {

inline void EndConnections(CKSKestrovaConnectDlg& dialog, win::DWORD bound = 60000) {
    std::vector<win::HANDLE> threads;
    {
        CKSAutoLock lock(dialog.m_threadContexts.GetLock());
        for (POSITION at = dialog.m_threadContexts.GetHeadPosition(); at;) {
            const auto& context = dialog.m_threadContexts.GetNext(at);
            if (!context) continue;
            context->m_stopRequested = true;
            context->m_abandoned = true;
            if (context->m_thread) threads.push_back(context->m_thread);
            context->m_thread = nullptr;
        }
    }
    for (win::HANDLE thread : threads) {
        win::WaitForSingleObject(thread, bound);
        win::CloseHandle(thread);
    }
}

}  // namespace kes::test
