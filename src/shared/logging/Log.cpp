#include "shared/logging/Log.h"

#include "platform/process/Process.h"
#include "shared/foundation/SystemUtils.h"
#include "shared/logging/DateTime.h"
#include "shared/logging/LogBackup.h"

#include <cstdio>

namespace kes {

const win::WCHAR* const LogTag::ERR = u"ERR";
const win::WCHAR* const LogTag::WRN = u"WRN";
const win::WCHAR* const LogTag::INF = u"INF";
const win::WCHAR* const LogTag::TRC = u"TRC";
const win::WCHAR* const LogTag::DIG = u"DIG";
const win::WCHAR* const LogTag::DMP = u"DMP";
const win::WCHAR* const LogTag::EXP = u"EXP";

namespace {

void AppendHex(std::u16string& out, std::uint32_t value) {
    char buffer[16];
    int n = std::snprintf(buffer, sizeof buffer, "%x", value);
    for (int i = 0; i < n; ++i) out += static_cast<char16_t>(buffer[i]);
}

}  // namespace

Log::Log() : m_backup(std::make_shared<LogBackup>()) {}

Log::~Log() = default;

// Made once, also when several threads log first at the same time. The holder is never
// destroyed: static destructors of other libraries (thread pools, connections) still log while
// the process exits, and the logger holds nothing that must be released (the file is closed
// after every line).
std::shared_ptr<Log> Log::Instance() {
    static std::shared_ptr<Log>* instance = new std::shared_ptr<Log>(new Log());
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

std::u16string Log::Header(const win::WCHAR* tag) const {
    DateTimeParts t = DateTime().GetParts(timeMode.load(std::memory_order_relaxed) == 1 ? DateTime::kUtc
                                                                                         : DateTime::kLocal);
    return Format(u"{}{:#02}/{:#02}/{:#02} {:#02}:{:#02}:{:#02}.{:#03} {}: ", GetLinePrefix(), t.month, t.day,
                  t.year % 100, t.hour, t.minute, t.second, t.millisecond, tag);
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
    m_fileName = fileName;
}

std::u16string Log::GetFileName() const {
    std::lock_guard<std::mutex> g(m_writeLock);
    return m_fileName;
}

void Log::SetFileLock(std::shared_ptr<ILogFileLock> lock) {
    std::lock_guard<std::mutex> g(m_writeLock);
    m_fileLock = std::move(lock);
}

std::shared_ptr<ILogFileLock> Log::GetFileLock() const {
    std::lock_guard<std::mutex> g(m_writeLock);
    return m_fileLock;
}

void Log::Append(const std::u16string& text) {
    // Another process that holds the file lock too long must not stop this one's logging: the
    // line goes out unserialised, after a warning that says so.
    struct Held {
        ILogFileLock* lock = nullptr;
        ~Held() {
            if (lock) lock->Unlock();
        }
    } held;
    std::u16string warning;
    if (m_fileLock) {
        const bool locked = m_fileLock->Lock();
        if (locked) held.lock = m_fileLock.get();
        if (!locked && IsOn(kWrn)) {
            try {
                warning = Header(LogTag::WRN) + u"Timed out waiting for the log control mutex, writing unserialised\n";
            } catch (...) {
            }
        }
    }
    // Rotation reports its own errors and never stops the line.
    try {
        m_backup->CheckBackup(m_fileName);
    } catch (...) {
    }
    if (!m_fileName.empty()) {
        win::wofstream stream;
        SystemUtils::GetInstance()->OpenAppendStream(stream, m_fileName);
        if (stream.is_open()) {
            if (!warning.empty()) stream.write(warning.data(), static_cast<std::streamsize>(warning.size()));
            stream.write(text.data(), static_cast<std::streamsize>(text.size()));
            stream.flush();
            stream.close();
        }
    }
}

void Log::WriteLine(const std::u16string& line) {
    if (line.empty()) return;
    std::u16string text = line;
    text += u'\n';  // CR LF in the file: the stream is in text mode
    std::lock_guard<std::mutex> g(m_writeLock);
    Append(text);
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
    std::lock_guard<std::mutex> g(m_writeLock);
    Append(text);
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
