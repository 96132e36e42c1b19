// The client's command line: options parsed into the record a second instance hands over.
#pragma once
#include "connect/app/KSCommandParams.h"
#include "platform/mfc/app/CommandLineInfo.h"
#include "platform/mfc/collections/MfcString.h"

class CKSCommandLineInfo : public mfc::CCommandLineInfo {
public:
    CKSCommandLineInfo();
    ~CKSCommandLineInfo() override;

    // Once per argument after the program; flag: it began with '-' or '/' (already removed).
    void ParseParam(win::LPCWSTR pszParam, win::BOOL bFlag, win::BOOL bLast) override;
    void LogParams() const;
    // The usage box over the main window; an error box when an error text is given.
    void ShowUsage(win::LPCWSTR errorText = nullptr) const;

    bool IsValid() const { return m_valid; }
    // The pending option, or after an error the offending argument.
    const mfc::CString& GetPendingOption() const { return m_pendingOption; }

    mfc::CString m_pendingOption;
    bool m_valid = true;
    bool m_noArguments = true;
    KSCOMMANDPARAMS m_params;
    bool m_showHelp = false;
    bool m_shellMode = false;
    bool m_clearUser = false;
};
