// The Local Security Authority's policy object (ntsecapi), answered from the domain setting of
// platform/sysinfo. Only the local machine has one here.
#pragma once
#include "platform/security/Security.h"
#include "platform/sysinfo/Version.h"  // NTSTATUS

#include <cstddef>

namespace win {

using LSA_HANDLE = PVOID;
using PLSA_HANDLE = LSA_HANDLE*;

struct LSA_UNICODE_STRING {
    USHORT Length;         // bytes, without a terminator
    USHORT MaximumLength;  // bytes
    PWSTR Buffer;          // not necessarily terminated
};
using PLSA_UNICODE_STRING = LSA_UNICODE_STRING*;
using UNICODE_STRING = LSA_UNICODE_STRING;
using PUNICODE_STRING = LSA_UNICODE_STRING*;

struct LSA_OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    PLSA_UNICODE_STRING ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
};
using PLSA_OBJECT_ATTRIBUTES = LSA_OBJECT_ATTRIBUTES*;

constexpr ACCESS_MASK POLICY_VIEW_LOCAL_INFORMATION = 0x00000001;
constexpr ACCESS_MASK POLICY_VIEW_AUDIT_INFORMATION = 0x00000002;
constexpr ACCESS_MASK POLICY_GET_PRIVATE_INFORMATION = 0x00000004;
constexpr ACCESS_MASK POLICY_TRUST_ADMIN = 0x00000008;
constexpr ACCESS_MASK POLICY_CREATE_ACCOUNT = 0x00000010;
constexpr ACCESS_MASK POLICY_CREATE_SECRET = 0x00000020;
constexpr ACCESS_MASK POLICY_CREATE_PRIVILEGE = 0x00000040;
constexpr ACCESS_MASK POLICY_SET_DEFAULT_QUOTA_LIMITS = 0x00000080;
constexpr ACCESS_MASK POLICY_SET_AUDIT_REQUIREMENTS = 0x00000100;
constexpr ACCESS_MASK POLICY_AUDIT_LOG_ADMIN = 0x00000200;
constexpr ACCESS_MASK POLICY_SERVER_ADMIN = 0x00000400;
constexpr ACCESS_MASK POLICY_LOOKUP_NAMES = 0x00000800;
constexpr ACCESS_MASK POLICY_NOTIFICATION = 0x00001000;
constexpr ACCESS_MASK POLICY_ALL_ACCESS = 0x000F0FFF;
constexpr ACCESS_MASK POLICY_READ = 0x00020006;
constexpr ACCESS_MASK POLICY_EXECUTE = 0x00020801;

constexpr NTSTATUS STATUS_ACCESS_DENIED = static_cast<NTSTATUS>(0xC0000022u);
constexpr NTSTATUS STATUS_INVALID_HANDLE = static_cast<NTSTATUS>(0xC0000008u);
constexpr NTSTATUS STATUS_NO_MEMORY = static_cast<NTSTATUS>(0xC0000017u);
constexpr NTSTATUS STATUS_NOT_SUPPORTED = static_cast<NTSTATUS>(0xC00000BBu);
constexpr NTSTATUS RPC_NT_SERVER_UNAVAILABLE = static_cast<NTSTATUS>(0xC0020017u);
constexpr DWORD RPC_S_SERVER_UNAVAILABLE = 1722;

enum POLICY_INFORMATION_CLASS {
    PolicyPrimaryDomainInformation = 3,
    PolicyAccountDomainInformation = 5,
    PolicyDnsDomainInformation = 12,
};
struct POLICY_PRIMARY_DOMAIN_INFO {
    LSA_UNICODE_STRING Name;
    PSID Sid;  // null in a workgroup
};
struct POLICY_ACCOUNT_DOMAIN_INFO {
    LSA_UNICODE_STRING DomainName;
    PSID DomainSid;
};
struct POLICY_DNS_DOMAIN_INFO {
    LSA_UNICODE_STRING Name;
    LSA_UNICODE_STRING DnsDomainName;
    LSA_UNICODE_STRING DnsForestName;
    GUID DomainGuid;
    PSID Sid;
};

// Everyone may open the policy for viewing and look-ups; other rights need an administrator
// (STATUS_ACCESS_DENIED). Another machine answers RPC_NT_SERVER_UNAVAILABLE.
NTSTATUS LsaOpenPolicy(PLSA_UNICODE_STRING system, PLSA_OBJECT_ATTRIBUTES attributes, ACCESS_MASK access,
                       PLSA_HANDLE policy);
NTSTATUS LsaClose(LSA_HANDLE handle);
// Needs POLICY_VIEW_LOCAL_INFORMATION; the answer is freed with LsaFreeMemory.
NTSTATUS LsaQueryInformationPolicy(LSA_HANDLE policy, POLICY_INFORMATION_CLASS infoClass, PVOID* buffer);
NTSTATUS LsaFreeMemory(PVOID buffer);
ULONG LsaNtStatusToWinError(NTSTATUS status);

// Authentication packages through an untrusted connection to the authority.
constexpr NTSTATUS STATUS_NO_SUCH_PACKAGE = static_cast<NTSTATUS>(0xC00000FEu);
struct LSA_STRING {
    USHORT Length;         // bytes, without a terminator
    USHORT MaximumLength;  // bytes
    char* Buffer;
};
using PLSA_STRING = LSA_STRING*;
// The fixed id this machine gives the "Negotiate" package (the only one it knows).
constexpr ULONG KES_NEGOTIATE_PACKAGE_ID = 0x4E45;
// Any caller; the handle is given back with LsaDeregisterLogonProcess.
NTSTATUS LsaConnectUntrusted(PHANDLE lsaHandle);
// "Negotiate" (any case); another name STATUS_NO_SUCH_PACKAGE, a handle not from
// LsaConnectUntrusted STATUS_INVALID_HANDLE.
NTSTATUS LsaLookupAuthenticationPackage(HANDLE lsaHandle, PLSA_STRING packageName, ULONG* packageId);
NTSTATUS LsaDeregisterLogonProcess(HANDLE lsaHandle);

// Kerberos logon messages, in their 64-bit layout: the counted strings' buffers are pointers,
// or offsets from the message's start in the packed form the logon screen hands over.
enum KERB_LOGON_SUBMIT_TYPE {
    KerbInteractiveLogon = 2,
    KerbSmartCardLogon = 6,
    KerbWorkstationUnlockLogon = 7,
};
struct KERB_INTERACTIVE_LOGON {
    KERB_LOGON_SUBMIT_TYPE MessageType;
    UNICODE_STRING LogonDomainName;
    UNICODE_STRING UserName;
    UNICODE_STRING Password;
};
struct KERB_INTERACTIVE_UNLOCK_LOGON {
    KERB_INTERACTIVE_LOGON Logon;
    LUID LogonId;
};
static_assert(sizeof(KERB_INTERACTIVE_UNLOCK_LOGON) == 64);
static_assert(offsetof(KERB_INTERACTIVE_UNLOCK_LOGON, Logon.LogonDomainName) == 8);
static_assert(offsetof(KERB_INTERACTIVE_UNLOCK_LOGON, Logon.UserName) == 24);
static_assert(offsetof(KERB_INTERACTIVE_UNLOCK_LOGON, Logon.Password) == 40);
static_assert(offsetof(KERB_INTERACTIVE_UNLOCK_LOGON, LogonId) == 56);

}  // namespace win
