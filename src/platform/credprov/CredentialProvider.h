// The credential-provider interfaces of the logon screen (credentialprovider.h): what a logon
// host and the providers it loads exchange, with the documented interface ids, enumeration
// values, records and field-type GUIDs.
#pragma once
#include "platform/com/Com.h"
#include "platform/rt/WinTypes.h"

namespace win {

// Declares what a logon host and its credential providers say to each other, as abstract COM
// interfaces with the enumerations, records and ids they use; nothing is implemented here. The
// host gives a provider its usage scenario, advises it of an event sink, and reads the field
// descriptors and then the credentials. A credential answers for its fields by field id, reports
// changes through its events interface, packs the input in GetSerialization and learns the outcome
// through ReportResult. Values, member order and method order are the binary contract, so changing
// any of them breaks components built against it.
struct HBITMAP__;
using HBITMAP = HBITMAP__*;
using NTSTATUS = LONG;

// Tells a provider what the credentials are wanted for. It is passed together with flags whose
// meaning depends on the scenario.
enum CREDENTIAL_PROVIDER_USAGE_SCENARIO {
    CPUS_INVALID = 0,
    CPUS_LOGON = 1,
    CPUS_UNLOCK_WORKSTATION = 2,
    CPUS_CHANGE_PASSWORD = 3,
    CPUS_CREDUI = 4,
    CPUS_PLAP = 5,
};

// The generic credential dialog's flag among the CPUS_CREDUI flags.
constexpr DWORD CREDUIWIN_GENERIC = 0x1;

// The type decides which of the credential's methods serve a field: CPFT_CHECKBOX goes with
// GetCheckboxValue and SetCheckboxValue, CPFT_COMBOBOX with the combo box calls.
enum CREDENTIAL_PROVIDER_FIELD_TYPE {
    CPFT_INVALID = 0,
    CPFT_LARGE_TEXT = 1,
    CPFT_SMALL_TEXT = 2,
    CPFT_COMMAND_LINK = 3,
    CPFT_EDIT_TEXT = 4,
    CPFT_PASSWORD_TEXT = 5,
    CPFT_TILE_IMAGE = 6,
    CPFT_CHECKBOX = 7,
    CPFT_COMBOBOX = 8,
    CPFT_SUBMIT_BUTTON = 9,
};

// The values behave as two bits, 1 for the selected tile and 2 for a deselected one, so 1 | 2 = 3
// is both and 0 is neither.
enum CREDENTIAL_PROVIDER_FIELD_STATE {
    CPFS_HIDDEN = 0,
    CPFS_DISPLAY_IN_SELECTED_TILE = 1,
    CPFS_DISPLAY_IN_DESELECTED_TILE = 2,
    CPFS_DISPLAY_IN_BOTH = 3,
};

// These are alternatives and not bits: 3 means focused, not read-only and disabled together.
enum CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE {
    CPFIS_NONE = 0,
    CPFIS_READONLY = 1,
    CPFIS_DISABLED = 2,
    CPFIS_FOCUSED = 3,
};

// Tells the host what to do after GetSerialization. Only CPGSR_RETURN_CREDENTIAL_FINISHED comes
// with a filled serialization, so the response has to be looked at before the record is.
enum CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE {
    CPGSR_NO_CREDENTIAL_NOT_FINISHED = 0,
    CPGSR_NO_CREDENTIAL_FINISHED = 1,
    CPGSR_RETURN_CREDENTIAL_FINISHED = 2,
    CPGSR_RETURN_NO_CREDENTIAL_FINISHED = 3,
};

// Goes with the status text that GetSerialization and ReportResult may hand back.
enum CREDENTIAL_PROVIDER_STATUS_ICON {
    CPSI_NONE = 0,
    CPSI_ERROR = 1,
    CPSI_WARNING = 2,
    CPSI_SUCCESS = 3,
};

// These are bits and may be combined: password reveal with numbers only is 0x1 | 0x8 = 0x9. In C++
// the combination is an integer and needs a cast back to this type.
enum CREDENTIAL_PROVIDER_CREDENTIAL_FIELD_OPTIONS {
    CPCFO_NONE = 0,
    CPCFO_ENABLE_PASSWORD_REVEAL = 0x1,
    CPCFO_IS_EMAIL_ADDRESS = 0x2,
    CPCFO_ENABLE_TOUCH_KEYBOARD_AUTO_INVOKE = 0x4,
    CPCFO_NUMBERS_ONLY = 0x8,
    CPCFO_SHOW_ENGLISH_KEYBOARD = 0x10,
};

// GetCredentialCount's default index when there is none.
constexpr DWORD CREDENTIAL_PROVIDER_NO_DEFAULT = 0xFFFFFFFFu;

// The descriptor and its label are CoTaskMem memory that the caller frees.
struct CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR {
    // The id that the credential's methods take. It is separate from the index given to
    // GetFieldDescriptorAt, so the two should not be exchanged.
    DWORD dwFieldID;
    CREDENTIAL_PROVIDER_FIELD_TYPE cpft;
    LPWSTR pszLabel;
    // Tells the host what the field is for, which the field type alone does not say; the two CPFG
    // ids below are such values.
    GUID guidFieldType;
};

// rgbSerialization is CoTaskMem memory that the caller frees.
struct CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION {
    // The number the local security authority assigns to the package, looked up at run time rather
    // than fixed.
    ULONG ulAuthenticationPackage;
    GUID clsidCredentialProvider;
    // Size in bytes of the buffer below. The buffer is binary data without a terminator, so this
    // is the only measure of its end.
    ULONG cbSerialization;
    BYTE* rgbSerialization;
};

// Field types of the password provider's user-name and password fields.
inline constexpr GUID CPFG_LOGON_USERNAME = {0xDA15BBE8, 0x954D, 0x4FD3, {0xB0, 0xF4, 0x1F, 0xB5, 0xB9, 0x0B, 0x17, 0x4B}};
inline constexpr GUID CPFG_LOGON_PASSWORD = {0x60624CFA, 0xA477, 0x47B1, {0x8A, 0x8E, 0x3A, 0x4A, 0x19, 0x98, 0x18, 0x27}};

// Interface ids are compared by value in QueryInterface. A wrong digit would not fail to compile;
// the interface would simply not be found. Being inline, each is one object however many sources
// include the header.
inline constexpr IID IID_ICredentialProvider = {0xD27C3481, 0x5A1C, 0x45B2, {0x8A, 0xAA, 0xC2, 0x0E, 0xBB, 0xE8, 0x22, 0x9E}};
inline constexpr IID IID_ICredentialProviderCredential = {0x63913A93, 0x40C1, 0x481A, {0x81, 0x8D, 0x40, 0x72, 0xFF, 0x8C, 0x70, 0xCC}};
inline constexpr IID IID_ICredentialProviderCredential2 = {0xFD672C54, 0x40EA, 0x4D6E, {0x9B, 0x49, 0xCF, 0xB1, 0xA7, 0x50, 0x7B, 0xD7}};
inline constexpr IID IID_ICredentialProviderCredentialEvents = {0xFA6FA76B, 0x66B7, 0x4B11, {0x95, 0xF1, 0x86, 0x17, 0x11, 0x18, 0xE8, 0x16}};
inline constexpr IID IID_ICredentialProviderCredentialEvents2 = {0xB53C00B6, 0x9922, 0x4B78, {0xB1, 0xF4, 0xDD, 0xFE, 0x77, 0x4D, 0xC3, 0x9B}};
inline constexpr IID IID_ICredentialProviderEvents = {0x34201E5A, 0xA787, 0x41A3, {0xA5, 0xA4, 0xBD, 0x6D, 0xCF, 0x2A, 0x85, 0x4E}};
inline constexpr IID IID_ICredentialProviderFilter = {0xA5DA53F9, 0xD475, 0x4080, {0xA1, 0x20, 0x91, 0x0C, 0x4A, 0x73, 0x98, 0x80}};
inline constexpr IID IID_ICredentialProviderSetUserArray = {0x095C1484, 0x1C0C, 0x4388, {0x9C, 0x6D, 0x50, 0x0E, 0x61, 0xBF, 0x84, 0xBD}};
inline constexpr IID IID_ICredentialProviderUserArray = {0x90C119AE, 0x0F18, 0x4520, {0xA1, 0xF1, 0x11, 0x43, 0x66, 0xA4, 0x0F, 0xE8}};

// Declared ahead because the two interfaces name each other: the events take a credential, and the
// credential's Advise takes the events.
struct ICredentialProviderCredential;

// The way back from a credential to the host, for fields that change while they are shown. Each
// field call names the credential it concerns along with the field id.
struct ICredentialProviderCredentialEvents : IUnknown {
    virtual HRESULT SetFieldState(ICredentialProviderCredential* credential, DWORD fieldId,
                                  CREDENTIAL_PROVIDER_FIELD_STATE state) = 0;
    virtual HRESULT SetFieldInteractiveState(ICredentialProviderCredential* credential, DWORD fieldId,
                                             CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE state) = 0;
    virtual HRESULT SetFieldString(ICredentialProviderCredential* credential, DWORD fieldId, LPCWSTR text) = 0;
    virtual HRESULT SetFieldCheckbox(ICredentialProviderCredential* credential, DWORD fieldId, BOOL checked,
                                     LPCWSTR label) = 0;
    virtual HRESULT SetFieldBitmap(ICredentialProviderCredential* credential, DWORD fieldId, HBITMAP bitmap) = 0;
    virtual HRESULT SetFieldComboBoxSelectedItem(ICredentialProviderCredential* credential, DWORD fieldId,
                                                 DWORD item) = 0;
    virtual HRESULT DeleteFieldComboBoxItem(ICredentialProviderCredential* credential, DWORD fieldId, DWORD item) = 0;
    virtual HRESULT AppendFieldComboBoxItem(ICredentialProviderCredential* credential, DWORD fieldId,
                                            LPCWSTR item) = 0;
    virtual HRESULT SetFieldSubmitButton(ICredentialProviderCredential* credential, DWORD fieldId,
                                         DWORD adjacentTo) = 0;
    // Gives the credential the window to use as parent for windows of its own.
    virtual HRESULT OnCreatingWindow(HWND* window) = 0;

protected:
    // Protected and not virtual: the object cannot be deleted through this interface, only
    // released, and the method table gets no extra entry that COM callers do not expect.
    ~ICredentialProviderCredentialEvents() = default;
};

struct ICredentialProviderCredentialEvents2 : ICredentialProviderCredentialEvents {
    // Opens a group of changes that EndFieldUpdates closes, so that the host can show them
    // together; each begin needs its end.
    virtual HRESULT BeginFieldUpdates() = 0;
    virtual HRESULT EndFieldUpdates() = 0;
    virtual HRESULT SetFieldOptions(ICredentialProviderCredential* credential, DWORD fieldId,
                                    CREDENTIAL_PROVIDER_CREDENTIAL_FIELD_OPTIONS options) = 0;

protected:
    ~ICredentialProviderCredentialEvents2() = default;
};

// Texts handed out (string values, status texts, the SID) are CoTaskMem memory the caller frees.
struct ICredentialProviderCredential : IUnknown {
    // The credential keeps the events pointer beyond this call, so it takes a reference and gives
    // it back in UnAdvise.
    virtual HRESULT Advise(ICredentialProviderCredentialEvents* events) = 0;
    virtual HRESULT UnAdvise() = 0;
    // Setting the output to TRUE asks the host to go on to GetSerialization at once, without
    // waiting for a submit.
    virtual HRESULT SetSelected(BOOL* autoLogon) = 0;
    virtual HRESULT SetDeselected() = 0;
    virtual HRESULT GetFieldState(DWORD fieldId, CREDENTIAL_PROVIDER_FIELD_STATE* state,
                                  CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE* interactive) = 0;
    virtual HRESULT GetStringValue(DWORD fieldId, LPWSTR* value) = 0;
    virtual HRESULT GetBitmapValue(DWORD fieldId, HBITMAP* bitmap) = 0;
    virtual HRESULT GetCheckboxValue(DWORD fieldId, BOOL* checked, LPWSTR* label) = 0;
    virtual HRESULT GetSubmitButtonValue(DWORD fieldId, DWORD* adjacentTo) = 0;
    virtual HRESULT GetComboBoxValueCount(DWORD fieldId, DWORD* items, DWORD* selectedItem) = 0;
    virtual HRESULT GetComboBoxValueAt(DWORD fieldId, DWORD item, LPWSTR* value) = 0;
    virtual HRESULT SetStringValue(DWORD fieldId, LPCWSTR value) = 0;
    virtual HRESULT SetCheckboxValue(DWORD fieldId, BOOL checked) = 0;
    virtual HRESULT SetComboBoxSelectedValue(DWORD fieldId, DWORD selectedItem) = 0;
    virtual HRESULT CommandLinkClicked(DWORD fieldId) = 0;
    // Called when the user submits. The outputs belong together: the response says whether the
    // serialization is filled, and the text and icon tell the user why not.
    virtual HRESULT GetSerialization(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* response,
                                     CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* serialization,
                                     LPWSTR* statusText, CREDENTIAL_PROVIDER_STATUS_ICON* statusIcon) = 0;
    // Brings the outcome of the logon back to the credential, which may replace the message shown
    // for it.
    virtual HRESULT ReportResult(NTSTATUS status, NTSTATUS subStatus, LPWSTR* statusText,
                                 CREDENTIAL_PROVIDER_STATUS_ICON* statusIcon) = 0;

protected:
    ~ICredentialProviderCredential() = default;
};

struct ICredentialProviderCredential2 : ICredentialProviderCredential {
    virtual HRESULT GetUserSid(LPWSTR* sid) = 0;

protected:
    ~ICredentialProviderCredential2() = default;
};

struct ICredentialProviderEvents : IUnknown {
    // The context is the number the host passed to Advise, handed back so that it knows which
    // provider has changed and must be enumerated again.
    virtual HRESULT CredentialsChanged(UINT_PTR adviseContext) = 0;

protected:
    ~ICredentialProviderEvents() = default;
};

struct ICredentialProvider : IUnknown {
    // Comes before the fields and credentials are read, since a provider may offer different ones
    // for each scenario or refuse one with a failure code.
    virtual HRESULT SetUsageScenario(CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario, DWORD flags) = 0;
    virtual HRESULT SetSerialization(const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* serialization) = 0;
    virtual HRESULT Advise(ICredentialProviderEvents* events, UINT_PTR adviseContext) = 0;
    virtual HRESULT UnAdvise() = 0;
    virtual HRESULT GetFieldDescriptorCount(DWORD* count) = 0;
    // The provider allocates the record, hence the double pointer. Valid indexes run from 0 to one
    // below the count.
    virtual HRESULT GetFieldDescriptorAt(DWORD index, CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR** descriptor) = 0;
    // The default index is either below the count or CREDENTIAL_PROVIDER_NO_DEFAULT; the last
    // output asks for a logon with the default credential straight away.
    virtual HRESULT GetCredentialCount(DWORD* count, DWORD* defaultIndex, BOOL* autoLogonWithDefault) = 0;
    virtual HRESULT GetCredentialAt(DWORD index, ICredentialProviderCredential** credential) = 0;

protected:
    ~ICredentialProvider() = default;
};

struct ICredentialProviderUser;

// The users the logon screen shows; the providers only pass it on here.
struct ICredentialProviderUserArray : IUnknown {
    virtual HRESULT SetProviderFilter(REFGUID provider) = 0;
    virtual HRESULT GetAccountOptions(DWORD* options) = 0;
    virtual HRESULT GetCount(DWORD* count) = 0;
    virtual HRESULT GetAt(DWORD index, ICredentialProviderUser** user) = 0;

protected:
    ~ICredentialProviderUserArray() = default;
};

struct ICredentialProviderSetUserArray : IUnknown {
    // A separate interface, so a provider that does not need the users leaves it out and the host
    // finds that by QueryInterface.
    virtual HRESULT SetUserArray(ICredentialProviderUserArray* users) = 0;

protected:
    ~ICredentialProviderSetUserArray() = default;
};

struct ICredentialProviderFilter : IUnknown {
    // The ids and the answers are parallel arrays of count entries: setting allow[i] to FALSE
    // hides providers[i].
    virtual HRESULT Filter(CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario, DWORD flags, GUID* providers, BOOL* allow,
                           DWORD count) = 0;
    virtual HRESULT UpdateRemoteCredential(const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* in,
                                           CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* out) = 0;

protected:
    ~ICredentialProviderFilter() = default;
};

}  // namespace win
