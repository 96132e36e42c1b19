/*
 * Drives one RGS receiver over COM and acts as the sink for its session events. CreateApplication
 * makes the receiver object, StartSession starts it and attaches this object as the sink, and
 * Connect stores the credentials before it asks for the connection. The receiver then calls back
 * on threads of its own: prompts are answered from the stored texts, while the connected, failed
 * and disconnected events set atomics and signal m_event for a waiter. StopSession detaches and
 * stops, and Uninitialize lets the application object go. m_lock guards the credentials and
 * m_objectLock guards the application pointer that SetProperty borrows from another thread.
 */
#include "connect/launch/KSRGSApplication.h"

#include "platform/rt/WinError.h"
#include "platform/sync/Sync.h"
#include "shared/logging/Log.h"

#include <new>

using namespace win;

namespace {

DWORD g_sessionNumber = 0;  // the property-set counter, under the RGS lock

// Failure codes are negative as an HRESULT; as a DWORD they give the usual hexadecimal form, for
// example 0x80004005 for E_FAIL.
DWORD Hex(HRESULT hr) { return static_cast<DWORD>(hr); }

// A BSTR that frees itself.
class Bstr {
public:
    // A null text becomes an empty string, so a null result from SysAllocString can only mean that
    // memory ran out.
    explicit Bstr(const WCHAR* text) : m_text(SysAllocString(text ? text : u"")) {
        if (!m_text) throw std::bad_alloc();
    }
    ~Bstr() { SysFreeString(m_text); }
    // A copy would hold the same pointer, and the two destructors would free one string twice.
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    // Lends the string for the length of a call; the Bstr still owns it and must outlive that
    // call.
    operator BSTR() const { return m_text; }

private:
    BSTR m_text;
};

}  // namespace

CKSRGSApplication::CKSRGSApplication() {
    // Auto-reset and unsignaled at first: one wait uses up one signal, and two signals before a
    // wait count as one. A woken thread therefore has to read the state and not count wake-ups.
    m_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!m_event) kes::Log::Err(u"Failed to create RGS event, error {}", win::GetLastError());
    // In the multithreaded apartment COM can deliver the receiver's events on its own threads,
    // with no message loop needed here.
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr)) {
        kes::Log::Err(u"RGS CoInitializeEx failed, error {:#010x}", Hex(hr));
        return;
    }
    if (hr == S_FALSE) kes::Log::Inf(u"RGS CoInitializeEx already invoked on this thread");
    // S_FALSE counts as a successful initialization too, so it also needs its CoUninitialize.
    // After a failure the flag stays false and the destructor leaves COM alone.
    m_comInitialized = true;
    m_comThread = std::this_thread::get_id();
    // Security is set once for a process. RPC_E_TOO_LATE means that it was set already, explicitly
    // or by COM itself, and the existing settings stay in force.
    const HRESULT security = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                                                  RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
    if (security == RPC_E_TOO_LATE)
        kes::Log::Inf(u"RGS CoInitializeSecurity has already been called");
    else if (FAILED(security))
        kes::Log::Err(u"RGS CoInitializeSecurity failed, error {:#010x}", Hex(security));
}

CKSRGSApplication::~CKSRGSApplication() {
    if (m_event) CloseHandle(m_event);
    // A session left by a start that failed half way goes as well.
    if (m_session) {
        // The sink is detached while the session still exists, then the session goes before the
        // application that created it is stopped and released.
        const HRESULT hr = m_session->RemoveEventSink(this);
        if (FAILED(hr)) kes::Log::Err(u"RGS unable to remove event handler, error {:#010x}", Hex(hr));
        ReleaseSession();
    }
    if (m_application) {
        const HRESULT hr = m_application->Stop();
        if (FAILED(hr))
            kes::Log::Err(u"RGS stop failed, error {:#010x}", Hex(hr));
        else
            kes::Log::Inf(u"Stopped RGS receiver instance");
        ReleaseApplication();
        kes::Log::Inf(u"CKSRGSApplication: released RGS receiver instance");
    }
    m_password.SecureEmpty();
    // COM's per-thread count is the constructing thread's; another thread's is not ours to lower.
    if (m_comInitialized && m_comThread == std::this_thread::get_id()) CoUninitialize();
}

