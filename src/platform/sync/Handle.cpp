/*
 * Keeps the process-wide table from HANDLE values to the objects behind them. InsertHandle gives
 * an object a fresh number, ReferenceHandle turns the number into a shared pointer that stays good
 * after the handle is closed, and CloseHandle removes the entry and drops its reference. One mutex
 * guards the table, but resolvers and object destructors run after it is released, because they
 * may call back into these functions.
 */
#include "platform/sync/Handle.h"

#include "platform/rt/WinError.h"
#include "platform/sync/SyncInternal.h"

#include <mutex>
#include <unordered_map>

namespace win {
namespace {

struct Entry {
    std::shared_ptr<KernelObject> object;
    DWORD flags = 0;
};

struct Table {
    std::mutex lock;
    std::unordered_map<UINT_PTR, Entry> objects;
    // Handles are multiples of 4 as on Windows and only ever grow.
    UINT_PTR next = 0x1000;
    // Resolvers by pseudo handle value. The current thread's value is not looked up here:
    // ReferenceHandle sends it straight to CurrentThreadObject.
    std::unordered_map<UINT_PTR, std::function<std::shared_ptr<KernelObject>()>> pseudo;
};

// Never destroyed: threads and static destructors may still close handles at exit.
Table& TheTable() {
    static Table* table = new Table;
    return *table;
}

constexpr UINT_PTR kCurrentProcess = static_cast<UINT_PTR>(-1);
constexpr UINT_PTR kCurrentThread = static_cast<UINT_PTR>(-2);

bool IsPseudo(UINT_PTR value) { return value == kCurrentProcess || value == kCurrentThread; }

}  // namespace

void SetInvalidHandleError() { SetLastError(ERROR_INVALID_HANDLE); }

HANDLE InsertHandle(std::shared_ptr<KernelObject> object, DWORD flags) {
    if (!object) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    Table& t = TheTable();
    std::lock_guard<std::mutex> g(t.lock);
    // The limit keeps ordinary values far below the two pseudo handles, which sit at the very top
    // of the range.
    if (t.next >= (static_cast<UINT_PTR>(1) << 62)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // The first three handles are 0x1000, 0x1004 and 0x1008. Zero is never given out, so null can
    // mean failure.
    UINT_PTR value = t.next;
    t.next += 4;
    t.objects.emplace(value, Entry{std::move(object), flags & HANDLE_FLAG_INHERIT});
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KernelObject> ReferenceHandle(HANDLE handle) {
    auto value = reinterpret_cast<UINT_PTR>(handle);
    Table& t = TheTable();
    // Copied under the lock and called after it. The mutex is not recursive, so a resolver that
    // used the table would otherwise deadlock.
    std::function<std::shared_ptr<KernelObject>()> resolve;
    {
        std::lock_guard<std::mutex> g(t.lock);
        if (value == kCurrentThread) {
            resolve = sync_detail::CurrentThreadObject;
        } else if (IsPseudo(value)) {
            auto it = t.pseudo.find(value);
            if (it != t.pseudo.end()) resolve = it->second;
        } else {
            auto it = t.objects.find(value);
            // The shared pointer is copied while the lock is held, so a CloseHandle on another
            // thread cannot destroy the object in between.
            if (it != t.objects.end()) return it->second.object;
        }
    }
    if (resolve) {
        if (auto object = resolve()) return object;
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
}

void RegisterPseudoHandle(HANDLE pseudo, std::function<std::shared_ptr<KernelObject>()> resolve) {
    Table& t = TheTable();
    std::lock_guard<std::mutex> g(t.lock);
    t.pseudo[reinterpret_cast<UINT_PTR>(pseudo)] = std::move(resolve);
}

BOOL CloseHandle(HANDLE object) {
    auto value = reinterpret_cast<UINT_PTR>(object);
    if (IsPseudo(value)) return TRUE;
    std::shared_ptr<KernelObject> closing;
    {
        Table& t = TheTable();
        std::lock_guard<std::mutex> g(t.lock);
        auto it = t.objects.find(value);
        if (it == t.objects.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        closing = std::move(it->second.object);
        t.objects.erase(it);
    }
    // The object's close (its destructor) runs here, outside the table's lock, when this was
    // the last reference: it may take other locks or close handles of its own.
    closing.reset();
    return TRUE;
}

HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(kCurrentProcess); }
HANDLE GetCurrentThread() { return reinterpret_cast<HANDLE>(kCurrentThread); }

// Resolves the source to its object and inserts that object again, so duplicating a pseudo handle
// yields an ordinary one. The source is closed only after the insert succeeded; if the insert
// fails, it stays open.
BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, LPHANDLE target,
                     DWORD /*desiredAccess*/, BOOL inheritHandle, DWORD options) {
    if (sourceProcess != GetCurrentProcess() || targetProcess != GetCurrentProcess()) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    auto object = ReferenceHandle(source);
    if (!object) return FALSE;
    HANDLE copy = nullptr;
    // Without a target no copy is made, and DUPLICATE_CLOSE_SOURCE then simply closes the source.
    if (target) {
        copy = InsertHandle(object, inheritHandle ? HANDLE_FLAG_INHERIT : 0);
        if (!copy) return FALSE;
        *target = copy;
    }
    if (options & DUPLICATE_CLOSE_SOURCE) CloseHandle(source);
    return TRUE;
}

BOOL GetHandleInformation(HANDLE object, LPDWORD flags) {
    if (!flags) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Table& t = TheTable();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.objects.find(reinterpret_cast<UINT_PTR>(object));
    if (it == t.objects.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *flags = it->second.flags;
    return TRUE;
}

BOOL SetHandleInformation(HANDLE object, DWORD mask, DWORD flags) {
        Table& t = TheTable();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.objects.find(reinterpret_cast<UINT_PTR>(object));
    if (it == t.objects.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Only bits named in mask change: mask 1 with flags 0 clears inheritance, and mask 0 leaves it
    // alone. Bits other than HANDLE_FLAG_INHERIT are dropped without an error.
    mask &= HANDLE_FLAG_INHERIT;
    it->second.flags = (it->second.flags & ~mask) | (flags & mask);
    return TRUE;
}

namespace test {
// Counts handles, not objects: an object with one duplicate counts as two.
std::size_t OpenHandleCount() {
    Table& t = TheTable();
    std::lock_guard<std::mutex> g(t.lock);
    return t.objects.size();
}
}  // namespace test

}  // namespace win
