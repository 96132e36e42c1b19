// The session program's command line: "help" or "?" asks for the usage box, "language" takes
// a value; anything else makes the command line invalid.
#pragma once
#include "platform/mfc/app/CommandLineInfo.h"
#include "shared/foundation/KSString.h"

// In a namespace of the program: the client's command line is a class of the same name.
namespace kes::desktop {

class CKSCommandLineInfo : public mfc::CCommandLineInfo {
public:
    void ParseParam(win::LPCWSTR pszParam, win::BOOL bFlag, win::BOOL bLast) override;

    CKSString m_pending;  // a "language" switch waiting for its value, or the offending argument
    bool m_valid = true;
    bool m_help = false;
    CKSString m_language;
};

}  // namespace kes::desktop
