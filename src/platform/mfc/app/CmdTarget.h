// The framework's base of objects that handle messages and commands through message maps.
#pragma once
#include "platform/mfc/app/MessageMap.h"
#include "platform/mfc/app/Object.h"

namespace mfc {

// WM_NOTIFY's extra data for OnCmdMsg.
struct AFX_NOTIFY {
    LRESULT* pResult;
    NMHDR* pNMHDR;
};

constexpr int CN_COMMAND = 0;

class CCmdTarget : public CObject {
    DECLARE_DYNAMIC(CCmdTarget)
public:
    // nCode: the notification code in the low word, WM_NOTIFY or a reflected message in the high
    // word (0 for WM_COMMAND); pExtra: an AFX_NOTIFY for WM_NOTIFY. TRUE when a handler took it.
    virtual BOOL OnCmdMsg(UINT nID, int nCode, void* pExtra, void* pHandlerInfo);

protected:
    static const AFX_MSGMAP* GetThisMessageMap();
    virtual const AFX_MSGMAP* GetMessageMap() const;
    friend class CWnd;
};

}  // namespace mfc
