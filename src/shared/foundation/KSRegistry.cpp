/*
 * Holds one open registry key and reads, writes, lists, deletes and secures values and sub-keys
 * through it. Open fills the handle and Close releases it together with the copied path and the
 * saved descriptor. Value reads go through Query and the wide-character writes through Set, and
 * both leave the registry's status in m_lastError by way of Keep. Value calls on a closed key fail
 * before the registry is asked, so m_lastError then still holds the earlier result. Recursive
 * deletion, user hives and event log sources build on this with further key objects of their own.
 */
#include "shared/foundation/KSRegistry.h"

#include "platform/file/Path.h"
#include "platform/process/Environment.h"
#include "platform/rt/Memory.h"
#include "platform/security/Security.h"
#include "platform/sync/Handle.h"
#include "platform/text/Text.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

using namespace win;

namespace {

// One open key is read and written from several threads (the agent's settings): the result each
// call leaves is stored atomically, so that they never race on it, and each call answers from
// its own result, not from what another thread left meanwhile.
LSTATUS Keep(LSTATUS& slot, LSTATUS status) {
    // Relaxed order is enough, as the status stands alone and no other data is published with it.
    std::atomic_ref<LSTATUS>(slot).store(status, std::memory_order_relaxed);
    return status;
}

// The copy belongs to the caller and is released with LocalFree; it is null when memory runs out.
// The terminator is included, so "abc" takes four characters, 8 bytes.
WCHAR* CopyText(const WCHAR* text) {
    std::size_t n = wcslen(text) + 1;
    auto* copy = static_cast<WCHAR*>(LocalAlloc(LMEM_FIXED, n * sizeof(WCHAR)));
    if (copy) std::memcpy(copy, text, n * sizeof(WCHAR));
    return copy;
}

// %NAME% references replaced as kernel32 does; unknown ones stay as written.
std::u16string ExpandVariables(const std::u16string& text) {
    // The first call asks for the length, terminator included: 9 for a result of "C:\Users", which
    // is cut to 8 at the end. Should the environment grow between the two calls, the second one
    // reports more than fits and the text is returned unexpanded.
    const DWORD needed = ExpandEnvironmentStringsW(text.c_str(), nullptr, 0);
    if (needed == 0) return text;
    std::u16string out(needed, u'\0');
    const DWORD written = ExpandEnvironmentStringsW(text.c_str(), out.data(), needed);
    if (written == 0 || written > needed) return text;
    out.resize(written - 1);
    return out;
}

// Indexed by the log number of RegisterEventSource, and in the same order as kLogNames in
// UnregisterEventSource: 0 Application, 1 Security, 2 System. Both must change together.
const WCHAR* const kEventLogKeys[] = {
    u"System\\CurrentControlSet\\Services\\EventLog\\Application",
    u"System\\CurrentControlSet\\Services\\EventLog\\Security",
    u"System\\CurrentControlSet\\Services\\EventLog\\System",
};

}  // namespace

// A failed open cannot be returned from here, so callers check m_hKey or let their first call on
// the key fail. A null path opens nothing.
CKSRegistry::CKSRegistry(const WCHAR* keyPath, HKEY rootKey, bool create, bool readOnly, DWORD wow64Flag)
    : m_wow64Flag(wow64Flag) {
    if (keyPath) Open(keyPath, rootKey, create, false, readOnly, wow64Flag);
}

CKSRegistry::~CKSRegistry() { Close(); }

// The registry view for calls that reach sub-keys; a flag other than the two known ones counts as
// none. Open works from its own argument and does not store it here, which is why DeleteKey sets
// the field of its child object by hand.
REGSAM CKSRegistry::View() const {
    return (m_wow64Flag == KEY_WOW64_64KEY || m_wow64Flag == KEY_WOW64_32KEY) ? m_wow64Flag : 0;
}

