/*
 * Exercises tokens, privileges, account lookup, policy handles and file security through the
 * Windows-style calls, with real processes, real files and made-up identities. A ScopedIdentity
 * puts one of those identities in force for a block, so the same call can be tried as an
 * administrator and as an ordinary user. The token tests go from a process or thread handle to a
 * token and from there to its information, its membership or an access check. The file tests
 * change rights through access lists and then compare the lists with the Linux mode bits.
 */
#include "platform/rt/Memory.h"
#include "platform/security/AccessControl.h"
#include "platform/security/Account.h"
#include "platform/security/Identity.h"
#include "platform/security/Lsa.h"
#include "platform/security/Security.h"
#include "platform/process/Process.h"
#include "platform/process/Psapi.h"
#include "platform/sync/Handle.h"
#include "platform/text/Text.h"
#include "support/OtherAccount.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

using namespace win;

namespace {

class Tokens : public kes::test::TempRoot {};

// Holds a token handle for one scope and closes it on the way out, also when a failed ASSERT
// leaves the test early. The field is passed directly as the out parameter of the opening calls,
// so one closer should receive only one handle.
struct TokenCloser {
    HANDLE h = nullptr;
    ~TokenCloser() {
        if (h) CloseHandle(h);
    }
};

// Copies the SID's bytes out, so that two SIDs compare by value and the copy outlives the buffer
// the SID pointed into. The SID must be valid, because its own header gives the length.
detail::SidBytes Bytes(PSID sid) {
    return detail::SidBytes(static_cast<BYTE*>(sid), static_cast<BYTE*>(sid) + GetLengthSid(sid));
}

// The user and session a token of an OpenProcess handle carries; "" when it cannot be opened,
// with the error in *error.
std::u16string TokenUserOf(DWORD processId, DWORD* session, DWORD* error) {
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, processId);
    if (!process) return u"";
    TokenCloser token;
    const BOOL opened = OpenProcessToken(process, TOKEN_QUERY, &token.h);
    *error = GetLastError();
    // The error is taken before this call, since closing a handle may change the last error. The
    // token stays usable after its process handle is gone.
    CloseHandle(process);
    if (!opened) return u"";
    DWORD size = 0;
    // The call without a buffer is meant to fail; it only fills in the size for the real query
    // below.
    GetTokenInformation(token.h, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buffer(size);
    if (!GetTokenInformation(token.h, TokenUser, buffer.data(), size, &size)) return u"";
    GetTokenInformation(token.h, TokenSessionId, session, sizeof *session, &size);
    WCHAR name[256], domain[256];
    DWORD nameChars = 256, domainChars = 256;
    SID_NAME_USE use{};
    // The SID pointer inside TOKEN_USER points into the buffer, so the buffer must live until the
    // lookup is done.
    if (!LookupAccountSidW(nullptr, reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, name, &nameChars, domain,
                           &domainChars, &use))
        return u"";
    return name;
}

TEST_F(Tokens, AnotherProcessesTokenCarriesItsAccountAndSessionForAdministratorsOnly) {
    // Only root can start a child under another uid, so any other user skips the whole test.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another account";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    kes::test::HeldAsAccount child(nobody->pw_uid, [] { return 0; });
    ASSERT_EQ(child.Result(), 0);
    DWORD childId = 0;
    {
        // The held child is the newest process running as nobody that is ours.
        std::vector<DWORD> ids(4096);
        DWORD bytes = 0;
        ASSERT_TRUE(EnumProcesses(ids.data(), static_cast<DWORD>(ids.size() * sizeof(DWORD)), &bytes));
        // EnumProcesses reports bytes, not entries: 40 bytes are 10 ids of four bytes each.
        for (DWORD i = 0; i < bytes / sizeof(DWORD); ++i) {
            // A process that ended after the listing has no status file; parent and uid then stay
            // 0 and the entry matches nothing.
            std::ifstream status("/proc/" + std::to_string(ids[i]) + "/status");
            std::string line;
            unsigned parent = 0, uid = 0;
            while (std::getline(status, line)) {
                if (line.rfind("PPid:", 0) == 0) parent = static_cast<unsigned>(std::stoul(line.substr(5)));
                // The line lists several uids, the real one first. Parsing skips the tab and stops
                // at the next one, so "Uid:", 65534, 65534 gives 65534.
                if (line.rfind("Uid:", 0) == 0) uid = static_cast<unsigned>(std::stoul(line.substr(4)));
            }
            // The uid alone could also match some unrelated process of nobody, so the parent must
            // be this test. When several match, the last one listed wins.
            if (parent == static_cast<unsigned>(::getpid()) && uid == nobody->pw_uid) childId = ids[i];
        }
    }
    ASSERT_NE(childId, 0u);
    DWORD expectedSession = 0;
    ASSERT_TRUE(ProcessIdToSessionId(childId, &expectedSession));

    // The session starts at a value unlike an ordinary session number, so a query that failed to
    // write it would show in the comparison.
    DWORD session = 0xFFFF, error = 0;
    EXPECT_EQ(TokenUserOf(childId, &session, &error), u"nobody");
    EXPECT_EQ(session, expectedSession);
    // Our own process through OpenProcess is our own token.
    EXPECT_EQ(TokenUserOf(GetCurrentProcessId(), &session, &error), u"SYSTEM");

    {
        // An ordinary user may open only its own account's processes.
        test::ScopedIdentity as(test::MakeIdentity(u"grace", 1007, false));
        // TokenUserOf writes the error only after OpenProcess has succeeded, so the refusal
        // expected here is that of OpenProcessToken. Grace is neither nobody nor an administrator.
        EXPECT_EQ(TokenUserOf(childId, &session, &error), u"");
        EXPECT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
    }
    // Other handles than process handles have no token.
    TokenCloser none;
    // An event is a valid handle of the wrong kind, which sets this error apart from that of a bad
    // handle.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_FALSE(OpenProcessToken(event, TOKEN_QUERY, &none.h));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    CloseHandle(event);
}

// A thread has no token of its own until it impersonates; before and after that the open must fail
// instead of falling back to the process token.
TEST_F(Tokens, ThreadTokenOnlyWhileImpersonating) {
    TokenCloser t;
    EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &t.h));
    EXPECT_EQ(GetLastError(), ERROR_NO_TOKEN);
    // ImpersonateSelf gives the thread an impersonation copy of the process token, which is why
    // the type read below is not the primary one.
    ASSERT_TRUE(ImpersonateSelf(SecurityImpersonation));
    ASSERT_TRUE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &t.h));
    TOKEN_TYPE type{};
    DWORD size = 0;
    ASSERT_TRUE(GetTokenInformation(t.h, TokenType, &type, sizeof type, &size));
    EXPECT_EQ(type, TokenImpersonation);
    ASSERT_TRUE(RevertToSelf());
    // A second closer is used because the first still owns the token opened while impersonating;
    // writing over its handle would leak it.
    TokenCloser again;
    EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &again.h));
}

