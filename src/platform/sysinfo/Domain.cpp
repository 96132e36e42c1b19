/*
 * Answers the domain, workstation, server, user and share calls for the local machine from
 * settings, the current identity and the account databases. The query calls follow one path: check
 * the arguments, accept only a server name that means this machine, read the domain setting or
 * account, then return the result. Most results are a single heap block, in which a record is
 * followed by the texts it points to, built by one packing helper. Shares are kept as a list that
 * is read, changed and written back whole under a lock.
 */
#include "platform/sysinfo/Domain.h"

#include "platform/file/Path.h"
#include "platform/security/Identity.h"
#include "platform/sysinfo/Accounts.h"
#include "platform/sysinfo/ComputerName.h"
#include "platform/sysinfo/Settings.h"
#include "platform/sysinfo/Version.h"
#include "platform/text/Text.h"

#include <pwd.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace win {
namespace {

std::u16string Upper(std::u16string s) {
    for (auto& c : s) c = towupper(c);
    return s;
}

// One heap block: the record first, then the texts it points to. Freed with free().
class Packer {
public:
    // The calls have a fixed order: Add for each text, Build once, then Put for each text added.
    // Build sizes the block from the Adds and Put does not check the room left, so a Put without
    // its own Add would write past the end.
    explicit Packer(std::size_t recordSize) : m_record(recordSize) {}
    // Only the pointer is kept, so the string must stay alive and unchanged until its Put.
    void Add(const std::u16string* text) { m_texts.push_back(text); }
    BYTE* Build() {
        std::size_t size = m_record;
        for (auto* t : m_texts)
            if (t) size += (t->size() + 1) * sizeof(WCHAR);
        // Zeroed memory means that record fields a caller does not fill read as null or 0. For a
        // 24-byte record with the texts CORP and PC1 the size is 24 + 10 + 8 = 42 bytes.
        m_block = static_cast<BYTE*>(std::calloc(1, size));
        m_next = m_block ? m_block + m_record : nullptr;
        return m_block;
    }
    // Copies the text with its terminator behind the previous one. The address returned lies
    // inside the block, so freeing the block releases the texts as well.
    LPWSTR Put(const std::u16string* text) {
        if (!text || !m_next) return nullptr;
        auto* out = reinterpret_cast<LPWSTR>(m_next);
        std::memcpy(out, text->c_str(), (text->size() + 1) * sizeof(WCHAR));
        m_next += (text->size() + 1) * sizeof(WCHAR);
        return out;
    }

private:
    std::size_t m_record;
    std::vector<const std::u16string*> m_texts;
    BYTE* m_block = nullptr;
    BYTE* m_next = nullptr;
};

std::mutex g_shareLock;

// The keys must stay the same as those ReadShares looks up.
detail::SettingSection ShareSection(const detail::ShareRecord& r) {
    return {"share",
            {{"name", Utf16ToUtf8(r.name)},
             {"remark", Utf16ToUtf8(r.remark)},
             {"path", Utf16ToUtf8(r.path)},
             {"type", std::to_string(r.type)},
             {"permissions", std::to_string(r.permissions)},
             {"maxuses", std::to_string(r.maxUses)}}};
}

// A null pointer becomes an empty text, because constructing a string from null is undefined.
std::u16string Text(LPCWSTR p) { return p ? std::u16string(p) : std::u16string(); }

}  // namespace

detail::DomainSetting detail::CurrentDomainSetting() {
    DomainSetting d;
    auto sections = ReadSettings("domain");
    if (sections.empty()) return d;
    const SettingSection& s = sections.front();
    d.dnsName = Utf8ToUtf16(s.Get("domain"));
    // A non-empty domain key alone decides that the machine is joined; the other names are
    // optional and derived from it. For corp.example.com they are CORP, corp.example.com as the
    // forest and dc.corp.example.com as the controller.
    if (!d.dnsName.empty()) {
        d.joined = true;
        d.flatName = Utf8ToUtf16(s.Get("flat"));
        if (d.flatName.empty()) d.flatName = Upper(d.dnsName.substr(0, d.dnsName.find(u'.')));
        d.forestName = Utf8ToUtf16(s.Get("forest"));
        if (d.forestName.empty()) d.forestName = d.dnsName;
        d.controller = Utf8ToUtf16(s.Get("controller"));
        if (d.controller.empty()) d.controller = u"dc." + d.dnsName;
        // Tested with Has and not for emptiness, so a key that is present with an empty value
        // still replaces the default container.
        if (s.Has("computerou")) d.computerContainer = Utf8ToUtf16(s.Get("computerou"));
        // A joined machine has no workgroup, so the default one must not survive here.
        d.workgroup.clear();
    } else if (s.Has("workgroup")) {
        d.workgroup = Utf8ToUtf16(s.Get("workgroup"));
    }
    return d;
}

