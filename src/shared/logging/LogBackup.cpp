/*
 * Decides whether a log file is due for rotation and carries the rotation out. CheckBackup tests
 * the clock or the file size, passes the path to backup, and for the timed frequencies then moves
 * the schedule on whether or not the rotation worked. backup either deletes the log or goes
 * through MoveToBackup, which picks a free name, renames the log and prunes old backups.
 * SetBackupTime only puts the time of day on the current date, so ScheduleNextBackup has to follow
 * it, once the frequency is set, to carry a time already past into the next period.
 */
#include "shared/logging/LogBackup.h"

#include "platform/file/Path.h"
#include "platform/text/Text.h"
#include "shared/foundation/SystemUtils.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace kes {

const win::WCHAR* const kBackupExtension = u".bak";

namespace {

constexpr int kDaily = 0;
constexpr int kWeekly = 1;
constexpr int kMonthly = 2;
// A frequency other than these four, such as the default 3, matches no branch below and so means
// no rotation.
constexpr int kBySize = 4;

fs::path LinuxPath(const std::u16string& windowsPath) {
    // MoveToBackup relies on an empty name staying an empty path: the rename to it then fails and
    // the log stays where it is.
    if (windowsPath.empty()) return fs::path();
    return fs::path(win::ToLinuxPath(windowsPath));
}

// The size of the file at a Windows-form path; nullopt when there is none. Throws
// std::filesystem::filesystem_error.
std::optional<std::uint64_t> SizeOf(const std::u16string& path) {
    const fs::path file = LinuxPath(path);
    if (!fs::exists(file)) return std::nullopt;
    return static_cast<std::uint64_t>(fs::file_size(file));
}

void DebugOutput(const std::string& text) { SystemUtils::GetInstance()->OutputDebugStringA(text.c_str()); }

void ReportError(const std::exception& e) {
    DebugOutput(std::string("Can't create backup for log file, error: ") + e.what());
}

std::u16string Decimal(long long value) {
    char buffer[32];
    int n = std::snprintf(buffer, sizeof buffer, "%lld", value);
    return std::u16string(buffer, buffer + n);
}

// Weekly rotation days outside 0-6 (the log set-up passes day - 1, so -1 for "no day") are
// taken modulo 7; a schedule that never moved would rotate on every line.
int WeekdayOf(int day) { return ((day % 7) + 7) % 7; }
// Days of the month outside 0-31 mean the last day, as 32 does for the log set-up.
int MonthDayOf(int day) { return day < 0 || day > 31 ? 0 : day; }

}  // namespace

LogBackup::LogBackup() = default;

void LogBackup::SetLogFolder(const std::u16string& folder) { m_folder = folder; }
void LogBackup::SetBackupPrefix(const std::u16string& prefix) { m_prefix = prefix; }
void LogBackup::SetFilesToKeep(std::int32_t count) { m_filesToKeep = count; }
void LogBackup::SetFrequency(std::int32_t frequency) { m_frequency = frequency; }
void LogBackup::SetMaxFileSize(std::uint32_t bytes) { m_maxFileSize = bytes; }
void LogBackup::SetDayOfWeek(std::int32_t day) { m_dayOfWeek = day; }
void LogBackup::SetDayOfMonth(std::int32_t day) { m_dayOfMonth = day; }
void LogBackup::SetOverwrite(bool overwrite) { m_overwrite = overwrite; }

bool LogBackup::SetBackupTime(std::uint32_t hhmm) {
    std::lock_guard<std::recursive_mutex> hold(m_scheduleLock);
    // Starting from the current time supplies the date, and it is also what remains when the time
    // of day is refused.
    m_nextBackupTime = DateTime();
    if (hhmm > 2359) hhmm = 2359;
    // 130 gives 1 and 30. 1275 gives minute 75, which is refused, so the answer is false and the
    // next time stays at now.
    return m_nextBackupTime.SetTimeOfDay(hhmm / 100, hhmm % 100, 0);
}

DateTime& LogBackup::GetNextBackupTime() { return m_nextBackupTime; }

bool LogBackup::IsBackupDue(const std::u16string& path) {
    // The file system is asked only when rotating by size; the timed frequencies ignore the
    // argument.
    return IsBackupDue(m_frequency == kBySize ? SizeOf(path) : std::nullopt);
}

bool LogBackup::IsBackupDue(std::optional<std::uint64_t> size) {
    const int frequency = m_frequency;
    if (frequency == kDaily || frequency == kWeekly || frequency == kMonthly) {
        std::lock_guard<std::recursive_mutex> hold(m_scheduleLock);
        // Strictly later: at exactly the scheduled time the rotation is not due yet.
        return DateTime() > m_nextBackupTime;
    }
    // A missing file is not due, nor is one of exactly the maximum size.
    if (frequency == kBySize) return size && *size > static_cast<std::uint64_t>(m_maxFileSize.load());
    return false;
}

bool LogBackup::CheckBackup(const std::u16string& path) {
    std::optional<std::uint64_t> size;
    if (m_frequency == kBySize) {
        try {
            size = SizeOf(path);
        } catch (const std::exception& e) {
            ReportError(e);
            return false;
        }
    }
    return CheckBackup(path, size);
}

bool LogBackup::CheckBackup(const std::u16string& path, std::optional<std::uint64_t> size) {
    const int frequency = m_frequency;
    bool result = false;
    try {
        if (!IsBackupDue(size)) return false;
        result = backup(path);
    } catch (const std::exception& e) {
        ReportError(e);
        result = false;
    }
    // Reached after a failed rotation too. If the time stayed in the past, the next check would be
    // due again and retry at once.
    if (frequency == kDaily || frequency == kWeekly || frequency == kMonthly) ScheduleNextBackup();
    return result;
}

