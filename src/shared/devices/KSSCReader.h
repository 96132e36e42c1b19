// The client's smart-card component: finds the card vendors' PKCS #11 libraries, watches the
// readers for card insertion and removal on a thread of its own, and reads the card's
// certificates as lists of named attributes.
#pragma once
#include "platform/rt/WinTypes.h"
#include "platform/smartcard/Pkcs11.h"
#include "platform/smartcard/WinSCard.h"
#include "platform/sync/CriticalSection.h"
#include "shared/devices/KSCertificate.h"
#include "shared/devices/KSSmartCardCallback.h"
#include "shared/foundation/KSList.h"
#include "shared/foundation/KSString.h"

#include <atomic>
#include <map>
#include <string>

// One PKCS #11 library found on the machine.
struct KSPKCS11MODULE {
    CKSString m_path;
    win::HMODULE m_module = nullptr;          // null while not loaded
    CK_FUNCTION_LIST_PTR m_functions = nullptr;  // null while not loaded or not initialised
};

class CKSSCReader {
public:
    static constexpr int kWatchedReaders = 10;
    static constexpr win::DWORD kStopWait = 5000;

    CKSSCReader();
    virtual ~CKSSCReader();
    CKSSCReader(const CKSSCReader&) = delete;
    CKSSCReader& operator=(const CKSSCReader&) = delete;

    bool StartMonitor();
    void RestartMonitor();
    void StopMonitor();
    void ReleaseContext();

    // A new multi-string of reader names in `list` (freed with delete[]); the names are added
    // to count.
    bool GetReaderList(win::WCHAR*& list, win::DWORD& count);
    bool HasReaders();
    bool IsReaderCacheChanged();
    bool IsCardInserted(bool& haveModules);
    bool EnumCertificates(CKSList<_KSCertificate>& certificates);

    CK_FUNCTION_LIST_PTR LoadPkcs11Module(const CKSString& path, win::HMODULE& module);
    void UnloadPkcs11Module(win::HMODULE module, CK_FUNCTION_LIST_PTR functions);
    bool DecodeSubject(const win::BYTE* data, int length, _KSCertificate& certificate);

    bool MonitorSmartCardEvents();
    bool WaitSmartCardEvent(int& event);

    void SetCallback(IKSSmartCardCallback* callback) { m_callback = callback; }
    win::HANDLE GetCardInsertedEvent() const { return m_cardInserted; }
    const std::map<std::u16string, KSPKCS11MODULE>& Modules() const { return m_modules; }

private:
    static win::DWORD _MonitorSmartCardEvents(win::LPVOID self);
    void ReloadModules();
    void FindModules();

    std::map<std::u16string, KSPKCS11MODULE> m_modules;
    win::WCHAR* m_readers = nullptr;
    win::DWORD m_readerCount = 0;
    win::HANDLE m_thread = nullptr;
    IKSSmartCardCallback* m_callback = nullptr;
    win::SCARDCONTEXT m_context = 0;
    win::CRITICAL_SECTION m_lock{};
    std::atomic<bool> m_restart{false};
    std::atomic<bool> m_stop{false};
    win::HANDLE m_cardInserted = nullptr;
    // A monitor thread that outlived StopMonitor's wait; it ends by itself, and the next start
    // and the destructor wait for it, since it uses this object.
    win::HANDLE m_lingering = nullptr;
};
