/*
 * Hands out shared memory as Windows file mappings. Creating or opening one wraps a descriptor in
 * a MappingObject and puts it in the handle table: an unnamed mapping owns a memfd, a named one
 * uses the descriptor of a Segment, whose header page comes before the data. MapViewOfFile turns
 * the handle back into that object, maps a range of its descriptor and records the address in a
 * process-wide table. UnmapViewOfFile needs that record to find the length and to drop the view's
 * hold on the mapping.
 */
#include "platform/sync/FileMapping.h"

#include "platform/rt/WinError.h"
#include "platform/sync/NamedObject.h"
#include "platform/sync/SyncObject.h"

#include <cerrno>
#include <map>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>

namespace win {
namespace sync_detail {
namespace {

constexpr std::uint64_t kGranularity = 64 * 1024;

// Has one backing: either m_segment is set and m_fd stays -1, or m_segment is null and m_fd is a
// memfd owned here. The accessors choose by m_segment.
class MappingObject : public KernelObject, public SegmentHolder {
public:
    MappingObject(std::unique_ptr<Segment> segment, bool writable)
        : m_segment(std::move(segment)), m_writable(writable) {}
    MappingObject(int fd, std::uint64_t size, bool writable) : m_fd(fd), m_size(size), m_writable(writable) {}
    ~MappingObject() override {
        if (m_fd >= 0) ::close(m_fd);
    }
    const char* TypeName() const override { return "FileMapping"; }
    const Segment* NamedSegment() const override { return m_segment.get(); }

    int Descriptor() const { return m_segment ? m_segment->Descriptor() : m_fd; }
    // Where the mapping's first byte lies in the descriptor. A named mapping starts at 4096, so
    // view offset 65536 is file offset 69632.
    std::uint64_t Base() const { return m_segment ? m_segment->DataOffset() : 0; }
    std::uint64_t Size() const { return m_segment ? m_segment->DataSize() : m_size; }
    bool Writable() const { return m_writable; }

private:
    std::unique_ptr<Segment> m_segment;
    int m_fd = -1;
    std::uint64_t m_size = 0;
    bool m_writable;
};

struct View {
    std::shared_ptr<MappingObject> mapping;   // a view keeps its mapping alive
    std::size_t length;
};

std::mutex& ViewLock() {
    static std::mutex* m = new std::mutex;
    return *m;
}
std::map<const void*, View>& Views() {
    static auto* v = new std::map<const void*, View>;
    return *v;
}

}  // namespace
}  // namespace sync_detail

using namespace sync_detail;

HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES attributes, DWORD protect, DWORD maximumSizeHigh,
                          DWORD maximumSizeLow, LPCWSTR name) {
    if (file != INVALID_HANDLE_VALUE) {
        // Mappings of real files arrive with the file area.
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // SEC_COMMIT lies above the low byte, so masking lets it pass and leaves the page protection
    // to compare.
    DWORD access = protect & 0xFF;
    if (access != PAGE_READONLY && access != PAGE_READWRITE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::uint64_t size = (static_cast<std::uint64_t>(maximumSizeHigh) << 32) | maximumSizeLow;
    if (size == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    bool writable = access == PAGE_READWRITE;
    if (IsUnnamed(name)) {
        int fd = ::memfd_create("kes-mapping", MFD_CLOEXEC);
        // A fresh memfd is empty. Without the ftruncate, touching a view of it would raise SIGBUS.
        if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
            if (fd >= 0) ::close(fd);
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        return PublishCreated(std::make_shared<MappingObject>(fd, size, writable), false);
    }
    ObjectState initial{};
    initial.mapping.size = size;
    bool existed = false;
    auto seg = Segment::Create(name, NamedKind::Mapping, initial, size, existed, ModeForSecurity(attributes),
                               OwnerForSecurity(attributes));
    if (!seg) return nullptr;
    // When the name existed, the write right still comes from this call's protect and not from the
    // first creator's.
    return PublishCreated(std::make_shared<MappingObject>(std::move(seg), writable), existed);
}

HANDLE OpenFileMappingW(DWORD desiredAccess, BOOL, LPCWSTR name) {
    if (IsUnnamed(name)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto seg = Segment::Open(name, NamedKind::Mapping);
    if (!seg) return nullptr;
    bool writable = (desiredAccess & FILE_MAP_WRITE) != 0;
    return InsertHandle(std::make_shared<MappingObject>(std::move(seg), writable));
}

LPVOID MapViewOfFile(HANDLE mapping, DWORD desiredAccess, DWORD offsetHigh, DWORD offsetLow, SIZE_T bytes) {
    auto m = ReferenceHandleAs<MappingObject>(mapping);
    if (!m) return nullptr;
    std::uint64_t offset = (static_cast<std::uint64_t>(offsetHigh) << 32) | offsetLow;
    if (offset % kGranularity != 0) {
        SetLastError(ERROR_MAPPED_ALIGNMENT);
        return nullptr;
    }
    std::uint64_t size = m->Size();
    // The offset is tested first so that the subtraction cannot wrap. With size 100000 and offset
    // 65536, at most 34464 bytes fit.
    if (offset >= size || bytes > size - offset) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    if (bytes == 0) bytes = static_cast<SIZE_T>(size - offset);
    bool write = (desiredAccess & FILE_MAP_WRITE) != 0;
    // FILE_MAP_ALL_ACCESS holds the copy bit too: copy-on-write is asked for by that bit alone.
    bool copy = desiredAccess == FILE_MAP_COPY;
    // A copy-on-write view passes on a read-only mapping, since its private pages never reach the
    // shared memory.
    if (write && !m->Writable()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    int prot = PROT_READ | ((write || copy) ? PROT_WRITE : 0);
    void* p = ::mmap(nullptr, bytes, prot, copy ? MAP_PRIVATE : MAP_SHARED, m->Descriptor(),
                     static_cast<off_t>(m->Base() + offset));
    if (p == MAP_FAILED) {
        SetLastError(errno == ENOMEM ? ERROR_NOT_ENOUGH_MEMORY : ERROR_ACCESS_DENIED);
        return nullptr;
    }
    std::lock_guard<std::mutex> g(ViewLock());
    Views()[p] = View{std::move(m), bytes};
    return p;
}

BOOL UnmapViewOfFile(LPCVOID baseAddress) {
    // Declared outside the locked block so that the mapping's destructor runs after ViewLock is
    // released. For a named mapping that destructor takes the root-wide namespace lock.
    std::shared_ptr<MappingObject> keep;
    {
        // Unmapping and erasing share one hold of the lock. Once the pages are gone, mmap may give
        // the same address to another thread, and its new entry must not be the one erased here.
        std::lock_guard<std::mutex> g(ViewLock());
        auto it = Views().find(baseAddress);
        if (it == Views().end()) {
            SetLastError(ERROR_INVALID_ADDRESS);
            return FALSE;
        }
        ::munmap(const_cast<void*>(baseAddress), it->second.length);
        keep = std::move(it->second.mapping);
        Views().erase(it);
    }
    return TRUE;   // the mapping closes here when this was its last use
}

}  // namespace win