bool LogBackup::backup(const std::u16string& path) {
    if (m_overwrite) {
        // Other errors throw; CheckBackup catches and reports them.
        fs::remove(LinuxPath(path));  // a missing file is no error
        return true;
    }
    if (!MoveToBackup(path)) {
        DebugOutput("LogBackup::backup(), failed to rename log file.\n");
        return false;
    }
    return true;
}

bool LogBackup::MoveToBackup(const std::u16string& path) {
    try {
        std::u16string name = MakeBackupFileName();
        // With the empty name of an overlong path this throws, so the pruning below is skipped as
        // well.
        fs::rename(LinuxPath(path), LinuxPath(name));
        if (m_filesToKeep > 0) RemoveOldBackups();
    } catch (const std::exception& e) {
        ReportError(e);
        return false;
    }
    return true;
}

std::u16string LogBackup::MakeBackupFileName() {
    DateTimeParts t = DateTime().GetParts(DateTime::kLocal);
    char digits[64];
    std::snprintf(digits, sizeof digits, "%.4d%.2d%.2d%.2d%.2d%.2d", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
    std::u16string stamp = m_prefix + std::u16string(digits, digits + std::char_traits<char>::length(digits));
    if (stamp.size() > 255) stamp.resize(255);  // the stamp's buffer holds 256 characters
    // Joined without a separator, so the folder must end with a backslash.
    const std::u16string base = m_folder + stamp;
    std::u16string candidate = base + kBackupExtension;
    // The first candidate has no counter. If app20240310030009.bak exists, app202403100300091.bak
    // is tried, then the same stamp with 2, until a name is free.
    for (long long n = 1;; ++n) {
        std::error_code ec;
        // With the error code a failed lookup counts as a free name instead of throwing; the
        // length test or the rename then deals with it.
        if (!fs::exists(LinuxPath(candidate), ec)) break;
        candidate = base + Decimal(n) + kBackupExtension;
    }
    std::string narrow = win::Utf16ToUtf8(candidate);
    std::replace(narrow.begin(), narrow.end(), '\\', '/');
    // Counts UTF-8 bytes, so a character outside ASCII takes more than one. A length of exactly
    // MAX_PATH is accepted.
    if (narrow.size() > static_cast<std::size_t>(win::MAX_PATH)) {
        DebugOutput("Can't create backup for log file, full file name exceeds maximum length " +
                    std::to_string(win::MAX_PATH));
        return std::u16string();
    }
    return candidate;
}

void LogBackup::RemoveOldBackups() {
    const int keep = m_filesToKeep;
    // Zero or less keeps all backups; without this return, 0 would delete each match.
    if (keep <= 0) return;
    struct Backup {
        fs::path path;
        fs::file_time_type written;
    };
    std::vector<Backup> backups;
    for (const fs::directory_entry& entry : fs::directory_iterator(LinuxPath(m_folder))) {
        if (!entry.is_regular_file()) continue;
        const fs::path name = entry.path().filename();
        if (name.extension() != ".bak") continue;
        const std::u16string stem = win::Utf8ToUtf16(name.stem().string());
        // The case of the letters counts, and a stem shorter than the prefix doesn't match. With
        // an empty prefix all .bak files of the folder count as backups.
        if (stem.compare(0, m_prefix.size(), m_prefix) != 0) continue;
        backups.push_back({entry.path(), fs::last_write_time(entry.path())});
    }
    std::stable_sort(backups.begin(), backups.end(),
                     [](const Backup& a, const Backup& b) { return a.written < b.written; });
    // Five backups with three to keep: 5 and 4 exceed 3, so the two oldest go, and the loop stops
    // at 3.
    for (std::size_t i = 0; backups.size() - i > static_cast<std::size_t>(keep); ++i) fs::remove(backups[i].path);
}

void LogBackup::ScheduleNextBackup() {
    std::lock_guard<std::recursive_mutex> hold(m_scheduleLock);
    // A time still ahead is left alone, so calling this repeatedly does not skip periods.
    if (!(DateTime() > m_nextBackupTime)) return;
    // Passes on the stored time of day, so the hour and minute survive the move. The callee takes
    // the lock again, which is why the mutex is recursive.
    ScheduleNextBackupAt(m_nextBackupTime.Hour(), m_nextBackupTime.Minute());
}

void LogBackup::ScheduleNextBackupAt(int hour, int minute) {
    const int frequency = m_frequency;
    auto step = [&](DateTime& t) {
        if (frequency == kDaily)
            t.NextDaily(hour, minute);
        else if (frequency == kWeekly)
            t.NextWeekly(hour, minute, WeekdayOf(m_dayOfWeek));
        else if (frequency == kMonthly)
            t.NextMonthly(hour, minute, MonthDayOf(m_dayOfMonth));
    };
    if (frequency != kDaily && frequency != kWeekly && frequency != kMonthly) return;
    std::lock_guard<std::recursive_mutex> hold(m_scheduleLock);
    // Works on a copy, so that the stored time is replaced once, by the final result.
    DateTime next = m_nextBackupTime;
    step(next);
    const DateTime now;
    // With a daily 01:30 last set for 10 March and now 15 March 09:00, the first step gives 11
    // March, still past; the step from now gives 16 March 01:30.
    if (!(next > now)) {
        // Several periods went by without a line: go straight to the first time after now
        // instead of rotating once for every missed period.
        next = now;
        step(next);
    }
    m_nextBackupTime = next;
}

}  // namespace kes