// Variable-sized information is asked for twice, first for the size and then for the data.
// Fixed-size information has a different error for a wrong length, and both need TOKEN_QUERY on
// the handle.
TEST_F(Tokens, InformationHasTheSizeProtocolAndTheIdentity) {
    test::ScopedIdentity as(test::MakeIdentity(u"grace", 1007, false));
    TokenCloser t;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &t.h));
    DWORD size = 0;
    EXPECT_FALSE(GetTokenInformation(t.h, TokenUser, nullptr, 0, &size));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    std::vector<BYTE> buffer(size);
    ASSERT_TRUE(GetTokenInformation(t.h, TokenUser, buffer.data(), size, &size));
    EXPECT_EQ(Bytes(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid), detail::SidForUid(1007));

    // The size is asked for again, because the group list has its own length and the buffer still
    // has that of the user.
    ASSERT_FALSE(GetTokenInformation(t.h, TokenGroups, nullptr, 0, &size));
    buffer.assign(size, 0);
    ASSERT_TRUE(GetTokenInformation(t.h, TokenGroups, buffer.data(), size, &size));
    auto* groups = reinterpret_cast<TOKEN_GROUPS*>(buffer.data());
    bool users = false, admins = false;
    for (DWORD i = 0; i < groups->GroupCount; ++i) {
        // The flags gather over the whole list, as the order of the groups is not part of what is
        // tested.
        users |= Bytes(groups->Groups[i].Sid) == detail::UsersSid();
        admins |= Bytes(groups->Groups[i].Sid) == detail::AdministratorsSid();
    }
    EXPECT_TRUE(users);
    EXPECT_FALSE(admins);

    TOKEN_ELEVATION elevation{};
    // Two bytes are too few for the four of TOKEN_ELEVATION. A fixed-size class answers
    // ERROR_BAD_LENGTH here, where the variable ones above answer ERROR_INSUFFICIENT_BUFFER.
    EXPECT_FALSE(GetTokenInformation(t.h, TokenElevation, &elevation, 2, &size));
    EXPECT_EQ(GetLastError(), ERROR_BAD_LENGTH);
    ASSERT_TRUE(GetTokenInformation(t.h, TokenElevation, &elevation, sizeof elevation, &size));
    EXPECT_EQ(elevation.TokenIsElevated, 0u);

    TokenCloser noQuery;
    // This is the same process token opened without TOKEN_QUERY, so the refusal depends on the
    // rights of the handle and not on the user.
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE, &noQuery.h));
    EXPECT_FALSE(GetTokenInformation(noQuery.h, TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()), &size));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

