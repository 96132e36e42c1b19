// Rotation of a log file: daily, weekly or monthly at a UTC time of day, or by size. A rotation
// renames the log to folder + prefix + local time stamp [+ counter] + ".bak" and removes the
// oldest backups beyond the number to keep, or (overwrite) deletes the log.
#pragma once
#include "shared/logging/ILogBackup.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

namespace kes {

extern const win::WCHAR* const kBackupExtension;  // ".bak"

class LogBackup : public ILogBackup {
public:
    LogBackup();

    void SetLogFolder(const std::u16string& folder) override;
    void SetBackupPrefix(const std::u16string& prefix) override;
    void SetFilesToKeep(std::int32_t count) override;
    void SetFrequency(std::int32_t frequency) override;
    void SetMaxFileSize(std::uint32_t bytes) override;
    void SetDayOfWeek(std::int32_t day) override;
    void SetDayOfMonth(std::int32_t day) override;
    void SetOverwrite(bool overwrite) override;
    bool SetBackupTime(std::uint32_t hhmm) override;
    DateTime& GetNextBackupTime() override;
    bool CheckBackup(const std::u16string& path) override;
    void ScheduleNextBackup() override;

    // CheckBackup with the log's size already known, as the logger reads it from the file it has
    // open: nullopt when there is no log file. Looks at the file system only to rotate.
    bool CheckBackup(const std::u16string& path, std::optional<std::uint64_t> size);

    // One rotation, whatever the schedule.
    bool backup(const std::u16string& path);
    bool MoveToBackup(const std::u16string& path);
    // Empty when the name would be longer than MAX_PATH.
    std::u16string MakeBackupFileName();
    // Throws std::filesystem::filesystem_error.
    void RemoveOldBackups();
    // CheckBackup's test, without acting.
    bool IsBackupDue(const std::u16string& path);
    bool IsBackupDue(std::optional<std::uint64_t> size);
    // ScheduleNextBackup for a given time of day.
    void ScheduleNextBackupAt(int hour, int minute);

private:
    std::u16string m_folder;
    std::u16string m_prefix;
    std::atomic<std::int32_t> m_filesToKeep{0};
    std::atomic<std::int32_t> m_frequency{3};
    std::atomic<std::int32_t> m_dayOfWeek{0};
    std::atomic<std::int32_t> m_dayOfMonth{0};
    std::atomic<std::uint32_t> m_maxFileSize{0};
    std::atomic<bool> m_overwrite{false};
    // The next rotation's time: the logging thread moves it on after a rotation while the
    // service's control handler sets a new schedule.
    std::recursive_mutex m_scheduleLock;
    DateTime m_nextBackupTime;
};

}  // namespace kes