bool detail::IsLocalServerName(LPCWSTR server) {
    // A null or empty server means this machine, as in the Windows network calls.
    if (!server || !*server) return true;
    std::u16string name(server);
    while (!name.empty() && name.front() == u'\\') name.erase(0, 1);
    // Leading backslashes are gone by now, so \\PC1 is compared as PC1. The NetBIOS form has at
    // most 15 characters and the host name has the whole label, so a long name matches in both
    // spellings; a dotted full name does not match.
    return _wcsicmp(name.c_str(), NetBiosName().c_str()) == 0 || _wcsicmp(name.c_str(), HostName().c_str()) == 0 ||
           name == u"." || _wcsicmp(name.c_str(), u"localhost") == 0;
}

DWORD DsRoleGetPrimaryDomainInformation(LPCWSTR server, DSROLE_PRIMARY_DOMAIN_INFO_LEVEL level, BYTE** buffer) {
    if (!buffer) return ERROR_INVALID_PARAMETER;
    if (level != DsRolePrimaryDomainInfoBasic) return ERROR_INVALID_PARAMETER;
    if (!detail::IsLocalServerName(server)) return ERROR_BAD_NETPATH;
    const detail::DomainSetting d = detail::CurrentDomainSetting();
    // Every product type other than workstation counts as a server, so the roles answered below
    // are member or standalone, never domain controller.
    const bool server_ = detail::CurrentWindowsVersion().productType != VER_NT_WORKSTATION;
    Packer p(sizeof(DSROLE_PRIMARY_DOMAIN_INFO_BASIC));
    // Refers to a member of d, so d has to live until the last Put.
    const std::u16string& flat = d.joined ? d.flatName : d.workgroup;
    p.Add(&flat);
    // Outside a domain the DNS and forest fields stay null from the zeroed block. This condition
    // and the one around the matching Puts have to stay the same.
    if (d.joined) {
        p.Add(&d.dnsName);
        p.Add(&d.forestName);
    }
    auto* info = reinterpret_cast<DSROLE_PRIMARY_DOMAIN_INFO_BASIC*>(p.Build());
    if (!info) return ERROR_NOT_ENOUGH_MEMORY;
    info->MachineRole = d.joined ? (server_ ? DsRole_RoleMemberServer : DsRole_RoleMemberWorkstation)
                                 : (server_ ? DsRole_RoleStandaloneServer : DsRole_RoleStandaloneWorkstation);
    info->DomainNameFlat = p.Put(&flat);
    if (d.joined) {
        info->DomainNameDns = p.Put(&d.dnsName);
        info->DomainForestName = p.Put(&d.forestName);
    }
    *buffer = reinterpret_cast<BYTE*>(info);
    return ERROR_SUCCESS;
}

// Pairs with the calloc in Packer::Build; one call releases the record and its texts.
void DsRoleFreeMemory(PVOID buffer) { std::free(buffer); }