// The administrator check: membership first, then an access check against a descriptor that
// only Administrators may use.
bool AdministratorCheck(bool& byMembership) {
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID admins = nullptr;
    // Two subauthorities are used, which makes S-1-5-32-544, the Administrators alias; the six
    // zeros after them are ignored. The SID is allocated here and must go back through FreeSid.
    AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &admins);
    BOOL member = FALSE;
    // A null token means the caller's own identity, so this half needs no token handle.
    EXPECT_TRUE(CheckTokenMembership(nullptr, admins, &member));
    byMembership = member != 0;
    TokenCloser process, impersonation;
    EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, &process.h));
    // An access check takes only an impersonation token, and SecurityIdentification is enough for
    // it. Making the copy is what needs TOKEN_DUPLICATE on the process token.
    EXPECT_TRUE(DuplicateToken(process.h, SecurityIdentification, &impersonation.h));
    // The single entry allows rights 1 and 2 to Administrators, so a user outside that group
    // matches nothing and is denied.
    std::vector<detail::AceEntry> aces{{ACCESS_ALLOWED_ACE_TYPE, 0, 3, Bytes(admins)}};
    std::vector<BYTE> acl = detail::BuildAcl(aces);
    std::vector<BYTE> sd = detail::BuildSelfRelative(admins, admins, reinterpret_cast<ACL*>(acl.data()), true);
    // Read maps to 1, write to 2, execute to nothing and all to 3. The request below is already
    // the specific right 1, so nothing is left to map.
    GENERIC_MAPPING mapping{1, 2, 0, 3};
    PRIVILEGE_SET privileges{};
    DWORD privilegesLength = sizeof privileges, granted = 0;
    BOOL status = FALSE;
    // The return value says only that the check could be made; the decision is in status. It is
    // therefore expected to be TRUE for the plain user as well.
    EXPECT_TRUE(AccessCheck(sd.data(), impersonation.h, 1, &mapping, &privileges, &privilegesLength, &granted, &status));
    FreeSid(admins);
    // Only the right asked for is granted: 1, although the entry would allow 3.
    return status && granted == 1;
}

// Both ways of asking must agree for each identity. The real user counts as an administrator just
// when the test runs as root.
TEST_F(Tokens, AdministratorCheckAsRootAndAsAnotherIdentity) {
    struct Case {
        const char* label;
        bool useTestIdentity;
        bool administrator;
        bool expected;
    } cases[] = {
        {"the real user", false, false, ::geteuid() == 0},
        {"a plain user", true, false, false},
        {"an administrator", true, true, true},
    };
    for (const Case& c : cases) {
        // The optional stays empty for the real user, so that case runs without a replaced
        // identity. In the other cases the identity ends with each pass of the loop.
        std::optional<test::ScopedIdentity> as;
        if (c.useTestIdentity) as.emplace(test::MakeIdentity(u"henry", 1008, c.administrator));
        bool byMembership = false;
        EXPECT_EQ(AdministratorCheck(byMembership), c.expected) << c.label;
        EXPECT_EQ(byMembership, c.expected) << c.label;
    }
}

