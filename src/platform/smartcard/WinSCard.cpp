/*
 * Offers the Windows smart-card calls on top of the pcsc wrappers and keeps a process-wide table
 * of open contexts and allocated reader lists. Establishing a context enters it in the table;
 * listing, waiting, cancelling and releasing look it up there first and refuse unknown or closing
 * ones. A status wait registers itself through WaitEntry for as long as it runs, which is how
 * cancel and release learn that a wait has returned. The table's lock is dropped around cancels
 * sent to the daemon, since a returning wait needs that lock to sign off.
 */
#include "platform/smartcard/WinSCard.h"

#include "platform/rt/Clock.h"
#include "platform/rt/WinError.h"
#include "platform/smartcard/PcscLite.h"
#include "platform/text/Text.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

namespace win {
namespace {

// What we know of each open context: the waits running on it, so that a release can cancel
// them and wait for them to leave the daemon's client before releasing.
struct ContextState {
    // Changed by WaitEntry alone, under the table's lock; a release may erase the entry once this
    // is 0.
    int waits = 0;
    std::uint64_t ended = 0;  // waits that have returned, counted for the cancel
    // Set once by the release and not cleared again; the entry is erased afterwards.
    bool closing = false;
};

struct Contexts {
    std::mutex lock;
    std::condition_variable waitEnded;
    std::map<SCARDCONTEXT, ContextState> open;
    std::set<const void*> allocations;  // the lists handed out with SCARD_AUTOALLOCATE
};

Contexts& Table() {
    static Contexts* contexts = new Contexts();  // outlives every thread that may still call in
    return *contexts;
}

// Keeps the low 32 bits, so the 64-bit codes compare equal to our constants: 0x80100002 may arrive
// as the positive number 2148532226 and leaves as -2146435070, which is SCARD_E_CANCELLED.
LONG Result(std::int64_t rv) { return static_cast<LONG>(static_cast<std::uint32_t>(rv)); }

// Counts one call that waits at the daemon; refused once a release has begun.
class WaitEntry {
public:
    explicit WaitEntry(SCARDCONTEXT context) : m_context(context) {
        Contexts& table = Table();
        std::lock_guard<std::mutex> guard(table.lock);
        auto it = table.open.find(context);
        // m_entered stays false here, so the destructor leaves the counts of the context alone.
        if (it == table.open.end() || it->second.closing) return;
        ++it->second.waits;
        m_entered = true;
    }
    ~WaitEntry() {
        if (!m_entered) return;
        Contexts& table = Table();
        std::lock_guard<std::mutex> guard(table.lock);
        auto it = table.open.find(m_context);
        if (it != table.open.end()) {
            --it->second.waits;
            // This count only grows, so a cancel can tell that some wait returned even if a new
            // one has started and waits is back at its old value.
            ++it->second.ended;
        }
        table.waitEnded.notify_all();
    }
    WaitEntry(const WaitEntry&) = delete;
    WaitEntry& operator=(const WaitEntry&) = delete;
    bool Entered() const { return m_entered; }

private:
    SCARDCONTEXT m_context;
    bool m_entered = false;
};

bool IsOpen(SCARDCONTEXT context) {
    Contexts& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    auto it = table.open.find(context);
    return it != table.open.end() && !it->second.closing;
}

}  // namespace

LONG SCardEstablishContext(DWORD scope, LPCVOID, LPCVOID, LPSCARDCONTEXT context) {
    // The handle is zeroed before anything else can fail, so a caller that ignores the error is
    // left with 0 and not an old value.
    if (!context) return SCARD_E_INVALID_PARAMETER;
    *context = 0;
    if (scope > SCARD_SCOPE_SYSTEM) return SCARD_E_INVALID_VALUE;
    pcsc::Context handle = 0;
    LONG rv = Result(pcsc::EstablishContext(scope, &handle));
    if (rv != SCARD_S_SUCCESS) return rv;
    Contexts& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    // From here on the context is accepted by the calls that look it up; a number that was not
    // entered is refused without asking the daemon.
    table.open[static_cast<SCARDCONTEXT>(handle)] = ContextState{};
    *context = static_cast<SCARDCONTEXT>(handle);
    return SCARD_S_SUCCESS;
}

LONG SCardReleaseContext(SCARDCONTEXT context) {
    Contexts& table = Table();
    {
        std::unique_lock<std::mutex> guard(table.lock);
        auto it = table.open.find(context);
        if (it == table.open.end() || it->second.closing) return SCARD_E_INVALID_HANDLE;
        // Refuses new waits and a second release from now on, so waits can only fall and the
        // iterator stays valid while the lock is dropped below: nobody else erases this entry, and
        // other map changes do not disturb it.
        it->second.closing = true;
        // A cancel sent just before a wait reaches the daemon is lost, so it is sent again
        // until every wait has returned.
        while (it->second.waits > 0) {
            guard.unlock();
            pcsc::Cancel(static_cast<pcsc::Context>(context));
            guard.lock();
            // Sleeps until the last wait signs off, but for 10 ms at most, after which the cancel
            // is repeated.
            table.waitEnded.wait_for(guard, std::chrono::milliseconds(10),
                                     [&] { return it->second.waits == 0; });
        }
        // Erased before the daemon's release: if the daemon then gave the same number to a new
        // context, a later erase would remove that one's entry.
        table.open.erase(it);
    }
    return Result(pcsc::ReleaseContext(static_cast<pcsc::Context>(context)));
}

LONG SCardListReadersW(SCARDCONTEXT context, LPCWSTR, LPWSTR readers, LPDWORD readersChars) {
    if (!readersChars) return SCARD_E_INVALID_PARAMETER;
    if (!IsOpen(context)) return SCARD_E_INVALID_HANDLE;
    std::string narrow;
    LONG rv = Result(pcsc::ListReaders(static_cast<pcsc::Context>(context), narrow));
    if (rv != SCARD_S_SUCCESS) return rv;
    // Each name converted on its own, so the terminators stay where they were.
    std::u16string wide;
    // For "A", 0, "B", 0, 0 the names start at 0 and 2, and the 0 at position 4 ends the loop.
    // With the final terminator added below, needed is 5.
    for (std::size_t start = 0; start < narrow.size() && narrow[start] != '\0';) {
        std::size_t end = narrow.find('\0', start);
        if (end == std::string::npos) end = narrow.size();
        wide += Utf8ToUtf16(std::string_view(narrow).substr(start, end - start));
        wide.push_back(u'\0');
        start = end + 1;
    }
    if (wide.empty()) return SCARD_E_NO_READERS_AVAILABLE;
    wide.push_back(u'\0');
    // Counted after conversion because the lengths differ: an "é" is two bytes at the daemon and
    // one character here.
    const DWORD needed = static_cast<DWORD>(wide.size());

    // Tested before the null-buffer and size checks, since the marker is also the largest DWORD
    // and would otherwise pass for a huge buffer.
    if (*readersChars == SCARD_AUTOALLOCATE) {
        if (!readers) return SCARD_E_INVALID_PARAMETER;
        auto* block = new (std::nothrow) WCHAR[needed];
        if (!block) return SCARD_E_NO_MEMORY;
        std::memcpy(block, wide.data(), needed * sizeof(WCHAR));
        {
            Contexts& table = Table();
            std::lock_guard<std::mutex> guard(table.lock);
            // Remembered so that SCardFreeMemory can recognise the block as one of ours.
            table.allocations.insert(block);
        }
        *reinterpret_cast<LPWSTR*>(readers) = block;
        *readersChars = needed;
        return SCARD_S_SUCCESS;
    }
    if (!readers) {
        *readersChars = needed;
        return SCARD_S_SUCCESS;
    }
    if (*readersChars < needed) {
        *readersChars = needed;
        return SCARD_E_INSUFFICIENT_BUFFER;
    }
    std::memcpy(readers, wide.data(), needed * sizeof(WCHAR));
    *readersChars = needed;
    return SCARD_S_SUCCESS;
}

LONG SCardGetStatusChangeW(SCARDCONTEXT context, DWORD timeout, LPSCARD_READERSTATEW readerStates, DWORD readers) {
    if (readers > 0 && !readerStates) return SCARD_E_INVALID_PARAMETER;
    std::vector<pcsc::ReaderState> states(readers);
    for (DWORD i = 0; i < readers; ++i) {
        // A missing name fails the whole call before any wait is counted or any output written.
        if (!readerStates[i].szReader) return SCARD_E_INVALID_VALUE;
        states[i].reader = Utf16ToUtf8(readerStates[i].szReader);
        states[i].currentState = readerStates[i].dwCurrentState;
    }
    // The largest 32-bit value stands for an endless wait. Finite times are therefore capped one
    // below it, so that a long timeout does not turn into an endless one.
    std::uint64_t daemonTimeout = 0xFFFFFFFFu;
    if (timeout != INFINITE) {
        auto scaled = std::chrono::duration_cast<std::chrono::milliseconds>(rt::ScaledDuration(timeout)).count();
        daemonTimeout = static_cast<std::uint64_t>(scaled < 0xFFFFFFFE ? scaled : 0xFFFFFFFE);
        // Scaling can round a short time down to 0, which would make the wait a mere poll: 1 ms
        // scaled to 0.4 ms is sent as 1.
        if (timeout > 0 && daemonTimeout == 0) daemonTimeout = 1;
    }
    // Lives until the function returns, so a release on another thread holds back until this wait
    // has left the daemon's client and its results are copied.
    WaitEntry entry(context);
    if (!entry.Entered()) return SCARD_E_INVALID_HANDLE;
    LONG rv = Result(pcsc::GetStatusChange(static_cast<pcsc::Context>(context), daemonTimeout, states));
    // Copied on failure too, so a timeout also reports the states. The wrapper limits atrLength to
    // 36, the size of rgbAtr.
    for (DWORD i = 0; i < readers; ++i) {
        readerStates[i].dwEventState = static_cast<DWORD>(states[i].eventState);
        readerStates[i].cbAtr = static_cast<DWORD>(states[i].atrLength);
        std::memcpy(readerStates[i].rgbAtr, states[i].atr, states[i].atrLength);
    }
    return rv;
}

// pcsclite drops a cancel that comes before its wait has reached the daemon, so while a wait
// runs on the context the cancel is sent again until one returns, within a bound.
LONG SCardCancel(SCARDCONTEXT context) {
    Contexts& table = Table();
    std::unique_lock<std::mutex> guard(table.lock);
    auto it = table.open.find(context);
    if (it == table.open.end() || it->second.closing) return SCARD_E_INVALID_HANDLE;
    // The value to compare with later: any change means that a wait has returned since this call
    // began.
    const std::uint64_t ended = it->second.ended;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        guard.unlock();
        const LONG rv = Result(pcsc::Cancel(static_cast<pcsc::Context>(context)));
        guard.lock();
        // Looks the context up afresh each time, because a release may erase the entry while the
        // lock is dropped and the first iterator would then dangle.
        auto state = [&]() -> ContextState* {
            auto found = table.open.find(context);
            return found == table.open.end() ? nullptr : &found->second;
        };
        // With no wait running, one cancel is enough and its result is final; a failed cancel is
        // not repeated either.
        if (rv != SCARD_S_SUCCESS || !state() || state()->waits == 0) return rv;
        table.waitEnded.wait_for(guard, std::chrono::milliseconds(10), [&] {
            ContextState* now = state();
            return !now || now->ended != ended;
        });
        // After five seconds the call gives up and returns the last cancel's result, so success
        // means the cancel was accepted, not that a wait has ended.
        if (!state() || state()->ended != ended || std::chrono::steady_clock::now() >= deadline) return rv;
    }
}

LONG SCardFreeMemory(SCARDCONTEXT, LPCVOID memory) {
    if (!memory) return SCARD_S_SUCCESS;
    Contexts& table = Table();
    {
        std::lock_guard<std::mutex> guard(table.lock);
        // Erasing under the lock claims the block: if two threads free the same list, one gets
        // SCARD_E_INVALID_VALUE and does not reach the delete.
        if (table.allocations.erase(memory) == 0) return SCARD_E_INVALID_VALUE;
    }
    delete[] static_cast<const WCHAR*>(memory);
    return SCARD_S_SUCCESS;
}

}  // namespace win