// Opens or creates a key and makes it the current one. With readOnly set, setValueOnly has no
// effect. On failure the previous key stays current, unless closePrevious is set, which closes it
// in either case.
bool CKSRegistry::Open(const WCHAR* subKeyPath, HKEY rootKey, bool create, bool closePrevious, bool readOnly,
                       DWORD wow64Flag, bool setValueOnly) {
    REGSAM access = readOnly ? KEY_READ : setValueOnly ? KEY_SET_VALUE : KEY_ALL_ACCESS;
    if (wow64Flag == KEY_WOW64_64KEY || wow64Flag == KEY_WOW64_32KEY) access |= wow64Flag;
    // Without a root the path is relative to the key now open. That key may therefore be closed
    // only after the new one has been opened, as happens further down.
    HKEY root = rootKey ? rootKey : m_hKey;
    HKEY key = nullptr;
    LSTATUS st;
    if (create) {
        st = RegCreateKeyExW(root, subKeyPath ? subKeyPath : u"", 0, nullptr, REG_OPTION_NON_VOLATILE, access,
                             nullptr, &key, nullptr);
        if (st == ERROR_ACCESS_DENIED) {
            // We may not write it; reading it is enough for settings to come out right.
            HKEY probe = nullptr;
            // The mask keeps just the view bits of the access wanted, so the probe looks at the
            // same 32-bit or 64-bit view.
            if (RegOpenKeyExW(root, subKeyPath, 0, KEY_READ | (access & KEY_WOW64_RES), &probe) == ERROR_SUCCESS) {
                RegCloseKey(probe);
                // Starts over as a plain read-only open. The caller gets true and an open key, and
                // learns from a failing write that it cannot be changed.
                return Open(subKeyPath, rootKey ? rootKey : m_hKey, false, true, true, wow64Flag);
            }
        }
    } else {
        st = RegOpenKeyExW(root, subKeyPath, 0, access, &key);
    }
    Keep(m_lastError, st);
    if (st == ERROR_SUCCESS && subKeyPath) {
        // The path is replaced only after a success, so a failed open does not change it.
        if (m_keyPath) LocalFree(m_keyPath);
        m_keyPath = CopyText(subKeyPath);
    }
    if (closePrevious) {
        if (m_hKey) RegCloseKey(m_hKey);
        m_hKey = st == ERROR_SUCCESS ? key : nullptr;
    } else if (st == ERROR_SUCCESS) {
        m_hKey = key;  // the previous key stays open for whoever else holds it
    }
    return st == ERROR_SUCCESS;
}

// Each member is set to null after its release, so the destructor has nothing left to do after an
// explicit Close. A saved descriptor that was not restored is dropped here, without being put back
// on the key.
void CKSRegistry::Close() {
    if (m_hKey) RegCloseKey(m_hKey);
    m_hKey = nullptr;
    if (m_keyPath) LocalFree(m_keyPath);
    m_keyPath = nullptr;
    if (m_savedSecurity) LocalFree(m_savedSecurity);
    m_savedSecurity = nullptr;
}