// Walks through the refusals in turn: a primary token, too low an impersonation level, and a
// generic right that was not mapped. Each has its own error code, and the last call shows the same
// descriptor working with a proper token.
TEST_F(Tokens, MembershipAndAccessCheckRefusePrimaryTokensAndUnmappedRights) {
    TokenCloser process;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, &process.h));
    detail::SidBytes everyone = detail::EveryoneSid();
    BOOL member = FALSE;
    // A token given explicitly must be an impersonation token, though the null used elsewhere is
    // accepted.
    EXPECT_FALSE(CheckTokenMembership(process.h, everyone.data(), &member));
    EXPECT_EQ(GetLastError(), ERROR_NO_IMPERSONATION_TOKEN);
    TokenCloser anonymous;
    // An anonymous-level copy is enough for a membership question but not for the access check
    // further down.
    ASSERT_TRUE(DuplicateToken(process.h, SecurityAnonymous, &anonymous.h));
    ASSERT_TRUE(CheckTokenMembership(anonymous.h, everyone.data(), &member));
    EXPECT_TRUE(member);
    // With no list and the flag false, the descriptor has no DACL at all, which is different from
    // an empty one that would deny everyone.
    std::vector<BYTE> sd = detail::BuildSelfRelative(everyone.data(), everyone.data(), nullptr, false);
    GENERIC_MAPPING mapping{1, 2, 4, 7};
    PRIVILEGE_SET privileges{};
    DWORD length = sizeof privileges, granted = 0;
    BOOL status = FALSE;
    EXPECT_FALSE(AccessCheck(sd.data(), anonymous.h, 1, &mapping, &privileges, &length, &granted, &status));
    EXPECT_EQ(GetLastError(), ERROR_BAD_IMPERSONATION_LEVEL);
    TokenCloser identify;
    ASSERT_TRUE(DuplicateToken(process.h, SecurityIdentification, &identify.h));
    // The mapping is passed in, yet the desired rights must already be mapped by the caller, so
    // the generic bit is refused.
    EXPECT_FALSE(AccessCheck(sd.data(), identify.h, GENERIC_READ, &mapping, &privileges, &length, &granted, &status));
    EXPECT_EQ(GetLastError(), ERROR_GENERIC_NOT_MAPPED);
    EXPECT_FALSE(AccessCheck(sd.data(), process.h, 1, &mapping, &privileges, &length, &granted, &status));
    EXPECT_EQ(GetLastError(), ERROR_NO_IMPERSONATION_TOKEN);
    // No DACL: everything is granted.
    ASSERT_TRUE(AccessCheck(sd.data(), identify.h, 5, &mapping, &privileges, &length, &granted, &status));
    EXPECT_TRUE(status);
    // What comes back is the request and not the full access: 5 is 1 | 4, while the mapping's full
    // access is 7.
    EXPECT_EQ(granted, 5u);
}

