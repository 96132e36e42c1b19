/*
 * Sorts one command-line argument at a time into a file name, a shell command or start-up
 * switches, building up the object's fields over successive calls.
 */
#include "platform/mfc/app/CommandLineInfo.h"

#include "platform/text/Text.h"

namespace mfc {

void CCommandLineInfo::ParseParam(LPCWSTR pszParam, BOOL bFlag, BOOL /*bLast*/) {
    if (!bFlag) {
        if (m_strFileName.IsEmpty()) {
            m_strFileName = pszParam;
            // Only the default command gives way to opening, so a print flag given before the file
            // name stays in force.
            if (m_nShellCommand == FileNew) m_nShellCommand = FileOpen;
        }
        return;
    }
    struct Flag {
        LPCWSTR name;
        int command;
    } static const flags[] = {{u"p", FilePrint}, {u"pt", FilePrintTo}, {u"dde", FileDDE},
                              {u"Register", AppRegister}, {u"Regserver", AppRegister},
                              {u"Unregister", AppUnregister}, {u"Unregserver", AppUnregister}};
    for (const Flag& f : flags)
        if (_wcsicmp(pszParam, f.name) == 0) {
            // Whole names are compared without regard to case, so "PT" is not mistaken for "p"; a
            // later command flag replaces an earlier one.
            m_nShellCommand = f.command;
            return;
        }
    if (_wcsicmp(pszParam, u"Embedding") == 0) {
        m_bRunEmbedded = TRUE;
        m_bShowSplash = FALSE;
    } else if (_wcsicmp(pszParam, u"Automation") == 0) {
        m_bRunAutomated = TRUE;
        m_bShowSplash = FALSE;
    } else if (_wcsicmp(pszParam, u"nologo") == 0) {
        m_bShowSplash = FALSE;
    }
}

}  // namespace mfc