// False stands for every failure to open, a refused access included, and not just for a missing
// key.
bool CKSRegistry::KeyExists(HKEY rootKey, const WCHAR* subKeyPath) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(rootKey, subKeyPath, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

// Finds out by asking for write access and closing the key again; nothing is written.
bool CKSRegistry::IsKeyWritable(HKEY rootKey, const WCHAR* subKeyPath) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(rootKey, subKeyPath, 0, KEY_WRITE, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

// The one way to the stored values for all the readers here. On entry size is the room in bytes,
// on return the size of the data. With a null data pointer just the size is asked for, as
// GetValueSize and ValueExists do.
bool CKSRegistry::Query(const WCHAR* name, DWORD* type, BYTE* data, DWORD* size) {
    if (!m_hKey) return false;
    return Keep(m_lastError, RegQueryValueExW(m_hKey, name, nullptr, type, data, size)) == ERROR_SUCCESS;
}

// Takes REG_SZ and REG_EXPAND_SZ, the latter without expanding it. On failure the buffer holds an
// empty text, except when it is null or too small for even one character.
bool CKSRegistry::ReadString(const WCHAR* name, WCHAR* buffer, DWORD sizeBytes) {
    if (!buffer || sizeBytes < sizeof(WCHAR)) return false;
    DWORD type = 0, size = sizeBytes;
    bool ok = Query(name, &type, reinterpret_cast<BYTE*>(buffer), &size) && (type == REG_SZ || type == REG_EXPAND_SZ);
    if (ok) {
        // The stored text may lack its terminator; it counts as read only when one fits.
        DWORD chars = size / sizeof(WCHAR);
        DWORD room = sizeBytes / sizeof(WCHAR);
        if (chars > 0 && buffer[chars - 1] == 0)
            return true;
        // With room for 4 characters, a stored "abc" without terminator gets one at index 3. A
        // stored "abcd" without terminator fills the buffer and is refused rather than cut.
        if (chars < room) {
            buffer[chars] = 0;
            return true;
        }
    }
    buffer[0] = 0;
    return false;
}

bool CKSRegistry::ReadDWORD(const WCHAR* name, DWORD* result) {
    DWORD type = 0, number = 0, size = sizeof number;
    // Type and size must both match, so a text or a shorter binary value is not taken for a
    // number. The result is left alone on failure.
    if (!Query(name, &type, reinterpret_cast<BYTE*>(&number), &size) || type != REG_DWORD || size != sizeof number)
        return false;
    if (result) *result = number;
    return true;
}

bool CKSRegistry::ReadBool(const WCHAR* name, bool* result) {
    DWORD number = 0;
    if (!ReadDWORD(name, &number)) return false;
    if (result) *result = number != 0;
    return true;
}

// A missing value, a wrong type and a closed key all give the default, so the caller cannot tell
// them apart; ReadDWORD can be used where that matters.
DWORD CKSRegistry::GetDWORD(const WCHAR* name, DWORD defaultValue) {
    DWORD number = 0;
    return ReadDWORD(name, &number) ? number : defaultValue;
}

// On entry sizeBytes is the buffer's size, on return the size of the data. A REG_SZ value comes
// back as raw bytes, and unlike in ReadString its terminator is neither checked nor added.
bool CKSRegistry::ReadData(const WCHAR* name, BYTE* buffer, DWORD* sizeBytes) {
    DWORD type = 0;
    return Query(name, &type, buffer, sizeBytes) && (type == REG_BINARY || type == REG_SZ);
}

bool CKSRegistry::GetValueSize(const WCHAR* name, DWORD* sizeBytes) {
    DWORD size = 0;
    if (!Query(name, nullptr, nullptr, &size)) return false;
    if (sizeBytes) *sizeBytes = size;
    return true;
}

bool CKSRegistry::ValueExists(const WCHAR* name) {
    DWORD size = 0;
    return Query(name, nullptr, nullptr, &size);
}

// A closed key answers like one without sub-keys, so loops that run until the status is not
// ERROR_SUCCESS end at once. The length is passed by value, so the caller relies on the name's
// terminator.
LSTATUS CKSRegistry::EnumKey(DWORD index, WCHAR* name, DWORD nameChars) {
    if (!m_hKey) return ERROR_NO_MORE_ITEMS;
    return Keep(m_lastError, RegEnumKeyExW(m_hKey, index, name, &nameChars, nullptr, nullptr, nullptr, nullptr));
}

// Here both lengths go in and out: they must be set to the room available again before each call
// of a loop.
LSTATUS CKSRegistry::EnumValue(DWORD index, WCHAR* name, DWORD* nameChars, DWORD* type, BYTE* data,
                               DWORD* dataBytes) {
    if (!m_hKey) return ERROR_NO_MORE_ITEMS;
    return Keep(m_lastError, RegEnumValueW(m_hKey, index, name, nameChars, nullptr, type, data, dataBytes));
}

bool CKSRegistry::GetSubKeyCount(DWORD* count) {
    if (!m_hKey) return false;
    DWORD n = 0;
    if (Keep(m_lastError, RegQueryInfoKeyW(m_hKey, nullptr, nullptr, nullptr, &n, nullptr, nullptr, nullptr, nullptr,
                                           nullptr, nullptr, nullptr)) != ERROR_SUCCESS)
        return false;
    if (count) *count = n;
    return true;
}

bool CKSRegistry::Set(const WCHAR* name, DWORD type, const void* data, DWORD size) {
    if (!m_hKey) return false;
    return Keep(m_lastError, RegSetValueExW(m_hKey, name, 0, type, static_cast<const BYTE*>(data), size)) == ERROR_SUCCESS;
}

bool CKSRegistry::WriteString(const WCHAR* name, const WCHAR* text) {
    if (!text) text = u"";
    // The size is in bytes and counts the terminator: "abc" is stored as 8 bytes, and a null text
    // as an empty one of 2.
    return Set(name, REG_SZ, text, static_cast<DWORD>((wcslen(text) + 1) * sizeof(WCHAR)));
}

bool CKSRegistry::WriteExpandString(const WCHAR* name, const void* data, DWORD sizeBytes) {
    return Set(name, REG_EXPAND_SZ, data, sizeBytes);
}

bool CKSRegistry::WriteStringA(const WCHAR* name, const char* text) {
    if (!m_hKey) return false;
    if (!text) text = "";
    // A null name becomes an empty one, which stands for the key's default value.
    std::string narrowName = Utf16ToUtf8(name ? std::u16string_view(name) : std::u16string_view());
    return Keep(m_lastError, RegSetValueExA(m_hKey, narrowName.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                                 static_cast<DWORD>(std::strlen(text) + 1))) == ERROR_SUCCESS;
}

// The caller supplies the finished block, with a terminator after each text and one more at the
// end, all counted in sizeBytes: the texts "a" and "b" make 5 bytes.
bool CKSRegistry::WriteMultiStringA(const char* name, const char* data, DWORD sizeBytes) {
    if (!m_hKey) return false;
    return Keep(m_lastError, RegSetValueExA(m_hKey, name, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(data), sizeBytes)) == ERROR_SUCCESS;
}

bool CKSRegistry::WriteDWORD(const WCHAR* name, DWORD number) { return Set(name, REG_DWORD, &number, sizeof number); }

// Stored as a DWORD of 1 or 0, the form ReadBool expects; there any number but 0 is true.
bool CKSRegistry::WriteBool(const WCHAR* name, bool flag) { return WriteDWORD(name, flag ? 1 : 0); }

bool CKSRegistry::WriteBinary(const WCHAR* name, const void* data, DWORD sizeBytes) {
    return Set(name, REG_BINARY, data, sizeBytes);
}

bool CKSRegistry::WriteValue(const WCHAR* name, DWORD type, const void* data, DWORD sizeBytes) {
    return Set(name, type, data, sizeBytes);
}

bool CKSRegistry::DeleteValue(const WCHAR* name) {
    if (!m_hKey) return false;
    return Keep(m_lastError, RegDeleteValueW(m_hKey, name)) == ERROR_SUCCESS;
}

// Removes a sub-key of the open key. Without recursive, a sub-key that has sub-keys of its own is
// refused by the registry, so the recursive form empties it from the bottom up first.
bool CKSRegistry::DeleteKey(const WCHAR* subKey, bool recursive) {
    if (!m_hKey || !subKey) return false;
    if (recursive) {
        // Lives just inside this block, so its handle is closed before the key itself is deleted
        // below.
        CKSRegistry child;
        child.m_wow64Flag = m_wow64Flag;
        if (!child.Open(subKey, m_hKey, false, true, false, m_wow64Flag)) {
            Keep(m_lastError, std::atomic_ref<LSTATUS>(child.m_lastError).load(std::memory_order_relaxed));
            return false;
        }
        // Key names have at most 255 characters, so one always fits with its terminator.
        WCHAR name[256];
        // Always the first sub-key, until none is left; one that cannot go ends the loop
        // rather than being tried for ever.
        while (child.EnumKey(0, name, 256) == ERROR_SUCCESS) {
            // Each deletion moves the remaining sub-keys up, so index 0 is the next one; counting
            // upwards would skip every other key.
            if (!child.DeleteKey(name, true)) {
                Keep(m_lastError, std::atomic_ref<LSTATUS>(child.m_lastError).load(std::memory_order_relaxed));
                return false;
            }
        }
    }
    return Keep(m_lastError, RegDeleteKeyExW(m_hKey, subKey, View(), 0)) == ERROR_SUCCESS;
}

bool CKSRegistry::DeleteKey(const WCHAR* rootPath, const WCHAR* subKey, bool recursive, HKEY rootKey,
                            DWORD wow64Flag) {
    // When this open fails, the deletion below refuses to run and the status of the open remains
    // as the reason. A null path stands for the root key itself.
    CKSRegistry parent(rootPath ? rootPath : u"", rootKey, false, false, wow64Flag);
    if (parent.DeleteKey(subKey, recursive)) return true;
    // Callers tell a missing key (ERROR_FILE_NOT_FOUND) from a failure by the thread's error.
    SetLastError(parent.m_lastError ? static_cast<DWORD>(parent.m_lastError) : ERROR_INVALID_PARAMETER);
    return false;
}

// Returns the key's access list as a self-contained descriptor that the caller frees with
// LocalFree, or null. The first call has no buffer and is expected to fail for lack of room, which
// gives the size; any other status ends it there.
PSECURITY_DESCRIPTOR CKSRegistry::CopySecurity(HKEY key, LSTATUS& status) {
    DWORD size = 0;
    status = RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, nullptr, &size);
    if (status != ERROR_INSUFFICIENT_BUFFER) return nullptr;
    PSECURITY_DESCRIPTOR copy = LocalAlloc(LMEM_FIXED, size);
    if (!copy) {
        status = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    status = RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, copy, &size);
    if (status != ERROR_SUCCESS) {
        LocalFree(copy);
        return nullptr;
    }
    return copy;
}

// Puts the given access list on the key after keeping a copy of the present one for
// RestoreKeySecurity. If no copy can be made the key is not changed. A further call replaces the
// copy, so just the state before the latest call can be brought back.
bool CKSRegistry::SaveKeySecurity(PSECURITY_DESCRIPTOR descriptor) {
    if (!m_hKey || !descriptor) return false;
    LSTATUS st;
    PSECURITY_DESCRIPTOR saved = CopySecurity(m_hKey, st);
    m_lastError = st;
    if (!saved) return false;
    if (m_savedSecurity) LocalFree(m_savedSecurity);
    m_savedSecurity = saved;
    return Keep(m_lastError, RegSetKeySecurity(m_hKey, DACL_SECURITY_INFORMATION, descriptor)) == ERROR_SUCCESS;
}

// Nothing saved counts as success. The saved copy serves for one attempt and is released whatever
// its result.
bool CKSRegistry::RestoreKeySecurity() {
    if (!m_savedSecurity) return true;
    if (!m_hKey) return false;
    m_lastError = RegSetKeySecurity(m_hKey, DACL_SECURITY_INFORMATION, m_savedSecurity);
    LocalFree(m_savedSecurity);
    m_savedSecurity = nullptr;
    return m_lastError == ERROR_SUCCESS;
}

// Null asks for the open key itself, otherwise the sub-key is opened for reading in the same view.
// The caller frees the result with LocalFree.
PSECURITY_DESCRIPTOR CKSRegistry::GetKeySecurity(const WCHAR* subKey) {
    if (!m_hKey) return nullptr;
    LSTATUS st;
    if (!subKey) {
        PSECURITY_DESCRIPTOR copy = CopySecurity(m_hKey, st);
        m_lastError = st;
        return copy;
    }
    HKEY key = nullptr;
    m_lastError = RegOpenKeyExW(m_hKey, subKey, 0, KEY_READ | View(), &key);
    if (m_lastError != ERROR_SUCCESS) return nullptr;
    PSECURITY_DESCRIPTOR copy = CopySecurity(key, st);
    m_lastError = st;
    RegCloseKey(key);
    return copy;
}

// Windows demands the backup privilege for saving and the restore privilege for RestoreKey;
// EnablePrivilege can switch them on when the account holds them.
bool CKSRegistry::SaveKey(const WCHAR* file) {
    if (!m_hKey) return false;
    return Keep(m_lastError, RegSaveKeyW(m_hKey, file, nullptr)) == ERROR_SUCCESS;
}

// The file's content replaces what is below the key. The flag makes this go ahead even when there
// are open handles to the key or its sub-keys.
bool CKSRegistry::RestoreKey(const WCHAR* file) {
    if (!m_hKey) return false;
    return Keep(m_lastError, RegRestoreKeyW(m_hKey, file, REG_FORCE_RESTORE)) == ERROR_SUCCESS;
}

bool CKSRegistry::EnablePrivilege(const WCHAR* privilegeName) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
        m_lastError = static_cast<LSTATUS>(GetLastError());
        return false;
    }
    TOKEN_PRIVILEGES state{};
    state.PrivilegeCount = 1;
    state.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    // The error is read straight after these calls, before CloseHandle could replace it. That way
    // it also tells of a privilege name that could not be found.
    bool ok = LookupPrivilegeValueW(nullptr, privilegeName, &state.Privileges[0].Luid) &&
              AdjustTokenPrivileges(token, FALSE, &state, sizeof state, nullptr, nullptr);
    // AdjustTokenPrivileges succeeds even when the privilege is not held; the error says so.
    m_lastError = static_cast<LSTATUS>(GetLastError());
    CloseHandle(token);
    return ok && m_lastError == ERROR_SUCCESS;
}

