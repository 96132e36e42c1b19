// The process's one logger: text lines with an optional process/thread/module prefix, the date
// and time to the millisecond, a level tag and a "{}"-formatted message; hex dumps; aliases for
// names that identify users and machines.
//
//   kes::Log::Inf(u"Connected to {} on port {}", kes::Log::Obfuscate(host), port);
//   kes::Log::Dmp(u"Reply of {} bytes", n, buffer, n);   // title arguments, then buffer, length
//
// Every level call returns at once, without formatting, unless logging is on and its level bit
// is set in the mask. Lines are appended as 8-bit text with CR LF line ends (characters above
// 255 are written as '?'), the file opened and closed again for each write, so that a line
// written after another process renamed or deleted the file goes to the new file. A call returns
// once its line is in the file and the file closed. Lines of threads that log while another
// thread writes are gathered and written together by the next writer, in the order they came,
// with one open, one file-lock take and one close; the rotation check still runs before each
// line, by the size the file has reached.
#pragma once
#include "platform/file/AppendFile.h"
#include "shared/logging/Format.h"
#include "shared/logging/ILogBackup.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kes {

class LogBackup;

// The level tags, three letters each.
struct LogTag {
    static const win::WCHAR* const ERR;
    static const win::WCHAR* const WRN;
    static const win::WCHAR* const INF;
    static const win::WCHAR* const TRC;
    static const win::WCHAR* const DIG;
    static const win::WCHAR* const DMP;
    static const win::WCHAR* const EXP;
};

// Serialises the line writes (and the rotation check before each) of the processes that share
// one log file; the program log set-up installs its control mutex here.
class ILogFileLock {
public:
    virtual ~ILogFileLock() = default;
    // Waits a bounded time; false when the wait ran out, and the line is then written anyway.
    virtual bool Lock() = 0;
    virtual void Unlock() = 0;
};

class Log {
public:
    // Level mask bits (the TraceLevel setting's bits 0x02 to 0x40). EXP has none.
    static constexpr std::uint32_t kErr = 0x02;
    static constexpr std::uint32_t kWrn = 0x04;
    static constexpr std::uint32_t kInf = 0x08;
    static constexpr std::uint32_t kTrc = 0x10;
    static constexpr std::uint32_t kDig = 0x20;
    static constexpr std::uint32_t kDmp = 0x40;

    // The process's logger, made with its rotation object on the first call.
    static std::shared_ptr<Log> Instance();

    template <typename... Args>
    static void Err(FormatPattern pattern, Args... args) { Level(kErr, LogTag::ERR, pattern, args...); }
    template <typename... Args>
    static void Wrn(FormatPattern pattern, Args... args) { Level(kWrn, LogTag::WRN, pattern, args...); }
    template <typename... Args>
    static void Inf(FormatPattern pattern, Args... args) { Level(kInf, LogTag::INF, pattern, args...); }
    template <typename... Args>
    static void Trc(FormatPattern pattern, Args... args) { Level(kTrc, LogTag::TRC, pattern, args...); }
    template <typename... Args>
    static void Dig(FormatPattern pattern, Args... args) { Level(kDig, LogTag::DIG, pattern, args...); }
    // Whenever logging is on, whatever the mask.
    template <typename... Args>
    static void Exp(FormatPattern pattern, Args... args) {
        Log& log = Ref();
        if (!log.enabled.load(std::memory_order_relaxed)) return;
        log.Write(LogTag::EXP, pattern, args...);
    }
    // A title line at DMP, then the hex dump of the buffer: Dmp(title, title arguments..., buffer, length).
    template <typename... Args>
    static void Dmp(FormatPattern pattern, Args... args) {
        static_assert(sizeof...(Args) >= 2, "Dmp takes the title's arguments, then a buffer and a length");
        Log& log = Ref();
        if (!log.enabled.load(std::memory_order_relaxed) || !(log.levelMask.load(std::memory_order_relaxed) & kDmp))
            return;
        log.DmpWrite(pattern, std::forward_as_tuple(args...), std::make_index_sequence<sizeof...(Args) - 2>());
    }

    // Builds one line with the tag and passes it to WriteLine; nothing when logging is off (the
    // mask is not tested here).
    template <typename... Args>
    void Write(const win::WCHAR* tag, FormatPattern pattern, const Args&... args) noexcept {
        if (!enabled.load(std::memory_order_relaxed)) return;
        std::u16string header;
        try {
            header = Header(tag);
        } catch (...) {
            return;
        }
        try {
            std::u16string line = header;
            line += Format(pattern, args...);
            WriteText(std::move(line));
        } catch (...) {
            InvalidEntry(header);
        }
    }

    // "pid-tid(module) " as the prefix mode and the thread-id flag choose.
    std::u16string GetLinePrefix() const;
    // Appends one line (after the rotation check); an empty line is ignored.
    void WriteLine(const std::u16string& line);
    // Appends the hex dump of the buffer, 16 bytes a row, then an empty line. Tests neither the
    // enabled flag nor the mask.
    void Dump(const void* buffer, std::int32_t length);

