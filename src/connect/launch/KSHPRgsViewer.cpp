/*
 * Drives one HP RGS receiver session through a CKSRGSApplication, from its creation to the wait
 * for its end. Initialize must come first, because the other steps work on the application it
 * creates; WriteConfigFile turns configuration text into receiver properties, Start connects and
 * waits on the application's event, and WaitForExit watches that event together with the receiver
 * process. Stop, callable from another thread, sets a flag and signals the same event. The viewers
 * also share one process-wide pointer, guarded by the RGS lock, that marks which of them may take
 * USB redirection.
 */
#include "connect/launch/KSHPRgsViewer.h"

#include "platform/process/Thread.h"
#include "platform/resources/Resources.h"
#include "platform/rt/Clock.h"
#include "platform/rt/WinError.h"
#include "platform/sync/Handle.h"
#include "platform/sync/Sync.h"
#include "platform/sync/Wait.h"
#include "shared/logging/Log.h"

#include <cstdio>
#include <new>
#include <string>
#include <vector>

using namespace win;

namespace {

// Milliseconds allowed for each single wait in Start, not for the whole connect: an event that
// brings neither an error nor a connection starts a new 90-second wait.
constexpr DWORD kConnectWait = 90000;
constexpr DWORD kReceiverSettle = 1000;
const WCHAR* const kReceiverProcess = u"rgreceiver.exe";

// The receiver's connect failures and the strings that explain them to the user.
struct RgsConnectError {
    LONG code;
    UINT id;
    const WCHAR* name;
};
// Searched by code, not by index, so a row's place carries no meaning. Code 3, for example, finds
// id 333 and AUTHORIZATION_FAILED; a code without a row leaves m_lastError at 0.
const RgsConnectError kConnectErrors[] = {
    {0, 330, u"UNKNOWN_CONNECT_ERROR"},
    {1, 331, u"AUTHENTICATION_FAILED"},
    {2, 332, u"AUTHENTICATION_FAILED_PASSWORD_EXPIRED"},
    {3, 333, u"AUTHORIZATION_FAILED"},
    {4, 334, u"AUTHORIZATION_FAILED_ACCOUNT_LOCKED_OUT"},
    {5, 335, u"ILO_REMOTE_CONSOLE_ENABLED"},
    {6, 336, u"DNS_LOOKUP_FAILED"},
    {7, 337, u"CONNECT_TIMEOUT"},
};

// These texts are tied to the table above by number alone: 330 to 337 must agree in both places,
// or a failure would be explained with the wrong text.
const StringResource kUnknownConnectError(330, u"Unable to start the HP RGS receiver. The reason is unknown or is not "
                                               u"reported.");
const StringResource kAuthenticationFailed(331, u"Unable to start the HP RGS receiver. The authentication credentials "
                                                u"supplied are invalid.");
const StringResource kPasswordExpired(332, u"Unable to start the HP RGS receiver. The password has expired.");
const StringResource kAuthorizationFailed(
    333, u"Unable to start the HP RGS receiver. Authorization has failed. There are several potential reasons. For "
         u"example, if there is a user logged into the desktop of the remote computer they may have been denied "
         u"access or the authorization dialog has timed out.");
const StringResource kAccountLockedOut(334, u"Unable to start the HP RGS receiver. The users account is locked out.");
const StringResource kIloConsole(335, u"Unable to start the HP RGS receiver. A connection to the system has not been "
                                      u"allowed because the iLO remote console appears to be enabled.");
const StringResource kDnsLookupFailed(336, u"Unable to start the HP RGS receiver. The hostname has not been resolved "
                                           u"by the DNS server.");
const StringResource kConnectTimeout(337, u"Unable to start the HP RGS receiver. A connection cannot be established "
                                          u"and has timed out trying.");

const CKSHPRgsViewer* g_activeViewer = nullptr;  // under the RGS lock

KSViewerType RgsType() {
    KSViewerType type;
    type.m_type = 10;
    return type;
}

// Sets the handle to null after closing, so a second call does nothing. WaitForExit counts on this
// when it closes the receiver handle inside its loop and again on the way out.
void CloseIf(HANDLE& handle) {
    if (handle) CloseHandle(handle);
    handle = nullptr;
}

// The configuration text's lines, split at every carriage return and line feed.
std::vector<CKSString> Lines(const CKSString& text) {
    std::vector<CKSString> lines;
    CKSString line;
    for (int i = 0; i < text.GetLength(); ++i) {
        const WCHAR c = text.GetAt(i);
        if (c == u'\r' || c == u'\n') {
            // Empty pieces are dropped, so a carriage return with its line feed makes one break
            // and blank lines vanish.
            if (!line.IsEmpty()) lines.push_back(line);
            line.Empty();
        } else {
            line += c;
        }
    }
    if (!line.IsEmpty()) lines.push_back(line);
    return lines;
}

}  // namespace