DWORD DsGetDcNameW(LPCWSTR computer, LPCWSTR domain, GUID* guid, LPCWSTR site, ULONG flags,
                   PDOMAIN_CONTROLLER_INFOW* info) {
    (void)guid;
    (void)site;
    (void)flags;
    if (!info) return ERROR_INVALID_PARAMETER;
    if (!detail::IsLocalServerName(computer)) return ERROR_BAD_NETPATH;
    const detail::DomainSetting d = detail::CurrentDomainSetting();
    if (!d.joined) return ERROR_NO_SUCH_DOMAIN;
    // Null or empty asks for the machine's own domain. Otherwise the DNS name or the flat name may
    // be given, in any case; another domain is not looked up.
    if (domain && *domain && _wcsicmp(domain, d.dnsName.c_str()) != 0 && _wcsicmp(domain, d.flatName.c_str()) != 0)
        return ERROR_NO_SUCH_DOMAIN;
    // The controller setting holds the bare host name; the two leading backslashes are added here.
    const std::u16string controller = u"\\\\" + d.controller;
    const std::u16string site_ = u"Default-First-Site-Name";
    Packer p(sizeof(DOMAIN_CONTROLLER_INFOW));
    // The controller and site names are listed twice because two fields carry each of them, and
    // each field gets its own copy.
    for (auto* t : {&controller, &controller, &d.dnsName, &d.forestName, &site_, &site_}) p.Add(t);
    auto* out = reinterpret_cast<DOMAIN_CONTROLLER_INFOW*>(p.Build());
    if (!out) return ERROR_NOT_ENOUGH_MEMORY;
    out->DomainControllerName = p.Put(&controller);
    out->DomainControllerAddress = p.Put(&controller);
    out->DomainControllerAddressType = DS_INET_ADDRESS;
    out->DomainName = p.Put(&d.dnsName);
    out->DnsForestName = p.Put(&d.forestName);
    out->DcSiteName = p.Put(&site_);
    out->ClientSiteName = p.Put(&site_);
    *info = out;
    return ERROR_SUCCESS;
}

NET_API_STATUS NetWkstaGetInfo(LMSTR server, DWORD level, LPBYTE* buffer) {
    // The checks run in this order: buffer, level, server name. *buffer is written only when the
    // record is complete, so after a failure it still holds what the caller had there.
    if (!buffer) return ERROR_INVALID_PARAMETER;
    if (level != 100) return ERROR_INVALID_LEVEL;
    if (!detail::IsLocalServerName(server)) return ERROR_BAD_NETPATH;
    const detail::DomainSetting d = detail::CurrentDomainSetting();
    const std::u16string computer = detail::NetBiosName();
    // The same choice as in the role query and the join query: the flat domain name when joined,
    // else the workgroup.
    const std::u16string& group = d.joined ? d.flatName : d.workgroup;
    Packer p(sizeof(WKSTA_INFO_100));
    p.Add(&computer);
    p.Add(&group);
    auto* info = reinterpret_cast<WKSTA_INFO_100*>(p.Build());
    if (!info) return ERROR_NOT_ENOUGH_MEMORY;
    const detail::WindowsVersion v = detail::CurrentWindowsVersion();
    info->wki100_platform_id = PLATFORM_ID_NT;
    info->wki100_computername = p.Put(&computer);
    info->wki100_langroup = p.Put(&group);
    info->wki100_ver_major = v.major;
    info->wki100_ver_minor = v.minor;
    *buffer = reinterpret_cast<LPBYTE>(info);
    return NERR_Success;
}

namespace {

// The level-4 record of an account of the machine's database.
NET_API_STATUS LocalAccountInfo(LPCWSTR userName, LPBYTE* buffer) {
    // The last source for NetUserGetInfo, asked for names that are neither the current identity
    // nor a Linux account. Its result fills many more fields than the other two sources do.
    const auto a = detail::FindLocalAccount(userName);
    if (!a) return NERR_UserNotFound;
    Packer p(sizeof(USER_INFO_4));
    // Each text here has one Put below. A new text field needs both an entry in this list and a
    // Put; their order may differ, since Build only needs the total size.
    const std::u16string* texts[] = {&a->name,     &a->homeDir, &a->comment,      &a->scriptPath,
                                     &a->fullName, &a->usrComment, &a->parms,     &a->workstations,
                                     &a->profile,  &a->homeDirDrive};
    for (auto* t : texts) p.Add(t);
    auto* info = reinterpret_cast<USER_INFO_4*>(p.Build());
    if (!info) return ERROR_NOT_ENOUGH_MEMORY;
    info->usri4_name = p.Put(&a->name);
    info->usri4_home_dir = p.Put(&a->homeDir);
    info->usri4_comment = p.Put(&a->comment);
    info->usri4_script_path = p.Put(&a->scriptPath);
    info->usri4_full_name = p.Put(&a->fullName);
    info->usri4_usr_comment = p.Put(&a->usrComment);
    info->usri4_parms = p.Put(&a->parms);
    info->usri4_workstations = p.Put(&a->workstations);
    info->usri4_profile = p.Put(&a->profile);
    info->usri4_home_dir_drive = p.Put(&a->homeDirDrive);
    info->usri4_priv = a->priv;
    info->usri4_flags = a->flags;
    info->usri4_auth_flags = a->authFlags;
    info->usri4_acct_expires = a->acctExpires;
    info->usri4_max_storage = a->maxStorage;
    info->usri4_country_code = a->countryCode;
    info->usri4_code_page = a->codePage;
    info->usri4_primary_group_id = a->primaryGroupId;
    info->usri4_password_expired = a->passwordExpired;
    *buffer = reinterpret_cast<LPBYTE>(info);
    return NERR_Success;
}

}  // namespace

