// The program log's own list of its ".bak" backups, used when the maximum size is lowered at
// run time: it renames (or empties) the log, reopens it and deletes the oldest backups beyond
// the number to keep. It takes no lock: CKSLog calls it under its own.
#pragma once
#include "platform/rt/WinTypes.h"

#include <memory>
#include <vector>

class KSLogBackupFiles {
public:
    // One listed backup. Freeing an entry never deletes its file.
    struct Entry {
        win::WCHAR path[262] = {};
        win::FILETIME created = {};
    };

    // Empty list, archive type 0. The prefix is cut to 3 characters; the folder gets a final
    // backslash when it lacks one.
    KSLogBackupFiles(int filesToKeep, const win::WCHAR* folder, const win::WCHAR* prefix);
    ~KSLogBackupFiles();
    KSLogBackupFiles(const KSLogBackupFiles&) = delete;
    KSLogBackupFiles& operator=(const KSLogBackupFiles&) = delete;

    // Rebuilds the list from the folder (archive type 1 only). Only names of the form this list
    // makes count: prefix, 14 digits, ".bak", an optional counter. False when none is found.
    bool Scan();
    // Deletes the oldest backups so that the new one fits, then inserts it in creation-time
    // order. Always true.
    bool Add(std::unique_ptr<Entry> entry);
    // 0 (or less) keeps every backup.
    void SetFilesToKeep(int count);
    // Closes the log, backs it up (or, with overwrite, empties it) and reopens it; the new
    // handle is stored through `file`. False when the rename failed or the log cannot be
    // reopened.
    bool Rotate(win::HANDLE* file, const win::WCHAR* logPath, bool overwrite);
    // Renames the log to folder + prefix + local time stamp + ".bak" [+ counter] and lists it.
    bool Backup(const win::WCHAR* logPath);
    void Clear();

    void SetArchiveType(int type) { m_archiveType = type; }
    int GetArchiveType() const { return m_archiveType; }
    int GetFilesToKeep() const { return m_filesToKeep; }
    int GetCount() const { return static_cast<int>(m_entries.size()); }
    const Entry* GetEntry(int index) const { return m_entries[static_cast<std::size_t>(index)].get(); }
    const win::WCHAR* GetFolder() const { return m_folder; }
    const win::WCHAR* GetPrefix() const { return m_prefix; }
    // Whether a file name (no folder) has the form of this list's backups.
    bool IsBackupName(const win::WCHAR* name) const;

private:
    void DropOldest();  // deletes the oldest listed file and frees its entry
    int NameOrder(const win::WCHAR* a, const win::WCHAR* b) const;  // -1, 0, 1 by stamp, then counter

    win::WCHAR m_folder[261] = {};
    win::WCHAR m_prefix[4] = {};
    int m_filesToKeep = 0;
    std::vector<std::unique_ptr<Entry>> m_entries;  // oldest first
    int m_archiveType = 0;
};
