// The client side: manager and service handles, status queries and definitions.
#include "platform/service/Service.h"
#include "platform/service/ServiceStore.h"

#include "platform/registry/Registry.h"
#include "platform/security/Identity.h"
#include "platform/sync/Sync.h"
#include "platform/sysinfo/ComputerName.h"
#include "platform/text/Text.h"

#include <map>
#include <memory>
#include <mutex>

namespace win {
namespace {

// What a handle stands for; the handle is a number of the table, never reused in a process run.
struct HandleRecord {
    bool manager = false;
    DWORD access = 0;
    service_detail::Definition definition;  // for a service handle
};

struct HandleTable {
    std::mutex lock;
    std::map<UINT_PTR, std::shared_ptr<HandleRecord>> records;
    UINT_PTR next = 0x5C0000;
};

HandleTable& Handles() {
    static HandleTable* table = new HandleTable;  // lives to the process's end, past static destructors
    return *table;
}

SC_HANDLE Insert(std::shared_ptr<HandleRecord> record) {
    auto& table = Handles();
    std::lock_guard<std::mutex> hold(table.lock);
    table.next += 4;
    table.records[table.next] = std::move(record);
    return reinterpret_cast<SC_HANDLE>(table.next);
}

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
    return text.find_first_of(u"/\\") == std::u16string::npos && text.size() <= 256;
}

bool IsLocalMachine(LPCWSTR machine) {
    if (machine == nullptr || *machine == 0) return true;
    std::u16string name(machine);
    if (name.rfind(u"\\\\", 0) == 0) name = name.substr(2);
    WCHAR own[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    return (GetComputerNameW(own, &size) && _wcsicmp(own, name.c_str()) == 0) || name == u"." ||
           _wcsicmp(name.c_str(), u"localhost") == 0;
}

}  // namespace

namespace service_detail {
// The definition behind a service handle (for the start and control calls), or null with
// ERROR_INVALID_HANDLE; `access` receives the rights the handle was opened with.
const Definition* DefinitionOf(SC_HANDLE service, DWORD& access, std::shared_ptr<void>& keep) {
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
    if (databaseName != nullptr && _wcsicmp(databaseName, u"ServicesActive") != 0) {
        SetLastError(ERROR_DATABASE_DOES_NOT_EXIST);
        return nullptr;
    }
    // Anyone may connect, list and read; creating, locking and changing the boot set-up is
    // for administrators.
    constexpr DWORD kAnyone = SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS |
                              READ_CONTROL | GENERIC_READ;
    if ((desiredAccess & ~kAnyone) != 0 && !detail::CurrentIdentity().administrator) {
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
        SetLastError(serviceName == nullptr ? ERROR_INVALID_ADDRESS : ERROR_INVALID_NAME);
        return nullptr;
    }
    auto definition = service_detail::ReadDefinition(serviceName);
    if (!definition) return nullptr;  // ERROR_SERVICE_DOES_NOT_EXIST
    auto record = std::make_shared<HandleRecord>();
    record->access = desiredAccess;
    record->definition = std::move(*definition);
    SC_HANDLE handle = Insert(std::move(record));
    SetLastError(ERROR_SUCCESS);
    return handle;
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
    auto& table = Handles();
    std::lock_guard<std::mutex> hold(table.lock);
    if (table.records.erase(reinterpret_cast<UINT_PTR>(handle)) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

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

const std::u16string kServicesKey = u"System\\CurrentControlSet\\Services\\";

bool SetText(HKEY key, const WCHAR* name, const std::u16string& value, DWORD type = REG_SZ) {
    return RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR))) == ERROR_SUCCESS;
}
bool SetNumber(HKEY key, const WCHAR* name, DWORD value) {
    return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value) ==
           ERROR_SUCCESS;
}