CKSHPRgsViewer::CKSHPRgsViewer() : CKSRemoteViewer(RgsType(), u"HP RGS Receiver") {
    std::lock_guard<std::recursive_mutex> hold(CKSRGSApplication::RgsLock());
    if (!g_activeViewer) g_activeViewer = this;
}

CKSHPRgsViewer::~CKSHPRgsViewer() {
    {
        std::lock_guard<std::recursive_mutex> hold(CKSRGSApplication::RgsLock());
        if (g_activeViewer == this) g_activeViewer = nullptr;
    }
    if (m_application) {
        // A session still open holds our sink: it is closed before our reference goes, or the
        // receiver and its objects would outlive us.
        if (m_application->HasApplication()) {
            m_application->StopSession();
            m_application->Uninitialize();
        }
        m_application->Release();
    }
}

bool CKSHPRgsViewer::IsActiveViewer(const IKSRemoteViewer* viewer) {
    std::lock_guard<std::recursive_mutex> hold(CKSRGSApplication::RgsLock());
    // The null test matters when no viewer is active: without it a null argument would equal the
    // null pointer and count as active.
    return viewer && viewer == g_activeViewer;
}

// The reference is added under the same lock that Initialize swaps the pointer under, so the
// object cannot be released between reading the pointer and using it. The caller must release what
// it gets.
CKSRGSApplication* CKSHPRgsViewer::Application() {
    std::lock_guard<std::mutex> hold(m_applicationLock);
    if (m_application) m_application->AddRef();
    return m_application;
}

void CKSHPRgsViewer::SetActiveUsbSession() {
    CKSRGSApplication* application = Application();
    if (!application) return;
    const bool set = application->SetProperty(u"Rgreceiver.Usb.ActiveSession", u"0");
    application->Release();
    if (!set) return;
    std::lock_guard<std::recursive_mutex> hold(CKSRGSApplication::RgsLock());
    g_activeViewer = this;
}

bool CKSHPRgsViewer::Initialize() {
    kes::Log::Inf(u"Initializing RGS interface");
    try {
        auto* application = new CKSRGSApplication();
        application->AddRef();
        CKSRGSApplication* before = nullptr;
        {
            std::lock_guard<std::mutex> hold(m_applicationLock);
            before = m_application;
            m_application = application;
        }
        if (before) before->Release();
        // On failure the new object stays in m_application, so a non-null pointer does not prove
        // there is a receiver; Start and WaitForExit ask HasApplication as well.
        if (!m_application->CreateApplication()) return false;
    } catch (...) {
        kes::Log::Err(u"Exception initializing CKSRGSApplication, RGS will be disabled");
        return false;
    }
    int numbers[4] = {};
    const std::string version = m_application->GetVersionText().ToStdString();
    std::sscanf(version.c_str(), "%d.%d.%d.%d", &numbers[0], &numbers[1], &numbers[2], &numbers[3]);
    m_version.m_major = numbers[0];
    m_version.m_minor = numbers[1];
    m_version.m_build = numbers[2];
    m_version.m_revision = numbers[3];
    kes::Log::Inf(u"Successfully initialized RGS interface");
    m_initialized = true;
    return true;
}

