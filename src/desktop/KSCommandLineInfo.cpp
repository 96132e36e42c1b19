/*
 * Reads the arguments one at a time, with m_pending carrying a switch over to the call that brings
 * its value.
 */
#include "desktop/KSCommandLineInfo.h"

#include "platform/text/Text.h"

void kes::desktop::CKSCommandLineInfo::ParseParam(win::LPCWSTR pszParam, win::BOOL bFlag, win::BOOL /*bLast*/) {
    if (!m_valid) return;
    const win::WCHAR* param = pszParam ? pszParam : u"";
    if (bFlag) {
        // A switch right after "language" means the value is missing.
        if (!m_pending.IsEmpty()) {
            m_valid = false;
            return;
        }
        if (win::_wcsicmp(param, u"help") == 0 || win::_wcsicmp(param, u"?") == 0) {
            m_help = true;
            return;
        }
        // An unknown switch is kept in m_pending too, as the offending argument.
        if (win::_wcsicmp(param, u"language") != 0) m_valid = false;
        m_pending = param;
        return;
    }
    if (!m_pending.IsEmpty() && win::_wcsicmp(m_pending, u"language") == 0) {
        m_language = param;
        m_pending.Empty();
        return;
    }
    m_valid = false;
    m_pending = param;
}
