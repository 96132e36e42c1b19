// The framework's animation control.
#pragma once
#include "platform/mfc/app/AfxState.h"
#include "platform/mfc/app/Wnd.h"
#include "platform/resources/DataResource.h"
#include "platform/ui/controls/CommCtrl.h"

namespace mfc {

class CAnimateCtrl : public CWnd {
public:
    BOOL Create(DWORD dwStyle, const RECT& rect, CWnd* pParentWnd, UINT nID) {
        return CWnd::Create(ANIMATE_CLASSW, nullptr, dwStyle, rect, pParentWnd, nID);
    }
    // The AVI resource of the resource module.
    BOOL Open(UINT nID) {
        return static_cast<BOOL>(SendMessage(ACM_OPENW, reinterpret_cast<WPARAM>(AfxGetResourceHandle()),
                                             reinterpret_cast<LPARAM>(MAKEINTRESOURCEW(nID))));
    }
    BOOL Open(LPCWSTR lpszFileName) {
        return static_cast<BOOL>(SendMessage(ACM_OPENW, 0, reinterpret_cast<LPARAM>(lpszFileName)));
    }
    // To -1 (0xFFFF) is the last frame; a repeat of -1 plays without end.
    BOOL Play(UINT nFrom, UINT nTo, UINT nRep) {
        return static_cast<BOOL>(SendMessage(ACM_PLAY, nRep, MAKELONG(nFrom, nTo)));
    }
    BOOL Stop() { return static_cast<BOOL>(SendMessage(ACM_STOP)); }
    BOOL Seek(UINT nTo) { return Play(nTo, nTo, 1); }
    BOOL Close() { return static_cast<BOOL>(SendMessage(ACM_OPENW)); }
    BOOL IsPlaying() const { return static_cast<BOOL>(SendMessage(ACM_ISPLAYING)); }
};

}  // namespace mfc
