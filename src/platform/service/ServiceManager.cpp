// The client side: manager and service handles, status queries and definitions.
#include "platform/service/Service.h"
#include "platform/service/ServiceStore.h"

#include "platform/registry/Registry.h"
#include "platform/rt/Clock.h"
#include "platform/security/Identity.h"
#include "platform/sync/Sync.h"
#include "platform/sysinfo/ComputerName.h"
#include "platform/text/Text.h"

#include <cstddef>
#include <cstring>
#include <map>
#include <optional>
#include <vector>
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

namespace {

// Reads of one definition key, for the query calls.
std::vector<BYTE> ReadBytes(HKEY key, const WCHAR* name, DWORD* type = nullptr) {
    DWORD kind = 0, size = 0;
    if (RegQueryValueExW(key, name, nullptr, &kind, nullptr, &size) != ERROR_SUCCESS) return {};
    std::vector<BYTE> data(size);
    if (RegQueryValueExW(key, name, nullptr, &kind, data.data(), &size) != ERROR_SUCCESS) return {};
    data.resize(size);
    if (type) *type = kind;
    return data;
}
std::u16string ReadString(HKEY key, const WCHAR* name, bool* found = nullptr) {
    DWORD type = 0;
    const std::vector<BYTE> data = ReadBytes(key, name, &type);
    if (found) *found = !data.empty() && (type == REG_SZ || type == REG_EXPAND_SZ);
    if (type != REG_SZ && type != REG_EXPAND_SZ) return {};
    std::u16string text(reinterpret_cast<const WCHAR*>(data.data()), data.size() / sizeof(WCHAR));
    while (!text.empty() && text.back() == u'\0') text.pop_back();
    return text;
}
DWORD ReadDword(HKEY key, const WCHAR* name, DWORD fallback) {
    DWORD type = 0;
    const std::vector<BYTE> data = ReadBytes(key, name, &type);
    if (type != REG_DWORD || data.size() != sizeof(DWORD)) return fallback;
    DWORD value = 0;
    std::memcpy(&value, data.data(), sizeof value);
    return value;
}
// A double-null list's length in characters, its final null included.
std::size_t MultiLength(LPCWSTR list) {
    const WCHAR* end = list;
    while (*end) end += std::char_traits<WCHAR>::length(end) + 1;
    return static_cast<std::size_t>(end - list) + 1;
}

// A text, or none to keep what is there: empty removes the value.
LSTATUS SetOrRemove(HKEY key, const WCHAR* name, LPCWSTR text) {
    if (text == nullptr) return ERROR_SUCCESS;
    if (*text) return SetText(key, name, text) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
    const LSTATUS rc = RegDeleteValueW(key, name);
    return rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : rc;
}

// The definition key of a service handle for writing, or the error: a definition that is gone or
// marked for deletion answers ERROR_SERVICE_MARKED_FOR_DELETE.
LSTATUS OpenForChange(const HandleRecord& record, HKEY& key) {
    LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, (kServicesKey + record.definition.name).c_str(), 0,
                               KEY_QUERY_VALUE | KEY_SET_VALUE, &key);
    if (rc == ERROR_FILE_NOT_FOUND) return ERROR_SERVICE_MARKED_FOR_DELETE;
    if (rc != ERROR_SUCCESS) return rc;
    if (ReadDword(key, u"DeleteFlag", 0) != 0) {
        RegCloseKey(key);
        key = nullptr;
        return ERROR_SERVICE_MARKED_FOR_DELETE;
    }
    return ERROR_SUCCESS;
}

