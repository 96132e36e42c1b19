// Who may open a named object: the account that made it, every account when its security
// descriptor lets them in, or the one account it was made for.
#include "platform/rt/Memory.h"
#include "platform/rt/WinError.h"
#include "platform/security/AccessControl.h"
#include "platform/security/Identity.h"
#include "platform/security/Security.h"
#include "platform/sync/FileMapping.h"
#include "platform/sync/Handle.h"
#include "platform/sync/NamedObject.h"
#include "platform/sync/Sync.h"
#include "support/OtherAccount.h"
#include "support/TempRoot.h"

#include <unistd.h>

#include <algorithm>
#include <list>
#include <vector>

using namespace win;

namespace {

// A descriptor whose DACL allows each SID (given by authority and sub-authorities).
class Descriptor {
public:
    // An entry is either a SID spelled out or a local account: a `uid` of 0 or more wins, and
    // `authority` and `rids` are then ignored. For example {5, {32, 544}} stands for S-1-5-32-544.
    struct Entry {
        BYTE authority;
        std::vector<DWORD> rids;
        bool deny = false;
        int uid = -1;  // a local account instead of authority and rids
    };
    // Collects the SIDs first, then writes one ACE per entry. Both branches of the first loop push
    // exactly one SID, so m_sids[i] belongs to entries[i]; the second loop relies on that to pair
    // each allow or deny with its SID.
    explicit Descriptor(const std::vector<Entry>& entries, bool nullDacl = false) {
        for (const Entry& e : entries) {
            if (e.uid >= 0) {
                m_local.push_back(detail::SidForUid(static_cast<unsigned>(e.uid)));
                m_sids.push_back(m_local.back().data());
                continue;
            }
            // The authority is a six-byte big-endian number, so a small value such as 5 goes into
            // the last byte.
            SID_IDENTIFIER_AUTHORITY a{{0, 0, 0, 0, 0, e.authority}};
            // AllocateAndInitializeSid takes eight sub-authorities whatever the count, so unused
            // slots stay zero and the count says how many matter. An entry may hold at most eight
            // `rids`, or the copy runs past the array.
            DWORD r[8] = {};
            for (std::size_t i = 0; i < e.rids.size(); ++i) r[i] = e.rids[i];
            PSID sid = nullptr;
            EXPECT_TRUE(AllocateAndInitializeSid(&a, static_cast<BYTE>(e.rids.size()), r[0], r[1], r[2], r[3], r[4],
                                                 r[5], r[6], r[7], &sid));
            m_sids.push_back(sid);
        }
        // 256 DWORDs are the 1024 bytes that InitializeAcl is told about; change both together.
        // DWORD elements also give the ACL its alignment.
        m_acl.assign(256, 0);
        auto* acl = reinterpret_cast<PACL>(m_acl.data());
        EXPECT_TRUE(InitializeAcl(acl, 1024, ACL_REVISION));
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (entries[i].deny)
                EXPECT_TRUE(AddAccessDeniedAce(acl, ACL_REVISION, MUTEX_ALL_ACCESS, m_sids[i]));
            else
                EXPECT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, SYNCHRONIZE | MUTEX_MODIFY_STATE, m_sids[i]));
        }
        EXPECT_TRUE(InitializeSecurityDescriptor(&m_sd, SECURITY_DESCRIPTOR_REVISION));
        // The DACL is marked present in either case. A null pointer then means no restriction at
        // all, which is not the same as an ACL without entries, which lets nobody in.
        EXPECT_TRUE(SetSecurityDescriptorDacl(&m_sd, TRUE, nullDacl ? nullptr : acl, FALSE));
        m_attributes = {sizeof(SECURITY_ATTRIBUTES), &m_sd, FALSE};
    }
    // m_sids mixes two kinds of ownership. SIDs from AllocateAndInitializeSid must go back through
    // FreeSid, while those whose address matches a buffer in m_local are released with the list.
    ~Descriptor() {
        for (PSID sid : m_sids)
            if (std::none_of(m_local.begin(), m_local.end(), [sid](auto& b) { return b.data() == sid; })) FreeSid(sid);
    }
    // The attributes point at m_sd, which points at m_acl, all inside this object. The pointer is
    // good only while the Descriptor lives, and a copied Descriptor would still point into the
    // first one.
    SECURITY_ATTRIBUTES* Attributes() { return &m_attributes; }

