// The client's side of one HP RGS receiver: it owns the receiver's application and session
// objects, hands the user's credentials to the receiver's prompts and receives the session's
// events, which it turns into the state the viewer waits for.
#pragma once
#include "connect/launch/KSRGSReceiver.h"
#include "platform/sync/Handle.h"
#include "shared/foundation/KSString.h"

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

// A failure of the receiver that the application's creation and session start report by text.
class CKSRGSException : public std::runtime_error {
public:
    explicit CKSRGSException(const std::string& text) : std::runtime_error(text) {}
};

class CKSRGSApplication final : public ICoRgreceiverSessionEvents {
public:
    // The failure code of a lost DNS look-up.
    static constexpr win::LONG DNS_LOOKUP_FAILED = 6;

    // Made with no reference: the viewer takes the first.
    CKSRGSApplication();
    CKSRGSApplication(const CKSRGSApplication&) = delete;
    CKSRGSApplication& operator=(const CKSRGSApplication&) = delete;

    win::HRESULT QueryInterface(win::REFIID riid, void** object) override;
    win::ULONG AddRef() override;
    win::ULONG Release() override;
    win::HRESULT OnConnecting() override;
    win::HRESULT OnConnectFailed(win::LONG code) override;
    win::HRESULT OnConnected() override;
    win::HRESULT OnAuthenticating() override;
    win::HRESULT OnAuthenticated() override;
    win::HRESULT OnAuthorizing() override;
    win::HRESULT OnAuthorized() override;
    win::HRESULT OnDisconnect() override;
    win::HRESULT OnConnectionOK() override;
    win::HRESULT OnConnectionWarning() override;
    win::HRESULT OnCredentialsPrompt(win::LONG* answered, win::BSTR* user, win::BSTR* password) override;
    win::HRESULT OnPamResponse(win::LONG style, win::BSTR prompt, win::BSTR* response) override;

    bool CreateApplication();
    bool StartSession();
    // 0 when connecting (or without a session), else the receiver's failure.
    win::HRESULT Connect(const win::WCHAR* address, const win::WCHAR* user, const win::WCHAR* domain,
                         const win::WCHAR* password, win::USHORT port, bool windowsDesktop);
    bool Disconnect();
    bool ShowAuthenticationDialogs(bool show);
    bool StopSession();
    void Uninitialize();
    bool SetProperty(const win::WCHAR* name, const win::WCHAR* value);
    // Numbers the property sets of the process, from 1.
    static win::DWORD NextSessionNumber();
    // The RGS lock: the process's property-set counter and active RGS viewer.
    static std::recursive_mutex& RgsLock();

    win::HANDLE GetEvent() const { return m_event; }
    win::LONG GetErrorCode() const { return m_failureCode; }
    bool IsConnected() const { return m_connected != 0; }
    void ResetError() { m_failureCode = -1; }
    bool HasError() const { return m_failureCode != -1; }
    bool IsDnsError() const { return m_failureCode == DNS_LOOKUP_FAILED; }
    const CKSString& GetVersionText() const { return m_version; }
    bool HasApplication() {
        std::lock_guard<std::mutex> hold(m_objectLock);
        return m_application != nullptr;
    }
    win::DWORD GetConnectCount() const { return m_connectCount; }

private:
    ~CKSRGSApplication();
    void ReleaseSession();
    void ReleaseApplication();

    IKSRgsReceiverApplication* m_application = nullptr;
    IKSRgsReceiverSession* m_session = nullptr;
    CKSString m_userName;   // the prompts' texts, under m_lock
    CKSString m_password;
    std::uint8_t m_pamStep = 0;
    CKSString m_version;
    win::HANDLE m_event = nullptr;
    std::atomic<win::DWORD> m_connected{0};
    std::atomic<win::LONG> m_failureCode{-1};
    win::DWORD m_connectCount = 0;
    std::atomic<win::ULONG> m_refs{0};
    std::atomic<win::DWORD> m_dialogsShown{0};

    // The event methods come from the receiver's threads.
    std::mutex m_lock;
    // The receiver application's pointer changes on the connection thread, under this lock.
    std::mutex m_objectLock;
    bool m_comInitialized = false;
    std::thread::id m_comThread;  // COM is given back on the thread that took it
};