// Enabling a privilege the user lacks is not a failed call, so each case looks at the last error
// and at the resulting state. Backup belongs to administrators, while shutdown is also held by an
// ordinary user.
TEST_F(Tokens, PrivilegesAreHeldByAdministratorsOnly) {
    struct Case {
        bool administrator;
        const char16_t* privilege;
        DWORD error;
    } cases[] = {
        {true, SE_BACKUP_NAME, ERROR_SUCCESS},
        {false, SE_BACKUP_NAME, ERROR_NOT_ALL_ASSIGNED},
        {false, SE_SHUTDOWN_NAME, ERROR_SUCCESS},
    };
    for (const Case& c : cases) {
        test::ScopedIdentity as(test::MakeIdentity(u"ivan", 1009, c.administrator));
        TokenCloser t;
        ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &t.h));
        // The LUID is a placeholder until the lookup on the next line fills it in.
        TOKEN_PRIVILEGES tp{1, {{{0, 0}, SE_PRIVILEGE_ENABLED}}};
        ASSERT_TRUE(LookupPrivilegeValueW(nullptr, c.privilege, &tp.Privileges[0].Luid));
        // The call returns TRUE even when the privilege was not assigned; only the last error
        // tells ERROR_SUCCESS from ERROR_NOT_ALL_ASSIGNED.
        EXPECT_TRUE(AdjustTokenPrivileges(t.h, FALSE, &tp, sizeof tp, nullptr, nullptr));
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(detail::PrivilegeEnabled(tp.Privileges[0].Luid.LowPart), c.error == ERROR_SUCCESS);
        WCHAR name[64];
        DWORD chars = 64;
        ASSERT_TRUE(LookupPrivilegeNameW(nullptr, &tp.Privileges[0].Luid, name, &chars));
        EXPECT_EQ(std::u16string(name), c.privilege);
        // PrivilegeEnabled takes no token, so what one case enabled must be cleared before the
        // next. Otherwise the backup privilege of the first case could show up in the second.
        test::ResetPrivileges();
    }
}

// Looks each account up by name and then by the SID found, and compares with the canonical
// spelling. The names are given in varied case, with and without a domain, since all these forms
// must resolve.
TEST_F(Tokens, AccountsResolveBothWays) {
    struct Case {
        const char16_t* lookup;
        detail::SidBytes sid;
        const char16_t* name;
        const char16_t* domain;
        SID_NAME_USE use;
    } cases[] = {
        {u"EVERYONE", detail::EveryoneSid(), u"Everyone", u"", SidTypeWellKnownGroup},
        {u"builtin\\administrators", detail::AdministratorsSid(), u"Administrators", u"BUILTIN", SidTypeAlias},
        {u"NT AUTHORITY\\SYSTEM", detail::LocalSystemSid(), u"SYSTEM", u"NT AUTHORITY", SidTypeWellKnownGroup},
        {u"Users", detail::UsersSid(), u"Users", u"BUILTIN", SidTypeAlias},
    };
    for (const Case& c : cases) {
        BYTE sid[SECURITY_MAX_SID_SIZE];
        // Four bytes are too few for any of these SIDs, so the first call must fail and leave the
        // needed sizes. The second call uses those sizes as they came back.
        DWORD sidBytes = 4, domainChars = 1;
        WCHAR domain[64];
        SID_NAME_USE use{};
        ASSERT_FALSE(LookupAccountNameW(nullptr, c.lookup, sid, &sidBytes, domain, &domainChars, &use));
        EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
        EXPECT_EQ(sidBytes, c.sid.size());
        ASSERT_TRUE(LookupAccountNameW(nullptr, c.lookup, sid, &sidBytes, domain, &domainChars, &use));
        EXPECT_EQ(detail::SidBytes(sid, sid + sidBytes), c.sid);
        EXPECT_EQ(std::u16string(domain), c.domain);
        EXPECT_EQ(use, c.use);
        WCHAR name[64];
        DWORD nameChars = 64;
        // The lookup by name left the length of the domain here, without its terminator, so the
        // full capacity is set again.
        domainChars = 64;
        ASSERT_TRUE(LookupAccountSidW(nullptr, sid, name, &nameChars, domain, &domainChars, &use));
        EXPECT_EQ(std::u16string(name), c.name);
        // On success the count leaves out the terminator: "Everyone" gives 8.
        EXPECT_EQ(nameChars, std::u16string(c.name).size());
    }
    // A local account: the test identity is found by name and by SID, in the machine's domain.
    test::ScopedIdentity as(test::MakeIdentity(u"judy", 4321, false));
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD sidBytes = sizeof sid, domainChars = 64;
    WCHAR domain[64];
    SID_NAME_USE use{};
    ASSERT_TRUE(LookupAccountNameW(nullptr, u"JUDY", sid, &sidBytes, domain, &domainChars, &use));
    EXPECT_EQ(detail::SidBytes(sid, sid + sidBytes), detail::SidForUid(4321));
    EXPECT_EQ(use, SidTypeUser);
    EXPECT_FALSE(LookupAccountNameW(nullptr, u"nobody-here-at-all", sid, &sidBytes, domain, &domainChars, &use));
    EXPECT_EQ(GetLastError(), ERROR_NONE_MAPPED);
    // S-1-5-99-98 is well formed but belongs to no account, so the failure is one of mapping and
    // not of an invalid SID.
    detail::SidBytes stranger = detail::MakeSid(SECURITY_NT_AUTHORITY, {99, 98});
    WCHAR name[64];
    DWORD nameChars = 64;
    EXPECT_FALSE(LookupAccountSidW(nullptr, stranger.data(), name, &nameChars, domain, &domainChars, &use));
    EXPECT_EQ(GetLastError(), ERROR_NONE_MAPPED);

    LPWSTR text = nullptr;
    // Turns the SID into text and back. Both results are allocated by the calls and are freed with
    // LocalFree.
    ASSERT_TRUE(ConvertSidToStringSidW(sid, &text));
    PSID back = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidW(text, &back));
    EXPECT_TRUE(EqualSid(back, sid));
    LocalFree(text);
    LocalFree(back);
}