private:
    std::vector<PSID> m_sids;
    std::list<detail::SidBytes> m_local;  // stable addresses
    std::vector<DWORD> m_acl;
    SECURITY_DESCRIPTOR m_sd{};
    SECURITY_ATTRIBUTES m_attributes{};
};

const Descriptor::Entry kSystem{5, {18}};
const Descriptor::Entry kAdmins{5, {32, 544}};
const Descriptor::Entry kAuthenticated{5, {11}};
const Descriptor::Entry kEveryone{1, {0}};
const Descriptor::Entry kUsers{5, {32, 545}};

class NamedObjectAccess : public kes::test::TempRoot {
protected:
    static constexpr unsigned kNobody = 65534;
    static constexpr unsigned kDaemon = 1;

    // Opens the mutex as the account "nobody"; the exit code is the error (0: opened).
    static int OpenAsNobody(const char16_t* name) {
        return kes::test::RunAsAccount(kNobody, [name] {
            HANDLE h = OpenMutexW(SYNCHRONIZE, FALSE, name);
            return h ? 0 : static_cast<int>(GetLastError());
        });
    }
};

TEST_F(NamedObjectAccess, ModeFollowsTheDacl) {
    // The denied case uses the same SID as the "everyone" case and differs only in its deny flag,
    // so it shows that the mode depends on the kind of entry and not just on the SID being
    // present.
    struct Case {
        const char* name;
        std::vector<Descriptor::Entry> entries;
        bool nullDacl;
        unsigned mode;
    } cases[] = {
        {"system and administrators", {kSystem, kAdmins}, false, 0600},
        {"authenticated users too", {kSystem, kAdmins, kAuthenticated}, false, 0666},
        {"everyone", {kEveryone}, false, 0666},
        {"users", {kUsers}, false, 0666},
        {"everyone denied", {{1, {0}, true}}, false, 0600},
        {"null DACL", {}, true, 0666},
    };
    // Only the mode is computed here and no object is made, so this test needs no root and no
    // second account.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Descriptor d(c.entries, c.nullDacl);
        EXPECT_EQ(sync_detail::ModeForSecurity(d.Attributes()), c.mode);
    }
    // Without attributes there is no DACL to read, and the answer is the private mode, unlike the
    // null DACL above.
    EXPECT_EQ(sync_detail::ModeForSecurity(nullptr), 0600u);
}

TEST_F(NamedObjectAccess, AnotherAccountOpensOnlyAMutexThatLetsItIn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
    kes::test::OpenNamedObjectsToOtherAccounts();

    // The Authenticated Users entry is what yields 0666; with the first two entries alone the mode
    // would be 0600 and the other account would be refused.
    Descriptor shared({kSystem, kAdmins, kAuthenticated});
    HANDLE open = CreateMutexW(shared.Attributes(), FALSE, u"Global\\SharedLogMutex");
    HANDLE closed = CreateMutexW(nullptr, FALSE, u"Global\\PrivateMutex");
    ASSERT_NE(open, nullptr);
    ASSERT_NE(closed, nullptr);
    EXPECT_EQ(OpenAsNobody(u"Global\\SharedLogMutex"), 0);
    EXPECT_EQ(OpenAsNobody(u"Global\\PrivateMutex"), static_cast<int>(ERROR_ACCESS_DENIED));
    // Both handles stay open until the other account has tried. An object goes away with its last
    // handle, so an earlier close would turn the expected refusal into ERROR_FILE_NOT_FOUND.
    CloseHandle(open);
    CloseHandle(closed);
}

