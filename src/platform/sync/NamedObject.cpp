#include "platform/sync/NamedObject.h"

#include "platform/process/Process.h"
#include "platform/rt/Root.h"
#include "platform/rt/WinError.h"
#include "platform/security/Identity.h"
#include "platform/security/Security.h"
#include "platform/sync/Handle.h"
#include "platform/sync/SyncInternal.h"
#include "platform/text/Text.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace win::sync_detail {

namespace {

// "KSOC": the header with its count of sleepers. A segment of the layout before it ("KSOB") is
// not read as this one: a process of an older build and one of this build each keep their own.
constexpr std::uint32_t kMagic = 0x4B534F43;
constexpr std::size_t kHeaderBytes = 4096;     // the header page; a mapping's bytes follow it
constexpr int kMaxProcesses = 96;

// One process's handles on the object. Refs of a process that died are given back when the
// next process opens or closes the object.
struct RefSlot {
    std::uint32_t pid;
    std::uint32_t count;
    std::uint64_t start;
};

}  // namespace

struct SharedHeader {
    std::uint32_t magic;
    std::uint32_t kind;
    pthread_mutex_t lock;
    std::atomic<std::uint32_t> change;
    std::atomic<std::uint32_t> sleepers;  // on `change`; one left by a process that died only costs wakes
    std::uint32_t nameLength;
    std::uint64_t dataSize;
    WCHAR name[MAX_PATH + 1];
    RefSlot refs[kMaxProcesses];
    ObjectState state;
};
static_assert(sizeof(SharedHeader) <= kHeaderBytes, "the header must fit its page");

namespace {

std::uint64_t Fnv1a(const std::string& text) {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

std::string Hex64(std::uint64_t v) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
    return buf;
}

// Names outside "Global\\" belong to the caller's terminal session.
std::string SessionPart() {
    DWORD session = 1;
    ProcessIdToSessionId(GetCurrentProcessId(), &session);
    return "s" + std::to_string(session);
}

bool StartsWith(const std::u16string& s, const char16_t* prefix) {
    std::u16string p(prefix);
    return s.size() >= p.size() && s.compare(0, p.size(), p) == 0;
}

// The segment name of an object name: the root's prefix (objects of different roots never
// meet), the namespace ("Global\" is machine-wide, others belong to the caller's session) and
// the name itself, readable where it can be.
bool SegmentName(const WCHAR* name, std::string& out, std::u16string& normalized) {
    std::u16string n(name, wcslen(name));
    if (n.size() > static_cast<std::size_t>(MAX_PATH)) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    std::string ns;
    if (StartsWith(n, u"Global\\")) {
        ns = "g";
        n = n.substr(7);
    } else {
        if (StartsWith(n, u"Local\\")) n = n.substr(6);
        ns = SessionPart();
    }
    if (n.find(u'\\') != std::u16string::npos) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    normalized = (ns == "g" ? u"Global\\" : u"") + n;
    std::string utf8 = Utf16ToUtf8(n);
    std::string escaped;
    for (unsigned char c : utf8) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
            c == '-') {
            escaped += static_cast<char>(c);
        } else {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            escaped += buf;
        }
    }
    // NAME_MAX bounds the segment's file name: long names keep a readable head and a hash.
    if (escaped.size() > 160) escaped = escaped.substr(0, 120) + "~" + Hex64(Fnv1a(utf8));
    out = "/kes." + Hex64(Fnv1a(PlatformRoot())) + "." + ns + "." + escaped;
    return true;
}

DWORD ErrorFromErrno(int e) {
    switch (e) {
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOMEM:
    case ENOSPC: return ERROR_NOT_ENOUGH_MEMORY;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    default: return ERROR_INVALID_FUNCTION;
    }
}

