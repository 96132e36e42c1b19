// What the browser finds on an HTML host's control site: the host's answers through
// IDocHostUIHandler and IDocHostShowUI, the second handler's own answers, HTTP security and the
// services offered.
#include "shared/gui/KSDocHostSite.h"

#include "platform/com/Com.h"
#include "platform/ui/dialogs/MessageBox.h"
#include "support/HeadlessWindows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace win;

// Neither S_OK nor S_FALSE, so when it comes back from the second handler it can only be the
// host's own return value passed through unchanged.
constexpr HRESULT kOverride = static_cast<HRESULT>(0x80041234u);

// Logs the calls that reach the host. The methods it doesn't override keep the base's answers and
// leave no entry. The flags given to the base, 0x4000C, are what GetHostInfo should report.
class RecordingHost : public CKSHtmlHostHandlers {
public:
    RecordingHost() : CKSHtmlHostHandlers(0x4000C) {}
    std::vector<std::string> calls;

    HRESULT ShowContextMenu(DWORD, POINT*, IUnknown*, IDispatch*) override {
        calls.push_back("ShowContextMenu");
        return S_OK;
    }
    HRESULT GetOverrideKeyPath(LPOLESTR*, DWORD) override {
        calls.push_back("GetOverrideKeyPath");
        return kOverride;
    }
    HRESULT ShowMessage(HWND, LPOLESTR text, LPOLESTR, DWORD type, LPOLESTR, DWORD, LRESULT* result) override {
        // Keeps the type and a check of the first letter, so text "hi" with MB_OKCANCEL (1) is
        // logged as "ShowMessage 1 hi". The text is read without a null test, so callers must pass
        // one.
        calls.push_back("ShowMessage " + std::to_string(type) + " " + std::string(text[0] == u'h' ? "hi" : "?"));
        *result = IDCANCEL;
        return S_OK;
    }
    HRESULT ShowHelp(HWND, LPOLESTR, UINT, DWORD, POINT, IDispatch*) override {
        calls.push_back("ShowHelp");
        return S_OK;
    }
};

// Fetches one of the site's interfaces the way an outside caller would. The reference it returns
// belongs to the test, which must release it.
template <typename Interface>
Interface* Part(CKSDocHostSite& site, const IID& iid) {
    void* part = nullptr;
    EXPECT_EQ(site.ExternalQueryInterface(&iid, &part), static_cast<DWORD>(S_OK));
    return static_cast<Interface*>(part);
}

class KSDocHostSiteTest : public kes::test::HeadlessWindows {};

TEST_F(KSDocHostSiteTest, TheFirstHandlerIsTheHostsAndTheSecondAnswersOnlyItsOwnMethod) {
    RecordingHost host;
    CKSDocHostSite site(nullptr, &host);

    auto* handler = Part<IDocHostUIHandler>(site, IID_IDocHostUIHandler);
    auto* handler2 = Part<IDocHostUIHandler2>(site, IID_IDocHostUIHandler2);
    ASSERT_NE(handler, nullptr);
    ASSERT_NE(static_cast<IDocHostUIHandler*>(handler2), handler);  // not the base site's handler either
    EXPECT_NE(handler, static_cast<IDocHostUIHandler*>(&site.m_xDocHostUIHandler));

    // Starts with flags 0 and double-click 5, so the values read afterwards, 0x4000C and 0, must
    // both have been written by the handler.
    DOCHOSTUIINFO info{sizeof info, 0, 5, nullptr, nullptr};
    EXPECT_EQ(handler->GetHostInfo(&info), S_OK);
    EXPECT_EQ(info.dwFlags, 0x4000Cu);
    EXPECT_EQ(info.dwDoubleClick, 0u);
    EXPECT_EQ(handler->ShowContextMenu(0, nullptr, nullptr, nullptr), S_OK);
    // The host doesn't override this one, so the answer is the base's and the call is missing from
    // the list checked below.
    EXPECT_EQ(handler->TranslateAccelerator(nullptr, nullptr, 0), S_FALSE);
    LPOLESTR key = nullptr;
    ASSERT_EQ(handler->GetOptionKeyPath(&key, 0), S_OK);
    EXPECT_EQ(std::u16string(key), u"Software\\Kestrova");
    // The key path is allocated for the caller, who frees it with the COM allocator.
    CoTaskMemFree(key);
    EXPECT_EQ(host.calls, (std::vector<std::string>{"ShowContextMenu"}));

    host.calls.clear();
    // A fresh structure with the same start values: the second handler must decline with S_FALSE
    // and leave the flags at 0.
    DOCHOSTUIINFO untouched{sizeof untouched, 0, 5, nullptr, nullptr};
    EXPECT_EQ(handler2->GetHostInfo(&untouched), S_FALSE);
    EXPECT_EQ(untouched.dwFlags, 0u);
    EXPECT_EQ(handler2->ShowContextMenu(0, nullptr, nullptr, nullptr), S_FALSE);
    EXPECT_EQ(handler2->UpdateUI(), S_FALSE);
    EXPECT_EQ(handler2->GetOptionKeyPath(&key, 0), S_FALSE);
    EXPECT_EQ(handler2->GetOverrideKeyPath(&key, 0), kOverride);
    EXPECT_EQ(host.calls, (std::vector<std::string>{"GetOverrideKeyPath"}));

    host.calls.clear();
    auto* showUi = Part<IDocHostShowUI>(site, IID_IDocHostShowUI);
    ASSERT_NE(showUi, nullptr);
    // Writable arrays, because the interface takes non-const LPOLESTR and a string literal would
    // not convert.
    char16_t text[] = u"hi", caption[] = u"Page";
    LRESULT answer = 0;
    EXPECT_EQ(showUi->ShowMessage(nullptr, text, caption, MB_OKCANCEL, nullptr, 0, &answer), S_OK);
    EXPECT_EQ(answer, IDCANCEL);
    EXPECT_EQ(showUi->ShowHelp(nullptr, nullptr, 0, 0, POINT{}, nullptr), S_OK);
    EXPECT_EQ(host.calls, (std::vector<std::string>{"ShowMessage 1 hi", "ShowHelp"}));
    // One release for each Part call above; the casts give the three interfaces a common type for
    // the list.
    for (IUnknown* p : {static_cast<IUnknown*>(handler), static_cast<IUnknown*>(handler2),
                        static_cast<IUnknown*>(showUi)})
        p->Release();
}

