// The XyLoc presence system: its vendor's library "etwss.dll" from the system folder, bound by
// name at run time, initialised, watched for lock and unlock events, and asked for the user whose
// badge unlocked the workstation and, with the client's access key, for that user's password.
#pragma once
#include "connect/dialogs/login/IKSXyLocManager.h"
#include "platform/rt/WinTypes.h"
#include "platform/sync/CriticalSection.h"
#include "shared/foundation/KSString.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

// What WSSGetUserInfo fills: the badge, its account and user, and the workstation's state.
struct KSXYLOCUSERINFO {
    std::int32_t keyId;
    char account[256];
    char userName[256];
    std::int32_t state;   // 0 none, 1 locked, 2 unlocked, 3 override
};
static_assert(sizeof(KSXYLOCUSERINFO) == 520, "the library's record is 520 bytes");
static_assert(offsetof(KSXYLOCUSERINFO, account) == 4 && offsetof(KSXYLOCUSERINFO, userName) == 260 &&
                  offsetof(KSXYLOCUSERINFO, state) == 516,
              "the library's record layout");

class CKSXyLocManager final : public IKSXyLocManager {
public:
    static constexpr std::size_t kEntryCount = 16;
    static const char* const kEntryNames[kEntryCount];
    static constexpr int kRetries = 8;
    static constexpr win::DWORD kRetryWait = 250;

    CKSXyLocManager();
    CKSXyLocManager(const CKSXyLocManager&) = delete;
    CKSXyLocManager& operator=(const CKSXyLocManager&) = delete;

    long AddRef() override;
    long Release() override;

    win::CRITICAL_SECTION* GetLock() override { return &m_lock; }
    CKSString GetLibraryPath() override { return m_libraryPath; }
    bool IsInitialized() override { return m_initialized; }
    bool IsMonitoring() override { return m_monitoring; }
    std::int32_t GetLastError() override { return m_lastError; }

    bool Initialize() override;
    bool InitializeBindings();
    bool Uninitialize();
    bool StartMonitoring(KSXYLOCEVENTHANDLER handler) override;
    bool StopMonitoring() override;
    bool IsLockedState() override;
    bool GetAuthenticatedUser(CKSString& userName, CKSString& domain, CKSString& password, bool logPassword,
                              const win::WCHAR* excludedUser) override;
    bool UpdatePassword(const win::WCHAR* password) override;
    static const win::WCHAR* GetErrorText(std::int32_t code);
    const win::WCHAR* GetVersionText() const { return m_versionText; }

    // The protected setting that holds the access key; without it no password is asked for.
    static std::string AccessKeyPath();

private:
    ~CKSXyLocManager();

    std::int32_t CallGetUserInfo(KSXYLOCUSERINFO& info);

    std::atomic<std::int32_t> m_lastError{0};
    win::HMODULE m_library = nullptr;
    win::WCHAR m_versionText[32] = {};
    std::int32_t m_version[4] = {};
    CKSString m_libraryPath;
    CKSString m_rememberedPassword;   // protected, upper-case hex; under the lock
    bool m_initialized = false;
    bool m_wssInitialized = false;
    std::atomic<bool> m_monitoring{false};
    win::CRITICAL_SECTION m_lock;
    bool m_eventHandler = false;
    std::atomic<long> m_references{1};
    void* m_entries[kEntryCount] = {};
};