    // The value's stable alias (10 letters A-Z) when logging and obfuscation are on, else the
    // value itself. For user names, machine names and addresses before they are logged.
    static std::u16string Obfuscate(std::u16string_view value);
    static std::u16string Obfuscate(const win::WCHAR* value);

    // The log file's full path (Windows form); read and replaced under the write lock.
    void SetFileName(const std::u16string& fileName);
    std::u16string GetFileName() const;
    // The lock taken around every line write, or none (null); replaced under the write lock, so
    // no line is still using the old one when this returns.
    void SetFileLock(std::shared_ptr<ILogFileLock> lock);
    std::shared_ptr<ILogFileLock> GetFileLock() const;
    // Runs `use` with the current file's path while no line of this process is written (the
    // write lock) nor of another one that shares the file (the file lock, bounded as for a
    // line). False when the file lock's wait ran out; `use` has run then all the same. `use`
    // must not log: the write lock is not taken twice.
    bool WithFileHeld(const std::function<void(const std::u16string& path)>& use);
    // The rotation object, made with the logger.
    std::shared_ptr<ILogBackup> GetLogBackup() const;

    // Settings, assigned directly by the program's log set-up and read without a lock.
    std::atomic<bool> enabled{false};
    std::atomic<std::uint32_t> levelMask{kErr | kWrn | kInf};
    std::atomic<std::int32_t> timeMode{0};    // 0 local time, 1 UTC
    std::atomic<std::int32_t> prefixMode{0};  // 0 none, 1 process id, 2 process id and module name
    std::atomic<bool> threadId{false};        // the calling thread's id in the prefix
    std::atomic<bool> obfuscation{false};

    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;
    ~Log();

private:
    friend class TraceScope;
    Log();
    static Log& Ref();
    bool IsOn(std::uint32_t bit) const {
        return enabled.load(std::memory_order_relaxed) && (levelMask.load(std::memory_order_relaxed) & bit);
    }  // the logger without taking a reference: the fast path of every level call

    template <typename... Args>
    static void Level(std::uint32_t bit, const win::WCHAR* tag, FormatPattern pattern, const Args&... args) {
        Log& log = Ref();
        if (!log.enabled.load(std::memory_order_relaxed) || !(log.levelMask.load(std::memory_order_relaxed) & bit))
            return;
        log.Write(tag, pattern, args...);
    }

    template <typename Tuple, std::size_t... I>
    void DmpWrite(FormatPattern pattern, const Tuple& args, std::index_sequence<I...>) {
        constexpr std::size_t n = std::tuple_size_v<Tuple>;
        Write(LogTag::DMP, pattern, std::get<I>(args)...);
        const void* buffer = std::get<n - 2>(args);
        auto length = static_cast<std::int32_t>(std::get<n - 1>(args));
        if (buffer && length > 0) Dump(buffer, length);
    }

    // A line or dump in the file's bytes, waiting in the queue for a writer. Each thread waits
    // on its own line's state word, so that a writer wakes the threads of its batch and no other,
    // and a thread that is not yet asleep costs its writer no wake-up.
    struct Pending {
        static constexpr int kWaiting = 0;
        static constexpr int kWritten = 1;  // in the file, or dropped
        static constexpr int kWrites = 2;   // its thread writes the next batch
        static constexpr int kAsleep = 3;   // waiting, and its thread sleeps until woken
        explicit Pending(std::string text) : bytes(std::move(text)) {}
        std::string bytes;
        std::atomic<std::int32_t> state{kWaiting};
        std::atomic<bool> told{false};  // the thread that set the state is done with the record
    };

    std::u16string Header(const win::WCHAR* tag) const;
    void InvalidEntry(const std::u16string& header) noexcept;
    void WriteText(const std::u16string& line);  // WriteLine of a line of its own
    // Queues the bytes and returns once they are written: by this thread, when no other one is
    // writing, with whatever else is queued by then; else by the thread writing next.
    void Commit(std::string bytes);
    static void Tell(Pending& line, int state);
    // Waits until the line is written or its thread is to write; answers which.
    static int AwaitTurn(Pending& line);
    // Under the write lock: the lines in their order, one file-lock take; the file stays open
    // from one batch to the next while it is still the one at its path.
    void AppendBatch(const std::vector<Pending*>& batch) noexcept;
    // Writes m_out to the open file; after a failed write each line not yet written is tried
    // on its own, as it would have been alone.
    void FlushOut() noexcept;

    mutable std::mutex m_writeLock;
    win::AppendFile m_file;  // the log file by its name, under the write lock
    std::shared_ptr<LogBackup> m_backup;
    std::shared_ptr<ILogFileLock> m_fileLock;
    std::string m_out;                   // bytes for the open file, under the write lock
    std::vector<std::size_t> m_outEnds;  // where each of their lines ends

    // The queue of lines waiting for a writer; m_writing from the time a thread is to write the
    // next batch until the one after it has no writer to hand over to.
    std::mutex m_queueLock;
    std::vector<Pending*> m_queue;
    std::vector<Pending*> m_batch;  // the writer's, reused
    bool m_writing = false;

    std::mutex m_aliasLock;
    std::unordered_map<std::u16string, std::u16string> m_aliases;
    std::minstd_rand m_random;
};

}  // namespace kes
