// The machine's place in a network: workgroup or domain member, as the domain setting
// <root>/sysinfo/domain says (keys: workgroup; or domain (DNS name), flat, forest, controller).
// Without the setting the machine is in the workgroup "WORKGROUP". Also the directory and
// network-management look-ups built on it (netapi32), and the disk shares (recorded, not served).
#pragma once
#include "platform/net/NetBios.h"  // NET_API_STATUS, NetApiBufferFree
#include "platform/rt/WinError.h"
#include "platform/rt/WinTypes.h"

#include <string>
#include <vector>

namespace win {

using LMSTR = LPWSTR;
// The netapi32 status codes of every area (domain, accounts, join), defined here once.
constexpr NET_API_STATUS NERR_Success = 0;
constexpr NET_API_STATUS NERR_UnknownDevDir = 2116;
constexpr NET_API_STATUS NERR_DuplicateShare = 2118;
constexpr NET_API_STATUS NERR_InternalError = 2140;
constexpr NET_API_STATUS NERR_BadUsername = 2202;
constexpr NET_API_STATUS NERR_GroupNotFound = 2220;
constexpr NET_API_STATUS NERR_UserNotFound = 2221;
constexpr NET_API_STATUS NERR_GroupExists = 2223;
constexpr NET_API_STATUS NERR_UserExists = 2224;
constexpr NET_API_STATUS NERR_NetNameNotFound = 2310;
constexpr NET_API_STATUS NERR_SetupAlreadyJoined = 2691;
constexpr DWORD PLATFORM_ID_NT = 500;

// dsrole
enum DSROLE_MACHINE_ROLE {
    DsRole_RoleStandaloneWorkstation,
    DsRole_RoleMemberWorkstation,
    DsRole_RoleStandaloneServer,
    DsRole_RoleMemberServer,
    DsRole_RoleBackupDomainController,
    DsRole_RolePrimaryDomainController
};
enum DSROLE_PRIMARY_DOMAIN_INFO_LEVEL { DsRolePrimaryDomainInfoBasic = 1 };
constexpr ULONG DSROLE_PRIMARY_DOMAIN_GUID_PRESENT = 0x01000000;
struct DSROLE_PRIMARY_DOMAIN_INFO_BASIC {
    DSROLE_MACHINE_ROLE MachineRole;
    ULONG Flags;
    LPWSTR DomainNameFlat;
    LPWSTR DomainNameDns;     // null in a workgroup
    LPWSTR DomainForestName;  // null in a workgroup
    GUID DomainGuid;
};
// Only the local machine (server null or its own name); ERROR_BAD_NETPATH otherwise.
DWORD DsRoleGetPrimaryDomainInformation(LPCWSTR server, DSROLE_PRIMARY_DOMAIN_INFO_LEVEL level, BYTE** buffer);
void DsRoleFreeMemory(PVOID buffer);

struct DOMAIN_CONTROLLER_INFOW {
    LPWSTR DomainControllerName;  // "\\dc1.corp.example.com"
    LPWSTR DomainControllerAddress;
    ULONG DomainControllerAddressType;
    GUID DomainGuid;
    LPWSTR DomainName;
    LPWSTR DnsForestName;
    ULONG Flags;
    LPWSTR DcSiteName;
    LPWSTR ClientSiteName;
};
using PDOMAIN_CONTROLLER_INFOW = DOMAIN_CONTROLLER_INFOW*;
constexpr ULONG DS_INET_ADDRESS = 1;
constexpr ULONG DS_NETBIOS_ADDRESS = 2;
constexpr ULONG DS_IS_FLAT_NAME = 0x00010000;
constexpr ULONG DS_IS_DNS_NAME = 0x00020000;
constexpr ULONG DS_RETURN_DNS_NAME = 0x40000000;
constexpr ULONG DS_RETURN_FLAT_NAME = 0x80000000;
constexpr ULONG DS_PDC_REQUIRED = 0x00000080;  // the domain's one controller is its primary one
// ERROR_NO_SUCH_DOMAIN outside a domain; freed with NetApiBufferFree.
DWORD DsGetDcNameW(LPCWSTR computer, LPCWSTR domain, GUID* guid, LPCWSTR site, ULONG flags,
                   PDOMAIN_CONTROLLER_INFOW* info);

// netapi32
struct WKSTA_INFO_100 {
    DWORD wki100_platform_id;
    LMSTR wki100_computername;
    LMSTR wki100_langroup;  // the domain's flat name, or the workgroup
    DWORD wki100_ver_major;
    DWORD wki100_ver_minor;
};
NET_API_STATUS NetWkstaGetInfo(LMSTR server, DWORD level, LPBYTE* buffer);  // level 100 only

struct SERVER_INFO_100 {
    DWORD sv100_platform_id;
    LMSTR sv100_name;
};
// Level 100 only; anyone may ask. Only this machine answers (null, "", "\\NAME", the host name);
// any other server is unreachable here and answers ERROR_BAD_NETPATH, as an unknown server does.
NET_API_STATUS NetServerGetInfo(LMSTR server, DWORD level, LPBYTE* buffer);

constexpr DWORD USER_PRIV_GUEST = 0;
constexpr DWORD USER_PRIV_USER = 1;
constexpr DWORD USER_PRIV_ADMIN = 2;
constexpr DWORD UF_SCRIPT = 0x0001;
constexpr DWORD UF_NORMAL_ACCOUNT = 0x0200;
// The level-4 record. For a Linux user or the process's identity only the name, privilege
// level, home folder, full name and flags are filled; every other field is zero.
struct USER_INFO_4 {
    LMSTR usri4_name;
    LMSTR usri4_password;  // always null
    DWORD usri4_password_age;
    DWORD usri4_priv;
    LMSTR usri4_home_dir;
    LMSTR usri4_comment;
    DWORD usri4_flags;
    LMSTR usri4_script_path;
    DWORD usri4_auth_flags;
    LMSTR usri4_full_name;
    LMSTR usri4_usr_comment;
    LMSTR usri4_parms;
    LMSTR usri4_workstations;
    DWORD usri4_last_logon;
    DWORD usri4_last_logoff;
    DWORD usri4_acct_expires;
    DWORD usri4_max_storage;
    DWORD usri4_units_per_week;
    LPBYTE usri4_logon_hours;
    DWORD usri4_bad_pw_count;
    DWORD usri4_num_logons;
    LMSTR usri4_logon_server;
    DWORD usri4_country_code;
    DWORD usri4_code_page;
    PVOID usri4_user_sid;  // a PSID; always null
    DWORD usri4_primary_group_id;
    LMSTR usri4_profile;
    LMSTR usri4_home_dir_drive;
    DWORD usri4_password_expired;
};
// Level 4 only, this machine only. The accounts are the identity the process acts as (a test
// identity included; its administrator flag gives USER_PRIV_ADMIN), the Linux users (root
// is USER_PRIV_ADMIN, every other user USER_PRIV_USER), and then the accounts of the machine's
// database (sysinfo/Accounts.h, every field as stored, the password null); names compare
// without case. Any other name answers NERR_UserNotFound. Freed with NetApiBufferFree.
NET_API_STATUS NetUserGetInfo(LPCWSTR server, LPCWSTR userName, DWORD level, LPBYTE* buffer);

constexpr DWORD STYPE_DISKTREE = 0;
struct SHARE_INFO_2 {
    LMSTR shi2_netname;
    DWORD shi2_type;
    LMSTR shi2_remark;
    DWORD shi2_permissions;
    DWORD shi2_max_uses;
    DWORD shi2_current_uses;
    LMSTR shi2_path;
    LMSTR shi2_passwd;
};
// Level 2 only. Administrators only (ERROR_ACCESS_DENIED); the folder must exist
// (NERR_UnknownDevDir); a share of that name (any case) answers NERR_DuplicateShare.
NET_API_STATUS NetShareAdd(LMSTR server, DWORD level, LPBYTE buffer, LPDWORD parmErr);
NET_API_STATUS NetShareSetInfo(LMSTR server, LMSTR netName, DWORD level, LPBYTE buffer, LPDWORD parmErr);

enum NETSETUP_JOIN_STATUS { NetSetupUnknownStatus = 0, NetSetupUnjoined, NetSetupWorkgroupName, NetSetupDomainName };
using PNETSETUP_JOIN_STATUS = NETSETUP_JOIN_STATUS*;
// The workgroup or the domain's flat name; *nameBuffer is freed with NetApiBufferFree.
NET_API_STATUS NetGetJoinInformation(LPCWSTR server, LPWSTR* nameBuffer, PNETSETUP_JOIN_STATUS status);
// secur32
enum EXTENDED_NAME_FORMAT { NameUnknown = 0, NameFullyQualifiedDN = 1, NameSamCompatible = 2 };
// The computer account's name in the domain: NameFullyQualifiedDN is "CN=<computer>,<container>,
// DC=<label>,..." (container: the setting's "computerou", else "CN=Computers"),
// NameSamCompatible "FLAT\COMPUTER$". *size counts characters with the terminator; a null or
// short buffer gives FALSE, ERROR_MORE_DATA and the size needed. Outside a domain FALSE with
// ERROR_NO_SUCH_DOMAIN.
BOOLEAN GetComputerObjectNameW(EXTENDED_NAME_FORMAT format, LPWSTR buffer, ULONG* size);

namespace detail {
struct DomainSetting {
    bool joined = false;
    std::u16string workgroup = u"WORKGROUP";
    std::u16string dnsName;      // corp.example.com
    std::u16string flatName;     // CORP (default: the DNS name's first label, upper case)
    std::u16string forestName;   // default: the DNS name
    std::u16string controller;   // default: "dc." + the DNS name
    std::u16string computerContainer = u"CN=Computers";  // where the computer account is
};
DomainSetting CurrentDomainSetting();
bool IsLocalServerName(LPCWSTR server);

struct ShareRecord {
    std::u16string name, remark, path;
    DWORD type = 0, permissions = 0, maxUses = 0;
};
std::vector<ShareRecord> ReadShares();
}  // namespace detail

namespace test {
// Writes the domain setting of the current root: a workgroup, or a domain when dnsName is set.
bool WriteDomainSetting(const detail::DomainSetting& setting);
}  // namespace test

}  // namespace win