TEST_F(Tokens, PolicyOpensForViewingByAnyoneAndForChangesByAdministrators) {
    LSA_OBJECT_ATTRIBUTES attributes{};
    LSA_HANDLE policy = nullptr;
    {
        test::ScopedIdentity as(test::MakeIdentity(u"kim", 1010, false));
        // Creating accounts is a change, so it is refused to an ordinary user, while the viewing
        // right asked for below is granted to the same user.
        EXPECT_EQ(LsaOpenPolicy(nullptr, &attributes, POLICY_CREATE_ACCOUNT, &policy), STATUS_ACCESS_DENIED);
        EXPECT_EQ(LsaNtStatusToWinError(STATUS_ACCESS_DENIED), ERROR_ACCESS_DENIED);
        ASSERT_EQ(LsaOpenPolicy(nullptr, &attributes, POLICY_VIEW_LOCAL_INFORMATION, &policy), STATUS_SUCCESS);
        PVOID info = nullptr;
        ASSERT_EQ(LsaQueryInformationPolicy(policy, PolicyPrimaryDomainInformation, &info), STATUS_SUCCESS);
        auto* primary = static_cast<POLICY_PRIMARY_DOMAIN_INFO*>(info);
        // Length counts bytes, so it is halved for characters: the 18 bytes of WORKGROUP are 9.
        EXPECT_EQ(std::u16string(primary->Name.Buffer, primary->Name.Length / 2), u"WORKGROUP");
        // A null SID is how a machine outside a domain shows itself.
        EXPECT_EQ(primary->Sid, nullptr);
        LsaFreeMemory(info);
        EXPECT_EQ(LsaClose(policy), STATUS_SUCCESS);
    }
    WCHAR other[] = u"far-away";
    // The sizes are in bytes: 8 characters take 16, and 18 with the terminator.
    LSA_UNICODE_STRING system{16, 18, other};
    EXPECT_EQ(LsaOpenPolicy(&system, &attributes, POLICY_VIEW_LOCAL_INFORMATION, &policy), RPC_NT_SERVER_UNAVAILABLE);
}

