// The Windows Firewall's COM classes (hnetcfg's netfw): the older profile interfaces
// (NetFwMgr, its local policy and current profile, the globally open ports and the
// authorized applications) and the newer policy with its rules (NetFwPolicy2, NetFwRule).
// Made with CoCreateInstance; IUnknown-shaped with the Win32 property forms (get_/put_, BSTR,
// VARIANT_BOOL, HRESULTs).
//
// The rules live under the platform root (firewall/rules, see FirewallModel.h) so that every
// process of a root sees the same firewall. A collection lookup of a missing item answers
// HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) (0x80070002), as Windows does. An object that a
// collection hands out is live: its reads and writes go to the stored entry (and answer
// 0x80070002 once the entry is gone); an object made with CoCreateInstance holds its own
// values until it is added, which copies them.
//
// The open ports and the authorized applications belong to the whole machine here, not to one
// profile; the profile interface switches the current profile's settings.
#pragma once
#include "platform/com/Com.h"
#include "platform/com/OleAuto.h"

namespace win {

inline constexpr CLSID CLSID_NetFwMgr = {0x304CE942, 0x6E39, 0x40D8, {0x94, 0x3A, 0xB9, 0x13, 0xC4, 0x0C, 0x9C, 0xD4}};
inline constexpr CLSID CLSID_NetFwOpenPort = {
    0x0CA545C6, 0x37AD, 0x4A6C, {0xBF, 0x92, 0x9F, 0x76, 0x10, 0x06, 0x7E, 0xF5}};
inline constexpr CLSID CLSID_NetFwAuthorizedApplication = {
    0xEC9846B3, 0x2762, 0x4A6B, {0xA2, 0x14, 0x6A, 0xCB, 0x60, 0x34, 0x62, 0xD2}};
inline constexpr CLSID CLSID_NetFwPolicy2 = {
    0xE2B3C97F, 0x6AE1, 0x41AC, {0x81, 0x7A, 0xF6, 0xF9, 0x21, 0x66, 0xD7, 0xDD}};
inline constexpr CLSID CLSID_NetFwRule = {0x2C5BC43E, 0x3369, 0x4C33, {0xAB, 0x0C, 0xBE, 0x94, 0x69, 0x67, 0x7A, 0xF4}};

inline constexpr IID IID_INetFwMgr = {0xF7898AF5, 0xCAC4, 0x4632, {0xA2, 0xEC, 0xDA, 0x06, 0xE5, 0x11, 0x1A, 0xF2}};
inline constexpr IID IID_INetFwPolicy = {0xD46D2478, 0x9AC9, 0x4008, {0x9D, 0xC7, 0x55, 0x63, 0xCE, 0x55, 0x36, 0xCC}};
inline constexpr IID IID_INetFwProfile = {0x174A0DDA, 0xE9F9, 0x449D, {0x99, 0x3B, 0x21, 0xAB, 0x66, 0x7C, 0xA4, 0x56}};
inline constexpr IID IID_INetFwOpenPorts = {
    0xC0E9D7FA, 0xE07E, 0x430A, {0xB1, 0x9A, 0x09, 0x0C, 0xE8, 0x2D, 0x92, 0xE2}};
inline constexpr IID IID_INetFwOpenPort = {0xE0483BA0, 0x47FF, 0x4D9C, {0xA6, 0xD6, 0x77, 0x41, 0xD0, 0xB1, 0x95, 0xF7}};
inline constexpr IID IID_INetFwAuthorizedApplications = {
    0x644EFD52, 0xCCF9, 0x486C, {0x97, 0xA2, 0x39, 0xF3, 0x52, 0x57, 0x0B, 0x30}};
inline constexpr IID IID_INetFwAuthorizedApplication = {
    0xB5E64FFA, 0xC2C5, 0x444E, {0xA3, 0x01, 0xFB, 0x5E, 0x00, 0x01, 0x80, 0x50}};
inline constexpr IID IID_INetFwPolicy2 = {0x98325047, 0xC671, 0x4174, {0x8D, 0x81, 0xDE, 0xFC, 0xD3, 0xF0, 0x31, 0x86}};
inline constexpr IID IID_INetFwRules = {0x9C4C6277, 0x5027, 0x441E, {0xAF, 0xAE, 0xCA, 0x1F, 0x54, 0x2D, 0xA0, 0x09}};
inline constexpr IID IID_INetFwRule = {0xAF230D27, 0xBABA, 0x4E42, {0xAC, 0xED, 0xF5, 0x24, 0xF2, 0x2C, 0xFC, 0xE2}};

enum NET_FW_IP_PROTOCOL : LONG {
    NET_FW_IP_PROTOCOL_TCP = 6,
    NET_FW_IP_PROTOCOL_UDP = 17,
    NET_FW_IP_PROTOCOL_ANY = 256,
};

enum NET_FW_PROFILE_TYPE2 : LONG {
    NET_FW_PROFILE2_DOMAIN = 0x1,
    NET_FW_PROFILE2_PRIVATE = 0x2,
    NET_FW_PROFILE2_PUBLIC = 0x4,
    NET_FW_PROFILE2_ALL = 0x7FFFFFFF,
};

enum NET_FW_ACTION : LONG {
    NET_FW_ACTION_BLOCK = 0,
    NET_FW_ACTION_ALLOW = 1,
};

// 0x80070002: the collection holds no such port, program or rule.
inline constexpr HRESULT FW_E_NOT_FOUND = static_cast<HRESULT>(0x80070002u);

struct INetFwOpenPort : IUnknown {
    virtual HRESULT get_Name(BSTR* name) = 0;
    virtual HRESULT put_Name(BSTR name) = 0;
    virtual HRESULT get_Port(LONG* portNumber) = 0;
    virtual HRESULT put_Port(LONG portNumber) = 0;  // 1 to 65535
    virtual HRESULT get_Protocol(NET_FW_IP_PROTOCOL* ipProtocol) = 0;
    virtual HRESULT put_Protocol(NET_FW_IP_PROTOCOL ipProtocol) = 0;  // TCP or UDP
    virtual HRESULT get_Enabled(VARIANT_BOOL* enabled) = 0;
    virtual HRESULT put_Enabled(VARIANT_BOOL enabled) = 0;

protected:
    ~INetFwOpenPort() = default;
};

struct INetFwOpenPorts : IUnknown {
    // A port with a name; an entry of the same port and protocol is replaced.
    virtual HRESULT Add(INetFwOpenPort* port) = 0;
    virtual HRESULT Remove(LONG portNumber, NET_FW_IP_PROTOCOL ipProtocol) = 0;
    virtual HRESULT Item(LONG portNumber, NET_FW_IP_PROTOCOL ipProtocol, INetFwOpenPort** openPort) = 0;

protected:
    ~INetFwOpenPorts() = default;
};

struct INetFwAuthorizedApplication : IUnknown {
    virtual HRESULT get_Name(BSTR* name) = 0;
    virtual HRESULT put_Name(BSTR name) = 0;
    virtual HRESULT get_ProcessImageFileName(BSTR* imageFileName) = 0;
    virtual HRESULT put_ProcessImageFileName(BSTR imageFileName) = 0;
    virtual HRESULT get_Enabled(VARIANT_BOOL* enabled) = 0;
    virtual HRESULT put_Enabled(VARIANT_BOOL enabled) = 0;

protected:
    ~INetFwAuthorizedApplication() = default;
};

// Keyed by the image file name, compared without regard to case.
struct INetFwAuthorizedApplications : IUnknown {
    virtual HRESULT Add(INetFwAuthorizedApplication* app) = 0;  // name and path; the same path is replaced
    virtual HRESULT Remove(BSTR imageFileName) = 0;
    virtual HRESULT Item(BSTR imageFileName, INetFwAuthorizedApplication** app) = 0;

protected:
    ~INetFwAuthorizedApplications() = default;
};

struct INetFwProfile : IUnknown {
    virtual HRESULT get_FirewallEnabled(VARIANT_BOOL* enabled) = 0;
    virtual HRESULT put_FirewallEnabled(VARIANT_BOOL enabled) = 0;
    virtual HRESULT get_ExceptionsNotAllowed(VARIANT_BOOL* notAllowed) = 0;
    virtual HRESULT put_ExceptionsNotAllowed(VARIANT_BOOL notAllowed) = 0;
    virtual HRESULT get_NotificationsDisabled(VARIANT_BOOL* disabled) = 0;
    virtual HRESULT put_NotificationsDisabled(VARIANT_BOOL disabled) = 0;
    virtual HRESULT get_UnicastResponsesToMulticastBroadcastDisabled(VARIANT_BOOL* disabled) = 0;
    virtual HRESULT put_UnicastResponsesToMulticastBroadcastDisabled(VARIANT_BOOL disabled) = 0;
    virtual HRESULT get_GloballyOpenPorts(INetFwOpenPorts** openPorts) = 0;
    virtual HRESULT get_AuthorizedApplications(INetFwAuthorizedApplications** apps) = 0;

protected:
    ~INetFwProfile() = default;
};

struct INetFwPolicy : IUnknown {
    // Fails with the model's error when the stored rules cannot be read.
    virtual HRESULT get_CurrentProfile(INetFwProfile** profile) = 0;

protected:
    ~INetFwPolicy() = default;
};

struct INetFwMgr : IUnknown {
    virtual HRESULT get_LocalPolicy(INetFwPolicy** localPolicy) = 0;

protected:
    ~INetFwMgr() = default;
};

struct INetFwRule : IUnknown {
    virtual HRESULT get_Name(BSTR* name) = 0;
    virtual HRESULT put_Name(BSTR name) = 0;
    virtual HRESULT get_Description(BSTR* desc) = 0;
    virtual HRESULT put_Description(BSTR desc) = 0;
    virtual HRESULT get_ApplicationName(BSTR* imageFileName) = 0;
    virtual HRESULT put_ApplicationName(BSTR imageFileName) = 0;
    virtual HRESULT get_Protocol(LONG* protocol) = 0;
    virtual HRESULT put_Protocol(LONG protocol) = 0;  // 0 to 256 (256: any)
    virtual HRESULT get_Enabled(VARIANT_BOOL* enabled) = 0;
    virtual HRESULT put_Enabled(VARIANT_BOOL enabled) = 0;
    virtual HRESULT get_Grouping(BSTR* context) = 0;
    virtual HRESULT put_Grouping(BSTR context) = 0;
    virtual HRESULT get_Profiles(LONG* profileTypesBitmask) = 0;
    virtual HRESULT put_Profiles(LONG profileTypesBitmask) = 0;
    virtual HRESULT get_Action(NET_FW_ACTION* action) = 0;
    virtual HRESULT put_Action(NET_FW_ACTION action) = 0;

protected:
    ~INetFwRule() = default;
};

// Rule names need not be unique, as on Windows: Item finds the first rule of the name (without
// regard to case) and Remove removes every rule of it.
struct INetFwRules : IUnknown {
    virtual HRESULT Add(INetFwRule* rule) = 0;  // needs a name
    virtual HRESULT Remove(BSTR name) = 0;
    virtual HRESULT Item(BSTR name, INetFwRule** rule) = 0;

protected:
    ~INetFwRules() = default;
};

struct INetFwPolicy2 : IUnknown {
    // One profile type; E_INVALIDARG for a mask.
    virtual HRESULT get_FirewallEnabled(NET_FW_PROFILE_TYPE2 profileType, VARIANT_BOOL* enabled) = 0;
    // One type or a mask of them (NET_FW_PROFILE2_ALL: every profile).
    virtual HRESULT put_FirewallEnabled(NET_FW_PROFILE_TYPE2 profileType, VARIANT_BOOL enabled) = 0;
    virtual HRESULT get_Rules(INetFwRules** rules) = 0;

protected:
    ~INetFwPolicy2() = default;
};

namespace test {
// Stops (or starts again) the firewall service of the platform root, for every process: while it
// is stopped the manager and policy classes fail to be made with
// HRESULT_FROM_WIN32(ERROR_SERVICE_NOT_ACTIVE). Kept as the line "service=stopped" of the root's
// firewall settings.
void SetFirewallServiceStopped(bool stopped);
}  // namespace test

namespace detail {
// The class factories behind CoCreateInstance for the five firewall classes; false for any
// other class.
bool IsFirewallClass(REFCLSID clsid);
HRESULT CreateFirewallObject(REFCLSID clsid, REFIID riid, void** object);
}  // namespace detail

}  // namespace win
