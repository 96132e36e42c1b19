// Who may open a named mutex: the account that made it, or every account when its security
// descriptor lets them in.
#include "platform/rt/Root.h"
#include "platform/rt/WinError.h"
#include "platform/security/Security.h"
#include "platform/sync/Handle.h"
#include "platform/sync/NamedObject.h"
#include "platform/sync/Sync.h"
#include "support/TempRoot.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

using namespace win;

namespace {

// A descriptor whose DACL allows each SID (given by authority and sub-authorities).
class Descriptor {
public:
    // One ACE to build: authority is the last of the six authority bytes and rids are the
    // sub-authorities, so {5, {32, 545}} is S-1-5-32-545.
    struct Entry {
        BYTE authority;
        std::vector<DWORD> rids;
        bool deny = false;
    };
    // Builds the SIDs, the ACL, the descriptor and the attributes in that order, as each needs the
    // one before. The attributes point into this object, so it must stay alive and in place while
    // they are in use.
    explicit Descriptor(const std::vector<Entry>& entries, bool nullDacl = false) {
        for (const Entry& e : entries) {
            SID_IDENTIFIER_AUTHORITY a{{0, 0, 0, 0, 0, e.authority}};
            // Eight is the most sub-authorities AllocateAndInitializeSid takes, so rids must not
            // be longer. Unused ones stay 0 and are left out by the count.
            DWORD r[8] = {};
            for (std::size_t i = 0; i < e.rids.size(); ++i) r[i] = e.rids[i];
            PSID sid = nullptr;
            EXPECT_TRUE(AllocateAndInitializeSid(&a, static_cast<BYTE>(e.rids.size()), r[0], r[1], r[2], r[3], r[4],
                                                 r[5], r[6], r[7], &sid));
            m_sids.push_back(sid);
        }
        // 256 DWORDs are the 1024 bytes given to InitializeAcl. The vector must not grow later,
        // because m_sd keeps a pointer into it.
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
        // Present with a null pointer is a null DACL, for which ModeForSecurity answers 0666. A
        // descriptor with no DACL present would give 0600.
        EXPECT_TRUE(SetSecurityDescriptorDacl(&m_sd, TRUE, nullDacl ? nullptr : acl, FALSE));
        m_attributes = {sizeof(SECURITY_ATTRIBUTES), &m_sd, FALSE};
    }
    ~Descriptor() {
        for (PSID sid : m_sids) FreeSid(sid);
    }
    SECURITY_ATTRIBUTES* Attributes() { return &m_attributes; }

private:
    std::vector<PSID> m_sids;
    std::vector<DWORD> m_acl;
    SECURITY_DESCRIPTOR m_sd{};
    SECURITY_ATTRIBUTES m_attributes{};
};

const Descriptor::Entry kSystem{5, {18}};
const Descriptor::Entry kAdmins{5, {32, 544}};
const Descriptor::Entry kAuthenticated{5, {11}};
const Descriptor::Entry kEveryone{1, {0}};
const Descriptor::Entry kUsers{5, {32, 545}};

class NamedMutexAccess : public kes::test::TempRoot {
protected:
    // Opens the mutex as the account "nobody"; the exit code is the error (0: opened).
    static int OpenAsNobody(const char16_t* name) {
        // Works in a child because giving up root cannot be undone. The child leaves through
        // _exit, which skips the exit handlers it inherited from the test program.
        pid_t child = ::fork();
        if (child == 0) {
            // The group goes first: once the user is no longer root, setgid would be refused. Exit
            // code 99 marks a failed switch.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(99);
            HANDLE h = OpenMutexW(SYNCHRONIZE, FALSE, name);
            ::_exit(h ? 0 : static_cast<int>(GetLastError() & 0x7F));
        }
        int status = 0;
        // -1 means the child could not be waited for or did not exit normally, which matches no
        // expected error.
        if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
        return WEXITSTATUS(status);
    }
};

TEST_F(NamedMutexAccess, ModeFollowsTheDacl) {
    // One allowed entry for a group that takes in all local accounts is enough for 0666. The
    // denied case stays at 0600 because ModeForSecurity skips entries that are not of the allowed
    // type.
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
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Descriptor d(c.entries, c.nullDacl);
        EXPECT_EQ(sync_detail::ModeForSecurity(d.Attributes()), c.mode);
    }
    // Without attributes there is no descriptor to read, and the mutex stays private to its
    // account.
    EXPECT_EQ(sync_detail::ModeForSecurity(nullptr), 0600u);
}

TEST_F(NamedMutexAccess, AnotherAccountOpensOnlyAMutexThatLetsItIn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
    // The other account must reach the root's namespace lock.
    namespace fs = std::filesystem;
    // Walks from the lock file up towards "/". Paths shorter than the root's lie above it and keep
    // their mode. Directories need the execute bit to be passed through, while read access is
    // enough for the lock file.
    for (fs::path p = PlatformPath("sync/objects.lock"); p.has_parent_path() && p != "/"; p = p.parent_path())
        if (p.string().size() >= PlatformRoot().size()) ::chmod(p.c_str(), fs::is_directory(p) ? 0755 : 0644);

    Descriptor shared({kSystem, kAdmins, kAuthenticated});
    HANDLE open = CreateMutexW(shared.Attributes(), FALSE, u"Global\\SharedLogMutex");
    // No attributes means mode 0600, so opening the segment as another account fails with a
    // permission error that becomes ERROR_ACCESS_DENIED.
    HANDLE closed = CreateMutexW(nullptr, FALSE, u"Global\\PrivateMutex");
    ASSERT_NE(open, nullptr);
    ASSERT_NE(closed, nullptr);
    EXPECT_EQ(OpenAsNobody(u"Global\\SharedLogMutex"), 0);
    EXPECT_EQ(OpenAsNobody(u"Global\\PrivateMutex"), static_cast<int>(ERROR_ACCESS_DENIED));
    // Both handles stay open until the child has tried. A name without a live handle counts as
    // gone, and the child would get ERROR_FILE_NOT_FOUND for it.
    CloseHandle(open);
    CloseHandle(closed);
}

}  // namespace
