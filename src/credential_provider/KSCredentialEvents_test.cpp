#include "credential_provider/KSCredentialEvents.h"

#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

using namespace win;

namespace {

// A credential that only counts its references.
class Tile final : public ICredentialProviderCredential {
public:
    HRESULT QueryInterface(REFIID, void** object) override {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }
    HRESULT Advise(ICredentialProviderCredentialEvents*) override { return S_OK; }
    HRESULT UnAdvise() override { return S_OK; }
    HRESULT SetSelected(BOOL*) override { return S_OK; }
    HRESULT SetDeselected() override { return S_OK; }
    HRESULT GetFieldState(DWORD, CREDENTIAL_PROVIDER_FIELD_STATE*, CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE*) override {
        return S_OK;
    }
    HRESULT GetStringValue(DWORD, LPWSTR*) override { return S_OK; }
    HRESULT GetBitmapValue(DWORD, HBITMAP*) override { return S_OK; }
    HRESULT GetCheckboxValue(DWORD, BOOL*, LPWSTR*) override { return S_OK; }
    HRESULT GetSubmitButtonValue(DWORD, DWORD*) override { return S_OK; }
    HRESULT GetComboBoxValueCount(DWORD, DWORD*, DWORD*) override { return S_OK; }
    HRESULT GetComboBoxValueAt(DWORD, DWORD, LPWSTR*) override { return S_OK; }
    HRESULT SetStringValue(DWORD, LPCWSTR) override { return S_OK; }
    HRESULT SetCheckboxValue(DWORD, BOOL) override { return S_OK; }
    HRESULT SetComboBoxSelectedValue(DWORD, DWORD) override { return S_OK; }
    HRESULT CommandLinkClicked(DWORD) override { return S_OK; }
    HRESULT GetSerialization(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE*, CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION*,
                             LPWSTR*, CREDENTIAL_PROVIDER_STATUS_ICON*) override {
        return S_OK;
    }
    HRESULT ReportResult(NTSTATUS, NTSTATUS, LPWSTR*, CREDENTIAL_PROVIDER_STATUS_ICON*) override { return S_OK; }
    std::atomic<ULONG> refs{1};
};

struct Received {
    std::string name;
    ICredentialProviderCredential* source;
    DWORD field;
};

// LogonUI's sink: records each event with the credential it names.
class Sink final : public ICredentialProviderCredentialEvents2 {
public:
    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (IsEqualIID(riid, IID_ICredentialProviderCredentialEvents2) ||
            IsEqualIID(riid, IID_ICredentialProviderCredentialEvents) || IsEqualIID(riid, IID_IUnknown)) {
            *object = this;
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }
    HRESULT SetFieldState(ICredentialProviderCredential* c, DWORD f, CREDENTIAL_PROVIDER_FIELD_STATE) override {
        return Add("SetFieldState", c, f);
    }
    HRESULT SetFieldInteractiveState(ICredentialProviderCredential* c, DWORD f,
                                     CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE) override {
        return Add("SetFieldInteractiveState", c, f);
    }
    HRESULT SetFieldString(ICredentialProviderCredential* c, DWORD f, LPCWSTR) override { return Add("SetFieldString", c, f); }
    HRESULT SetFieldCheckbox(ICredentialProviderCredential* c, DWORD f, BOOL, LPCWSTR) override {
        return Add("SetFieldCheckbox", c, f);
    }
    HRESULT SetFieldBitmap(ICredentialProviderCredential* c, DWORD f, HBITMAP) override { return Add("SetFieldBitmap", c, f); }
    HRESULT SetFieldComboBoxSelectedItem(ICredentialProviderCredential* c, DWORD f, DWORD) override {
        return Add("SetFieldComboBoxSelectedItem", c, f);
    }
    HRESULT DeleteFieldComboBoxItem(ICredentialProviderCredential* c, DWORD f, DWORD) override {
        return Add("DeleteFieldComboBoxItem", c, f);
    }
    HRESULT AppendFieldComboBoxItem(ICredentialProviderCredential* c, DWORD f, LPCWSTR) override {
        return Add("AppendFieldComboBoxItem", c, f);
    }
    HRESULT SetFieldSubmitButton(ICredentialProviderCredential* c, DWORD f, DWORD) override {
        return Add("SetFieldSubmitButton", c, f);
    }
    HRESULT OnCreatingWindow(HWND*) override { return Add("OnCreatingWindow", nullptr, 0); }
    HRESULT BeginFieldUpdates() override { return Add("BeginFieldUpdates", nullptr, 0); }
    HRESULT EndFieldUpdates() override { return Add("EndFieldUpdates", nullptr, 0); }
    HRESULT SetFieldOptions(ICredentialProviderCredential* c, DWORD f, CREDENTIAL_PROVIDER_CREDENTIAL_FIELD_OPTIONS) override {
        return Add("SetFieldOptions", c, f);
    }
    HRESULT Add(const char* name, ICredentialProviderCredential* c, DWORD f) {
        received.push_back({name, c, f});
        return S_OK;
    }
    std::atomic<ULONG> refs{1};
    std::vector<Received> received;
};

using Event = HRESULT (*)(CKSCredentialEvents&, ICredentialProviderCredential*);

struct Case {
    const char* name;
    Event raise;
    bool substituted;  // the wrapping tile named in place of the given credential
};

const Case kCases[] = {
    {"SetFieldState", [](CKSCredentialEvents& e, ICredentialProviderCredential* c) { return e.SetFieldState(c, 3, CPFS_HIDDEN); }, true},
    {"SetFieldInteractiveState",
     [](CKSCredentialEvents& e, ICredentialProviderCredential* c) { return e.SetFieldInteractiveState(c, 3, CPFIS_FOCUSED); }, true},
    {"SetFieldString", [](CKSCredentialEvents& e, ICredentialProviderCredential* c) { return e.SetFieldString(c, 3, u"x"); }, true},
    {"SetFieldCheckbox",
     [](CKSCredentialEvents& e, ICredentialProviderCredential* c) { return e.SetFieldCheckbox(c, 3, TRUE, u"x"); }, true},
    {"SetFieldBitmap", [](CKSCredentialEvents& e, ICredentialProviderCredential* c) { return e.SetFieldBitmap(c, 3, nullptr); }, true},
    {"SetFieldComboBoxSelectedItem",
     [](CKSCredentialEvents& e, ICredentialProviderCredential* c) { return e.SetFieldComboBoxSelectedItem(c, 3, 1); }, true},
    {"DeleteFieldComboBoxItem",
     [](CKSCredentialEvents& e, ICredentialProviderCredential* c) { return e.DeleteFieldComboBoxItem(c, 3, 1); }, true},
    {"AppendFieldComboBoxItem",
     [](CKSCredentialEvents& e, ICredentialProviderCredential* c) { return e.AppendFieldComboBoxItem(c, 3, u"x"); }, true},
    {"SetFieldSubmitButton",
     [](CKSCredentialEvents& e, ICredentialProviderCredential* c) { return e.SetFieldSubmitButton(c, 3, 1); }, true},
    {"SetFieldOptions",
     [](CKSCredentialEvents& e, ICredentialProviderCredential* c) { return e.SetFieldOptions(c, 3, CPCFO_NONE); }, false},
    {"OnCreatingWindow", [](CKSCredentialEvents& e, ICredentialProviderCredential*) {
         HWND w = nullptr;
         return e.OnCreatingWindow(&w);
     }, false},
    {"BeginFieldUpdates", [](CKSCredentialEvents& e, ICredentialProviderCredential*) { return e.BeginFieldUpdates(); }, false},
    {"EndFieldUpdates", [](CKSCredentialEvents& e, ICredentialProviderCredential*) { return e.EndFieldUpdates(); }, false},
};

class CredentialEvents : public kes::test::TempRoot {};

// The nine field events name the wrapping tile; the rest pass as given. Once the wrapping
// tile lets go (Detach), every event answers E_FAIL and reaches nobody.
TEST_F(CredentialEvents, FieldEventsNameTheWrappingTileUntilItLetsGo) {
    Tile wrapping;
    Tile wrapped;
    Sink sink;
    auto* events = new CKSCredentialEvents(&wrapping, &sink);
    EXPECT_EQ(wrapping.refs, 2u);
    EXPECT_EQ(sink.refs, 2u);
    for (const Case& c : kCases) {
        sink.received.clear();
        EXPECT_EQ(c.raise(*events, &wrapped), S_OK) << c.name;
        ASSERT_EQ(sink.received.size(), 1u) << c.name;
        EXPECT_EQ(sink.received[0].name, c.name);
        if (c.substituted) {
            EXPECT_EQ(sink.received[0].source, &wrapping) << c.name;
            EXPECT_EQ(sink.received[0].field, 3u) << c.name;
        } else if (std::string(c.name) == "SetFieldOptions") {
            EXPECT_EQ(sink.received[0].source, &wrapped);
        }
    }
    events->Detach();
    EXPECT_EQ(wrapping.refs, 1u);
    EXPECT_EQ(sink.refs, 1u);
    sink.received.clear();
    for (const Case& c : kCases) EXPECT_EQ(c.raise(*events, &wrapped), E_FAIL) << c.name;
    EXPECT_TRUE(sink.received.empty());
    EXPECT_EQ(events->Release(), 0u);
}

TEST_F(CredentialEvents, InterfacesAndLastReleaseLetGoOfBothLinks) {
    Tile wrapping;
    Sink sink;
    auto* events = new CKSCredentialEvents(&wrapping, &sink);
    void* object = nullptr;
    EXPECT_EQ(events->QueryInterface(IID_ICredentialProviderCredentialEvents, nullptr), E_INVALIDARG);
    for (const IID* iid : {&IID_IUnknown, &IID_ICredentialProviderCredentialEvents, &IID_ICredentialProviderCredentialEvents2}) {
        ASSERT_EQ(events->QueryInterface(*iid, &object), S_OK);
        EXPECT_EQ(object, static_cast<ICredentialProviderCredentialEvents2*>(events));
        EXPECT_EQ(events->Release(), 1u);
    }
    EXPECT_EQ(events->QueryInterface(IID_ICredentialProviderCredential, &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(events->Release(), 0u);
    EXPECT_EQ(wrapping.refs, 1u);
    EXPECT_EQ(sink.refs, 1u);
}

}  // namespace