void CKSRegistry::FlushAll() {
    for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CLASSES_ROOT, HKEY_CURRENT_CONFIG, HKEY_CURRENT_USER,
                      HKEY_PERFORMANCE_DATA, HKEY_USERS})
        RegFlushKey(root);
}

// Loads the ntuser.dat of each profile whose folder exists under HKEY_LOCAL_MACHINE, and returns
// how many were loaded. Profiles without a readable path or folder are passed over.
int CKSRegistry::LoadUserHives(int* count) {
    int loaded = 0;
    CKSRegistry profiles(u"Software\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList", HKEY_LOCAL_MACHINE,
                         false, true);
    WCHAR sid[256];
    for (DWORD i = 0; profiles.EnumKey(i, sid, 256) == ERROR_SUCCESS; ++i) {
        CKSRegistry profile(sid, profiles.m_hKey, false, true);
        WCHAR image[MAX_PATH + 1];
        if (!profile.ReadString(u"ProfileImagePath", image, sizeof image)) continue;
        std::u16string folder = ExpandVariables(image);
        std::error_code ec;
        if (!std::filesystem::is_directory(ToLinuxPath(folder), ec)) continue;
        std::u16string hive = folder + u"\\ntuser.dat";
        // Numbered by the hives loaded so far and not by the profile index, so there are no gaps:
        // of three profiles with the second one missing its folder, User0 and User1 result.
        // UnloadUserHives relies on this.
        std::u16string name = u"User" + Utf8ToUtf16(std::to_string(loaded));
        if (RegLoadKeyW(HKEY_LOCAL_MACHINE, name.c_str(), hive.c_str()) == ERROR_SUCCESS) ++loaded;
    }
    if (count) *count = loaded;
    return loaded;
}

