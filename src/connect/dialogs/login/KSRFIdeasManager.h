// The proximity-card reader: its vendor's library "pcProxAPI.dll" from the installation folder,
// bound by name at run time, and a monitor thread that polls the reader every 500 ms and turns
// each newly presented card into a decimal card id, its event and a callback.
#pragma once
#include "connect/dialogs/login/IKSRFIdeasManager.h"
#include "platform/rt/WinTypes.h"
#include "platform/sync/CriticalSection.h"
#include "shared/foundation/KSString.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

class CKSRFIdeasManager final : public IKSRFIdeasManager {
public:
    static constexpr std::size_t kEntryCount = 45;
    // The library's entries in the order they are bound.
    static const char* const kEntryNames[kEntryCount];

    explicit CKSRFIdeasManager(const win::WCHAR* installFolder);
    CKSRFIdeasManager(const CKSRFIdeasManager&) = delete;
    CKSRFIdeasManager& operator=(const CKSRFIdeasManager&) = delete;

    long AddRef() override;
    long Release() override;

    bool Initialize() override;
    bool IsInitialized() override;
    bool InitializeBindings();
    bool Reconnect() override;
    bool StartMonitor(win::DWORD waitMilliseconds) override;
    void StopMonitor() override;
    void UnloadLibrary();
    bool IsRunning() override { return m_running.load(); }

    CKSString GetCardId() override;
    void ClearCardId() override;
    win::HANDLE GetCardEvent() override;
    void SetCallback(IKSRFIdeasCallback* callback) override;
    bool GetHIDGuid(win::GUID& guid) override;

    const CKSString& GetLibraryPath() const { return m_libraryPath; }
    const win::WCHAR* GetVersionText() const { return m_versionText; }
    std::int32_t GetLastError() const { return m_lastError.load(); }

    // The card id of card data: its first (bits + 7) / 8 bytes as a little-endian number of 32
    // bits, masked to 16, 20 or 24 bits by the bit length.
    static CKSString CardIdOf(const unsigned char* data, int bits);

private:
    ~CKSRFIdeasManager();

    template <typename F>
    F Entry(std::size_t index) const {
        return reinterpret_cast<F>(m_entries[index]);
    }
    static unsigned MonitorThreadEntry(void* self);
    void MonitorThread();
    void Poll();

    CKSString m_cardId;   // guarded by the lock
    std::atomic<std::int32_t> m_lastError{0};
    win::HMODULE m_library = nullptr;
    win::WCHAR m_versionText[32] = {};
    std::int32_t m_version[4] = {};
    CKSString m_libraryPath;
    bool m_initialized = false;
    win::HANDLE m_thread = nullptr;      // guarded by the lock
    std::atomic<bool> m_running{false};
    win::HANDLE m_cardEvent = nullptr;   // lives as long as the manager once made
    win::HANDLE m_stopEvent = nullptr;   // manual-reset: wakes the monitor's waits when stopped
    std::atomic<IKSRFIdeasCallback*> m_callback{nullptr};
    win::CRITICAL_SECTION m_lock;
    std::atomic<long> m_references{1};
    void* m_entries[kEntryCount] = {};
};