bool CKSHPRgsViewer::WriteConfigFile(KSCONNECTIONINFO& info, const WCHAR* /*displayName*/) {
    if (info.m_configFile.IsEmpty()) return true;
    kes::Log::Inf(u"Setting RGS properties for session({})", CKSRGSApplication::NextSessionNumber());
    for (CKSString line : Lines(info.m_configFile)) {
        line.TrimLeft(u" \t");
        if (line.GetLength() > 0 && line.GetAt(0) == u'#') continue;
        // The first equals sign splits the line, so a value may contain more of them: a=b=c sets a
        // to b=c. A line with none is ignored.
        const int equals = line.Find(u'=');
        if (equals < 0) continue;
        CKSString name = line.Left(equals);
        CKSString value = line.Mid(equals + 1);
        // Blanks and double quotes go at both ends of the name and of the value.
        name.TrimLeft(u" \""), name.TrimRight(u" \"");
        value.TrimLeft(u" \""), value.TrimRight(u" \"");
        // The placeholder decides the whole value: wherever it stands in the text, the active
        // viewer sends 0 and the others send nothing, which keeps the USB session with one viewer.
        if (value.Find(u"{USB_SESSION}") >= 0) {
            if (IsActiveViewer(this)) {
                kes::Log::Inf(u"Set RGS property {} to 0", name);
                if (m_application) m_application->SetProperty(name, u"0");
            } else {
                kes::Log::Inf(u"Skipping RGS property({}), session not selected for USB redirection", name);
            }
        } else if (name.Find(u"{SESSION}") >= 0) {
            name.Replace(u"{SESSION}", u"0");
            if (m_application) m_application->SetProperty(name, value);
            kes::Log::Inf(u"Set RGS property {} to {}", name, u"***");
        } else if (m_application) {
            m_application->SetProperty(name, value);
        }
    }
    return true;
}

// Called from Start when the host name was not resolved. True means only that the receiver
// accepted the connect; the outcome still comes through the event, so Start goes back to waiting.
bool CKSHPRgsViewer::RetryByIp(const KSCONNECTIONINFO& info) {
    kes::Log::Inf(u"Unable to open RGS connection by address, retrying by ip");
    m_application->ResetError();
    HRESULT hr = m_application->Connect(info.m_hostIp, info.m_userName, info.m_domain, info.m_password, kReceiverPort,
                                        info.m_windowsDesktop);
    if (hr == E_PENDING) {
        // The receiver will not take a second connect: it is started afresh for the address.
        kes::Log::Inf(u"Restarting RGS receiver");
        m_application->StopSession();
        m_application->Uninitialize();
        if (!m_application->CreateApplication() || !m_application->StartSession()) {
            kes::Log::Err(u"Unable to start RGS receiver");
            m_application->Uninitialize();
            return false;
        }
        hr = m_application->Connect(info.m_hostIp, info.m_userName, info.m_domain, info.m_password, kReceiverPort,
                                    info.m_windowsDesktop);
    }
    return !FAILED(hr);
}

bool CKSHPRgsViewer::Start(KSCONNECTIONINFO& info, CRITICAL_SECTION* /*launchLock*/) {
    m_lastError = 0;
    if (!m_application || !m_application->HasApplication()) {
        kes::Log::Err(u"RGS handler not initialized");
        return false;
    }
    // With no host address the IP address is the first target. Start then has no second address
    // left, so a DNS error is not retried.
    const CKSString address = info.m_hostAddress.IsEmpty() ? info.m_hostIp : info.m_hostAddress;
    if (address.IsEmpty()) {
        kes::Log::Err(u"Unable to open RGS connection, desktop address unspecified");
        m_application->Uninitialize();
        return false;
    }
    if (!m_application->StartSession()) {
        kes::Log::Err(u"Unable to start RGS receiver");
        m_application->Uninitialize();
        return false;
    }
    if (info.m_userName.IsEmpty() || info.m_password.IsEmpty()) m_application->ShowAuthenticationDialogs(true);
    if (FAILED(m_application->Connect(address, info.m_userName, info.m_domain, info.m_password, kReceiverPort,
                                      info.m_windowsDesktop))) {
        m_application->StopSession();
        m_application->Uninitialize();
        return false;
    }
    for (;;) {
        const DWORD waited = WaitForSingleObject(m_application->GetEvent(), kConnectWait);
        if (waited != WAIT_OBJECT_0) {
            kes::Log::Err(u"RGS timeout waiting for connection to start");
            break;
        }
        if (m_application->HasError()) {
            // A retry needs a DNS error, an IP address that differs from the one first tried, and
            // no more than one connect so far. The count ends the cycle: a second DNS failure goes
            // on to the error table and is reported as 336.
            if (m_application->IsDnsError() && !info.m_hostIp.IsEmpty() && info.m_hostIp != address &&
                m_application->GetConnectCount() <= 1) {
                if (!RetryByIp(info)) {
                    if (!m_application->HasApplication()) return false;  // already uninitialised
                    break;
                }
                continue;
            }
            const LONG code = m_application->GetErrorCode();
            const RgsConnectError* row = nullptr;
            for (const RgsConnectError& error : kConnectErrors)
                if (error.code == code) row = &error;
            if (row) {
                m_lastError = row->id;
                kes::Log::Err(u"Unable to open RGS connection, error: {}", row->name);
            } else {
                kes::Log::Err(u"Unable to open RGS connection, error {}", code);
            }
            m_application->ResetError();
            break;
        }
        if (m_application->IsConnected()) {
            kes::Log::Inf(u"Successfully connected RGS receiver to {}", info.m_hostAddress);
            return true;
        }
    }
    // Reached by the timeout, by a reported error and by a retry refused while the application
    // still exists. After this a call of WaitForExit answers WAIT_NO_PROCESS.
    m_application->StopSession();
    m_application->Uninitialize();
    return false;
}