// Takes the count LoadUserHives returned and rebuilds the same names from it. A hive that cannot
// be unloaded does not stop the others.
void CKSRegistry::UnloadUserHives(int count) {
    for (int i = 0; i < count; ++i) {
        std::u16string name = u"User" + Utf8ToUtf16(std::to_string(i));
        RegUnLoadKeyW(HKEY_LOCAL_MACHINE, name.c_str());
    }
}

bool CKSRegistry::RemoveEventLogValue(const WCHAR* valueName, const WCHAR* log) {
    if (!log) return false;
    bool ok = true;
    for (const WCHAR* base : {u"System\\ControlSet001\\Services\\EventLog", u"System\\ControlSet002\\Services\\EventLog",
                              u"System\\CurrentControlSet\\Services\\EventLog"}) {
        std::u16string path = std::u16string(base) + u"\\" + log;
        CKSRegistry key(path.c_str(), HKEY_LOCAL_MACHINE, false, false);
        if (!key.m_hKey) continue;
        // CurrentControlSet is a link to one of the numbered sets, so the value may have gone
        // already in an earlier round; a missing value is therefore no failure. After a real
        // failure the remaining sets are still tried.
        if (!key.DeleteValue(valueName) && key.m_lastError != ERROR_FILE_NOT_FOUND) ok = false;
    }
    return ok;
}