TEST_F(KSDocHostSiteTest, SecurityProblemsAreLeftToTheBrowserAndOnlyTwoServicesAreOffered) {
    RecordingHost host;
    CKSDocHostSite site(nullptr, &host);
    auto* security = Part<IHttpSecurity>(site, IID_IHttpSecurity);
    ASSERT_NE(security, nullptr);
    // Starts as a non-null value, so the null seen below shows that GetWindow wrote its result.
    HWND window = reinterpret_cast<HWND>(1);
    EXPECT_EQ(security->GetWindow(IID_IHttpSecurity, &window), S_OK);
    EXPECT_EQ(window, nullptr);
    for (DWORD problem : {ERROR_INTERNET_SEC_CERT_DATE_INVALID, ERROR_INTERNET_SEC_CERT_CN_INVALID,
                          ERROR_INTERNET_INVALID_CA, ERROR_INTERNET_SEC_INVALID_CERT, ERROR_INTERNET_SEC_CERT_REVOKED})
        EXPECT_EQ(security->OnSecurityProblem(problem), S_FALSE) << problem;

    auto* provider = Part<IServiceProvider>(site, IID_IServiceProvider);
    ASSERT_NE(provider, nullptr);
    // A null expected stands for a refusal: E_NOINTERFACE, and a null object as well.
    struct Case {
        const IID* service;
        const IID* riid;
        IUnknown* expected;
    };
    // The service decides first: the last row asks for an interface the site does have, yet fails
    // because IDocHostShowUI is not an offered service.
    const Case cases[] = {
        {&IID_IHttpSecurity, &IID_IHttpSecurity, security},
        {&IID_IServiceProvider, &IID_IServiceProvider, provider},
        {&IID_IHttpSecurity, &IID_IServiceProvider, provider},  // the site's interface for the asked IID
        {&IID_IDocHostUIHandler, &IID_IDocHostUIHandler, nullptr},
        {&IID_IDocHostShowUI, &IID_IHttpSecurity, nullptr},
    };
    for (const Case& c : cases) {
        // Not null at the start, so a refusal has to clear the pointer itself to pass.
        void* object = reinterpret_cast<void*>(1);
        const HRESULT hr = provider->QueryService(*c.service, *c.riid, &object);
        EXPECT_EQ(hr, c.expected ? S_OK : E_NOINTERFACE);
        EXPECT_EQ(object, static_cast<void*>(c.expected));
        // A successful QueryService adds a reference of its own, separate from the one Part took.
        if (object) static_cast<IUnknown*>(object)->Release();
    }
    security->Release();
    provider->Release();
    // References taken through the parts count on the site, so a value of 1 shows that every one
    // handed out was given back.
    EXPECT_EQ(site.m_dwRef, 1);
}

}  // namespace