// Answers for IUnknown and the event interface, with a reference counted for the caller. Any other
// interface gets a null pointer and E_NOINTERFACE, as COM demands.
HRESULT CKSRGSApplication::QueryInterface(REFIID riid, void** object) {
    if (!object) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ICoRgreceiverSessionEvents)) {
        *object = static_cast<ICoRgreceiverSessionEvents*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG CKSRGSApplication::AddRef() { return ++m_refs; }

// The atomic decrement gives one caller alone the zero, and that caller deletes. The count is kept
// in a local because no member may be read after the delete. An object made at 0 goes to 1 with
// the first AddRef, and the matching Release destroys it.
ULONG CKSRGSApplication::Release() {
    const ULONG left = --m_refs;
    if (left == 0) delete this;
    return left;
}

HRESULT CKSRGSApplication::OnConnecting() {
    kes::Log::Inf(u"RGS: Connecting event");
    return S_OK;
}

HRESULT CKSRGSApplication::OnConnectFailed(LONG code) {
    kes::Log::Inf(u"RGS: Connect failed event");
    // Stored before the event is signaled, so that the woken thread already finds the code through
    // HasError or GetErrorCode. The value -1 is kept for "no failure".
    m_failureCode = code;
    if (m_event) SetEvent(m_event);
    return S_OK;
}

HRESULT CKSRGSApplication::OnConnected() {
    kes::Log::Inf(u"RGS: Connected event");
    // The state changes before the signal here too; a waiter that woke first could still read "not
    // connected".
    m_connected = 1;
    if (m_event) SetEvent(m_event);
    return S_OK;
}

HRESULT CKSRGSApplication::OnAuthenticating() {
    kes::Log::Inf(u"RGS: Authenticating event");
    if (m_dialogsShown) kes::Log::Inf(u"RGS opened authentication dialog");
    return S_OK;
}

HRESULT CKSRGSApplication::OnAuthenticated() {
    kes::Log::Inf(u"RGS: Authenticated event");
    // The prompts and Connect use the same text from other threads. Once it is wiped, a later
    // prompt gets an empty password until Connect stores a new one; the user name stays.
    std::lock_guard<std::mutex> hold(m_lock);
    m_password.SecureEmpty();
    return S_OK;
}

HRESULT CKSRGSApplication::OnAuthorizing() {
    kes::Log::Inf(u"RGS: Authorizing event");
    return S_OK;
}

HRESULT CKSRGSApplication::OnAuthorized() {
    kes::Log::Inf(u"RGS: Authorized event");
    return S_OK;
}

HRESULT CKSRGSApplication::OnDisconnect() {
    kes::Log::Inf(u"RGS: Disconnect event");
    // The failure code is left as it was, so a waiter recognizes a disconnect by IsConnected being
    // false and not by HasError.
    m_connected = 0;
    if (m_event) SetEvent(m_event);
    return S_OK;
}

HRESULT CKSRGSApplication::OnConnectionOK() {
    kes::Log::Inf(u"RGS: Connection OK event");
    return S_OK;
}

HRESULT CKSRGSApplication::OnConnectionWarning() {
    kes::Log::Inf(u"RGS: Connection warning event");
    return S_OK;
}

// The lock covers both texts, so a prompt can't pair the user name of one Connect with the
// password of another. An out pointer may be null and is then skipped.
HRESULT CKSRGSApplication::OnCredentialsPrompt(LONG* answered, BSTR* user, BSTR* password) {
    std::lock_guard<std::mutex> hold(m_lock);
    kes::Log::Inf(u"RGS prompt using: username({}), password({})", m_userName,
                  m_password.IsEmpty() ? u"<none>" : u"***");
    if (user) *user = SysAllocString(m_userName);
    if (password) *password = SysAllocString(m_password);
    if (answered) *answered = 1;
    return S_OK;
}

HRESULT CKSRGSApplication::OnPamResponse(LONG style, BSTR prompt, BSTR* response) {
    kes::Log::Inf(u"PAM Response event, style({}), {}", style, prompt ? prompt : u"");
    std::lock_guard<std::mutex> hold(m_lock);
    // A prompt shown with echo on asks for a name, never for the password: it gets the user
    // name and the step stays.
    constexpr LONG kEchoOn = 2;
    // The steps alternate for prompts without echo: the first (step 0) gets the user name and sets
    // step 1, the second gets the password and sets step 0 again. With style 2 at step 1 the
    // answer is the user name and the step stays 1, so the next hidden prompt still gets the
    // password.
    if (m_pamStep == 0 || style == kEchoOn) {
        kes::Log::Inf(u"RGS pam username({})", m_userName);
        if (response) *response = SysAllocString(m_userName);
        if (style != kEchoOn) m_pamStep = 1;
    } else {
        kes::Log::Inf(u"RGS pam password({})", m_password.IsEmpty() ? u"<none>" : u"***");
        if (response) *response = SysAllocString(m_password);
        m_pamStep = 0;
    }
    return S_OK;
}

void CKSRGSApplication::ReleaseSession() {
    if (m_session) m_session->Release();
    // Cleared so that a second call does nothing and the session checks elsewhere see that it has
    // gone.
    m_session = nullptr;
}

void CKSRGSApplication::ReleaseApplication() {
    IKSRgsReceiverApplication* application = nullptr;
    {
        // The pointer is taken out under the lock and released after it. SetProperty then either
        // finds null or already holds a reference of its own, and the lock isn't held during a
        // call to another process.
        std::lock_guard<std::mutex> hold(m_objectLock);
        application = m_application;
        m_application = nullptr;
    }
    if (application) application->Release();
}

// Succeeds once the application object exists: a failed version query or splash setting is just
// logged. It has to succeed before StartSession, StopSession or SetProperty can do anything.
bool CKSRGSApplication::CreateApplication() {
    try {
        kes::Log::Inf(u"Creating Class Factory");
        IClassFactory* factory = nullptr;
        // The receiver runs as a separate process. Its 32-bit server is asked for first; if that
        // fails, the second call leaves the choice of server to COM.
        HRESULT hr = CoGetClassObject(CLSID_KSRgsReceiver, CLSCTX_LOCAL_SERVER | CLSCTX_ACTIVATE_32_BIT_SERVER, nullptr,
                                      IID_IClassFactory, reinterpret_cast<void**>(&factory));
        if (FAILED(hr)) {
            kes::Log::Inf(u"RGS 32bit class factory instance not found, retrying");
            hr = CoGetClassObject(CLSID_KSRgsReceiver, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory,
                                  reinterpret_cast<void**>(&factory));
            if (FAILED(hr)) {
                kes::Log::Err(u"RGS unable to create receiver class factory, error {:#010x}", Hex(hr));
                return false;
            }
        }
        if (!factory) throw CKSRGSException("the receiver answered no class factory");
        kes::Log::Inf(u"Creating RGS receiver app");
        // Lets go of the object from an earlier call, which would otherwise lose its last pointer
        // when the new one is stored.
        ReleaseApplication();
        IKSRgsReceiverApplication* application = nullptr;
        hr = factory->CreateInstance(nullptr, IID_IKSRgsReceiverApplication, reinterpret_cast<void**>(&application));
        // Released before the result is looked at, so the failing path gives the factory back as
        // well.
        factory->Release();
        if (FAILED(hr)) {
            kes::Log::Err(u"RGS unable to create receiver app instance, error {:#010x}", Hex(hr));
            return false;
        }
        if (!application) throw CKSRGSException("the receiver answered no application object");
        {
            std::lock_guard<std::mutex> hold(m_objectLock);
            m_application = application;
        }

        BSTR version = nullptr;
        hr = m_application->GetVersion(&version);
        if (FAILED(hr)) {
            kes::Log::Err(u"RGS unable to get version, error {:#010x}", Hex(hr));
        } else {
            // A null BSTR stands for an empty string. The version is what follows the first blank:
            // "Receiver 7.1" has it at 8, so Mid(9) gives "7.1". A text without a blank is kept
            // whole.
            const CKSString text(version ? static_cast<const WCHAR*>(version) : u"");
            const int blank = text.Find(u' ');
            m_version = blank < 0 ? text : text.Mid(blank + 1);
            kes::Log::Inf(u"Created RGS receiver app, version {}", m_version);
        }
        // Also reached when GetVersion failed; SysFreeString accepts null.
        SysFreeString(version);

        kes::Log::Inf(u"Disable RGS splash screen");
        hr = m_application->DisableSplashScreen();
        if (FAILED(hr)) kes::Log::Err(u"RGS unable to disable splash, error {:#010x}", Hex(hr));
        return true;
    } catch (const CKSRGSException& e) {
        kes::Log::Err(u"RGS exception: {}", CKSString(e.what()));
    } catch (const std::bad_alloc&) {
        kes::Log::Err(u"RGS out of memory");
    } catch (...) {
        kes::Log::Err(u"RGS unknown exception thrown");
    }
    // Reached from the handlers alone, since the paths inside the try return by themselves. It
    // drops an application that was stored before the exception.
    ReleaseApplication();
    return false;
}

bool CKSRGSApplication::StartSession() {
    if (!m_application) return false;
    try {
        HRESULT hr = m_application->Start();
        if (FAILED(hr)) {
            kes::Log::Err(u"Receiver application start failed, error {:#010x}", Hex(hr));
            return false;
        }
        ReleaseSession();
        hr = m_application->CreateSession(&m_session);
        if (FAILED(hr)) {
            // A failed call may have left something in the pointer; null keeps later code from
            // releasing it.
            m_session = nullptr;
            kes::Log::Err(u"RGS session creation failed, error {:#010x}", Hex(hr));
            return false;
        }
        if (!m_session) throw CKSRGSException("the receiver answered no session");
        // From here on the receiver can call the event methods, so the sink is attached before
        // Connect can be asked for.
        hr = m_session->AddEventSink(this);
        if (FAILED(hr)) {
            kes::Log::Err(u"RGS failed to create session event handler, error {:#010x}", Hex(hr));
            return false;
        }
        hr = m_session->HideAuthenticationDialogs(0);
        if (FAILED(hr)) {
            kes::Log::Err(u"RGS unable to {} authentication dialogs, error {:#010x}", u"hide", Hex(hr));
            // A session whose dialogs could not be hidden still works, so this counts as started
            // and m_dialogsShown keeps its value.
            return true;
        }
        m_dialogsShown = 0;
        return true;
    } catch (const CKSRGSException& e) {
        kes::Log::Err(u"RGS: {}", CKSString(e.what()));
    } catch (const std::bad_alloc&) {
        kes::Log::Err(u"RGS: Out of memory");
    } catch (...) {
        kes::Log::Err(u"RGS: Unknown exception thrown");
    }
    // Undoes Start after an exception. The session pointer may still be set; StopSession or the
    // destructor removes it.
    m_application->Stop();
    return false;
}

HRESULT CKSRGSApplication::Connect(const WCHAR* address, const WCHAR* user, const WCHAR* domain,
                                   const WCHAR* password, USHORT port, bool windowsDesktop) {
    if (!m_session) return 0;
    ++m_connectCount;
    CKSString domainName(domain ? domain : u"");
    domainName.Trim();
    CKSString userName(user ? user : u"");
    if (!domainName.IsEmpty() && windowsDesktop) {
        if (userName.Find(u'\\') < 0 && userName.Find(u'@') < 0) {
            CKSString qualified;
            if (domainName.Find(u'.') < 0)
                qualified.Format(u"%s\\%s", static_cast<const WCHAR*>(domainName), static_cast<const WCHAR*>(userName));
            else
                qualified.Format(u"%s@%s", static_cast<const WCHAR*>(userName), static_cast<const WCHAR*>(domainName));
            userName = qualified;
        } else {
            kes::Log::Inf(u"Username({}) appears to be fully qualified, ignoring specified domain({})", userName,
                          domainName);
        }
    }
    {
        // Stored before the session connects, because a prompt can arrive on another thread at
        // once. The lock ends before that call, so a prompt that needs it isn't blocked while the
        // call runs.
        std::lock_guard<std::mutex> hold(m_lock);
        // Wiped first, so that the old password is overwritten and not merely replaced.
        m_password.SecureEmpty();
        // A copy of its own: wiping it must leave the caller's text alone.
        m_password = CKSString(std::u16string(password ? password : u""));
        m_userName = userName;
    }
    kes::Log::Inf(u"RGS connecting({}) to {}", userName, address ? address : u"");
    const Bstr bstrAddress(address);
    // Success here means the request was taken; the outcome comes later through OnConnected or
    // OnConnectFailed.
    const HRESULT hr = m_session->Connect(bstrAddress, port);
    if (FAILED(hr)) {
        kes::Log::Err(u"RGS connect failed, error {:#010x}", Hex(hr));
        return hr;
    }
    return 0;
}

bool CKSRGSApplication::ShowAuthenticationDialogs(bool show) {
    if (!m_session) return false;
    const HRESULT hr = show ? m_session->ShowAuthenticationDialogs(1) : m_session->HideAuthenticationDialogs(0);
    if (FAILED(hr)) {
        kes::Log::Err(u"RGS unable to {} authentication dialogs, error {:#010x}", show ? u"show" : u"hide", Hex(hr));
        return false;
    }
    // Changed after the receiver agreed, so a failed call leaves the last known state.
    // OnAuthenticating reads it for its log line.
    m_dialogsShown = show ? 1 : 0;
    return true;
}

// Keeps the application object, so StartSession can be called again. Without a session it still
// stops the receiver.
bool CKSRGSApplication::StopSession() {
    if (!m_application) return false;
    if (m_session) {
        const HRESULT hr = m_session->RemoveEventSink(this);
        if (FAILED(hr)) kes::Log::Err(u"RGS unable to remove event handler, error {:#010x}", Hex(hr));
        ReleaseSession();
    }
    const HRESULT hr = m_application->Stop();
    if (FAILED(hr)) {
        kes::Log::Err(u"RGS stop failed, error {:#010x}", Hex(hr));
        return false;
    }
    kes::Log::Inf(u"Stopped RGS receiver instance");
    return true;
}

// Belongs after StopSession: with the application pointer gone, StopSession returns at once and
// the receiver isn't told to stop.
void CKSRGSApplication::Uninitialize() {
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_password.SecureEmpty();
    }
    if (m_application) {
        ReleaseApplication();
        kes::Log::Inf(u"Uninitialed RGS receiver instance");
    } else {
        kes::Log::Inf(u"RGS receiver instance already uninitialized");
    }
}