// The root-wide lock over creating, opening and removing named objects.
class NamespaceLock {
public:
    explicit NamespaceLock(const std::string& path) {
        // flock needs no write access, so accounts that share the root can all take it.
        m_fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
        if (m_fd >= 0) {
            while (::flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~NamespaceLock() {
        if (m_fd >= 0) ::close(m_fd);   // closing drops the lock
    }
    bool Held() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

int LiveRefs(SharedHeader* h, bool prune) {
    int total = 0;
    for (RefSlot& r : h->refs) {
        if (r.count == 0) continue;
        if (prune && !ProcessAlive(r.pid, r.start)) {
            r = RefSlot{};
            continue;
        }
        total += static_cast<int>(r.count);
    }
    return total;
}

bool AddRef(SharedHeader* h) {
    DWORD pid = CurrentProcessId();
    const std::uint64_t start = CurrentProcessStartTime();
    RefSlot* empty = nullptr;
    for (RefSlot& r : h->refs) {
        if (r.count && r.pid == pid && r.start == start) {
            ++r.count;
            return true;
        }
        if (!r.count && !empty) empty = &r;
    }
    if (!empty) return false;
    *empty = RefSlot{pid, 1, start};
    return true;
}

void InitHeader(SharedHeader* h, NamedKind kind, const std::u16string& name, const ObjectState& initial,
                std::uint64_t dataSize) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&h->lock, &attr);
    pthread_mutexattr_destroy(&attr);
    h->kind = static_cast<std::uint32_t>(kind);
    h->nameLength = static_cast<std::uint32_t>(name.size());
    std::memcpy(h->name, name.data(), name.size() * sizeof(WCHAR));
    h->dataSize = dataSize;
    h->state = initial;
    h->magic = kMagic;
}

}  // namespace

bool IsUnnamed(const WCHAR* name) { return !name || !*name; }

unsigned ModeForSecurity(const SECURITY_ATTRIBUTES* attributes) {
    if (!attributes || !attributes->lpSecurityDescriptor) return 0600;
    auto* sd = static_cast<PSECURITY_DESCRIPTOR>(attributes->lpSecurityDescriptor);
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !present) return 0600;
    if (!dacl) return 0666;  // a null DACL lets everyone in
    // Groups that every local account belongs to: S-1-1-0, S-1-5-11, S-1-5-32-545, S-1-5-4.
    auto everyone = [](const SID* sid) {
        const BYTE* a = sid->IdentifierAuthority.Value;
        const bool world = a[5] == 1 && a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0 && a[4] == 0;
        const bool nt = a[5] == 5 && a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0 && a[4] == 0;
        if (world) return sid->SubAuthorityCount == 1 && sid->SubAuthority[0] == SECURITY_WORLD_RID;
        if (!nt) return false;
        if (sid->SubAuthorityCount == 1)
            return sid->SubAuthority[0] == SECURITY_AUTHENTICATED_USER_RID || sid->SubAuthority[0] == SECURITY_INTERACTIVE_RID;
        return sid->SubAuthorityCount == 2 && sid->SubAuthority[0] == SECURITY_BUILTIN_DOMAIN_RID &&
               sid->SubAuthority[1] == DOMAIN_ALIAS_RID_USERS;
    };
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        LPVOID ace = nullptr;
        if (!GetAce(dacl, i, &ace)) break;
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE || (allowed->Header.AceFlags & INHERIT_ONLY_ACE))
            continue;
        if (allowed->Mask != 0 && everyone(reinterpret_cast<const SID*>(&allowed->SidStart))) return 0666;
    }
    return 0600;
}

int OwnerForSecurity(const SECURITY_ATTRIBUTES* attributes) {
    if (!attributes || !attributes->lpSecurityDescriptor) return -1;
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    if (!GetSecurityDescriptorDacl(static_cast<PSECURITY_DESCRIPTOR>(attributes->lpSecurityDescriptor), &present,
                                   &dacl, &defaulted) ||
        !present || !dacl)
        return -1;
    int owner = -1;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        LPVOID ace = nullptr;
        if (!GetAce(dacl, i, &ace)) break;
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE || (allowed->Header.AceFlags & INHERIT_ONLY_ACE) ||
            allowed->Mask == 0)
            continue;
        unsigned uid = 0;
        if (!detail::UidOfLocalSid(reinterpret_cast<PSID>(&allowed->SidStart), uid) || uid == 0) continue;
        if (owner >= 0 && owner != static_cast<int>(uid)) return -1;  // one file owner cannot name two accounts
        owner = static_cast<int>(uid);
    }
    return owner;
}

std::unique_ptr<Segment> Segment::Create(const WCHAR* name, NamedKind kind, const ObjectState& initial,
                                         std::uint64_t dataSize, bool& existed, unsigned mode, int owner) {
    return Acquire(name, kind, true, &initial, dataSize, existed, mode, owner);
}

std::unique_ptr<Segment> Segment::Open(const WCHAR* name, NamedKind kind) {
    bool existed = false;
    return Acquire(name, kind, false, nullptr, 0, existed, 0600, -1);
}

