#include "platform/rt/Memory.h"
#include "platform/rt/WinError.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <sys/uio.h>
#include <unistd.h>

namespace win {

HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) {
    void* p = (flags & LMEM_ZEROINIT) ? std::calloc(bytes ? bytes : 1, 1) : std::malloc(bytes ? bytes : 1);
    return p;
}

HLOCAL LocalFree(HLOCAL memory) {
    std::free(memory);
    return nullptr;
}

namespace {

struct GlobalBlock {
    std::unique_ptr<unsigned char[]> data;
    SIZE_T size = 0;
    UINT locks = 0;
    bool moveable = false;
};

struct GlobalHeap {
    std::mutex lock;
    std::map<HGLOBAL, GlobalBlock> blocks;
    std::uintptr_t nextTag = 0;
};

GlobalHeap& Heap() {
    static GlobalHeap* heap = new GlobalHeap;   // outlives static destructors that free blocks
    return *heap;
}

}  // namespace

HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes) {
    GlobalBlock b;
    b.size = bytes;
    b.moveable = (flags & GMEM_MOVEABLE) != 0;
    b.data.reset((flags & GMEM_ZEROINIT) ? new (std::nothrow) unsigned char[bytes ? bytes : 1]()
                                         : new (std::nothrow) unsigned char[bytes ? bytes : 1]);
    if (!b.data) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    auto& heap = Heap();
    std::lock_guard<std::mutex> guard(heap.lock);
    // A moveable block's handle is a tag that no address can be, so it is never taken for one.
    HGLOBAL handle = b.moveable ? reinterpret_cast<HGLOBAL>((++heap.nextTag << 4) | 0x4) : b.data.get();
    heap.blocks.emplace(handle, std::move(b));
    return handle;
}

HGLOBAL GlobalFree(HGLOBAL memory) {
    auto& heap = Heap();
    std::lock_guard<std::mutex> guard(heap.lock);
    if (!memory) return nullptr;
    if (heap.blocks.erase(memory) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return memory;
    }
    return nullptr;
}

