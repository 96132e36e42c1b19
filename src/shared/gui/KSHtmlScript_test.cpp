// Calls into a page's script object, over a recording script object: the argument order of the
// three calls, their results, and failures shown and kept.
#include "shared/gui/KSHtmlScript.h"

#include "platform/com/OleAuto.h"
#include "platform/ui/dialogs/MessageBox.h"
#include "platform/ui/window/ModalTest.h"
#include "support/HeadlessWindows.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace win;

constexpr DWORD kBoxBound = 60000;  // the first box of a process loads its fonts

// A script object with the functions "echo" (answers its arguments joined by ",") and "count"
// (answers a number); it records what each call received, an array argument as "[x|y]".
class RecordingScript final : public IDispatch {
public:
    ULONG refs = 1;
    std::vector<std::u16string> received;

    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IDispatch)) return E_NOINTERFACE;
        *object = this;
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }  // lives on the test's stack
    HRESULT GetTypeInfoCount(UINT* count) override {
        *count = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT, LCID locale, DISPID* ids) override {
        lastLocale = locale;
        const std::u16string name = names[0];
        *ids = name == u"echo" ? 1 : name == u"count" ? 2 : DISPID_UNKNOWN;
        return *ids == DISPID_UNKNOWN ? DISP_E_UNKNOWNNAME : S_OK;
    }
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                   UINT*) override {
        if (flags != DISPATCH_METHOD) return DISP_E_MEMBERNOTFOUND;
        received.clear();
        for (UINT i = params->cArgs; i-- > 0;) {  // the first argument is the last in the block
            const VARIANT& v = params->rgvarg[i];
            if (v.vt == VT_BSTR) {
                received.emplace_back(v.bstrVal, SysStringLen(v.bstrVal));
            } else if (v.vt == (VT_ARRAY | VT_BSTR)) {
                std::u16string items = u"[";
                for (LONG k = 0; k < static_cast<LONG>(v.parray->rgsabound[0].cElements); ++k) {
                    BSTR item = nullptr;
                    SafeArrayGetElement(v.parray, &k, &item);
                    items += (k ? u"|" : u"") + std::u16string(item, SysStringLen(item));
                    SysFreeString(item);
                }
                received.push_back(items + u"]");
            }
        }
        VariantInit(result);
        if (id == 2) {
            result->vt = VT_I4;
            result->lVal = 7;
            return S_OK;
        }
        std::u16string joined;
        for (const auto& r : received) joined += (joined.empty() ? u"" : u",") + r;
        result->vt = VT_BSTR;
        result->bstrVal = SysAllocStringLen(joined.data(), static_cast<UINT>(joined.size()));
        return S_OK;
    }
    LCID lastLocale = 0;
};

// Answers the next message box of the process from a thread of its own and keeps its text.
class BoxAnswer {
public:
    BoxAnswer()
        : m_thread([this] {
              if (HWND box = win::test::WaitForModal(kBoxBound)) {
                  if (auto facts = win::test::ReadModal(box)) m_text = facts->text;
                  win::test::PressButton(box, IDOK);
              }
          }) {}
    ~BoxAnswer() {
        if (m_thread.joinable()) m_thread.join();
    }
    std::optional<std::u16string> Text() {
        m_thread.join();
        return m_text;
    }

private:
    std::optional<std::u16string> m_text;
    std::thread m_thread;
};

CKSList<mfc::CString> Texts(std::initializer_list<const char16_t*> texts) {
    CKSList<mfc::CString> list;
    for (const char16_t* t : texts) list.AddTail(mfc::CString(t));
    return list;
}

class KSHtmlScriptTest : public kes::test::HeadlessWindows {};

TEST_F(KSHtmlScriptTest, TheThreeCallsPassTheirArgumentsAsThePageExpects) {
    RecordingScript page;
    {
        CKSHtmlScript script;
        ASSERT_TRUE(script.SetScript(&page));
        EXPECT_EQ(page.refs, 2u);
        const auto args = Texts({u"first", u"second", u"third"});

        mfc::CString result(u"stale");
        ASSERT_TRUE(script.CallFunctionArgs(u"echo", args, &result));
        EXPECT_EQ(page.received, (std::vector<std::u16string>{u"first", u"second", u"third"}));
        EXPECT_EQ(result.Text(), u"first,second,third");
        EXPECT_EQ(page.lastLocale, 0x800u);

        ASSERT_TRUE(script.CallFunction(u"echo", args, &result));
        EXPECT_EQ(page.received, (std::vector<std::u16string>{u"[third|second|first]"}));  // one array, last first

        ASSERT_TRUE(script.CallFunctionNoArgs(u"echo", &result));
        EXPECT_TRUE(page.received.empty());
        EXPECT_EQ(result.Text(), u"");

        result = u"stale";
        ASSERT_TRUE(script.CallFunctionNoArgs(u"count", &result));
        EXPECT_EQ(result.Text(), u"");  // a result that is not text empties it
        ASSERT_TRUE(script.CallFunctionNoArgs(u"count"));
        EXPECT_TRUE(script.m_strError.IsEmpty());
    }
    EXPECT_EQ(page.refs, 1u);  // released with the script holder
}

TEST_F(KSHtmlScriptTest, FailuresAreShownAtOnceAndKeptWithTheirPrefix) {
    RecordingScript page, later;  // outlive the holder that releases them
    CKSHtmlScript script;
    {
        BoxAnswer box;
        EXPECT_FALSE(script.SetScript(nullptr));
        EXPECT_EQ(box.Text(), u"NULL pointer");
        EXPECT_EQ(script.m_strError.Text(), u"Applicaion script error:\nNULL pointer");
    }
    ASSERT_TRUE(script.SetScript(&page));
    {
        BoxAnswer box;
        mfc::CString result(u"kept");
        EXPECT_FALSE(script.CallFunctionArgs(u"missing", Texts({u"x"}), &result));
        const mfc::CString reason = CKSHtmlScript::FormatError(DISP_E_UNKNOWNNAME);
        EXPECT_NE(reason.Text(), u"FormatMessage Native Error");
        EXPECT_EQ(box.Text(), reason.Text());
        EXPECT_EQ(script.m_strError.Text(), u"Applicaion script error:\n" + reason.Text());
        EXPECT_EQ(result.Text(), u"kept");
    }
    EXPECT_EQ(CKSHtmlScript::FormatError(static_cast<HRESULT>(0x8FFF1234u)).Text(), u"FormatMessage Native Error");

    ASSERT_TRUE(script.SetScript(&later));  // a later page's object replaces the first
    EXPECT_EQ(page.refs, 1u);
    ASSERT_TRUE(script.CallFunctionArgs(u"echo", Texts({u"z"})));
    EXPECT_EQ(later.received, (std::vector<std::u16string>{u"z"}));
    EXPECT_TRUE(page.received.empty());
}

}  // namespace
