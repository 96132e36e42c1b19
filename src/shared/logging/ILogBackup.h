// The rotation of a log file as the logger sees it; kes::LogBackup is the implementation.
#pragma once
#include "platform/rt/WinTypes.h"
#include "shared/logging/DateTime.h"

#include <string>

namespace kes {

class ILogBackup {
public:
    virtual ~ILogBackup() = default;
    virtual void SetLogFolder(const std::u16string& folder) = 0;  // ends with a path separator
    virtual void SetBackupPrefix(const std::u16string& prefix) = 0;
    virtual void SetFilesToKeep(std::int32_t count) = 0;  // 0 or less keeps all
    virtual void SetFrequency(std::int32_t frequency) = 0;  // 0 daily, 1 weekly, 2 monthly, 3 never, 4 by size
    virtual void SetMaxFileSize(std::uint32_t bytes) = 0;
    virtual void SetDayOfWeek(std::int32_t day) = 0;    // 0 Sunday to 6 Saturday
    virtual void SetDayOfMonth(std::int32_t day) = 0;   // 1-31, 0 the last day
    virtual void SetOverwrite(bool overwrite) = 0;      // rotation deletes the log instead
    virtual bool SetBackupTime(std::uint32_t hhmm) = 0;  // UTC time of day of scheduled rotations
    virtual DateTime& GetNextBackupTime() = 0;
    // Rotates the log file at `path` when due; true after a successful rotation.
    virtual bool CheckBackup(const std::u16string& path) = 0;
    // Moves a past next backup time on to its next occurrence.
    virtual void ScheduleNextBackup() = 0;
};

}  // namespace kes
