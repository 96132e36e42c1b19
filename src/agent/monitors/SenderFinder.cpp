/*
 * Turns a registry value or a Program Files path into a sender's file and reads that file's
 * version. FindInstalledSenders asks the finders one after another, and the finders can build
 * their answer from the lookups here. A lookup that fails leaves the version in the record
 * untouched, so an all-zero version carries "not found" up to the list, where the record is
 * dropped. The order of the finders is therefore the order of the installed records.
 */
#include "agent/monitors/SenderFinder.h"

#include "platform/registry/Registry.h"
#include "platform/rt/WinError.h"
#include "platform/shell/ShellFolders.h"
#include "shared/foundation/KSFile.h"
#include "shared/logging/Log.h"

using win::WCHAR;

KSSENDERINFO SenderFinder::Record() const {
    KSSENDERINFO record;
    record.protocol = protocol;
    record.name = name;
    return record;
}

KSSENDERINFO SenderFinder::FindByService(const char16_t* keyPath, const char16_t* valueName) {
    KSSENDERINFO record = Record();
    const CKSString path = FindSenderFile(*this, keyPath, valueName);
    // An empty path means the key, the value or the file is missing; the record then goes back
    // with its initial version, and a finder can try another place.
    if (!path.IsEmpty()) GetFileVersionNumbers(*this, path, record.version);
    return record;
}

KSSENDERINFO SenderFinder::FindInProgramFiles(const char16_t* relativePath) {
    KSSENDERINFO record = Record();
    for (int folder : {win::CSIDL_PROGRAM_FILES, win::CSIDL_PROGRAM_FILESX86}) {
        const CKSString candidate = GetProgramFilesPath(folder, relativePath);
        if (candidate.IsEmpty()) continue;
        // Only a version that could be read ends the search. A 64-bit file without one does not
        // stop the look into the 32-bit folder.
        if (GetFileVersionNumbers(*this, candidate, record.version)) break;
    }
    return record;
}

bool GetFileVersionNumbers(const SenderFinder&, const CKSString& path, CKSVersion& version) {
    // Read into a local first, so that a failed read cannot leave a half-filled version with the
    // caller.
    CKSVersion found;
    win::DWORD error = 0;
    KSGetFileVersion(found, path, &error);
    if (error == 0) {
        version = found;
        return true;
    }
    if (error != win::ERROR_FILE_NOT_FOUND && error != win::ERROR_PATH_NOT_FOUND)
        kes::Log::Wrn(u"Unable to get '{}' version, reason {}", path, error);
    return false;
}

CKSString FindSenderFile(const SenderFinder& finder, const char16_t* keyPath, const char16_t* valueName) {
    win::HKEY key = nullptr;
    // One registry view here: the 32-bit fallback opens the same key.
    if (win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, keyPath, 0, win::KEY_ALL_ACCESS, &key) != win::ERROR_SUCCESS &&
        win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, keyPath, 0, win::KEY_READ | win::KEY_WOW64_32KEY, &key) !=
            win::ERROR_SUCCESS)
        return CKSString();
    WCHAR buffer[win::MAX_PATH + 1] = {};
    win::DWORD type = 0;
    // The size is in bytes and leaves out the last element: with a MAX_PATH of 260 the value may
    // fill 520 bytes, and index 260 stays free for a terminator.
    win::DWORD size = win::MAX_PATH * sizeof(WCHAR);
    // A null or empty value name asks for the key's default value, which is where a class key
    // names its server.
    const win::LSTATUS status = win::RegQueryValueExW(key, valueName && *valueName ? valueName : nullptr, nullptr,
                                                      &type, reinterpret_cast<win::BYTE*>(buffer), &size);
    win::RegCloseKey(key);
    buffer[win::MAX_PATH] = 0;
    // A value of 20 bytes is ended at index 10. For a value longer than the room, size comes back
    // as the length needed, and the check keeps that from being used as an index.
    if (size / sizeof(WCHAR) < win::MAX_PATH) buffer[size / sizeof(WCHAR)] = 0;  // a value stored without its terminator
    if (status != win::ERROR_SUCCESS || (type != win::REG_SZ && type != win::REG_EXPAND_SZ) || buffer[0] == 0) {
        kes::Log::Wrn(u"Missing registry({}) value ({})", keyPath, valueName ? valueName : u"");
        return CKSString();
    }
    CKSString path(buffer);
    if (path.GetLength() > 2 && buffer[0] == u'"') {
        // The path between the quotation marks; without a closing one, the whole remainder.
        const int close = path.Find(u'"', 1);
        // For "C:\a.exe" -s in quotation marks as shown, the closing mark is at index 9, and
        // Mid(1, 8) gives the eight characters of C:\a.exe.
        path = close > 0 ? path.Mid(1, close - 1) : path.Mid(1);
    }
    if (KSFileExists(path)) return path;
    kes::Log::Wrn(u"Unable to find '{}' file({})", finder.displayName, path);
    return CKSString();
}

CKSString GetProgramFilesPath(int folderId, const char16_t* relativePath) {
    WCHAR folder[win::MAX_PATH] = {};
    if (win::SHGetFolderPathW(nullptr, folderId, nullptr, win::SHGFP_TYPE_CURRENT, folder) != win::S_OK)
        return CKSString();
    CKSString path(folder);
    // A folder that is a drive root already ends in a backslash and must not get a second one.
    if (path.IsEmpty() || path[path.GetLength() - 1] != u'\\') path += u'\\';
    path += relativePath;
    return path;
}

void FindInstalledSenders(const SenderFinderList& finders, CKSInstalledSenders& installed) {
    kes::Log::Dig(u"Initializing installed sender information");
    installed.clear();  // a restart runs discovery again and must not double the records
    for (const std::shared_ptr<SenderFinder>& finder : finders) {
        KSSENDERINFO record = finder->Find();
        const CKSVersion& v = record.version;
        if (!v.m_major && !v.m_minor && !v.m_build && !v.m_revision) continue;
        CKSString text;
        text.Format(u"%d.%d.%d.%d", v.m_major, v.m_minor, v.m_build, v.m_revision);
        kes::Log::Inf(u"Found '{}' version '{}'", finder->displayName, text);
        installed.push_back(record);
    }
}