// Helpers for rights on real files. Paths are the Linux path behind "Z:", so dropping the first
// two characters gives the Linux path back.
class FileSecurity : public kes::test::TempRoot {
protected:
    // Makes the file or folder and then sets the mode separately, because the umask would
    // otherwise take bits away from the one asked for.
    std::u16string Make(const std::string& relative, bool folder, mode_t mode) {
        const std::string path = RootPath() + "/" + relative;
        if (folder)
            std::filesystem::create_directories(path);
        else
            std::ofstream(path) << "x";
        ::chmod(path.c_str(), mode);
        return u"Z:" + Utf8ToUtf16(path);
    }
    // The mask drops the file type and keeps the permission and special bits, so a folder's 040700
    // reads as 0700.
    static mode_t Mode(const std::u16string& windows) {
        struct stat st;
        ::stat(Utf16ToUtf8(windows.substr(2)).c_str(), &st);
        return st.st_mode & 07777;
    }
    static std::vector<detail::AceEntry> Dacl(const std::u16string& path, SECURITY_DESCRIPTOR_CONTROL* control = nullptr) {
        PACL dacl = nullptr;
        PSECURITY_DESCRIPTOR sd = nullptr;
        EXPECT_EQ(GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                        nullptr, &sd),
                  ERROR_SUCCESS);
        if (control) *control = static_cast<SECURITY_DESCRIPTOR*>(sd)->Control;
        // The list lies inside the descriptor, so it has to be read out before the descriptor is
        // freed.
        auto aces = detail::ReadAcl(dacl);
        LocalFree(sd);
        return aces;
    }
    // Changes rights as a program would: read the list, merge one entry into it, write the result
    // back. The first error is returned and nothing later is tried; extra adds flags to the write.
    static DWORD Apply(const std::u16string& path, EXPLICIT_ACCESS_W entry, SECURITY_INFORMATION extra = 0) {
        PACL dacl = nullptr;
        PSECURITY_DESCRIPTOR sd = nullptr;
        DWORD e = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                        nullptr, &sd);
        if (e) return e;
        PACL merged = nullptr;
        e = SetEntriesInAclW(1, &entry, dacl, &merged);
        if (!e) {
            // The setter takes a writable path, so it gets a copy.
            std::u16string copy = path;
            e = SetNamedSecurityInfoW(copy.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | extra, nullptr, nullptr,
                                      merged, nullptr);
        }
        // When the merge failed this is still null, which LocalFree accepts.
        LocalFree(merged);
        LocalFree(sd);
        return e;
    }
};

// Builds an entry that files and folders below will inherit. The SID is not copied but travels in
// the name field, so it must stay alive until the entry has been applied.
EXPLICIT_ACCESS_W Entry(PSID sid, ACCESS_MODE mode, DWORD rights) {
    EXPLICIT_ACCESS_W e{};
    e.grfAccessPermissions = rights;
    e.grfAccessMode = mode;
    e.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    e.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    e.Trustee.ptstrName = static_cast<LPWSTR>(sid);
    return e;
}

TEST_F(FileSecurity, ModesReadAsOwnerAndEveryoneEntries) {
    auto file = Make("plain.txt", false, 0640);
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_EQ(GetNamedSecurityInfoW(file.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                                    nullptr, &sd),
              ERROR_SUCCESS);
    EXPECT_EQ(Bytes(owner), detail::SidForUid(::geteuid()));
    LocalFree(sd);
    auto aces = Dacl(file);
    const GENERIC_MAPPING mapping = detail::FileGenericMapping();
    const detail::Identity stranger = test::MakeIdentity(u"lee", 1011, false);
    std::vector<BYTE> acl = detail::BuildAcl(aces);
    // Mode 0640 gives others nothing, so a user who is neither the owner nor in the list gets no
    // read access.
    EXPECT_EQ(detail::GrantedAccess(stranger, nullptr, reinterpret_cast<ACL*>(acl.data()), FILE_GENERIC_READ, mapping), 0u);
    ::chmod(Utf16ToUtf8(file.substr(2)).c_str(), 0644);
    // The list is read again after the chmod, and the others' read bit of 0644 must now show as
    // full read access.
    acl = detail::BuildAcl(Dacl(file));
    EXPECT_EQ(detail::GrantedAccess(stranger, nullptr, reinterpret_cast<ACL*>(acl.data()), FILE_GENERIC_READ, mapping),
              FILE_GENERIC_READ);
    EXPECT_EQ(GetNamedSecurityInfoW(u"Z:\\no\\such\\file", SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                    nullptr, nullptr, &sd),
              ERROR_PATH_NOT_FOUND);
}

