// The framework's date-time picker control.
#pragma once
#include "platform/mfc/app/Wnd.h"
#include "platform/ui/controls/CommCtrl.h"

namespace mfc {

class CDateTimeCtrl : public CWnd {
public:
    BOOL Create(DWORD dwStyle, const RECT& rect, CWnd* pParentWnd, UINT nID) {
        return CWnd::Create(DATETIMEPICK_CLASSW, nullptr, dwStyle, rect, pParentWnd, nID);
    }
    // Null: the style's own format.
    BOOL SetFormat(LPCWSTR pstrFormat) {
        return static_cast<BOOL>(SendMessage(DTM_SETFORMATW, 0, reinterpret_cast<LPARAM>(pstrFormat)));
    }
    // GDT_VALID with the time, GDT_NONE when the control shows none.
    DWORD GetTime(SYSTEMTIME* pTimeDest) const {
        return static_cast<DWORD>(SendMessage(DTM_GETSYSTEMTIME, 0, reinterpret_cast<LPARAM>(pTimeDest)));
    }
    // Null: no time (only with DTS_SHOWNONE).
    BOOL SetTime(const SYSTEMTIME* pTimeNew) {
        return static_cast<BOOL>(SendMessage(DTM_SETSYSTEMTIME, pTimeNew != nullptr ? GDT_VALID : GDT_NONE,
                                             reinterpret_cast<LPARAM>(pTimeNew)));
    }
};

}  // namespace mfc
