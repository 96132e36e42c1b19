/*
 * Calls functions of a page's script by name through IDispatch, with text arguments and an
 * optional text result. SetScript must supply the script object first. The three CallFunction
 * variants differ only in how they pack their arguments; each hands them to Call, which looks the
 * name up, invokes it and converts the answer. Failures in SetScript and Call go through SetError,
 * which stores a text, shows a message box and so holds the caller up until the user dismisses it.
 */
#include "shared/gui/KSHtmlScript.h"

#include "platform/mfc/dialogs/AfxMessageBox.h"
#include "platform/mfc/app/AfxState.h"
#include "platform/rt/Memory.h"
#include "platform/text/FormatMessage.h"
#include "platform/ui/dialogs/MessageBox.h"

using namespace win;

namespace {

constexpr DWORD kSystemDefaultLanguage = 0x0800;  // MAKELANGID(LANG_NEUTRAL, SUBLANG_SYS_DEFAULT)

// The list's texts, last one first, as Invoke takes its arguments.
std::vector<mfc::CString> Reversed(const CKSList<mfc::CString>& arguments) {
    std::vector<mfc::CString> out;
    for (POSITION p = arguments.GetHeadPosition(); p != nullptr;) out.push_back(arguments.GetNext(p));
    // Built from reverse iterators: a, b, c becomes c, b, a.
    return {out.rbegin(), out.rend()};
}

}  // namespace

CKSHtmlScript::~CKSHtmlScript() {
    if (m_spScript != nullptr) m_spScript->Release();
}

bool CKSHtmlScript::SetScript(IDispatch* script) {
    // A null is refused and the script set earlier stays in use.
    if (script == nullptr) {
        SetError(u"NULL pointer");
        return false;
    }
    // Taken before the old reference is released, so that setting the same object again can't
    // destroy it in between.
    script->AddRef();
    if (m_spScript != nullptr) m_spScript->Release();
    m_spScript = script;
    return true;
}

bool CKSHtmlScript::Call(const mfc::CString& name, DISPPARAMS& params, mfc::CString* result) {
    if (m_spScript == nullptr) {
        SetError(FormatError(E_POINTER));
        return false;
    }
    DISPID id = DISPID_UNKNOWN;
    // GetIDsOfNames takes non-const pointers but only reads the name, hence the cast.
    LPOLESTR names[] = {const_cast<LPOLESTR>(name.GetString())};
    // The interface id is reserved and has to be all zeros, here and in Invoke.
    HRESULT hr = m_spScript->GetIDsOfNames(IID{}, names, 1, LOCALE_SYSTEM_DEFAULT, &id);
    if (FAILED(hr)) {
        SetError(FormatError(hr));
        return false;
    }
    VARIANT answer;
    VariantInit(&answer);
    EXCEPINFO exception{};
    UINT argumentError = 0;
    hr = m_spScript->Invoke(id, IID{}, LOCALE_SYSTEM_DEFAULT, DISPATCH_METHOD, &params, &answer, &exception,
                            &argumentError);
    // Invoke may fill these strings when the script throws, and they then belong to the caller.
    // They are freed before the result is checked, so both ways out are covered; SysFreeString
    // accepts null.
    SysFreeString(exception.bstrSource);
    SysFreeString(exception.bstrDescription);
    SysFreeString(exception.bstrHelpFile);
    if (FAILED(hr)) {
        VariantClear(&answer);
        SetError(FormatError(hr));
        return false;
    }
    // Only a text answer is passed on. A function returning the number 5 succeeds but leaves the
    // result empty, and after a failed call the result isn't touched at all.
    if (result != nullptr) {
        if (answer.vt == VT_BSTR)
            *result = mfc::CString(answer.bstrVal != nullptr ? answer.bstrVal : u"",
                                   static_cast<int>(SysStringLen(answer.bstrVal)));
        else
            result->Empty();
    }
    VariantClear(&answer);
    return true;
}

bool CKSHtmlScript::CallFunction(const mfc::CString& name, const CKSList<mfc::CString>& arguments,
                                 mfc::CString* result) {
    const std::vector<mfc::CString> texts = Reversed(arguments);
    // With no arguments this makes a valid array of length zero, not null, so null really means
    // that memory ran out.
    SAFEARRAY* array = SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(texts.size()));
    if (array == nullptr) {
        SetError(FormatError(E_OUTOFMEMORY));
        return false;
    }
    for (LONG i = 0; i < static_cast<LONG>(texts.size()); ++i) {
        BSTR text = SysAllocString(texts[static_cast<std::size_t>(i)]);
        SafeArrayPutElement(array, &i, text);  // copies the text in
        SysFreeString(text);
    }
    VARIANT argument;
    VariantInit(&argument);
    // The whole list travels as one argument, an array of texts. For a, b, c the function gets a
    // single parameter whose elements are c, b, a.
    argument.vt = VT_ARRAY | VT_BSTR;
    argument.parray = array;
    DISPPARAMS params{&argument, nullptr, 1, 0};
    const bool called = Call(name, params, result);
    // Destroys the array together with the texts in it, so no separate clean-up of the array may
    // follow.
    VariantClear(&argument);
    return called;
}

bool CKSHtmlScript::CallFunctionArgs(const mfc::CString& name, const CKSList<mfc::CString>& arguments,
                                     mfc::CString* result) {
    // Here each text is an argument of its own. DISPPARAMS holds the last argument first, so the
    // values c, b, a reach the function as (a, b, c).
    const std::vector<mfc::CString> texts = Reversed(arguments);
    std::vector<VARIANT> values(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        VariantInit(&values[i]);
        values[i].vt = VT_BSTR;
        values[i].bstrVal = SysAllocString(texts[i]);
    }
    DISPPARAMS params{values.empty() ? nullptr : values.data(), nullptr, static_cast<UINT>(values.size()), 0};
    const bool called = Call(name, params, result);
    // Frees the strings allocated above, whether the call succeeded or not.
    for (VARIANT& value : values) VariantClear(&value);
    return called;
}

bool CKSHtmlScript::CallFunctionNoArgs(const mfc::CString& name, mfc::CString* result) {
    DISPPARAMS params{nullptr, nullptr, 0, 0};
    return Call(name, params, result);
}

void CKSHtmlScript::SetError(const mfc::CString& text) {
    m_strError = mfc::CString(u"Applicaion script error:\n") + text;
    // Switches MFC to this module's state for the rest of the function, so it has to come before
    // the message box; the former state returns when the function ends.
    AFX_MANAGE_STATE(mfc::AfxGetStaticModuleState());
    mfc::AfxMessageBox(text, MB_OK | MB_ICONERROR);
}

mfc::CString CKSHtmlScript::FormatError(HRESULT hr) {
    WCHAR* text = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address
    // through this parameter, which is why the address of the pointer is cast to a string pointer.
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, static_cast<DWORD>(hr), kSystemDefaultLanguage, reinterpret_cast<LPWSTR>(&text), 0,
                       nullptr);
    // Copies the text before the buffer is freed. A code the system has no message for gives
    // length 0 and the fixed text instead.
    mfc::CString message = length > 0 && text != nullptr ? mfc::CString(text, static_cast<int>(length))
                                                         : mfc::CString(u"FormatMessage Native Error");
    if (text != nullptr) LocalFree(text);
    return message;
}