void CKSHPRgsViewer::Stop() {
    // The flag must be set before the event: WaitForExit reads it once it wakes, and in the other
    // order it could take the stop for a session that ended by itself and skip Disconnect.
    m_stopRequested = true;
    if (CKSRGSApplication* application = Application()) {
        kes::Log::Inf(u"Signal RGS stop connection request");
        if (application->GetEvent()) SetEvent(application->GetEvent());
        application->Release();
    }
}

int CKSHPRgsViewer::WaitForExit(DWORD milliseconds) {
    if (!m_application || !m_application->HasApplication()) {
        kes::Log::Err(u"RGS handler not initialized");
        return WAIT_NO_PROCESS;
    }
    HANDLE receiver = KSOpenProcessByName(kReceiverProcess);
    // A receiver process that cannot be found is not fatal: the wait goes on with the event alone,
    // since the handle count passed below drops to 1.
    if (!receiver) kes::Log::Err(u"Failed to get HP receiver process handle, error {}", win::GetLastError());
    const HANDLE event = m_application->GetEvent();
    while (m_application->IsConnected() && event) {
        // WaitForMultipleObjects reports the lowest signalled index, so when the session event and
        // the process exit coincide, the event is handled and the exit is not taken for an
        // abnormal one.
        const HANDLE handles[2] = {event, receiver};
        const DWORD result = WaitForMultipleObjects(receiver ? 2 : 1, handles, FALSE, milliseconds);
        if (result == WAIT_OBJECT_0) {
            if (m_stopRequested) {
                kes::Log::Inf(u"Stopping RGS connection");
                m_application->Disconnect();
            } else {
                kes::Log::Inf(u"RGS event was triggered. Status {}connected", m_application->IsConnected() ? u"" : u"not ");
            }
            kes::Log::Inf(u"Stopping RGS receiver instance");
            m_application->StopSession();
            m_application->Uninitialize();
            break;
        }
        if (receiver && result == WAIT_OBJECT_0 + 1) {
            CloseIf(receiver);
            // A new process with the same name means the receiver was replaced: the loop pauses,
            // checks the connection again and waits on the new handle. With no such process the
            // session is given up.
            receiver = KSOpenProcessByName(kReceiverProcess);
            if (receiver) {
                kes::Log::Inf(u"HP receiver process exited");
                Sleep(kReceiverSettle);
                continue;
            }
            kes::Log::Err(u"HP receiver process exited abnormally, closing RGS connection");
            m_application->StopSession();
            m_application->Uninitialize();
            break;
        }
        // A timeout leaves the session open, so the caller can call again and go on waiting; only
        // the process handle is given back.
        if (result == WAIT_TIMEOUT) {
            kes::Log::Err(u"RGS event wait timed out after {} milliseconds", milliseconds);
            CloseIf(receiver);
            return WAIT_FAILED_OR_TIMEOUT;
        }
        kes::Log::Err(u"RGS Event returned {}, last error: {}", result, win::GetLastError());
        CloseIf(receiver);
        return WAIT_NO_PROCESS;
    }
    kes::Log::Inf(u"RGS connection terminated");
    CloseIf(receiver);
    return WAIT_PROCESS_ENDED;
}
