// The client side: manager and service handles, status queries and definitions.
#include "platform/service/Service.h"
#include "platform/service/ServiceStore.h"

#include "platform/registry/Registry.h"
#include "platform/security/Identity.h"
#include "platform/sysinfo/ComputerName.h"
#include "platform/text/Text.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

namespace win {
namespace {

// What a handle stands for; the handle is a number of the table, never reused in a process run.
struct HandleRecord {
    // Find compares this with the kind its caller needs, so a manager handle passed where a
    // service is expected fails with ERROR_INVALID_HANDLE.
    bool manager = false;
    // Stored as the open call asked for it; later calls test the bit they need against it.
    DWORD access = 0;
    service_detail::Definition definition;  // for a service handle
};

// The lock guards both the map and the counter. Records are shared, so a call that has found one
// can finish with it even if another thread closes the handle meanwhile.
struct HandleTable {
    std::mutex lock;
    std::map<UINT_PTR, std::shared_ptr<HandleRecord>> records;
    UINT_PTR next = 0x5C0000;
};

HandleTable& Handles() {
    static HandleTable* table = new HandleTable;  // lives to the process's end, past static destructors
    return *table;
}

// The counter moves before it is used, so the first handle is 0x5C0004 and the next 0x5C0008. As
// it only grows, a closed handle misses in Find instead of reaching a newer record.
SC_HANDLE Insert(std::shared_ptr<HandleRecord> record) {
    auto& table = Handles();
    std::lock_guard<std::mutex> hold(table.lock);
    table.next += 4;
    table.records[table.next] = std::move(record);
    return reinterpret_cast<SC_HANDLE>(table.next);
}

// Sets the last error itself, so callers just return on null. The record is read after the lock is
// released, which holds up because nothing writes to a record once Insert has published it; keep
// it that way or add locking.
std::shared_ptr<HandleRecord> Find(SC_HANDLE handle, bool manager) {
    auto& table = Handles();
    std::lock_guard<std::mutex> hold(table.lock);
    auto it = table.records.find(reinterpret_cast<UINT_PTR>(handle));
    if (it == table.records.end() || it->second->manager != manager) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return it->second;
}

// Service names are plain names: no path separators, and not "." or "..", since they name folders.
bool ValidServiceName(LPCWSTR name) {
    if (name == nullptr || *name == 0) return false;
    const std::u16string text(name);
    if (text == u"." || text == u"..") return false;
    // 256 characters is also what the name field of the status file holds beside its terminator.
    return text.find_first_of(u"/\\") == std::u16string::npos && text.size() <= 256;
}

// Null, empty, ".", "localhost" and the computer's own name all count as local, the names in any
// letter case and with or without two leading backslashes.
bool IsLocalMachine(LPCWSTR machine) {
    if (machine == nullptr || *machine == 0) return true;
    std::u16string name(machine);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    if (name.rfind(u"\\\\", 0) == 0) name = name.substr(2);
    WCHAR own[MAX_COMPUTERNAME_LENGTH + 1] = {};
    // The size goes in as the buffer's capacity in characters, terminator included.
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    return (GetComputerNameW(own, &size) && _wcsicmp(own, name.c_str()) == 0) || name == u"." ||
           _wcsicmp(name.c_str(), u"localhost") == 0;
}

}  // namespace

namespace service_detail {
// The definition behind a service handle (for the start and control calls), or null with
// ERROR_INVALID_HANDLE; `access` receives the rights the handle was opened with.
const Definition* DefinitionOf(SC_HANDLE service, DWORD& access, std::shared_ptr<void>& keep) {
    // The returned pointer points into the record, so it stays valid only while the caller holds
    // `keep`, even if the handle is closed in between.
    auto record = Find(service, false);
    if (!record) return nullptr;
    access = record->access;
    keep = record;
    return &record->definition;
}
}  // namespace service_detail

SC_HANDLE OpenSCManagerW(LPCWSTR machineName, LPCWSTR databaseName, DWORD desiredAccess) {
    if (!IsLocalMachine(machineName)) {
        // Other machines' managers are out of reach of the stand-in.
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    // A null name selects the active database; that is also the one name accepted here.
    if (databaseName != nullptr && _wcsicmp(databaseName, u"ServicesActive") != 0) {
        SetLastError(ERROR_DATABASE_DOES_NOT_EXIST);
        return nullptr;
    }
    // Users other than administrators may connect, enumerate and read the manager, no more.
    constexpr DWORD kUserRights = SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS |
                                  STANDARD_RIGHTS_READ | GENERIC_READ;
    // One bit outside the set is enough to need an administrator: SC_MANAGER_CONNECT |
    // SC_MANAGER_CREATE_SERVICE leaves the create bit after masking and is refused to others,
    // while GENERIC_READ alone passes.
    if ((desiredAccess & ~kUserRights) != 0 && !detail::CurrentIdentity().administrator) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    auto record = std::make_shared<HandleRecord>();
    record->manager = true;
    record->access = desiredAccess;
    SC_HANDLE handle = Insert(std::move(record));
    SetLastError(ERROR_SUCCESS);
    return handle;
}

SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR serviceName, DWORD desiredAccess) {
    if (!Find(manager, true)) return nullptr;
    if (!ValidServiceName(serviceName)) {
        // A null name gets its own error; empty, overlong or path-like names share the other.
        SetLastError(serviceName == nullptr ? ERROR_INVALID_ADDRESS : ERROR_INVALID_NAME);
        return nullptr;
    }
    // The handle keeps the definition as it was at this moment. QueryServiceStatus works from this
    // copy, while the configuration calls use only its name and go to the registry again.
    auto definition = service_detail::ReadDefinition(serviceName);
    if (!definition) return nullptr;  // ERROR_SERVICE_DOES_NOT_EXIST
    auto record = std::make_shared<HandleRecord>();
    record->access = desiredAccess;
    record->definition = std::move(*definition);
    SC_HANDLE handle = Insert(std::move(record));
    SetLastError(ERROR_SUCCESS);
    return handle;
}

// Serves both kinds of handle. Erasing drops only the table's reference, so a call still holding
// the record is undisturbed; closing the same handle twice fails the second time.
BOOL CloseServiceHandle(SC_HANDLE handle) {
    auto& table = Handles();
    std::lock_guard<std::mutex> hold(table.lock);
    if (table.records.erase(reinterpret_cast<UINT_PTR>(handle)) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

// The answer is worked out on each call by EffectiveStatus from the service's status file and
// whether its process still lives; nothing is cached in the handle.
BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status) {
    auto record = Find(service, false);
    if (!record) return FALSE;
    if (status == nullptr) {
        SetLastError(ERROR_INVALID_ADDRESS);
        return FALSE;
    }
    if ((record->access & SERVICE_QUERY_STATUS) == 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    *status = service_detail::EffectiveStatus(record->definition.name, record->definition.type);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

namespace {

// The name has passed ValidServiceName in OpenServiceW, so it holds no separator and the path
// stays directly below Services.
std::u16string KeyPath(const service_detail::Definition& d) { return u"System\\CurrentControlSet\\Services\\" + d.name; }

// Asks for the size first, then for the data. A missing value, a type other than text and a failed
// read all come back as an empty string; references to environment variables are returned
// unexpanded.
std::u16string ReadKeyText(HKEY key, const WCHAR* name) {
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
        return {};
    // The size is in bytes and may or may not count a terminator. A value of 10 bytes gets room
    // for 6 characters, and trailing nulls are cut once it is read.
    std::u16string text(size / sizeof(WCHAR) + 1, u'\0');
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &size) != ERROR_SUCCESS)
        return {};
    text.resize(size / sizeof(WCHAR));
    while (!text.empty() && text.back() == u'\0') text.pop_back();
    return text;
}

// The size passed in is 4 bytes, so a longer value fails the read and yields the fallback, as do a
// missing value and one of another type.
DWORD ReadKeyNumber(HKEY key, const WCHAR* name, DWORD fallback) {
    DWORD value = 0, size = sizeof value, type = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
        type != REG_DWORD)
        return fallback;
    return value;
}

}  // namespace

// Follows the usual two-call pattern: a first call with a small or null buffer learns the size, a
// second one fills it. The registry is read each time, so a change made through one handle shows
// through others already open.
BOOL QueryServiceConfigW(SC_HANDLE service, LPQUERY_SERVICE_CONFIGW config, DWORD bufSize, LPDWORD bytesNeeded) {
    auto record = Find(service, false);
    if (!record) return FALSE;
    if ((record->access & SERVICE_QUERY_CONFIG) == 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (bytesNeeded == nullptr) {
        SetLastError(ERROR_INVALID_ADDRESS);
        return FALSE;
    }
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, KeyPath(record->definition).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return FALSE;
    }
    std::u16string objectName = ReadKeyText(key, u"ObjectName");
    // An absent account name means LocalSystem, as in Definition.
    if (objectName.empty()) objectName = u"LocalSystem";
    // Binary path, load order group, dependencies (double-terminated), start name, display name.
    const std::u16string texts[] = {ReadKeyText(key, u"ImagePath"), u"", u"", objectName,
                                    ReadKeyText(key, u"DisplayName")};
    const DWORD type = ReadKeyNumber(key, u"Type", SERVICE_WIN32_OWN_PROCESS);
    const DWORD start = ReadKeyNumber(key, u"Start", SERVICE_DEMAND_START);
    const DWORD errorControl = ReadKeyNumber(key, u"ErrorControl", SERVICE_ERROR_NORMAL);
    RegCloseKey(key);
    std::size_t chars = 0;
    // Each text costs its length plus one terminator. With a path of 8 characters, "LocalSystem"
    // and a display name of 4, that is 23 + 5, and 1 more below makes 29 characters, or 58 bytes
    // after the structure.
    for (const auto& t : texts) chars += t.size() + 1;
    chars += 1;   // the dependencies' second terminator
    const auto needed = static_cast<DWORD>(sizeof(QUERY_SERVICE_CONFIGW) + chars * sizeof(WCHAR));
    *bytesNeeded = needed;
    // The needed size has been stored by now, so the caller can allocate that much and call again.
    if (config == nullptr || bufSize < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    // The strings are packed right behind the structure in the caller's own buffer, and its
    // pointers point there; they live exactly as long as that buffer.
    auto* out = reinterpret_cast<WCHAR*>(config + 1);
    // Copies one text to the cursor, moves the cursor past its terminators and returns where the
    // text began. What it writes must agree with the character count above, or it would run past
    // the checked size.
    auto place = [&](const std::u16string& text, bool doubleEnd) {
        WCHAR* at = out;
        std::copy(text.begin(), text.end(), out);
        out += text.size();
        *out++ = u'\0';
        if (doubleEnd) *out++ = u'\0';
        return at;
    };
    config->dwServiceType = type;
    config->dwStartType = start;
    config->dwErrorControl = errorControl;
    config->lpBinaryPathName = place(texts[0], false);
    config->lpLoadOrderGroup = place(texts[1], false);
    config->dwTagId = 0;
    // An empty text with two terminators is an empty list.
    config->lpDependencies = place(texts[2], true);
    config->lpServiceStartName = place(texts[3], false);
    config->lpDisplayName = place(texts[4], false);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// Changes just what the caller names: SERVICE_NO_CHANGE for a number or null for a text leaves the
// stored value alone.
BOOL ChangeServiceConfigW(SC_HANDLE service, DWORD serviceType, DWORD startType, DWORD errorControl,
                          LPCWSTR binaryPathName, LPCWSTR, LPDWORD, LPCWSTR, LPCWSTR serviceStartName, LPCWSTR,
                          LPCWSTR displayName) {
    auto record = Find(service, false);
    if (!record) return FALSE;
    if ((record->access & SERVICE_CHANGE_CONFIG) == 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // SERVICE_NO_CHANGE is 0xFFFFFFFF, far above SERVICE_DISABLED, so it has to be let through
    // before the upper bound is tested.
    if (startType != SERVICE_NO_CHANGE && startType > SERVICE_DISABLED) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    HKEY key = nullptr;
    const LSTATUS opened =
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, KeyPath(record->definition).c_str(), 0, KEY_SET_VALUE, &key);
    if (opened != ERROR_SUCCESS) {
        // Only a missing key means that the service is gone; other registry results, such as a
        // refused access, are Win32 codes already and pass through.
        SetLastError(opened == ERROR_FILE_NOT_FOUND ? ERROR_SERVICE_DOES_NOT_EXIST : static_cast<DWORD>(opened));
        return FALSE;
    }
    // The first failure sticks here and turns the remaining writes into no-ops, so the caller gets
    // the error that came first. Values written before it stay written.
    LSTATUS rc = ERROR_SUCCESS;
    auto number = [&](const WCHAR* name, DWORD value) {
        if (rc == ERROR_SUCCESS && value != SERVICE_NO_CHANGE)
            rc = RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    };
    auto text = [&](const WCHAR* name, LPCWSTR value, DWORD type) {
        if (rc != ERROR_SUCCESS || value == nullptr) return;
        const std::u16string v(value);
        // The size counts bytes including the terminator: "ab" is stored as 6.
        rc = RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(v.c_str()),
                            static_cast<DWORD>((v.size() + 1) * sizeof(WCHAR)));
    };
    number(u"Type", serviceType);
    number(u"Start", startType);
    number(u"ErrorControl", errorControl);
    text(u"ImagePath", binaryPathName, REG_EXPAND_SZ);
    text(u"ObjectName", serviceStartName, REG_SZ);
    text(u"DisplayName", displayName, REG_SZ);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(rc));
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

namespace test {

// Creating the key also opens one that exists, so defining a service again overwrites its values.
// The chain stops at the first write that fails; an image path that is not empty is what makes
// ReadDefinition accept the key as a service.
bool DefineService(const ServiceDefinition& definition) {
    const std::u16string path = u"System\\CurrentControlSet\\Services\\" + definition.name;
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        return false;
    auto text = [&](const WCHAR* name, const std::u16string& value, DWORD type) {
        return RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(value.c_str()),
                              static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR))) == ERROR_SUCCESS;
    };
    auto number = [&](const WCHAR* name, DWORD value) {
        return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value) ==
               ERROR_SUCCESS;
    };
    bool ok = text(u"ImagePath", definition.imagePath, REG_EXPAND_SZ) && number(u"Start", definition.start) &&
              number(u"Type", definition.type) && number(u"ErrorControl", SERVICE_ERROR_NORMAL) &&
              text(u"ObjectName", definition.objectName, REG_SZ);
    if (ok && !definition.displayName.empty()) ok = text(u"DisplayName", definition.displayName, REG_SZ);
    RegCloseKey(key);
    return ok;
}

}  // namespace test

}  // namespace win
