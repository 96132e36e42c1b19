// The embedded browser: from CoCreateInstance to the first finished document (the page program
// started under a private X server, WebKit's processes with it), and a script call's round trip.
#include "platform/com/WebBrowser.h"
#include "platform/com/WebBrowserTest.h"
#include "platform/registry/Registry.h"
#include "platform/rt/Clock.h"
#include "platform/sync/Wait.h"
#include "platform/text/Text.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Window.h"
#include "support/TempRoot.h"
#include "support/Xvfb.h"

#include <benchmark/benchmark.h>

#include <functional>
#include <memory>

namespace {

using namespace win;

// Counts finished documents (DWebBrowserEvents2 through IDispatch).
struct DocumentCounter : IDispatch {
    // Each Page has its own counter starting at zero, so a count above zero means that this page
    // finished a document.
    int documents = 0;
    HRESULT QueryInterface(REFIID riid, void** object) override {
        *object = nullptr;
        // The out pointer is already null here, as COM requires when an interface is refused.
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IDispatch)) return E_NOINTERFACE;
        *object = this;
        return S_OK;
    }
    // Fixed counts, because the sink is a member of Page and lives as long as it does; Release
    // must not delete it.
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    // Other events are accepted and ignored.
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        if (id == DISPID_DOCUMENTCOMPLETE) ++documents;
        return S_OK;
    }
};

// Dispatches all waiting messages, then tests the condition, then sleeps until new input or the
// deadline. The condition is tested at least once, even with a time of 0.
bool PumpUntil(const std::function<bool()>& done, DWORD milliseconds) {
    const ULONGLONG end = GetTickCount64() + milliseconds;
    for (;;) {
        MSG m;
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
        if (done()) return true;
        const ULONGLONG now = GetTickCount64();
        if (now >= end) return false;
        // The check above guarantees now < end, so the unsigned subtraction cannot wrap.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(end - now), QS_ALLINPUT);
    }
}

// The destructor's body releases the browser before the members are destroyed, so the sink is
// still there while the object closes.
struct Page {
    IOleObject* object = nullptr;
    IWebBrowser2* browser = nullptr;
    DocumentCounter sink;

    // Creates and activates the browser, connects the sink, loads a page and pumps messages until
    // it finishes. On an early false the pointers obtained so far stay set, and the destructor
    // releases them.
    bool Open(HWND parent) {
        if (FAILED(CoCreateInstance(CLSID_WebBrowser, nullptr, CLSCTX_INPROC_SERVER, IID_IOleObject,
                                    reinterpret_cast<void**>(&object))))
            return false;
        RECT where{0, 0, 400, 300};
        if (FAILED(object->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, nullptr, 0, parent, &where))) return false;
        object->QueryInterface(IID_IWebBrowser2, reinterpret_cast<void**>(&browser));
        IConnectionPointContainer* container = nullptr;
        object->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container));
        IConnectionPoint* point = nullptr;
        container->FindConnectionPoint(DIID_DWebBrowserEvents2, &point);
        container->Release();
        DWORD cookie = 0;
        // The sink is connected before the page is loaded; the other way round, the completion
        // event could be missed and the wait would run its full minute.
        point->Advise(&sink, &cookie);
        point->Release();
        LoadHtmlIntoBrowser(browser, u"<html><head><title>t</title><script>function f(a){return a}</script></head>"
                                     u"<body>page</body></html>",
                            u"http://kestrova.invalid/");
        return PumpUntil([&] { return sink.documents > 0; }, 60000);
    }
    ~Page() {
        // Either pointer can be null if Open stopped early.
        if (browser) browser->Release();
        if (object) {
            object->Close(OLECLOSE_NOSAVE);
            object->Release();
        }
    }
};

// Members are built before the constructor's body, so the X server's display name is known when it
// is written to the registry. On the way out the window and COM go first, then the X server, then
// the temporary root.
struct Fixture {
    kes::test::ScopedTempRoot root;
    kes::test::Xvfb xvfb;
    HWND parent = nullptr;
    Fixture() {
        HKEY key = nullptr;
        RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Kestrova\\Platform\\Browser", 0, nullptr, 0, KEY_SET_VALUE,
                        nullptr, &key, nullptr);
        const std::u16string display = Utf8ToUtf16(xvfb.Display());
        // A REG_SZ size is in bytes and includes the terminator: a display of ":99" gives (3 + 1)
        // * 2 = 8.
        RegSetValueExW(key, u"Display", 0, REG_SZ, reinterpret_cast<const BYTE*>(display.c_str()),
                       static_cast<DWORD>((display.size() + 1) * 2));
        RegCloseKey(key);
        CoInitialize(nullptr);
        parent = CreateWindowExW(0, u"Static", u"", WS_POPUP, 0, 0, 400, 300, nullptr, nullptr, nullptr, nullptr);
    }
    ~Fixture() {
        DestroyWindow(parent);
        CoUninitialize();
    }
};

void BM_BrowserCreationToFirstDocument(benchmark::State& state) {
    Fixture f;
    // A non-empty text is the reason the X server cannot be used, and it becomes the skip message.
    if (!f.xvfb.Skip().empty()) {
        state.SkipWithError(f.xvfb.Skip().c_str());
        return;
    }
    for (auto _ : state) {
        auto page = std::make_unique<Page>();
        if (!page->Open(f.parent)) {
            state.SkipWithError("no finished document");
            return;
        }
        state.PauseTiming();  // ending the page program is not part of it
        page.reset();
        state.ResumeTiming();
    }
}
// A fixed count keeps the library from choosing its own number of passes, each of which starts a
// whole browser.
BENCHMARK(BM_BrowserCreationToFirstDocument)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_BrowserScriptCall(benchmark::State& state) {
    Fixture f;
    if (!f.xvfb.Skip().empty()) {
        state.SkipWithError(f.xvfb.Skip().c_str());
        return;
    }
    // Declared after the fixture, so the page closes before the parent window is destroyed and COM
    // is uninitialised.
    Page page;
    if (!page.Open(f.parent)) {
        state.SkipWithError("no finished document");
        return;
    }
    std::u16string result;
    // The page loaded by Open defines f, which returns its argument, so the time is nearly all the
    // round trip.
    for (auto _ : state) benchmark::DoNotOptimize(win::test::RunScriptInBrowser(page.browser, u"f('x')", &result));
}
BENCHMARK(BM_BrowserScriptCall)->Unit(benchmark::kMicrosecond);

}  // namespace