// False tells of a bad log number or a missing name. Otherwise the source's key is deleted with
// all below it from each of the control sets, and the answer is true whatever the deletions
// returned.
bool CKSRegistry::UnregisterEventSource(const WCHAR* sourceName, int log) {
    static const WCHAR* const kLogNames[] = {u"Application", u"Security", u"System"};
    if (log < 0 || log > 2 || !sourceName) return false;
    for (const WCHAR* base : {u"System\\ControlSet001\\Services\\EventLog", u"System\\ControlSet002\\Services\\EventLog",
                              u"System\\CurrentControlSet\\Services\\EventLog"}) {
        const std::u16string path = std::u16string(base) + u"\\" + kLogNames[log];
        DeleteKey(path.c_str(), sourceName, true, HKEY_LOCAL_MACHINE);  // a source that is not there is gone
    }
    return true;
}

bool CKSRegistry::RegisterEventSource(const WCHAR* sourceName, const WCHAR* messageFile, int log,
                                      DWORD typesSupported) {
    if (log < 0 || log > 2 || !sourceName || !messageFile) return false;
    CKSString path;
    path.Format(u"%s\\%s", kEventLogKeys[log], sourceName);
    CKSRegistry key(path, HKEY_LOCAL_MACHINE, true, false);
    // The key may have come out read-only when creating it was denied; the writes below then fail
    // and the result is false.
    if (!key.m_hKey) return false;
    bool file = key.WriteString(u"EventMessageFile", messageFile);
    // Written even if the message file could not be, and true needs both.
    bool types = key.WriteDWORD(u"TypesSupported", typesSupported);
    return file && types;
}
