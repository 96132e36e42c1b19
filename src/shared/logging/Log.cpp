#include "shared/logging/Log.h"

#include "platform/process/Process.h"
#include "platform/sync/WaitOnAddress.h"
#include "shared/foundation/KSKeptForever.h"
#include "shared/foundation/SystemUtils.h"
#include "shared/logging/DateTime.h"
#include "shared/logging/LogBackup.h"

#include <thread>

namespace kes {

const win::WCHAR* const LogTag::ERR = u"ERR";
const win::WCHAR* const LogTag::WRN = u"WRN";
const win::WCHAR* const LogTag::INF = u"INF";
const win::WCHAR* const LogTag::TRC = u"TRC";
const win::WCHAR* const LogTag::DIG = u"DIG";
const win::WCHAR* const LogTag::DMP = u"DMP";
const win::WCHAR* const LogTag::EXP = u"EXP";

namespace {

// Lowercase hexadecimal without a base prefix, as "%x" prints it.
void AppendHex(std::u16string& out, std::uint32_t value) {
    char16_t digits[8];
    std::size_t n = 0;
    do {
        digits[n++] = u"0123456789abcdef"[value & 0xF];
        value >>= 4;
    } while (value);
    while (n) out += digits[--n];
}

// A number as "{:#0<width>}" prints it: decimal, '0' filled on the left (before a sign) to the width.
void AppendZeroFilled(std::u16string& out, std::int32_t value, std::size_t width) {
    char16_t digits[12];
    std::size_t n = 0;
    std::uint32_t magnitude = value < 0 ? 0u - static_cast<std::uint32_t>(value) : static_cast<std::uint32_t>(value);
    do {
        digits[n++] = static_cast<char16_t>(u'0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude);
    if (value < 0) digits[n++] = u'-';
    if (n < width) out.append(width - n, u'0');
    while (n) out += digits[--n];
}

}  // namespace

Log::Log() : m_backup(std::make_shared<LogBackup>()) {}

Log::~Log() = default;

// Made once, also when several threads log first at the same time. The holder is never
// destroyed: static destructors of other libraries (thread pools, connections) still log while
// the process exits, and the logger holds nothing that must be released (the file is closed
// after every line).
std::shared_ptr<Log> Log::Instance() {
    static std::shared_ptr<Log>* instance = KSKeptForever(new std::shared_ptr<Log>(new Log()));
    return *instance;
}

Log& Log::Ref() {
    static Log* log = Instance().get();
    return *log;
}

std::u16string Log::GetLinePrefix() const {
    const int mode = prefixMode.load(std::memory_order_relaxed);
    const bool withThread = threadId.load(std::memory_order_relaxed);
    std::u16string prefix;
    if (mode != 1 && mode != 2 && !withThread) return prefix;
    auto system = SystemUtils::GetInstance();
    if (mode == 1 || mode == 2) {
        AppendHex(prefix, system->GetProcessId());
        if (withThread) prefix += u'-';
    }
    if (withThread) AppendHex(prefix, win::GetCurrentThreadId());
    if (mode == 2) {
        prefix += u'(';
        prefix += system->GetProcessName();
        prefix += u')';
    }
    prefix += u' ';
    if (prefix.size() > 1023) prefix.resize(1023);  // the line prefix buffer's size
    return prefix;
}

// The text of Format(u"{}{:#02}/{:#02}/{:#02} {:#02}:{:#02}:{:#02}.{:#03} {}: ", prefix, month,
// day, year % 100, hour, minute, second, millisecond, tag), built directly: it heads every line.
std::u16string Log::Header(const win::WCHAR* tag) const {
    DateTimeParts t = DateTime().GetParts(timeMode.load(std::memory_order_relaxed) == 1 ? DateTime::kUtc
                                                                                         : DateTime::kLocal);
    std::u16string header = GetLinePrefix();
    header.reserve(header.size() + 32);
    AppendZeroFilled(header, t.month, 2);
    header += u'/';
    AppendZeroFilled(header, t.day, 2);
    header += u'/';
    AppendZeroFilled(header, t.year % 100, 2);
    header += u' ';
    AppendZeroFilled(header, t.hour, 2);
    header += u':';
    AppendZeroFilled(header, t.minute, 2);
    header += u':';
    AppendZeroFilled(header, t.second, 2);
    header += u'.';
    AppendZeroFilled(header, t.millisecond, 3);
    header += u' ';
    header += tag;
    header += u": ";
    return header;
}

void Log::InvalidEntry(const std::u16string& header) noexcept {
    // The report line itself may fail only when memory runs out; it must not report itself.
    thread_local bool reporting = false;
    try {
        if (!reporting) {
            reporting = true;
            Err(u"Invalid log entry: \"{}\"", header);
            reporting = false;
        }
        WriteLine(header);
    } catch (...) {
        reporting = false;
    }
}

void Log::SetFileName(const std::u16string& fileName) {
    std::lock_guard<std::mutex> g(m_writeLock);
    m_file.SetPath(fileName);
}

std::u16string Log::GetFileName() const {
    std::lock_guard<std::mutex> g(m_writeLock);
    return m_file.Path();
}

std::shared_ptr<ILogBackup> Log::GetLogBackup() const { return m_backup; }

void Log::SetFileLock(std::shared_ptr<ILogFileLock> lock) {
    std::lock_guard<std::mutex> g(m_writeLock);
    m_fileLock = std::move(lock);
}

std::shared_ptr<ILogFileLock> Log::GetFileLock() const {
    std::lock_guard<std::mutex> g(m_writeLock);
    return m_fileLock;
}

bool Log::WithFileHeld(const std::function<void(const std::u16string& path)>& use) {
    std::lock_guard<std::mutex> g(m_writeLock);
    struct Held {
        ILogFileLock* lock = nullptr;
        ~Held() {
            if (lock) lock->Unlock();
        }
    } held;
    bool locked = true;
    if (m_fileLock) {
        locked = m_fileLock->Lock();
        if (locked) held.lock = m_fileLock.get();
    }
    use(m_file.Path());
    return locked;
}

void Log::AppendBatch(const std::vector<Pending*>& batch) noexcept {
    // Another process that holds the file lock too long must not stop this one's logging: the
    // lines go out unserialised, after a warning that says so.
    struct Held {
        ILogFileLock* lock = nullptr;
        ~Held() {
            if (lock) lock->Unlock();
        }
    } held;
    m_out.clear();
    m_outEnds.clear();
    if (m_fileLock) {
        const bool locked = m_fileLock->Lock();
        if (locked) held.lock = m_fileLock.get();
        if (!locked && IsOn(kWrn)) {
            try {
                win::AppendFile::ToBytes(
                    m_out, Header(LogTag::WRN) + u"Timed out waiting for the log control mutex, writing unserialised\n");
            } catch (...) {
                m_out.clear();
            }
        }
    }
    // Room for every line at once, so that gathering them cannot fail; without it each line
    // is written on its own.
    bool gathered = true;
    try {
        std::size_t total = m_out.size();
        for (const Pending* line : batch) total += line->bytes.size();
        m_out.reserve(total);
        m_outEnds.reserve(batch.size());
    } catch (...) {
        gathered = false;
    }
    // The file is opened first: the rotation by size takes the size from it, and from then on
    // the size it reaches with the lines before. A rotation moves or deletes it (the lines
    // before are written first), and the next lines go to a new file. Rotation reports its own
    // errors and never stops a line.
    std::optional<std::uint64_t> size;
    bool opened = false;  // the file looked for since the batch began or the last line dropped
    for (Pending* line : batch) {
        if (!opened) {
            size = m_file.Reopen();
            opened = true;
        }
        bool rotated = false;
        if (m_backup->IsBackupDue(size)) {
            FlushOut();
            try {
                rotated = m_backup->CheckBackup(m_file.Path(), size);
            } catch (...) {
            }
        }
        if (rotated) m_file.Close();
        if (!m_file.IsOpen() && (rotated || !size) && m_file.Open()) size = 0;
        if (!m_file.IsOpen()) {
            // No folder, no rights: the line is dropped, and the next one tries the file anew.
            opened = false;
            continue;
        }
        if (gathered) {
            m_out += line->bytes;  // in the room reserved
            m_outEnds.push_back(m_out.size());
        } else {
            FlushOut();
            std::size_t written = 0;
            m_file.AppendBytes(line->bytes, written);
        }
        *size += line->bytes.size();
    }
    FlushOut();
}

void Log::FlushOut() noexcept {
    if (!m_out.empty() && m_file.IsOpen()) {
        std::size_t written = 0;
        if (!m_file.AppendBytes(m_out, written)) {
            // The line the write stopped in is lost, as it would have been alone; each line
            // after it gets a write of its own.
            std::size_t from = 0;
            bool past = false;
            for (const std::size_t end : m_outEnds) {
                if (past)
                    m_file.AppendBytes(std::string_view(m_out).substr(from, end - from), written);
                else
                    past = end > written;
                from = end;
            }
        }
    }
    m_out.clear();
    m_outEnds.clear();
}

void Log::Tell(Pending& line, int state) {
    // A thread not yet asleep needs no wake-up; it keeps its record until the call here is
    // done with it.
    if (line.state.exchange(state, std::memory_order_acq_rel) == Pending::kAsleep)
        win::WakeByAddressSingle(&line.state);
    line.told.store(true, std::memory_order_release);
}

int Log::AwaitTurn(Pending& line) {
    // Spinning until the line is written costs the agent as much CPU as a sleep and a wake-up,
    // or more, when many threads log: the thread sleeps at once.
    for (;;) {
        std::int32_t state = line.state.load(std::memory_order_acquire);
        if (state == Pending::kWritten || state == Pending::kWrites) return state;
        if (state == Pending::kWaiting &&
            !line.state.compare_exchange_strong(state, Pending::kAsleep, std::memory_order_acq_rel))
            continue;
        std::int32_t asleep = Pending::kAsleep;
        win::WaitOnAddress(&line.state, &asleep, sizeof asleep, win::INFINITE);
    }
}

void Log::Commit(std::string bytes) {
    Pending line(std::move(bytes));
    bool writes = false;
    {
        std::lock_guard<std::mutex> queue(m_queueLock);
        m_queue.push_back(&line);
        if (!m_writing) writes = m_writing = true;
    }
    if (!writes) {
        const int state = AwaitTurn(line);
        while (!line.told.load(std::memory_order_acquire)) std::this_thread::yield();
        if (state == Pending::kWritten) return;
    }
    // This thread writes the queue as it stands; lines that come meanwhile wait for the next
    // writer, the thread of the first of them.
    {
        std::lock_guard<std::mutex> queue(m_queueLock);
        m_batch.swap(m_queue);
    }
    {
        std::lock_guard<std::mutex> g(m_writeLock);
        AppendBatch(m_batch);
    }
    for (Pending* p : m_batch)
        if (p != &line) Tell(*p, Pending::kWritten);
    m_batch.clear();
    Pending* next = nullptr;
    {
        std::lock_guard<std::mutex> queue(m_queueLock);
        if (m_queue.empty())
            m_writing = false;
        else
            next = m_queue.front();
    }
    if (next) Tell(*next, Pending::kWrites);
}

void Log::WriteLine(const std::u16string& line) { WriteText(line); }

void Log::WriteText(const std::u16string& line) {
    if (line.empty()) return;
    std::string bytes;
    bytes.reserve(line.size() + 2);
    win::AppendFile::ToBytes(bytes, line);
    bytes += "\r\n";  // the line end as text mode writes it
    Commit(std::move(bytes));
}

void Log::Dump(const void* buffer, std::int32_t length) {
    if (!buffer || length <= 0) return;
    static const char16_t kDigits[] = u"0123456789abcdef";
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    std::u16string text;
    text.reserve(static_cast<std::size_t>((length + 15) / 16) * 56 + 1);
    std::u16string hex;
    std::u16string chars;
    for (std::int32_t i = 0; i < length; ++i) {
        int column = i % 16;
        unsigned char b = bytes[i];
        if (column % 4 == 0) hex += u' ';
        hex += kDigits[b >> 4];
        hex += kDigits[b & 0xF];
        chars += (b >= 0x20 && b <= 0x7E) ? static_cast<char16_t>(b) : u'.';
        if (column == 15 || i == length - 1) {
            if (hex.size() < 36) hex.append(36 - hex.size(), u' ');
            if (chars.size() < 16) chars.append(16 - chars.size(), u' ');
            text += hex;
            text += u" |";
            text += chars;
            text += u"|\n";
            hex.clear();
            chars.clear();
        }
    }
    text += u'\n';  // the dump ends with an empty line
    std::string out;
    win::AppendFile::ToBytes(out, text);
    Commit(std::move(out));
}

std::u16string Log::Obfuscate(const win::WCHAR* value) {
    return Obfuscate(value ? std::u16string_view(value) : std::u16string_view());
}

std::u16string Log::Obfuscate(std::u16string_view value) {
    std::shared_ptr<Log> log = Instance();
    if (!log->enabled.load(std::memory_order_relaxed) || !log->obfuscation.load(std::memory_order_relaxed) ||
        value.empty())
        return std::u16string(value);
    std::lock_guard<std::mutex> g(log->m_aliasLock);
    std::u16string key(value);
    auto it = log->m_aliases.find(key);
    if (it == log->m_aliases.end()) {
        if (log->m_aliases.empty())
            log->m_random.seed(static_cast<std::uint_fast32_t>(DateTime().Value() / 10000000));
        std::u16string alias(10, u'A');
        for (auto& c : alias) c = static_cast<char16_t>(u'A' + log->m_random() % 26);
        it = log->m_aliases.emplace(std::move(key), std::move(alias)).first;
    }
    return it->second;
}

}  // namespace kes