std::unique_ptr<Segment> Segment::Acquire(const WCHAR* name, NamedKind kind, bool create,
                                          const ObjectState* initial, std::uint64_t dataSize,
                                          bool& existed, unsigned mode, int owner) {
    std::unique_ptr<Segment> seg(new Segment);
    std::u16string fullName;
    if (!SegmentName(name, seg->m_shmName, fullName)) return nullptr;
    seg->m_lockPath = PlatformPath("sync/objects.lock");
    NamespaceLock nsLock(seg->m_lockPath);
    if (!nsLock.Held()) {
        SetLastError(ErrorFromErrno(errno));
        return nullptr;
    }
    const char* shm = seg->m_shmName.c_str();
    existed = false;
    bool fresh = false;
    int fd = ::shm_open(shm, O_RDWR | O_CLOEXEC, 0);
    if (fd < 0 && errno != ENOENT) {
        SetLastError(ErrorFromErrno(errno));
        return nullptr;
    }
    if (fd >= 0) {
        struct stat st;
        SharedHeader* h = nullptr;
        if (::fstat(fd, &st) == 0 && static_cast<std::size_t>(st.st_size) >= kHeaderBytes) {
            void* p = ::mmap(nullptr, kHeaderBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (p != MAP_FAILED) h = static_cast<SharedHeader*>(p);
        }
        bool live = h && h->magic == kMagic && LiveRefs(h, true) > 0;
        if (live) {
            if (h->nameLength != fullName.size() ||
                std::memcmp(h->name, fullName.data(), fullName.size() * sizeof(WCHAR)) != 0 ||
                h->kind != static_cast<std::uint32_t>(kind)) {
                // Another kind of object (or, vanishingly rarely, another name with the same
                // hash) holds the name.
                ::munmap(h, kHeaderBytes);
                ::close(fd);
                SetLastError(ERROR_INVALID_HANDLE);
                return nullptr;
            }
            seg->m_fd = fd;
            seg->m_header = h;
            existed = true;
        } else {
            // Left behind by processes that all died: it no longer exists.
            if (h) ::munmap(h, kHeaderBytes);
            ::close(fd);
            ::shm_unlink(shm);
            fd = -1;
        }
    }
    if (fd < 0) {
        if (!create) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return nullptr;
        }
        fd = ::shm_open(shm, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
        if (fd < 0) {
            SetLastError(ErrorFromErrno(errno));
            return nullptr;
        }
        if (mode != 0600) ::fchmod(fd, static_cast<mode_t>(mode));  // past the umask
        // Made for another account: only root may hand a file over, so anyone else is refused
        // rather than left with an object that account cannot open.
        if (owner >= 0 && static_cast<uid_t>(owner) != ::geteuid() &&
            ::fchown(fd, static_cast<uid_t>(owner), static_cast<gid_t>(-1)) != 0) {
            ::close(fd);
            ::shm_unlink(shm);
            SetLastError(ERROR_ACCESS_DENIED);
            return nullptr;
        }
        // A new segment reads as zeros, the data of a new mapping included.
        if (::ftruncate(fd, static_cast<off_t>(kHeaderBytes + dataSize)) != 0) {
            DWORD e = ErrorFromErrno(errno);
            ::close(fd);
            ::shm_unlink(shm);
            SetLastError(e);
            return nullptr;
        }
        void* p = ::mmap(nullptr, kHeaderBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) {
            DWORD e = ErrorFromErrno(errno);
            ::close(fd);
            ::shm_unlink(shm);
            SetLastError(e);
            return nullptr;
        }
        seg->m_fd = fd;
        seg->m_header = static_cast<SharedHeader*>(p);
        InitHeader(seg->m_header, kind, fullName, *initial, dataSize);
        fresh = true;
    }
    if (!AddRef(seg->m_header)) {
        // We hold no reference on it: give the mapping back without the destructor's release.
        if (fresh) ::shm_unlink(shm);
        ::munmap(seg->m_header, kHeaderBytes);
        ::close(seg->m_fd);
        seg->m_header = nullptr;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return seg;
}

Segment::~Segment() {
    if (!m_header) return;
    if (m_fd >= 0 && m_header->magic == kMagic) {
        NamespaceLock nsLock(m_lockPath);
        DWORD pid = CurrentProcessId();
        for (RefSlot& r : m_header->refs) {
            if (r.count && r.pid == pid) {
                --r.count;
                break;
            }
        }
        if (LiveRefs(m_header, true) == 0) ::shm_unlink(m_shmName.c_str());
    }
    ::munmap(m_header, kHeaderBytes);
    ::close(m_fd);
}

ObjectState& Segment::State() { return m_header->state; }
std::atomic<std::uint32_t>* Segment::ChangeWord() { return &m_header->change; }

std::atomic<std::uint32_t>* Segment::SleeperCount() { return &m_header->sleepers; }

void Segment::Lock() {
    int rc = pthread_mutex_lock(&m_header->lock);
    // A process died inside a state change of a few stores; the state is still usable.
    if (rc == EOWNERDEAD) pthread_mutex_consistent(&m_header->lock);
}

void Segment::Unlock() { pthread_mutex_unlock(&m_header->lock); }

std::uint64_t Segment::DataOffset() const { return kHeaderBytes; }

bool Segment::OwnerUid(unsigned& uid) const {
    struct stat st;
    if (m_fd < 0 || ::fstat(m_fd, &st) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    uid = st.st_uid;
    return true;
}

bool NamedObjectOwnerUid(HANDLE handle, unsigned& uid) {
    std::shared_ptr<KernelObject> object = ReferenceHandle(handle);
    if (!object) return false;
    auto* holder = dynamic_cast<SegmentHolder*>(object.get());
    const Segment* segment = holder ? holder->NamedSegment() : nullptr;
    if (!segment) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return false;
    }
    return segment->OwnerUid(uid);
}
std::uint64_t Segment::DataSize() { return m_header->dataSize; }

}  // namespace win::sync_detail
