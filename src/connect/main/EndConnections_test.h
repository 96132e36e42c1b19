// Test helper: asks every connection thread of the main dialog to stop, waits (bounded) until the
// connection monitor has seen each end, and takes the records left, so that no connection
// outlives the test's dialog, broker and application and the monitor can end with the dialog.
#pragma once
#include "connect/main/KSKestrovaConnectDlg.h"
#include "platform/sync/Sync.h"
#include "shared/foundation/KSAutoLock.h"
#include "support/WaitUntil.h"

#include <chrono>

namespace kes::test {

inline bool EndConnections(CKSKestrovaConnectDlg& dialog, std::chrono::milliseconds bound = std::chrono::seconds(60)) {
    {
        CKSAutoLock lock(dialog.m_threadContexts.GetLock());
        for (POSITION at = dialog.m_threadContexts.GetHeadPosition(); at;) {
            const auto& context = dialog.m_threadContexts.GetNext(at);
            if (!context) continue;
            context->m_stopRequested = true;
            context->m_abandoned = true;
        }
    }
    if (dialog.m_hConnectionEvent) win::SetEvent(dialog.m_hConnectionEvent);
    // The monitor closes each ended thread's handle and clears it.
    const bool ended = WaitUntil(
        [&] {
            CKSAutoLock lock(dialog.m_threadContexts.GetLock());
            for (POSITION at = dialog.m_threadContexts.GetHeadPosition(); at;) {
                const auto& context = dialog.m_threadContexts.GetNext(at);
                if (context && context->m_thread) return false;
            }
            return true;
        },
        bound);
    {
        CKSAutoLock lock(dialog.m_threadContexts.GetLock());
        dialog.m_threadContexts.RemoveAll();
    }
    if (dialog.m_hConnectionEvent) win::SetEvent(dialog.m_hConnectionEvent);
    return ended;
}

}  // namespace kes::test
