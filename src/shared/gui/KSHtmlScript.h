// The shown page's script object, for calls into the page's functions by name; failures are shown
// to the user at once and kept as the last error text.
#pragma once
#include "platform/com/Dispatch.h"
#include "platform/mfc/collections/MfcString.h"
#include "shared/foundation/KSList.h"

#include <vector>

class CKSHtmlScript {
public:
    CKSHtmlScript() = default;
    ~CKSHtmlScript();
    CKSHtmlScript(const CKSHtmlScript&) = delete;
    CKSHtmlScript& operator=(const CKSHtmlScript&) = delete;

    // Holds the script object (the previous one released); false for null, with the error shown.
    bool SetScript(win::IDispatch* script);
    // The arguments as one argument, an array of texts holding the last argument first.
    bool CallFunction(const mfc::CString& name, const CKSList<mfc::CString>& arguments,
                      mfc::CString* result = nullptr);
    // Each argument a text argument of its own, in order.
    bool CallFunctionArgs(const mfc::CString& name, const CKSList<mfc::CString>& arguments,
                          mfc::CString* result = nullptr);
    bool CallFunctionNoArgs(const mfc::CString& name, mfc::CString* result = nullptr);

    // Keeps "Applicaion script error:\n" and the text as the last error and shows the text.
    void SetError(const mfc::CString& text);
    // The system's message for the HRESULT, "FormatMessage Native Error" when it has none.
    static mfc::CString FormatError(win::HRESULT hr);

    win::IDispatch* m_spScript = nullptr;
    mfc::CString m_strError;

private:
    bool Call(const mfc::CString& name, win::DISPPARAMS& params, mfc::CString* result);
};