// A key and everything below it.
LSTATUS DeleteTree(HKEY parent, const std::u16string& path) {
    HKEY key = nullptr;
    LSTATUS rc = RegOpenKeyExW(parent, path.c_str(), 0, KEY_ALL_ACCESS, &key);
    if (rc != ERROR_SUCCESS) return rc;
    for (;;) {
        WCHAR name[256];
        DWORD size = 256;
        if (RegEnumKeyExW(key, 0, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        rc = DeleteTree(key, std::u16string(name, size));
        if (rc != ERROR_SUCCESS) break;
    }
    RegCloseKey(key);
    return rc == ERROR_SUCCESS || rc == ERROR_NO_MORE_ITEMS ? RegDeleteKeyW(parent, path.c_str()) : rc;
}

}  // namespace

SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR serviceName, LPCWSTR displayName, DWORD desiredAccess,
                         DWORD serviceType, DWORD startType, DWORD errorControl, LPCWSTR binaryPathName,
                         LPCWSTR loadOrderGroup, LPDWORD tagId, LPCWSTR dependencies, LPCWSTR serviceStartName,
                         LPCWSTR) {
    auto owner = Find(manager, true);
    if (!owner) return nullptr;
    if ((owner->access & SC_MANAGER_CREATE_SERVICE) == 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    if (!ValidServiceName(serviceName)) {
        SetLastError(serviceName == nullptr ? ERROR_INVALID_ADDRESS : ERROR_INVALID_NAME);
        return nullptr;
    }
    if (binaryPathName == nullptr || *binaryPathName == 0 || startType > SERVICE_DISABLED ||
        errorControl > SERVICE_ERROR_CRITICAL || tagId != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const std::u16string path = kServicesKey + serviceName;
    HKEY key = nullptr;
    DWORD disposition = 0;
    LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                 &disposition);
    if (rc != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(rc));
        return nullptr;
    }
    if (disposition == REG_OPENED_EXISTING_KEY) {
        RegCloseKey(key);
        SetLastError(ERROR_SERVICE_EXISTS);
        return nullptr;
    }
    bool ok = SetText(key, u"ImagePath", binaryPathName, REG_EXPAND_SZ) &&
              SetText(key, u"DisplayName", displayName && *displayName ? displayName : serviceName) &&
              SetNumber(key, u"Type", serviceType) && SetNumber(key, u"Start", startType) &&
              SetNumber(key, u"ErrorControl", errorControl) &&
              SetText(key, u"ObjectName", serviceStartName && *serviceStartName ? serviceStartName : u"LocalSystem");
    if (ok && loadOrderGroup && *loadOrderGroup) ok = SetText(key, u"Group", loadOrderGroup);
    if (ok && dependencies && *dependencies) {
        // A list of names, each ending in a null, the list in a second one.
        const WCHAR* end = dependencies;
        while (*end) end += std::char_traits<WCHAR>::length(end) + 1;
        ok = RegSetValueExW(key, u"DependOnService", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(dependencies),
                            static_cast<DWORD>((end - dependencies + 1) * sizeof(WCHAR))) == ERROR_SUCCESS;
    }
    RegCloseKey(key);
    if (!ok) {
        DeleteTree(HKEY_LOCAL_MACHINE, path);
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return OpenServiceW(manager, serviceName, desiredAccess);
}

BOOL ChangeServiceConfig2W(SC_HANDLE service, DWORD infoLevel, LPVOID info) {
    auto record = Find(service, false);
    if (!record) return FALSE;
    if ((record->access & SERVICE_CHANGE_CONFIG) == 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (infoLevel != SERVICE_CONFIG_DESCRIPTION) {
        SetLastError(ERROR_INVALID_LEVEL);
        return FALSE;
    }
    const auto* description = static_cast<const SERVICE_DESCRIPTIONW*>(info);
    if (description == nullptr) {
        SetLastError(ERROR_INVALID_ADDRESS);
        return FALSE;
    }
    if (description->lpDescription == nullptr) return TRUE;
    HKEY key = nullptr;
    LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, (kServicesKey + record->definition.name).c_str(), 0,
                               KEY_SET_VALUE, &key);
    if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_SERVICE_MARKED_FOR_DELETE;
    if (rc == ERROR_SUCCESS) {
        if (*description->lpDescription) {
            rc = SetText(key, u"Description", description->lpDescription) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
        } else {
            rc = RegDeleteValueW(key, u"Description");
            if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_SUCCESS;
        }
        RegCloseKey(key);
    }
    SetLastError(static_cast<DWORD>(rc));
    return rc == ERROR_SUCCESS;
}

BOOL DeleteService(SC_HANDLE service) {
    auto record = Find(service, false);
    if (!record) return FALSE;
    if ((record->access & DELETE) == 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    LSTATUS rc = DeleteTree(HKEY_LOCAL_MACHINE, kServicesKey + record->definition.name);
    if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_SERVICE_MARKED_FOR_DELETE;
    SetLastError(static_cast<DWORD>(rc));
    return rc == ERROR_SUCCESS;
}

namespace test {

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