// Follows one folder through grants, a revocation, protection and replacement. An entry for a
// single user is kept without touching the mode, while one for Everyone also moves the last octal
// digit.
TEST_F(FileSecurity, WrittenEntriesReadBackAndEveryoneSetsTheOtherBits) {
    auto folder = Make("folder", true, 0700);
    detail::SidBytes user = detail::SidForUid(2001);
    ASSERT_EQ(Apply(folder, Entry(user.data(), SET_ACCESS, GENERIC_READ | GENERIC_WRITE)), ERROR_SUCCESS);
    bool found = false;
    for (const auto& ace : Dacl(folder))
        if (ace.sid == user) {
            found = true;
            // The generic bits come back as they were written, not mapped to file rights.
            EXPECT_EQ(ace.mask, GENERIC_READ | GENERIC_WRITE);
            EXPECT_EQ(ace.flags, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
        }
    EXPECT_TRUE(found);
    EXPECT_EQ(Mode(folder), 0700u);  // another user's rights live beside the file only

    detail::SidBytes everyone = detail::EveryoneSid();
    ASSERT_EQ(Apply(folder, Entry(everyone.data(), GRANT_ACCESS, FILE_GENERIC_READ | FILE_GENERIC_EXECUTE)), ERROR_SUCCESS);
    // Read and execute for Everyone become 4 + 1 in the last digit, and revoking them brings back
    // 0700.
    EXPECT_EQ(Mode(folder), 0705u);
    ASSERT_EQ(Apply(folder, Entry(everyone.data(), REVOKE_ACCESS, 0)), ERROR_SUCCESS);
    EXPECT_EQ(Mode(folder), 0700u);

    SECURITY_DESCRIPTOR_CONTROL control = 0;
    // Granting 0 adds no rights; the call is there to write the list with the protection flag.
    ASSERT_EQ(Apply(folder, Entry(user.data(), GRANT_ACCESS, 0), PROTECTED_DACL_SECURITY_INFORMATION), ERROR_SUCCESS);
    Dacl(folder, &control);
    EXPECT_TRUE(control & SE_DACL_PROTECTED);

    // A new folder in the same place is a new object: its rights come from its mode again.
    std::filesystem::remove_all(Utf16ToUtf8(folder.substr(2)));
    folder = Make("folder", true, 0700);
    // The path and the mode are the same as before, so an entry for the user here would mean that
    // old rights stuck to the name.
    for (const auto& ace : Dacl(folder)) EXPECT_NE(ace.sid, user);
}

TEST_F(FileSecurity, OnlyTheOwnerOrAnAdministratorChangesRights) {
    auto file = Make("guarded.txt", false, 0600);
    detail::SidBytes everyone = detail::EveryoneSid();
    {
        test::ScopedIdentity as(test::MakeIdentity(u"mia", 1012, false));
        // Mia neither owns the file nor is an administrator, so the write is refused even though
        // she may read the list.
        EXPECT_EQ(Apply(file, Entry(everyone.data(), SET_ACCESS, FILE_ALL_ACCESS)), ERROR_ACCESS_DENIED);
        PSECURITY_DESCRIPTOR sd = nullptr;
        // The audit list needs a privilege of its own, hence a different error from the refusal
        // above.
        EXPECT_EQ(GetNamedSecurityInfoW(file.c_str(), SE_FILE_OBJECT, SACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                                        nullptr, &sd),
                  ERROR_PRIVILEGE_NOT_HELD);
    }
    EXPECT_EQ(Mode(file), 0600u);
    EXPLICIT_ACCESS_W byName = Entry(nullptr, DENY_ACCESS, FILE_GENERIC_WRITE);
    // Here the trustee is given by name, so the name field holds real text and the lookup must
    // ignore its case.
    byName.Trustee.TrusteeForm = TRUSTEE_IS_NAME;
    WCHAR name[] = u"EVERYONE";
    byName.Trustee.ptstrName = name;
    ASSERT_EQ(Apply(file, byName), ERROR_SUCCESS);
    auto aces = Dacl(file);
    // Stops the test before front() is used on an empty list.
    ASSERT_FALSE(aces.empty());
    EXPECT_EQ(aces.front().type, ACCESS_DENIED_ACE_TYPE);  // denying entries come first
    EXPECT_EQ(aces.front().sid, everyone);
    EXPECT_EQ(Mode(file) & 0200, 0u);                      // and Everyone includes the owner
}

}  // namespace