TEST_F(NamedObjectAccess, AnotherAccountOpensOnlyAnEventThatLetsItIn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
    kes::test::OpenNamedObjectsToOtherAccounts();
    Descriptor shared({kSystem, {5, {4}}});  // the INTERACTIVE group
    HANDLE open = CreateEventW(shared.Attributes(), TRUE, FALSE, u"Global\\SharedEvent");
    HANDLE closed = CreateEventW(nullptr, TRUE, FALSE, u"Global\\PrivateEvent");
    ASSERT_NE(open, nullptr);
    ASSERT_NE(closed, nullptr);
    // Builds the body to run as the other account. The inner lambda copies the name pointer
    // because it is called after `signal` has returned and its parameter is gone.
    auto signal = [](const char16_t* name) {
        return [name] {
            HANDLE h = OpenEventW(EVENT_MODIFY_STATE, FALSE, name);
            // When the open fails, && skips SetEvent, so the code returned is the one OpenEventW
            // left.
            return h && SetEvent(h) ? 0 : static_cast<int>(GetLastError());
        };
    };
    EXPECT_EQ(kes::test::RunAsAccount(kNobody, signal(u"Global\\SharedEvent")), 0);
    // A zero timeout only polls. The event began unsignaled and nothing in this process sets it,
    // so success proves that the other account's SetEvent reached the same object.
    EXPECT_EQ(WaitForSingleObject(open, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(kes::test::RunAsAccount(kNobody, signal(u"Global\\PrivateEvent")), static_cast<int>(ERROR_ACCESS_DENIED));
    CloseHandle(open);
    CloseHandle(closed);
}

// Checks only which uid is picked from the DACL, without making an object, so it runs without
// root. SYSTEM and administrators do not count as candidates, a repeated account counts once, and
// two different accounts leave no single owner, hence -1. Everyone beside alice does not displace
// her: the answer is still 1041.
TEST_F(NamedObjectAccess, OwnerIsTheOneAccountTheDaclNames) {
    const Descriptor::Entry alice{0, {}, false, 1041};
    const Descriptor::Entry bob{0, {}, false, 1042};
    struct Case {
        const char* name;
        std::vector<Descriptor::Entry> entries;
        int owner;
    } cases[] = {
        {"system and administrators only", {kSystem, kAdmins}, -1},
        {"one account besides them", {kSystem, kAdmins, alice}, 1041},
        {"the account twice", {alice, kAdmins, alice}, 1041},
        {"two accounts", {kSystem, alice, bob}, -1},
        {"the account denied", {kSystem, {0, {}, true, 1041}}, -1},
        {"the account and everyone", {alice, kEveryone}, 1041},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Descriptor d(c.entries);
        EXPECT_EQ(sync_detail::OwnerForSecurity(d.Attributes()), c.owner);
    }
    EXPECT_EQ(sync_detail::OwnerForSecurity(nullptr), -1);
    // A null DACL names no account, so nobody is chosen. The temporary Descriptor lives until the
    // end of the full expression, long enough for the call.
    EXPECT_EQ(sync_detail::OwnerForSecurity(Descriptor({}, true).Attributes()), -1);
}

TEST_F(NamedObjectAccess, ASectionMadeForOneAccountOpensForItAndNoOtherAccount) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
    kes::test::OpenNamedObjectsToOtherAccounts();
    const char16_t* name = u"Global\\KesSectionForNobody";
    Descriptor forNobody({kSystem, kAdmins, {0, {}, false, static_cast<int>(kNobody)}});
    HANDLE section = CreateFileMappingW(INVALID_HANDLE_VALUE, forNobody.Attributes(), PAGE_READWRITE, 0, 4096, name);
    ASSERT_NE(section, nullptr);
    // A length of 0 maps the section from the offset to its end, here all 4096 bytes.
    auto* bytes = static_cast<BYTE*>(MapViewOfFile(section, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
    ASSERT_NE(bytes, nullptr);  // the creating service keeps its way in
    bytes[0] = 42;

    // Each failure has its own exit code: a Windows error when the open is refused, 100 when the
    // view cannot be mapped, 101 when the bytes are not those the creator wrote.
    auto openAndWrite = [name] {
        HANDLE h = OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, name);
        if (!h) return static_cast<int>(GetLastError());
        auto* view = static_cast<BYTE*>(MapViewOfFile(h, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
        if (!view) return 100;
        if (view[0] != 42) return 101;
        view[1] = 7;
        return 0;
    };
    EXPECT_EQ(kes::test::RunAsAccount(kNobody, openAndWrite), 0);
    // The 7 was written through the other account's view, so reading it here shows that both views
    // share memory and that the account got write access, not just read.
    EXPECT_EQ(bytes[1], 7);
    // The DACL has no entry for a broad group, so the mode stays 0600 and only the new owner and
    // root get in; a third account is turned away.
    EXPECT_EQ(kes::test::RunAsAccount(kDaemon, openAndWrite), static_cast<int>(ERROR_ACCESS_DENIED));
    UnmapViewOfFile(bytes);
    CloseHandle(section);

    // Only root can hand an object to another account; anyone else is refused, not misled.
    EXPECT_EQ(kes::test::RunAsAccount(kDaemon,
                    [&forNobody] {
                        HANDLE h = CreateFileMappingW(INVALID_HANDLE_VALUE, forNobody.Attributes(), PAGE_READWRITE,
                                                      0, 4096, u"Global\\KesSectionByDaemon");
                        return h ? 0 : static_cast<int>(GetLastError());
                    }),
              static_cast<int>(ERROR_ACCESS_DENIED));
}

// The owner that GetSecurityInfo reports: the account of the object's backing file, as a SID
// ("" when the call failed), and the call's result.
struct OwnerAnswer {
    DWORD result;
    detail::SidBytes owner;
};
// Asks for the owner and returns it by value, so that callers have nothing to free.
OwnerAnswer OwnerOf(HANDLE h, SE_OBJECT_TYPE type = SE_KERNEL_OBJECT, SECURITY_INFORMATION what = OWNER_SECURITY_INFORMATION) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    OwnerAnswer a{GetSecurityInfo(h, type, what, &owner, nullptr, nullptr, nullptr, &sd), {}};
    // The owner pointer refers to memory inside the returned descriptor, so the SID must be copied
    // before LocalFree.
    if (a.result == ERROR_SUCCESS && owner)
        a.owner.assign(static_cast<BYTE*>(owner), static_cast<BYTE*>(owner) + GetLengthSid(owner));
    if (sd) LocalFree(sd);
    return a;
}

TEST_F(NamedObjectAccess, OwnerOfAKernelObjectIsTheAccountOfItsFile) {
    Descriptor forDaemon({kSystem, kAdmins, {0, {}, false, static_cast<int>(kDaemon)}});
    HANDLE mine = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, u"Global\\KesOwnMapping");
    HANDLE mutex = CreateMutexW(nullptr, FALSE, u"Global\\KesOwnMutex");
    HANDLE unnamed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(mine, nullptr);
    ASSERT_NE(mutex, nullptr);
    ASSERT_NE(unnamed, nullptr);
    // Closed at once to get a stale handle value. No handle is created between here and the
    // checks, so the value cannot be reused for a live object in this test.
    HANDLE closed = CreateEventW(nullptr, TRUE, FALSE, u"Global\\KesClosedEvent");
    CloseHandle(closed);
    // New files belong to the effective uid, so that is the account to expect.
    const detail::SidBytes me = detail::SidForUid(::geteuid());
    struct Case {
        const char* name;
        HANDLE handle;
        SE_OBJECT_TYPE type;
        SECURITY_INFORMATION what;
        DWORD result;
        detail::SidBytes owner;
    } cases[] = {
        {"a mapping this account made", mine, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, ERROR_SUCCESS, me},
        {"a mutex this account made", mutex, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, ERROR_SUCCESS, me},
        {"an unnamed event", unnamed, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, ERROR_NOT_SUPPORTED, {}},
        {"a closed handle", closed, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, ERROR_INVALID_HANDLE, {}},
        {"as a file", mine, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, ERROR_NOT_SUPPORTED, {}},
        {"the DACL", mine, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, ERROR_NOT_SUPPORTED, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const OwnerAnswer a = OwnerOf(c.handle, c.type, c.what);
        EXPECT_EQ(a.result, c.result);
        EXPECT_EQ(a.owner, c.owner);
    }
    // The owner is asked for, but both the owner and the descriptor pointers are null, so there is
    // nowhere to put the answer.
    EXPECT_EQ(GetSecurityInfo(mine, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr,
                              nullptr),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    CloseHandle(mine);
    CloseHandle(mutex);
    CloseHandle(unnamed);

    // Returns instead of skipping, so that the checks already made count as a pass for an ordinary
    // account.
    if (::geteuid() != 0) return;
    // Root hands a section to one account: that account owns it, and so it reads back. An object
    // another account made belongs to it, also for root, who opens it.
    HANDLE given = CreateFileMappingW(INVALID_HANDLE_VALUE, forDaemon.Attributes(), PAGE_READWRITE, 0, 4096,
                                      u"Global\\KesGivenMapping");
    ASSERT_NE(given, nullptr);
    EXPECT_EQ(OwnerOf(given).owner, detail::SidForUid(kDaemon));
    CloseHandle(given);

    kes::test::OpenNamedObjectsToOtherAccounts();
    EXPECT_EQ(kes::test::RunAsAccount(kNobody,
                                      [] {
                                          // The comparison runs inside the other account's
                                          // process: 1 means the event could not be made, 2 that a
                                          // different owner was reported.
                                          HANDLE h = CreateEventW(nullptr, TRUE, FALSE, u"Global\\KesNobodysEvent");
                                          if (!h) return 1;
                                          return OwnerOf(h).owner == detail::SidForUid(kNobody) ? 0 : 2;
                                      }),
              0);
}

}  // namespace
