// The message window (template 335 with a Close button, else 137), run modally on the thread
// that asks for it; its inputs are set before it runs.
#pragma once
#include "platform/rt/WinTypes.h"

class CKSHtmlDelegateTable;

class IKSDisplayMessageDialog {
public:
    // DoModal's answer when the page cannot be shown; GetLastError then tells why.
    static constexpr win::INT_PTR RESULT_ABORT = 3;

    virtual ~IKSDisplayMessageDialog() = default;
    virtual void SetResizable(bool on) = 0;
    // Empty: no saved placement.
    virtual void SetPlacementKey(const win::WCHAR* key) = 0;
    virtual void SetCaption(const win::WCHAR* caption) = 0;
    virtual void SetAddress(const win::WCHAR* address) = 0;
    // Borrowed; may be null.
    virtual void SetDelegateTable(CKSHtmlDelegateTable* table) = 0;
    // The page's trust in place of the browser's settings: a CA file beside the system store
    // (empty for none), and whether certificate checks are off.
    virtual void SetBrowserTrust(const win::WCHAR* caFile, bool ignoreCertificateErrors) = 0;
    // Writes the temporary page that the window opens.
    virtual bool WriteMessageFile(const win::WCHAR* html) = 0;
    virtual win::INT_PTR DoModal() = 0;
    virtual win::DWORD GetLastError() const = 0;
};