// The record of a service handle with the right, or null with the error set.
std::shared_ptr<HandleRecord> ServiceWith(SC_HANDLE service, DWORD right) {
    auto record = Find(service, false);
    if (!record) return nullptr;
    if ((record->access & right) == 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return record;
}

// Copies the fixed part and the texts after it into the caller's buffer, pointing the record's
// text members at their copies.
class Packer {
public:
    explicit Packer(std::size_t fixed) : m_fixed(fixed) {}
    // The text's place in the tail, remembered for the member at `offset` of the record.
    void Add(std::size_t offset, const std::u16string& text, bool multi = false) {
        m_texts.push_back({offset, text, multi});
        m_size += (text.size() + (multi ? 2 : 1)) * sizeof(WCHAR);
    }
    void AddNull(std::size_t offset) { m_nulls.push_back(offset); }
    DWORD Needed() const { return static_cast<DWORD>(m_fixed + m_extra + m_size); }
    // Extra bytes (an array) right after the fixed part.
    std::size_t Reserve(std::size_t bytes) {
        const std::size_t at = m_fixed + m_extra;
        m_extra += bytes;
        return at;
    }
    void Write(BYTE* buffer) const {
        std::size_t at = m_fixed + m_extra;
        for (const auto& t : m_texts) {
            auto* place = reinterpret_cast<WCHAR*>(buffer + at);
            std::memcpy(place, t.text.c_str(), (t.text.size() + 1) * sizeof(WCHAR));
            if (t.multi) place[t.text.size() + 1] = 0;
            std::memcpy(buffer + t.offset, &place, sizeof place);
            at += (t.text.size() + (t.multi ? 2 : 1)) * sizeof(WCHAR);
        }
        for (std::size_t offset : m_nulls) std::memset(buffer + offset, 0, sizeof(LPWSTR));
    }

private:
    struct Text {
        std::size_t offset;
        std::u16string text;
        bool multi;
    };
    std::size_t m_fixed;
    std::size_t m_extra = 0;
    std::size_t m_size = 0;
    std::vector<Text> m_texts;
    std::vector<std::size_t> m_nulls;
};

BOOL Answer(const Packer& packer, LPBYTE buffer, DWORD bufSize, LPDWORD bytesNeeded) {
    if (bytesNeeded == nullptr) {
        SetLastError(ERROR_INVALID_ADDRESS);
        return FALSE;
    }
    *bytesNeeded = packer.Needed();
    if (buffer == nullptr || bufSize < packer.Needed()) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    packer.Write(buffer);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// A definition marked for deletion goes once its service has stopped.
void RemoveIfMarkedAndStopped(const std::u16string& name) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, (kServicesKey + name).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return;
    const bool marked = ReadDword(key, u"DeleteFlag", 0) != 0;
    const DWORD type = ReadDword(key, u"Type", SERVICE_WIN32_OWN_PROCESS);
    RegCloseKey(key);
    if (marked && service_detail::EffectiveStatus(name, type).dwCurrentState == SERVICE_STOPPED)
        DeleteTree(HKEY_LOCAL_MACHINE, kServicesKey + name);
}

constexpr DWORD kDeleteWaitMs = 30000;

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
    RemoveIfMarkedAndStopped(serviceName);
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
    RemoveIfMarkedAndStopped(serviceName);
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
    // A key without a program is a service's settings written ahead of it: the service is made in it.
    const bool existed = disposition == REG_OPENED_EXISTING_KEY;
    if (existed && !ReadString(key, u"ImagePath").empty()) {
        const bool marked = ReadDword(key, u"DeleteFlag", 0) != 0;
        RegCloseKey(key);
        SetLastError(marked ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS);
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
        if (!existed) DeleteTree(HKEY_LOCAL_MACHINE, path);
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return OpenServiceW(manager, serviceName, desiredAccess);
}

BOOL ChangeServiceConfigW(SC_HANDLE service, DWORD serviceType, DWORD startType, DWORD errorControl,
                          LPCWSTR binaryPathName, LPCWSTR loadOrderGroup, LPDWORD tagId, LPCWSTR dependencies,
                          LPCWSTR serviceStartName, LPCWSTR, LPCWSTR displayName) {
    auto record = ServiceWith(service, SERVICE_CHANGE_CONFIG);
    if (!record) return FALSE;
    if ((startType != SERVICE_NO_CHANGE && startType > SERVICE_DISABLED) ||
        (errorControl != SERVICE_NO_CHANGE && errorControl > SERVICE_ERROR_CRITICAL) || tagId != nullptr ||
        (binaryPathName && *binaryPathName == 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    HKEY key = nullptr;
    LSTATUS rc = OpenForChange(*record, key);
    if (rc == ERROR_SUCCESS) {
        bool ok = true;
        if (serviceType != SERVICE_NO_CHANGE) ok = ok && SetNumber(key, u"Type", serviceType);
        if (startType != SERVICE_NO_CHANGE) ok = ok && SetNumber(key, u"Start", startType);
        if (errorControl != SERVICE_NO_CHANGE) ok = ok && SetNumber(key, u"ErrorControl", errorControl);
        if (binaryPathName) ok = ok && SetText(key, u"ImagePath", binaryPathName, REG_EXPAND_SZ);
        if (ok) ok = SetOrRemove(key, u"Group", loadOrderGroup) == ERROR_SUCCESS;
        if (ok && dependencies) {
            if (*dependencies) {
                ok = RegSetValueExW(key, u"DependOnService", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(dependencies),
                                    static_cast<DWORD>(MultiLength(dependencies) * sizeof(WCHAR))) == ERROR_SUCCESS;
            } else {
                const LSTATUS removed = RegDeleteValueW(key, u"DependOnService");
                ok = removed == ERROR_SUCCESS || removed == ERROR_FILE_NOT_FOUND;
            }
        }
        if (ok && serviceStartName) ok = SetText(key, u"ObjectName", *serviceStartName ? serviceStartName : u"LocalSystem");
        if (ok && displayName) ok = SetText(key, u"DisplayName", *displayName ? displayName : record->definition.name.c_str());
        RegCloseKey(key);
        rc = ok ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
    }
    if (rc == ERROR_SUCCESS) {
        // Later starts and controls through this handle use the new definition.
        if (auto fresh = service_detail::ReadDefinition(record->definition.name)) record->definition = std::move(*fresh);
    }
    SetLastError(static_cast<DWORD>(rc));
    return rc == ERROR_SUCCESS;
}

BOOL QueryServiceConfigW(SC_HANDLE service, LPQUERY_SERVICE_CONFIGW config, DWORD bufSize, LPDWORD bytesNeeded) {
    auto record = ServiceWith(service, SERVICE_QUERY_CONFIG);
    if (!record) return FALSE;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, (kServicesKey + record->definition.name).c_str(), 0, KEY_READ, &key) !=
        ERROR_SUCCESS) {
        SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE);
        return FALSE;
    }
    QUERY_SERVICE_CONFIGW fixed{};
    fixed.dwServiceType = ReadDword(key, u"Type", SERVICE_WIN32_OWN_PROCESS);
    fixed.dwStartType = ReadDword(key, u"Start", SERVICE_DEMAND_START);
    fixed.dwErrorControl = ReadDword(key, u"ErrorControl", SERVICE_ERROR_NORMAL);
    fixed.dwTagId = 0;
    Packer packer(sizeof fixed);
    packer.Add(offsetof(QUERY_SERVICE_CONFIGW, lpBinaryPathName), ReadString(key, u"ImagePath"));
    packer.Add(offsetof(QUERY_SERVICE_CONFIGW, lpLoadOrderGroup), ReadString(key, u"Group"));
    DWORD type = 0;
    const std::vector<BYTE> list = ReadBytes(key, u"DependOnService", &type);
    std::u16string names(reinterpret_cast<const WCHAR*>(list.data()), list.size() / sizeof(WCHAR));
    while (!names.empty() && names.back() == u'\0') names.pop_back();
    packer.Add(offsetof(QUERY_SERVICE_CONFIGW, lpDependencies), type == REG_MULTI_SZ ? names : u"", true);
    const std::u16string account = ReadString(key, u"ObjectName");
    packer.Add(offsetof(QUERY_SERVICE_CONFIGW, lpServiceStartName), account.empty() ? u"LocalSystem" : account);
    const std::u16string display = ReadString(key, u"DisplayName");
    packer.Add(offsetof(QUERY_SERVICE_CONFIGW, lpDisplayName), display.empty() ? record->definition.name : display);
    RegCloseKey(key);
    if (config && bufSize >= packer.Needed()) std::memcpy(config, &fixed, sizeof fixed);
    return Answer(packer, reinterpret_cast<LPBYTE>(config), bufSize, bytesNeeded);
}

