/*
 * Routes a command or notification to its handler through message maps. OnCmdMsg splits the packed
 * code, AfxFindMessageEntry searches from the object's own map towards its bases, and the entry
 * found is called with an AFX_MSGCALL that carries the message in and the outcome back.
 */
#include "platform/mfc/app/CmdTarget.h"

namespace mfc {

IMPLEMENT_DYNAMIC(CCmdTarget, CObject)

const AFX_MSGMAP* CCmdTarget::GetThisMessageMap() {
    // The null pfn ends the entry loop, and the null base getter in the map below ends the walk
    // over the classes.
    static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, 0, nullptr, nullptr}};
    static const AFX_MSGMAP map = {nullptr, &entries[0]};
    return &map;
}

const AFX_MSGMAP* CCmdTarget::GetMessageMap() const { return GetThisMessageMap(); }

const AFX_MSGMAP_ENTRY* AfxFindMessageEntry(const AFX_MSGMAP* map, UINT message, UINT code, UINT id) {
    // Notification codes of WM_NOTIFY are compared in 16 bits, as the command routing carries them.
    bool notify = message == WM_NOTIFY || message == WM_REFLECT_BASE + WM_NOTIFY;
    for (; map != nullptr; map = map->pfnGetBaseMap != nullptr ? map->pfnGetBaseMap() : nullptr) {
        for (const AFX_MSGMAP_ENTRY* e = map->lpEntries; e->pfn != nullptr; ++e) {
            UINT entryMessage = e->pnMessage != nullptr ? *e->pnMessage : e->nMessage;
            if (entryMessage != message) continue;
            // An entry code of -2 and a routed code of 0xFFFE match here, though as full UINTs
            // they differ.
            bool codeMatches = notify ? LOWORD(e->nCode) == LOWORD(code) : e->nCode == code;
            if (codeMatches && id >= e->nID && id <= e->nLastID) return e;
        }
    }
    return nullptr;
}

BOOL CCmdTarget::OnCmdMsg(UINT nID, int nCode, void* pExtra, void* /*pHandlerInfo*/) {
    UINT message = HIWORD(static_cast<DWORD>(nCode));
    UINT code = LOWORD(static_cast<DWORD>(nCode));
    if (message == 0) message = WM_COMMAND;
    const AFX_MSGMAP_ENTRY* entry = AfxFindMessageEntry(GetMessageMap(), message, code, nID);
    if (entry == nullptr) return FALSE;
    AFX_MSGCALL call{message, 0, 0, nID, nullptr};
    if (auto* notify = static_cast<AFX_NOTIFY*>(pExtra)) {
        call.lParam = reinterpret_cast<LPARAM>(notify->pNMHDR);
        call.pResult = notify->pResult;
    }
    entry->pfn(this, call);
    // Finding an entry is not enough for TRUE: the call's handled field decides after the handler
    // has run.
    return call.handled;
}

}  // namespace mfc