LPVOID GlobalLock(HGLOBAL memory) {
    auto& heap = Heap();
    std::lock_guard<std::mutex> guard(heap.lock);
    auto it = heap.blocks.find(memory);
    if (it == heap.blocks.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (it->second.moveable) ++it->second.locks;
    return it->second.data.get();
}

BOOL GlobalUnlock(HGLOBAL memory) {
    auto& heap = Heap();
    std::lock_guard<std::mutex> guard(heap.lock);
    auto it = heap.blocks.find(memory);
    if (it == heap.blocks.end() || it->second.locks == 0) {
        SetLastError(it == heap.blocks.end() ? ERROR_INVALID_HANDLE : ERROR_NOT_LOCKED);
        return FALSE;
    }
    if (--it->second.locks == 0) {
        SetLastError(NO_ERROR);
        return FALSE;
    }
    return TRUE;
}

SIZE_T GlobalSize(HGLOBAL memory) {
    auto& heap = Heap();
    std::lock_guard<std::mutex> guard(heap.lock);
    auto it = heap.blocks.find(memory);
    return it == heap.blocks.end() ? 0 : it->second.size;
}

namespace {

constexpr std::uintptr_t kPage = 4096;

// The kernel copies from our own address space for us and answers EFAULT for memory that
// is not readable, so the probe itself never faults.
bool CopyOwn(void* to, const void* from, std::size_t bytes) {
    iovec local{to, bytes};
    iovec remote{const_cast<void*>(from), bytes};
    const ssize_t n = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
    if (n == static_cast<ssize_t>(bytes)) return true;
    if (n >= 0 || errno == EFAULT || errno == ESRCH) return false;
    // Without process_vm_readv (a filter may forbid it), a pipe does the same: write()
    // answers EFAULT for memory it cannot read.
    static int fds[2] = {-1, -1};
    static std::once_flag once;
    std::call_once(once, [] {
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) fds[0] = fds[1] = -1;
    });
    if (fds[1] < 0) return false;
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    auto* out = static_cast<char*>(to);
    auto* in = static_cast<const char*>(from);
    while (bytes) {
        const std::size_t chunk = bytes < 4096 ? bytes : 4096;
        const ssize_t w = ::write(fds[1], in, chunk);
        if (w <= 0) return false;
        if (::read(fds[0], out, static_cast<std::size_t>(w)) != w) return false;
        in += w;
        out += w;
        bytes -= static_cast<std::size_t>(w);
    }
    return true;
}

bool RangeOk(const void* p, UINT_PTR bytes, std::uintptr_t& begin, std::uintptr_t& end) {
    begin = reinterpret_cast<std::uintptr_t>(p);
    end = begin + bytes;
    return end >= begin;
}

// Readability is a property of pages: one byte of each page tells.
bool Readable(const void* p, UINT_PTR bytes) {
    std::uintptr_t begin, end;
    if (!RangeOk(p, bytes, begin, end)) return false;
    for (std::uintptr_t a = begin; a < end; a = (a & ~(kPage - 1)) + kPage) {
        char byte;
        if (!CopyOwn(&byte, reinterpret_cast<const void*>(a), 1)) return false;
        if ((a & ~(kPage - 1)) + kPage < a) break;  // the last page of the address space
    }
    return true;
}

// Writability from the mapping table: the range must be covered by writable mappings.
bool Writable(const void* p, UINT_PTR bytes) {
    std::uintptr_t begin, end;
    if (!RangeOk(p, bytes, begin, end)) return false;
    FILE* maps = std::fopen("/proc/self/maps", "re");
    if (!maps) return false;
    char line[512];
    std::uintptr_t covered = begin;
    bool ok = false;
    while (std::fgets(line, sizeof line, maps)) {
        unsigned long lo = 0, hi = 0;
        char perms[8] = {};
        if (std::sscanf(line, "%lx-%lx %7s", &lo, &hi, perms) != 3) continue;
        if (hi <= covered) continue;
        if (lo > covered) break;  // a hole (the table is sorted by address)
        if (perms[1] != 'w') break;
        covered = hi;
        if (covered >= end) {
            ok = true;
            break;
        }
    }
    std::fclose(maps);
    return ok;
}

template <typename Char>
bool StringReadable(const Char* text, UINT_PTR max) {
    if (!text) return false;
    auto a = reinterpret_cast<std::uintptr_t>(text);
    UINT_PTR left = max;
    Char chunk[kPage / sizeof(Char)];
    while (left) {
        // Up to the end of the page, never across it, so a readable text that ends just
        // before an unreadable page is found readable.
        std::uintptr_t room = (kPage - (a & (kPage - 1))) / sizeof(Char);
        if (room == 0) room = 1;
        const std::size_t n = room < left ? room : left;
        if (!CopyOwn(chunk, reinterpret_cast<const void*>(a), n * sizeof(Char))) return false;
        for (std::size_t i = 0; i < n; ++i)
            if (chunk[i] == 0) return true;
        left -= n;
        a += n * sizeof(Char);
    }
    return true;
}

}  // namespace

BOOL IsBadReadPtr(const void* p, UINT_PTR bytes) {
    if (bytes == 0) return FALSE;
    if (!p) return TRUE;
    return Readable(p, bytes) ? FALSE : TRUE;
}

BOOL IsBadWritePtr(void* p, UINT_PTR bytes) {
    if (bytes == 0) return FALSE;
    if (!p) return TRUE;
    return Readable(p, bytes) && Writable(p, bytes) ? FALSE : TRUE;
}

BOOL IsBadStringPtrA(LPCSTR text, UINT_PTR max) {
    if (max == 0) return FALSE;
    return StringReadable(text, max) ? FALSE : TRUE;
}

BOOL IsBadStringPtrW(LPCWSTR text, UINT_PTR max) {
    if (max == 0) return FALSE;
    return StringReadable(text, max) ? FALSE : TRUE;
}

}  // namespace win
