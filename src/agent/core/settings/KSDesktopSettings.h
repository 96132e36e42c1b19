// The creator (the agent) or an opener (a session program) of the desktop settings block, its
// mutex and its change events, and every access to the block.
#pragma once
#include "agent/core/settings/DesktopSettingsBlock.h"
#include "platform/rt/WinTypes.h"
#include "shared/foundation/KSMappedMemory.h"
#include "shared/foundation/KSString.h"

#include <memory>
#include <mutex>
#include <vector>

// What the agent itself decided for a user's session: never read back from the block, which
// the users can write.
struct DesktopUserPolicy {
    bool logoutAfterDisconnect = false;
    win::DWORD logoutDelay = 0;  // seconds
    bool shutdownAtLogoff = false;
};

class CKSDesktopSettings {
public:
    // The longest any operation waits for the block's mutex, which another process may hold.
    static constexpr win::DWORD kLockTimeout = 5000;

    explicit CKSDesktopSettings(bool create);
    virtual ~CKSDesktopSettings();
    CKSDesktopSettings(const CKSDesktopSettings&) = delete;
    CKSDesktopSettings& operator=(const CKSDesktopSettings&) = delete;

    // The mapped block, or null when it is not usable. Fields are read and changed under a
    // BlockLock.
    DesktopSettingsBlock* GetBlock() const { return m_block; }

    // Index 0 to 23 of the user's record, or -1; *freeIndex then gets the lowest free record
    // (-1 when all are in use). A record without a domain matches the user with any domain.
    int FindUserIndex(const win::WCHAR* user, const win::WCHAR* domain, int* freeIndex = nullptr);
    // The same without logging, but a record without a domain matches only an empty domain.
    int GetUserIndex(const win::WCHAR* user, const win::WCHAR* domain);
    // The user's record, made in the lowest free one when there is none; -1 on failure.
    int AddUser(const win::WCHAR* user, const win::WCHAR* domain);
    // Copies the user's record and returns its index; -1 without copying.
    int GetUserSettings(const win::WCHAR* user, const win::WCHAR* domain, DesktopUserRecord* record);
    // Zeroes the user's record (and forgets the agent's policy for the user).
    bool ResetUserSettings(const win::WCHAR* user, const win::WCHAR* domain);
    bool SetAgentID(const win::WCHAR* id);
    // Sets DesktopIdleTimeChanged and the record's idle time-out; the caller signals.
    bool SetIdleTime(const win::WCHAR* user, const win::WCHAR* domain, win::DWORD seconds);
    // At most 16 entries; none empties the list. The caller sets DesktopPrintersChanged and signals.
    bool SetPrinters(const win::WCHAR* user, const win::WCHAR* domain,
                     const win::WCHAR (*entries)[KS_DESKTOP_SETTINGS_PRINTER_CHARS], const win::WCHAR* defaultPrinter,
                     int count);
    bool SetFlags(win::DWORD bits);
    // Sets the event and, when present, the WOW64 event.
    void SignalChange();

    // The agent's own policy for a user (matched as GetUserIndex matches); false when it has none.
    bool GetUserPolicy(const win::WCHAR* user, const win::WCHAR* domain, DesktopUserPolicy& policy) const;

    // Holds the block's mutex, waiting at most kLockTimeout: a wait that runs out is logged at
    // WRN with the operation's name and leaves the lock not held; an abandoned mutex is taken,
    // with a WRN. Without a mutex the lock counts as held.
    class BlockLock {
    public:
        BlockLock(const CKSDesktopSettings& settings, const char16_t* operation);
        ~BlockLock();
        BlockLock(const BlockLock&) = delete;
        BlockLock& operator=(const BlockLock&) = delete;
        bool Held() const { return m_held; }

    private:
        win::HANDLE m_mutex = nullptr;
        bool m_held = false;
        bool m_owned = false;
    };

    struct PolicyEntry {
        CKSString user;
        CKSString domain;
        DesktopUserPolicy policy;
    };
    // Filled only by the agent's own writes of the policy fields; guarded by m_policyLock.
    std::vector<PolicyEntry> m_userPolicies;
    mutable std::mutex m_policyLock;

private:
    struct HandleCloser {
        void operator()(void* handle) const;
    };
    using OwnedHandle = std::unique_ptr<void, HandleCloser>;

    void Create(win::SECURITY_ATTRIBUTES* attributes);
    void Open();
    // Under a held lock: the index of the user's record as the two look-ups match.
    int FindIndex(const win::WCHAR* user, const win::WCHAR* domain, bool anyDomainForLocal, bool log, int* freeIndex);

    CKSMappedMemory m_memory;
    DesktopSettingsBlock* m_block = nullptr;
    OwnedHandle m_mutex;
    OwnedHandle m_event;
    OwnedHandle m_wow64Event;
};