BOOL ChangeServiceConfig2W(SC_HANDLE service, DWORD infoLevel, LPVOID info) {
    auto record = ServiceWith(service, SERVICE_CHANGE_CONFIG);
    if (!record) return FALSE;
    if (infoLevel != SERVICE_CONFIG_DESCRIPTION && infoLevel != SERVICE_CONFIG_FAILURE_ACTIONS) {
        SetLastError(ERROR_INVALID_LEVEL);
        return FALSE;
    }
    if (info == nullptr) {
        SetLastError(ERROR_INVALID_ADDRESS);
        return FALSE;
    }
    HKEY key = nullptr;
    LSTATUS rc = OpenForChange(*record, key);
    if (rc == ERROR_SUCCESS) {
        if (infoLevel == SERVICE_CONFIG_DESCRIPTION) {
            rc = SetOrRemove(key, u"Description", static_cast<const SERVICE_DESCRIPTIONW*>(info)->lpDescription);
        } else {
            const auto* actions = static_cast<const SERVICE_FAILURE_ACTIONSW*>(info);
            rc = SetOrRemove(key, u"RebootMessage", actions->lpRebootMsg);
            if (rc == ERROR_SUCCESS) rc = SetOrRemove(key, u"FailureCommand", actions->lpCommand);
            if (rc == ERROR_SUCCESS && actions->lpsaActions && actions->cActions > 0) {
                // Our own layout: the reset period, the count, then {type, delay} per action.
                std::vector<DWORD> words = {actions->dwResetPeriod, actions->cActions};
                for (DWORD i = 0; i < actions->cActions; ++i) {
                    words.push_back(actions->lpsaActions[i].Type);
                    words.push_back(actions->lpsaActions[i].Delay);
                }
                rc = RegSetValueExW(key, u"FailureActions", 0, REG_BINARY, reinterpret_cast<const BYTE*>(words.data()),
                                    static_cast<DWORD>(words.size() * sizeof(DWORD)));
            } else if (rc == ERROR_SUCCESS && actions->lpsaActions) {
                rc = RegDeleteValueW(key, u"FailureActions");
                if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_SUCCESS;
            }
        }
        RegCloseKey(key);
    }
    SetLastError(static_cast<DWORD>(rc));
    return rc == ERROR_SUCCESS;
}

