// The framework's parse of a program's command line: each argument, flags without their '-' or
// '/', handed to ParseParam.
#pragma once
#include "platform/mfc/collections/MfcString.h"
#include "platform/mfc/app/Object.h"

namespace mfc {

class CCommandLineInfo : public CObject {
public:
    CCommandLineInfo() = default;
    ~CCommandLineInfo() override = default;

    virtual void ParseParam(LPCWSTR pszParam, BOOL bFlag, BOOL bLast);

    enum { FileNew, FileOpen, FilePrint, FilePrintTo, FileDDE, AppRegister, AppUnregister, FileNothing = -1 };
    BOOL m_bShowSplash = TRUE;
    BOOL m_bRunEmbedded = FALSE;
    BOOL m_bRunAutomated = FALSE;
    int m_nShellCommand = FileNew;
    CString m_strFileName;
};

}  // namespace mfc
