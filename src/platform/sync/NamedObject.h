// Named kernel objects: one POSIX shared-memory segment per name, shared by every process that
// uses the same platform root, with Windows lifetime (the object goes away when its last handle
// in any process closes; a process that died gives its handles back).
#pragma once
#include "platform/rt/WinTypes.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <pthread.h>
#include <string>

namespace win::sync_detail {

enum class NamedKind : std::uint32_t { Event = 1, Mutex = 2, Semaphore = 3, Mapping = 4 };

struct EventState {
    std::uint32_t manualReset;
    std::uint32_t signaled;
    std::uint32_t wakes;  // counts the sets of a manual-reset event, for waits that began before one
};
struct MutexState {
    std::uint32_t ownerPid;   // 0 while free
    std::uint32_t ownerTid;
    std::uint64_t ownerStart; // the owner process's start time, against pid reuse
    std::int32_t recursion;
    std::uint32_t abandoned;  // the owner ended holding it; the next owner is told
};
struct SemaphoreState {
    std::int32_t count;
    std::int32_t maximum;
};
struct MappingState {
    std::uint64_t size;
};

union ObjectState {
    EventState event;
    MutexState mutex;
    SemaphoreState semaphore;
    MappingState mapping;
};

// The segment's first page.
struct SharedHeader;

// One process's use of a named object's segment: each open handle holds one.
class Segment {
public:
    ~Segment();   // gives back this process's reference; removes the segment with the last one

    // Creates the object or opens the existing one of that name. `existed` tells which; a kind
    // mismatch answers ERROR_INVALID_HANDLE as on Windows. `dataSize` (mappings) is used only
    // when the object is new. Null with the last error set on failure.
    // `mode` is the new segment's file mode: who else may open it (see ModeForSecurity); `owner`,
    // when not -1, the account a new segment is handed to (see OwnerForSecurity).
    static std::unique_ptr<Segment> Create(const WCHAR* name, NamedKind kind, const ObjectState& initial,
                                           std::uint64_t dataSize, bool& existed, unsigned mode = 0600,
                                           int owner = -1);
    // Opens an existing object: ERROR_FILE_NOT_FOUND when there is none.
    static std::unique_ptr<Segment> Open(const WCHAR* name, NamedKind kind);

    ObjectState& State();
    std::atomic<std::uint32_t>* ChangeWord();
    std::atomic<std::uint32_t>* SleeperCount();
    void Lock();
    void Unlock();
    const std::string& Key() const { return m_shmName; }
    int Descriptor() const { return m_fd; }
    std::uint64_t DataOffset() const;   // where a mapping's bytes begin in the segment
    std::uint64_t DataSize();
    // The account whose file the segment is: the one that made it, or the one it was made for.
    bool OwnerUid(unsigned& uid) const;

private:
    Segment() = default;
    static std::unique_ptr<Segment> Acquire(const WCHAR* name, NamedKind kind, bool create,
                                            const ObjectState* initial, std::uint64_t dataSize,
                                            bool& existed, unsigned mode, int owner);

    int m_fd = -1;
    SharedHeader* m_header = nullptr;
    std::string m_shmName;
    std::string m_lockPath;
};

// The file mode of a new named object made with these attributes: 0666 when its DACL lets
// every account in (a null DACL, or an allowing entry for Everyone, Authenticated Users, Users
// or Interactive), else 0600 (the creating account, and root, only).
unsigned ModeForSecurity(const SECURITY_ATTRIBUTES* attributes);

// The uid a new named object made with these attributes belongs to: when its DACL lets exactly
// one local account other than SYSTEM in, that account (root, for SYSTEM and administrators,
// keeps its way in), so that a service can make an object for one signed-on user. -1 otherwise:
// the creating account keeps it.
int OwnerForSecurity(const SECURITY_ATTRIBUTES* attributes);

// A kernel object whose state lives in a named object's segment (mappings, events, mutexes,
// semaphores); NamedSegment() is null for an unnamed one.
class SegmentHolder {
public:
    virtual ~SegmentHolder() = default;
    virtual const Segment* NamedSegment() const = 0;
};

// The owner of the named object behind a handle (see Segment::OwnerUid). False with
// ERROR_INVALID_HANDLE for a bad handle, ERROR_NOT_SUPPORTED for a handle of an unnamed object
// or of another kind.
bool NamedObjectOwnerUid(HANDLE handle, unsigned& uid);

// True for a null or empty name: the object is then private to the process.
bool IsUnnamed(const WCHAR* name);

}  // namespace win::sync_detail