BOOL QueryServiceConfig2W(SC_HANDLE service, DWORD infoLevel, LPBYTE buffer, DWORD bufSize, LPDWORD bytesNeeded) {
    auto record = ServiceWith(service, SERVICE_QUERY_CONFIG);
    if (!record) return FALSE;
    if (infoLevel != SERVICE_CONFIG_DESCRIPTION && infoLevel != SERVICE_CONFIG_FAILURE_ACTIONS) {
        SetLastError(ERROR_INVALID_LEVEL);
        return FALSE;
    }
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, (kServicesKey + record->definition.name).c_str(), 0, KEY_READ, &key) !=
        ERROR_SUCCESS) {
        SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE);
        return FALSE;
    }
    if (infoLevel == SERVICE_CONFIG_DESCRIPTION) {
        Packer packer(sizeof(SERVICE_DESCRIPTIONW));
        bool found = false;
        const std::u16string text = ReadString(key, u"Description", &found);
        RegCloseKey(key);
        if (found)
            packer.Add(offsetof(SERVICE_DESCRIPTIONW, lpDescription), text);
        else
            packer.AddNull(offsetof(SERVICE_DESCRIPTIONW, lpDescription));
        return Answer(packer, buffer, bufSize, bytesNeeded);
    }
    SERVICE_FAILURE_ACTIONSW fixed{};
    DWORD type = 0;
    const std::vector<BYTE> data = ReadBytes(key, u"FailureActions", &type);
    std::vector<DWORD> words(data.size() / sizeof(DWORD));
    if (!words.empty()) std::memcpy(words.data(), data.data(), words.size() * sizeof(DWORD));
    std::vector<SC_ACTION> list;
    if (type == REG_BINARY && words.size() >= 2 && words.size() == 2 + 2 * std::size_t{words[1]}) {
        fixed.dwResetPeriod = words[0];
        for (std::size_t i = 0; i < words[1]; ++i)
            list.push_back({static_cast<SC_ACTION_TYPE>(words[2 + 2 * i]), words[3 + 2 * i]});
    }
    fixed.cActions = static_cast<DWORD>(list.size());
    Packer packer(sizeof fixed);
    const std::size_t at = packer.Reserve(list.size() * sizeof(SC_ACTION));
    bool found = false;
    const std::u16string reboot = ReadString(key, u"RebootMessage", &found);
    if (found)
        packer.Add(offsetof(SERVICE_FAILURE_ACTIONSW, lpRebootMsg), reboot);
    else
        packer.AddNull(offsetof(SERVICE_FAILURE_ACTIONSW, lpRebootMsg));
    const std::u16string command = ReadString(key, u"FailureCommand", &found);
    if (found)
        packer.Add(offsetof(SERVICE_FAILURE_ACTIONSW, lpCommand), command);
    else
        packer.AddNull(offsetof(SERVICE_FAILURE_ACTIONSW, lpCommand));
    RegCloseKey(key);
    if (buffer && bufSize >= packer.Needed()) {
        fixed.lpsaActions = list.empty() ? nullptr : reinterpret_cast<SC_ACTION*>(buffer + at);
        std::memcpy(buffer, &fixed, sizeof fixed);
        if (!list.empty()) std::memcpy(buffer + at, list.data(), list.size() * sizeof(SC_ACTION));
    }
    return Answer(packer, buffer, bufSize, bytesNeeded);
}

BOOL DeleteService(SC_HANDLE service) {
    auto record = ServiceWith(service, DELETE);
    if (!record) return FALSE;
    const std::u16string& name = record->definition.name;
    HKEY key = nullptr;
    LSTATUS rc = OpenForChange(*record, key);
    if (rc != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(rc));
        return FALSE;
    }
    // A service that is stopping is given its time, so that a new definition can follow at once.
    const bool stopped = service_detail::WaitForStatus(
        name, record->definition.type, rt::ScaledDuration(kDeleteWaitMs),
        [](const SERVICE_STATUS& status, const std::optional<service_detail::StatusRecord>&) {
            return status.dwCurrentState == SERVICE_STOPPED;
        });
    if (!stopped) {
        rc = SetNumber(key, u"DeleteFlag", 1) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
        RegCloseKey(key);
        SetLastError(static_cast<DWORD>(rc));
        return rc == ERROR_SUCCESS;
    }
    RegCloseKey(key);
    rc = DeleteTree(HKEY_LOCAL_MACHINE, kServicesKey + name);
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
