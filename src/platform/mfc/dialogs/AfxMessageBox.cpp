/*
 * Shows message boxes and finds their texts. A prompt id is first turned into text by
 * LoadFrameworkString, then goes the same way as plain text: to the application object if there is
 * one, else straight to MessageBoxW. The framework's own prompts are registered here as string
 * resources and serve as the fallback table.
 */
#include "platform/mfc/dialogs/AfxMessageBox.h"

#include "platform/mfc/app/AfxState.h"
#include "platform/mfc/dialogs/DataExchange.h"
#include "platform/mfc/app/WinApp.h"
#include "platform/resources/Resources.h"
#include "platform/rt/Module.h"
#include "platform/ui/dialogs/MessageBox.h"
#include "platform/ui/window/Window.h"

namespace mfc {
namespace {

// The framework's prompts, English.
const StringResource kParseInt(AFX_IDP_PARSE_INT, u"Enter an integer.");
const StringResource kParseReal(AFX_IDP_PARSE_REAL, u"Enter a number.");
const StringResource kParseIntRange(AFX_IDP_PARSE_INT_RANGE, u"Enter an integer between %1 and %2.");
const StringResource kParseStringSize(AFX_IDP_PARSE_STRING_SIZE, u"Enter no more than %1 characters.");
const StringResource kParseUint(AFX_IDP_PARSE_UINT, u"Enter a positive integer.");

std::u16string Load(HINSTANCE module, UINT id) {
    LPWSTR text = nullptr;
    // With a buffer size of 0, LoadStringW stores a pointer to the resource text itself and
    // returns its length. That text need not end in a null, so the copy must use the length.
    int length = LoadStringW(module, id, reinterpret_cast<LPWSTR>(&text), 0);
    return length > 0 && text != nullptr ? std::u16string(text, static_cast<size_t>(length)) : std::u16string();
}

}  // namespace

std::u16string detail::LoadFrameworkString(UINT id) {
    std::u16string text = Load(AfxGetResourceHandle(), id);
    // The address of kParseUint serves to find the module that holds the framework's prompts. The
    // resource module is asked first, so an application can replace a prompt by defining the same
    // id.
    if (text.empty()) text = Load(win::detail::ModuleOfAddress(&kParseUint), id);
    return text;
}

int AfxMessageBox(LPCWSTR lpszText, UINT nType, UINT nIDHelp) {
    if (CWinApp* app = AfxGetApp()) return app->DoMessageBox(lpszText, nType, nIDHelp);
    HWND owner = GetActiveWindow();
    // The active window's root is taken so that the box is owned by a top-level window.
    if (owner != nullptr) owner = GetAncestor(owner, GA_ROOT);
    return MessageBoxW(owner, lpszText, AfxGetAppName(), nType);
}

int AfxMessageBox(UINT nIDPrompt, UINT nType, UINT nIDHelp) {
    std::u16string text = detail::LoadFrameworkString(nIDPrompt);
    // The value -1 stands for "use the prompt's own id as help context"; 0 passes through as none.
    return AfxMessageBox(text.c_str(), nType, nIDHelp == static_cast<UINT>(-1) ? nIDPrompt : nIDHelp);
}

}  // namespace mfc
