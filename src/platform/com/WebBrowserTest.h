// Test hooks of the embedded browser: the navigations it was asked about, making its page
// navigate as a link click would, running a script in its page, and failing the next creation.
// Production code never calls these.
#pragma once
#include "platform/com/WebBrowser.h"

#include <string>
#include <vector>

namespace win::test {

struct BrowserNavigation {
    std::u16string url;
    bool cancelled = false;  // by the host's BeforeNavigate2
};

// The navigations the browsers of the process reported through BeforeNavigate2 (the latest
// 256), oldest first.
std::vector<BrowserNavigation> BrowserNavigations();
void ClearBrowserNavigations();

// The page follows a link to url (relative ones against the page's address), through
// BeforeNavigate2 as a click would.
HRESULT FollowLinkInBrowser(IWebBrowser2* browser, LPCWSTR url);
// Runs a script in the page; result receives its value when that is a string (else empty).
HRESULT RunScriptInBrowser(IWebBrowser2* browser, LPCWSTR script, std::u16string* result = nullptr);
// The page program's process id, 0 when none runs.
DWORD BrowserPageProcessId(IWebBrowser2* browser);
// The next CoCreateInstance of CLSID_WebBrowser fails with hr (the last error set to its code).
void FailNextBrowserCreation(HRESULT hr = E_FAIL);

}  // namespace win::test