bool CKSRGSApplication::SetProperty(const WCHAR* name, const WCHAR* value) {
    // Also asked from the menu's thread while the connection thread may let the receiver go.
    IKSRgsReceiverApplication* application = nullptr;
    {
        std::lock_guard<std::mutex> hold(m_objectLock);
        application = m_application;
        // A reference of its own keeps the object alive through the call even if
        // ReleaseApplication runs meanwhile; the lock is needed just for taking it.
        if (application) application->AddRef();
    }
    if (!application) return false;
    // This is the error reported when a Bstr can't be allocated, since the handler below leaves it
    // unchanged.
    HRESULT hr = E_OUTOFMEMORY;
    try {
        const Bstr bstrName(name);
        const Bstr bstrValue(value);
        hr = application->SetProperty(bstrName, bstrValue);
    } catch (const std::bad_alloc&) {
    }
    application->Release();
    if (FAILED(hr)) {
        // The value is masked because it may be something that doesn't belong in a log; the name
        // is enough to find the failing property.
        kes::Log::Err(u"RGS SetProperty({}), value({}) failed, error {:#010x}", name ? name : u"", u"***", Hex(hr));
        return false;
    }
    return true;
}

std::recursive_mutex& CKSRGSApplication::RgsLock() {
    static auto* lock = new std::recursive_mutex;  // may be asked while the process ends
    return *lock;
}

DWORD CKSRGSApplication::NextSessionNumber() {
    // The lock is recursive, so a caller that already holds RgsLock can ask for a number without
    // blocking itself.
    std::lock_guard<std::recursive_mutex> hold(RgsLock());
    return ++g_sessionNumber;
}

// The sink stays attached and m_connected isn't touched here; OnDisconnect clears it when the
// receiver reports the end.
bool CKSRGSApplication::Disconnect() {
    if (!m_session) return false;
    const HRESULT hr = m_session->Disconnect();
    if (FAILED(hr)) {
        kes::Log::Err(u"RGS disconnect failed, error {:#010x}", Hex(hr));
        return false;
    }
    return true;
}
