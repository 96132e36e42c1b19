/*
 * Translates between SIDs, their text form and account names. The two lookup calls check the
 * server name and arguments, resolve the input to one Account record, and copy that into the
 * caller's buffers or report the sizes needed. Records come from a fixed well-known list, the
 * current identity, the Linux password database and the local account list, tried in that order of
 * precedence. The two conversion calls need no account and return LocalAlloc blocks. Failures set
 * the thread's last error and return FALSE.
 */
#include "platform/security/Account.h"

#include "platform/rt/Memory.h"
#include "platform/security/Identity.h"
#include "platform/sysinfo/ComputerName.h"
#include "platform/sysinfo/Accounts.h"
#include "platform/sysinfo/Domain.h"
#include "platform/text/Text.h"

#include <pwd.h>

#include <cstring>
#include <optional>

namespace win {
namespace {

// Lets a caller set the error and leave in one return statement.
BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

struct Account {
    std::u16string name;
    std::u16string domain;
    detail::SidBytes sid;
    SID_NAME_USE use;
};

// SYSTEM must stay first, because ByName takes the front entry for uid 0.
std::vector<Account> WellKnown() {
    return {
        {u"SYSTEM", u"NT AUTHORITY", detail::LocalSystemSid(), SidTypeWellKnownGroup},
        {u"Authenticated Users", u"NT AUTHORITY", detail::AuthenticatedUsersSid(), SidTypeWellKnownGroup},
        {u"Administrators", u"BUILTIN", detail::AdministratorsSid(), SidTypeAlias},
        {u"Users", u"BUILTIN", detail::UsersSid(), SidTypeAlias},
        {u"Everyone", u"", detail::EveryoneSid(), SidTypeWellKnownGroup},
    };
}

// Tries the name as given and then in lower case, so "Alice" finds a Linux user "alice", while an
// exact match with capitals still wins.
std::optional<unsigned> UidOfName(const std::u16string& name) {
    std::string narrow = Utf16ToUtf8(name);
    for (int attempt = 0; attempt < 2; ++attempt) {
        struct passwd pw;
        struct passwd* found = nullptr;
        char buffer[4096];
        // getpwnam_r also returns 0 when there is no such user, so the found pointer has to be
        // tested as well.
        if (::getpwnam_r(narrow.c_str(), &pw, buffer, sizeof buffer, &found) == 0 && found) return found->pw_uid;
        // Windows names ignore case; Linux names are mostly lower case.
        for (char& c : narrow) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return std::nullopt;
}

std::optional<std::u16string> NameOfUid(unsigned uid) {
    struct passwd pw;
    struct passwd* found = nullptr;
    char buffer[4096];
    // The name points into the local buffer, so it is converted to an owned string before
    // returning.
    if (::getpwuid_r(uid, &pw, buffer, sizeof buffer, &found) == 0 && found) return Utf8ToUtf16(found->pw_name);
    return std::nullopt;
}

// The SID must already have passed IsValidSid, as its length is read straight away. The first
// source that matches wins, with the well-known list ahead of all others.
std::optional<Account> BySid(PSID sid) {
    const DWORD len = GetLengthSid(sid);
    auto same = [&](const detail::SidBytes& s) { return s.size() == len && std::memcmp(s.data(), sid, len) == 0; };
    for (const Account& a : WellKnown())
        if (same(a.sid)) return a;
    const std::u16string machine = detail::NetBiosName();
    const detail::Identity who = detail::CurrentIdentity();
    // Taken from the identity, so the current user resolves without a password database entry. A
    // caller running as SYSTEM is left out, so it is not listed as a user of this machine.
    if (!who.localSystem && same(who.userSid)) return Account{who.userName, machine, who.userSid, SidTypeUser};
    // A local user: S-1-5-21-<machine>-<1000 + uid>.
    if (unsigned uid = 0; detail::UidOfLocalSid(sid, uid)) {
        if (auto name = NameOfUid(uid)) return Account{*name, machine, detail::SidForUid(uid), SidTypeUser};
        // A SID in the uid range with no password entry ends the search; the sources below are not
        // tried.
        return std::nullopt;
    }
    // The machine's own SID, with no user part, names the machine as a domain.
    if (same(detail::MachineDomainSid())) return Account{machine, machine, detail::MachineDomainSid(), SidTypeDomain};
    if (auto local = detail::FindLocalAccount(sid)) return Account{local->name, machine, local->sid, SidTypeUser};
    return std::nullopt;
}

bool SameText(const std::u16string& a, const std::u16string& b) { return _wcsicmp(a.c_str(), b.c_str()) == 0; }

// Accepts "domain\name", "name@domain" and a bare name, looking for the backslash first.
// "BUILTIN\Users" splits into BUILTIN and Users.
std::optional<Account> ByName(std::u16string name) {
    std::u16string domain;
    bool domainGiven = false;
    if (auto slash = name.find(u'\\'); slash != std::u16string::npos) {
        // The domain has to be cut out before name is overwritten on the next line.
        domain = name.substr(0, slash);
        name = name.substr(slash + 1);
        domainGiven = true;
    } else if (auto at = name.find(u'@'); at != std::u16string::npos) {
        domain = name.substr(at + 1);
        name = name.substr(0, at);
        domainGiven = true;
    }
    // Input such as "PC\" leaves no name; without this test it would go on to the account
    // searches.
    if (name.empty()) return std::nullopt;
    const std::u16string machine = detail::NetBiosName();
    // With no domain given, any domain fits. For accounts of this machine, "." and the full host
    // name are accepted beside the NetBIOS name.
    auto domainFits = [&](const std::u16string& d) {
        return !domainGiven || SameText(domain, d) || (d == machine && (SameText(domain, u".") || SameText(domain, detail::HostName())));
    };
    // Well-known accounts come first, so a bare "Users" means the BUILTIN group even if a local
    // user has that name.
    for (const Account& a : WellKnown())
        if (SameText(a.name, name) && domainFits(a.domain)) return a;
    // What remains are accounts of this machine, so a name qualified with another domain cannot
    // match.
    if (!domainFits(machine)) return std::nullopt;
    if (SameText(name, machine)) return Account{machine, machine, detail::MachineDomainSid(), SidTypeDomain};
    const detail::Identity who = detail::CurrentIdentity();
    if (!who.localSystem && SameText(who.userName, name)) return Account{who.userName, machine, who.userSid, SidTypeUser};
    if (auto uid = UidOfName(name)) {
        // Root is presented as SYSTEM, so looking up "root" gives the SYSTEM record and not a
        // machine user.
        if (*uid == 0) return WellKnown().front();
        return Account{*NameOfUid(*uid), machine, detail::SidForUid(*uid), SidTypeUser};
    }
    if (auto local = detail::FindLocalAccount(name)) return Account{local->name, machine, local->sid, SidTypeUser};
    return std::nullopt;
}

}  // namespace

BOOL LookupAccountSidW(LPCWSTR system, PSID sid, LPWSTR name, LPDWORD nameChars, LPWSTR domain,
                       LPDWORD domainChars, PSID_NAME_USE use) {
    if (!detail::IsLocalServerName(system)) return Fail(ERROR_BAD_NETPATH);
    if (!IsValidSid(sid) || !nameChars || !domainChars) return Fail(ERROR_INVALID_PARAMETER);
    auto found = BySid(sid);
    if (!found) return Fail(ERROR_NONE_MAPPED);
    // Sizes count the terminating null when a buffer is too small but leave it out on success: for
    // BUILTIN\Users the needs are 6 and 8, and a successful call reports 5 and 7.
    const DWORD needName = static_cast<DWORD>(found->name.size() + 1);
    const DWORD needDomain = static_cast<DWORD>(found->domain.size() + 1);
    // Both buffers are tested before either is written, and both sizes are reported, so one retry
    // is enough. Null buffers are the way to ask for the sizes.
    if (!name || *nameChars < needName || !domain || *domainChars < needDomain) {
        *nameChars = needName;
        *domainChars = needDomain;
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(name, found->name.c_str(), needName * sizeof(WCHAR));
    std::memcpy(domain, found->domain.c_str(), needDomain * sizeof(WCHAR));
    *nameChars = needName - 1;
    *domainChars = needDomain - 1;
    if (use) *use = found->use;
    return TRUE;
}

BOOL LookupAccountNameW(LPCWSTR system, LPCWSTR accountName, PSID sid, LPDWORD sidBytes, LPWSTR domain,
                        LPDWORD domainChars, PSID_NAME_USE use) {
    if (!detail::IsLocalServerName(system)) return Fail(ERROR_BAD_NETPATH);
    if (!accountName || !sidBytes || !domainChars) return Fail(ERROR_INVALID_PARAMETER);
    auto found = ByName(accountName);
    if (!found) return Fail(ERROR_NONE_MAPPED);
    // The SID size is in bytes and is the same on success and failure, while the domain size is in
    // characters and drops the null on success. Everyone has an empty domain and still needs 1
    // character.
    const DWORD needSid = static_cast<DWORD>(found->sid.size());
    const DWORD needDomain = static_cast<DWORD>(found->domain.size() + 1);
    if (!sid || *sidBytes < needSid || !domain || *domainChars < needDomain) {
        *sidBytes = needSid;
        *domainChars = needDomain;
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(sid, found->sid.data(), needSid);
    std::memcpy(domain, found->domain.c_str(), needDomain * sizeof(WCHAR));
    *sidBytes = needSid;
    *domainChars = needDomain - 1;
    if (use) *use = found->use;
    return TRUE;
}

BOOL ConvertSidToStringSidW(PSID sid, LPWSTR* text) {
    if (!text) return Fail(ERROR_INVALID_PARAMETER);
    std::u16string s = detail::SidToString(sid);
    // An empty string is how SidToString reports a SID it cannot format.
    if (s.empty()) return Fail(ERROR_INVALID_SID);
    // LocalAlloc counts bytes, so "S-1-5-18" with its null takes 9 * 2 = 18. The caller owns the
    // block and frees it with LocalFree.
    auto* out = static_cast<LPWSTR>(LocalAlloc(LMEM_FIXED, (s.size() + 1) * sizeof(WCHAR)));
    if (!out) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    std::memcpy(out, s.c_str(), (s.size() + 1) * sizeof(WCHAR));
    *text = out;
    return TRUE;
}

BOOL ConvertStringSidToSidW(LPCWSTR text, PSID* sid) {
    if (!text || !sid) return Fail(ERROR_INVALID_PARAMETER);
    detail::SidBytes bytes;
    // Parsed into a local buffer first, so bad text allocates nothing and leaves *sid untouched.
    if (!detail::StringToSid(text, bytes)) return Fail(ERROR_INVALID_SID);
    void* out = LocalAlloc(LMEM_FIXED, bytes.size());
    if (!out) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    std::memcpy(out, bytes.data(), bytes.size());
    *sid = out;
    return TRUE;
}

}  // namespace win
