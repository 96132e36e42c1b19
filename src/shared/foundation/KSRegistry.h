// One open registry key with typed reads and writes; the base of every settings class.
#pragma once
#include "platform/registry/Registry.h"
#include "shared/foundation/KSString.h"

class CKSRegistry {
public:
    // Opens (or creates) the key at once when a path is given, as Open does.
    CKSRegistry(const win::WCHAR* keyPath = nullptr, win::HKEY rootKey = win::HKEY_LOCAL_MACHINE,
                bool create = false, bool readOnly = false, win::DWORD wow64Flag = 0);
    virtual ~CKSRegistry();
    CKSRegistry(const CKSRegistry&) = delete;
    CKSRegistry& operator=(const CKSRegistry&) = delete;

    // A null root key opens the path below the key held now. A create refused for a key that
    // exists falls back to opening it read-only.
    bool Open(const win::WCHAR* subKeyPath, win::HKEY rootKey = win::HKEY_LOCAL_MACHINE, bool create = false,
              bool closePrevious = true, bool readOnly = false, win::DWORD wow64Flag = 0,
              bool setValueOnly = false);
    void Close();
    static bool KeyExists(win::HKEY rootKey, const win::WCHAR* subKeyPath);
    static bool IsKeyWritable(win::HKEY rootKey, const win::WCHAR* subKeyPath);

    // Reads. A missing value, or one of another type, reads as not there.
    bool ReadString(const win::WCHAR* name, win::WCHAR* buffer, win::DWORD sizeBytes);
    bool ReadDWORD(const win::WCHAR* name, win::DWORD* result = nullptr);
    bool ReadBool(const win::WCHAR* name, bool* result);
    win::DWORD GetDWORD(const win::WCHAR* name, win::DWORD defaultValue);
    bool ReadData(const win::WCHAR* name, win::BYTE* buffer, win::DWORD* sizeBytes);
    bool GetValueSize(const win::WCHAR* name, win::DWORD* sizeBytes);
    bool ValueExists(const win::WCHAR* name);
    win::LSTATUS EnumKey(win::DWORD index, win::WCHAR* name, win::DWORD nameChars);
    win::LSTATUS EnumValue(win::DWORD index, win::WCHAR* name, win::DWORD* nameChars, win::DWORD* type = nullptr,
                           win::BYTE* data = nullptr, win::DWORD* dataBytes = nullptr);
    bool GetSubKeyCount(win::DWORD* count);

    // Writes; each keeps its result code as the last error.
    bool WriteString(const win::WCHAR* name, const win::WCHAR* text);
    bool WriteExpandString(const win::WCHAR* name, const void* data, win::DWORD sizeBytes);
    bool WriteStringA(const win::WCHAR* name, const char* text);
    bool WriteMultiStringA(const char* name, const char* data, win::DWORD sizeBytes);
    bool WriteDWORD(const win::WCHAR* name, win::DWORD number);
    bool WriteBool(const win::WCHAR* name, bool flag);
    bool WriteBinary(const win::WCHAR* name, const void* data, win::DWORD sizeBytes);
    bool WriteValue(const win::WCHAR* name, win::DWORD type, const void* data, win::DWORD sizeBytes);
    bool DeleteValue(const win::WCHAR* name);

    bool DeleteKey(const win::WCHAR* subKey, bool recursive);
    static bool DeleteKey(const win::WCHAR* rootPath, const win::WCHAR* subKey, bool recursive,
                          win::HKEY rootKey, win::DWORD wow64Flag = 0);
    bool SaveKeySecurity(win::PSECURITY_DESCRIPTOR descriptor);
    bool RestoreKeySecurity();
    // A copy of the access list of the key (or of a sub-key); free it with win::LocalFree.
    win::PSECURITY_DESCRIPTOR GetKeySecurity(const win::WCHAR* subKey = nullptr);
    bool SaveKey(const win::WCHAR* file);
    bool RestoreKey(const win::WCHAR* file);
    bool EnablePrivilege(const win::WCHAR* privilegeName);
    static void FlushAll();
    static int LoadUserHives(int* count);
    static void UnloadUserHives(int count);
    static bool RemoveEventLogValue(const win::WCHAR* valueName, const win::WCHAR* log);
    // Log 0 Application, 1 Security, 2 System. True when the key and both values were written.
    static bool RegisterEventSource(const win::WCHAR* sourceName, const win::WCHAR* messageFile, int log,
                                    win::DWORD typesSupported);
    // Removes the source's key below the log's key (0 Application, 1 Security, 2 System) in
    // ControlSet001, ControlSet002 and CurrentControlSet. False for a null name or another log.
    static bool UnregisterEventSource(const win::WCHAR* sourceName, int log);

    win::WCHAR* m_keyPath = nullptr;                  // the path last opened, or null
    win::HKEY m_hKey = nullptr;                       // the open key, or null
    win::DWORD m_wow64Flag = 0;                       // 0, KEY_WOW64_64KEY or KEY_WOW64_32KEY
    win::PSECURITY_DESCRIPTOR m_savedSecurity = nullptr;  // kept by SaveKeySecurity
    win::LSTATUS m_lastError = 0;                     // result of the latest call on the key

private:
    win::REGSAM View() const;
    bool Query(const win::WCHAR* name, win::DWORD* type, win::BYTE* data, win::DWORD* size);
    bool Set(const win::WCHAR* name, win::DWORD type, const void* data, win::DWORD size);
    static win::PSECURITY_DESCRIPTOR CopySecurity(win::HKEY key, win::LSTATUS& status);
};