NET_API_STATUS NetUserGetInfo(LPCWSTR server, LPCWSTR userName, DWORD level, LPBYTE* buffer) {
    if (!buffer || !userName) return ERROR_INVALID_PARAMETER;
    if (level != 4) return ERROR_INVALID_LEVEL;
    if (!detail::IsLocalServerName(server)) return ERROR_BAD_NETPATH;
    std::u16string name = userName, home, fullName;
    DWORD privilege = USER_PRIV_USER;
    const detail::Identity who = detail::CurrentIdentity();
    // Three sources are tried in turn: the caller's own identity, the Linux accounts, then the
    // machine's account records. The identity comes first because it alone knows whether the
    // caller counts as an administrator. It supplies no home directory or full name, so those come
    // back as empty strings, not null.
    if (!who.localSystem && !who.userName.empty() && _wcsicmp(who.userName.c_str(), userName) == 0) {
        name = who.userName;
        privilege = who.administrator ? USER_PRIV_ADMIN : USER_PRIV_USER;
    } else {
        std::string narrow = Utf16ToUtf8(name);
        struct passwd pw;
        struct passwd* found = nullptr;
        char text[4096];
        // The first pass uses the name as given and the second its lower-case form: Builder is
        // looked up as Builder, then as builder.
        for (int attempt = 0; attempt < 2 && !found; ++attempt) {
            // A lookup error counts as not found, so the next pass or the account records get
            // their chance.
            if (::getpwnam_r(narrow.c_str(), &pw, text, sizeof text, &found) != 0) found = nullptr;
            // Windows names ignore case; Linux names are mostly lower case.
            for (char& c : narrow) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        if (!found) return LocalAccountInfo(userName, buffer);
        // The strings behind found lie in the local text array, so they are copied to the outer
        // variables before this block ends. The name returned is the account's own spelling, not
        // the caller's.
        name = Utf8ToUtf16(found->pw_name);
        home = Utf8ToUtf16(found->pw_dir ? found->pw_dir : "");
        std::string gecos = found->pw_gecos ? found->pw_gecos : "";
        // The part before the first comma is the full name: Build User,Room 4 gives Build User.
        // Without a comma the whole text is taken.
        fullName = Utf8ToUtf16(gecos.substr(0, gecos.find(',')));
        // Only uid 0 counts as an administrator here; group membership plays no part.
        privilege = found->pw_uid == 0 ? USER_PRIV_ADMIN : USER_PRIV_USER;
    }
    Packer p(sizeof(USER_INFO_4));
    p.Add(&name);
    p.Add(&home);
    p.Add(&fullName);
    auto* info = reinterpret_cast<USER_INFO_4*>(p.Build());
    if (!info) return ERROR_NOT_ENOUGH_MEMORY;
    info->usri4_name = p.Put(&name);
    info->usri4_priv = privilege;
    info->usri4_home_dir = p.Put(&home);
    info->usri4_flags = UF_SCRIPT | UF_NORMAL_ACCOUNT;
    info->usri4_full_name = p.Put(&fullName);
    *buffer = reinterpret_cast<LPBYTE>(info);
    return NERR_Success;
}

NET_API_STATUS NetServerGetInfo(LMSTR server, DWORD level, LPBYTE* buffer) {
    if (!buffer) return ERROR_INVALID_PARAMETER;
    if (level != 100) return ERROR_INVALID_LEVEL;
    if (!detail::IsLocalServerName(server)) return ERROR_BAD_NETPATH;
    const std::u16string name = detail::NetBiosName();
    Packer p(sizeof(SERVER_INFO_100));
    p.Add(&name);
    auto* info = reinterpret_cast<SERVER_INFO_100*>(p.Build());
    if (!info) return ERROR_NOT_ENOUGH_MEMORY;
    info->sv100_platform_id = PLATFORM_ID_NT;
    info->sv100_name = p.Put(&name);
    *buffer = reinterpret_cast<LPBYTE>(info);
    return NERR_Success;
}

NET_API_STATUS NetGetJoinInformation(LPCWSTR server, LPWSTR* nameBuffer, PNETSETUP_JOIN_STATUS status) {
    if (!nameBuffer || !status) return ERROR_INVALID_PARAMETER;
    if (!detail::IsLocalServerName(server)) return ERROR_BAD_NETPATH;
    const detail::DomainSetting d = detail::CurrentDomainSetting();
    // An empty workgroup name still yields an allocated, terminated empty string, along with
    // NetSetupUnjoined as the status.
    const std::u16string& name = d.joined ? d.flatName : d.workgroup;
    // With a record size of 0 the text starts at the very beginning of the block, so the pointer
    // handed out is the block itself and can be freed as such. WORKGROUP takes 20 bytes.
    Packer p(0);
    p.Add(&name);
    if (!p.Build()) return ERROR_NOT_ENOUGH_MEMORY;
    *nameBuffer = p.Put(&name);
    *status = d.joined ? NetSetupDomainName : name.empty() ? NetSetupUnjoined : NetSetupWorkgroupName;
    return NERR_Success;
}

BOOLEAN GetComputerObjectNameW(EXTENDED_NAME_FORMAT format, LPWSTR buffer, ULONG* size) {
    if (!size || (format != NameFullyQualifiedDN && format != NameSamCompatible)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const detail::DomainSetting d = detail::CurrentDomainSetting();
    // Without a domain there is no computer object to name, so the call fails before *size is
    // touched.
    if (!d.joined) {
        SetLastError(ERROR_NO_SUCH_DOMAIN);
        return FALSE;
    }
    std::u16string name;
    if (format == NameSamCompatible) {
        // Gives CORP\PC1$, for example; the dollar sign ends the account name of a machine.
        name = d.flatName + u"\\" + detail::NetBiosName() + u"$";
    } else {
        name = u"CN=" + detail::NetBiosName();
        if (!d.computerContainer.empty()) name += u"," + d.computerContainer;
        std::size_t start = 0;
        // Each label of the DNS name becomes a part of its own: corp.example.com adds
        // ,DC=corp,DC=example,DC=com. The end of the text serves as the last dot, after which
        // start is size + 1 and the loop ends. Empty labels from doubled or trailing dots are
        // passed over.
        while (start <= d.dnsName.size()) {
            std::size_t dot = d.dnsName.find(u'.', start);
            if (dot == std::u16string::npos) dot = d.dnsName.size();
            if (dot > start) name += u",DC=" + d.dnsName.substr(start, dot - start);
            start = dot + 1;
        }
    }
    // The terminator is counted on success as well as on failure: CORP\PC1$ returns 10 both times.
    // GetComputerNameExW differs, as it leaves the terminator out on success.
    const ULONG needed = static_cast<ULONG>(name.size() + 1);
    if (!buffer || *size < needed) {
        *size = needed;
        SetLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    std::memcpy(buffer, name.c_str(), needed * sizeof(WCHAR));
    *size = needed;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

std::vector<detail::ShareRecord> detail::ReadShares() {
    std::vector<ShareRecord> out;
    for (const SettingSection& s : ReadSettings("shares")) {
        // Passes over the empty section that StoreShare writes ahead of the shares.
        if (s.name != "share") continue;
        ShareRecord r;
        r.name = Utf8ToUtf16(s.Get("name"));
        r.remark = Utf8ToUtf16(s.Get("remark"));
        r.path = Utf8ToUtf16(s.Get("path"));
        r.type = ParseNumber(s.Get("type"), 0);
        r.permissions = ParseNumber(s.Get("permissions"), 0);
        r.maxUses = ParseNumber(s.Get("maxuses"), 0);
        out.push_back(r);
    }
    return out;
}

namespace {

// Serves both adding and updating: a null existing name adds a share, any other names the one to
// update.
NET_API_STATUS StoreShare(LMSTR server, LPCWSTR existing, DWORD level, LPBYTE buffer, LPDWORD parmErr) {
    if (parmErr) *parmErr = 0;
    if (level != 2) return ERROR_INVALID_LEVEL;
    if (!buffer) return ERROR_INVALID_PARAMETER;
    if (!detail::IsLocalServerName(server)) return ERROR_BAD_NETPATH;
    // Asked before the caller's record is read, so a caller without the right learns nothing about
    // its contents or the share list.
    if (!detail::CurrentIdentity().administrator) return ERROR_ACCESS_DENIED;
    const auto* info = reinterpret_cast<const SHARE_INFO_2*>(buffer);
    detail::ShareRecord r{Text(info->shi2_netname), Text(info->shi2_remark), Text(info->shi2_path),
                          info->shi2_type, info->shi2_permissions, info->shi2_max_uses};
    if (r.name.empty()) return ERROR_INVALID_PARAMETER;
    struct stat st;
    const std::string linux = ToLinuxPath(r.path);
    // A disk share needs an existing directory on the Linux side. stat follows symbolic links, so
    // a link to a directory passes.
    if (r.type == STYPE_DISKTREE && (linux.empty() || ::stat(linux.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)))
        return NERR_UnknownDevDir;
    // Covers the read, the search and the write, so two threads cannot both find a name free or
    // overwrite each other's list. The directory check stays outside because it does not use the
    // list.
    std::lock_guard<std::mutex> g(g_shareLock);
    std::vector<detail::ShareRecord> shares = detail::ReadShares();
    // An update searches by the name passed to the call, an add by the name in the record. The
    // comparison ignores case, so Data and DATA are the same share.
    const std::u16string key = existing ? std::u16string(existing) : r.name;
    auto found = shares.end();
    for (auto it = shares.begin(); it != shares.end(); ++it)
        if (_wcsicmp(it->name.c_str(), key.c_str()) == 0) found = it;
    if (!existing && found != shares.end()) return NERR_DuplicateShare;
    if (existing && found == shares.end()) return NERR_NetNameNotFound;
    // An update replaces the stored record whole, so a remark left null by the caller clears the
    // old one.
    if (found != shares.end())
        *found = r;
    else
        shares.push_back(r);
    // The full list is passed on, with the untouched shares written again beside the changed one.
    std::vector<detail::SettingSection> sections{{}};
    for (const auto& s : shares) sections.push_back(ShareSection(s));
    return detail::WriteSettings("shares", sections) ? NERR_Success : ERROR_ACCESS_DENIED;
}

}  // namespace

NET_API_STATUS NetShareAdd(LMSTR server, DWORD level, LPBYTE buffer, LPDWORD parmErr) {
    return StoreShare(server, nullptr, level, buffer, parmErr);
}

NET_API_STATUS NetShareSetInfo(LMSTR server, LMSTR netName, DWORD level, LPBYTE buffer, LPDWORD parmErr) {
    // Null has to stop here, because StoreShare would take it as a request to add.
    if (!netName) return ERROR_INVALID_PARAMETER;
    return StoreShare(server, netName, level, buffer, parmErr);
}

namespace test {

bool WriteDomainSetting(const detail::DomainSetting& d) {
    detail::SettingSection s;
    // The DNS name decides between domain and workgroup, as it does in CurrentDomainSetting; the
    // joined flag is not consulted.
    if (!d.dnsName.empty()) {
        s.values = {{"domain", Utf16ToUtf8(d.dnsName)}};
        // Names left empty are not stored, so the next read derives them from the DNS name.
        if (!d.flatName.empty()) s.values.emplace_back("flat", Utf16ToUtf8(d.flatName));
        if (!d.forestName.empty()) s.values.emplace_back("forest", Utf16ToUtf8(d.forestName));
        if (!d.controller.empty()) s.values.emplace_back("controller", Utf16ToUtf8(d.controller));
        // This container is left out of the setting, and the reader then keeps the default of
        // DomainSetting.
        if (d.computerContainer != u"CN=Computers")
            s.values.emplace_back("computerou", Utf16ToUtf8(d.computerContainer));
    } else {
        s.values = {{"workgroup", Utf16ToUtf8(d.workgroup)}};
    }
    return detail::WriteSettings("domain", {s});
}

}  // namespace test
}  // namespace win
