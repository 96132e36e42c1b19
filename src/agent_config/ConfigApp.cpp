/*
 * Works the agent service through the Windows service manager and finds a connection broker
 * through DNS, all on the one application object. A service operation opens its handle with
 * OpenAgentService, which parks the manager handle in m_hManager, and must end with
 * CloseServiceManager to let both go. StartStep and StopStep request a change on their first call
 * and poll for its end on later ones, which is how the wait dialogs follow them. The discovery
 * thread works on this same object and its settings, so the destructor waits for it before
 * deleting anything.
 */
#include "agent_config/ConfigApp.h"

#include "agent_config/ConfigSheet.h"

#include "agent_config/KSWaitDialog.h"
#include "platform/com/Com.h"
#include "platform/mfc/dialogs/AfxMessageBox.h"
#include "platform/mfc/app/AfxState.h"
#include "platform/net/Winsock.h"
#include "platform/process/Thread.h"
#include "platform/resources/Resources.h"
#include "platform/rt/WinError.h"
#include "platform/security/Security.h"
#include "platform/sync/Handle.h"
#include "platform/sync/Wait.h"
#include "platform/ui/dialogs/MessageBox.h"
#include "shared/broker/transport/KSDns.h"
#include "shared/foundation/KSFile.h"
#include "shared/foundation/KSNetwork.h"
#include "shared/foundation/KSRegistry.h"
#include "shared/logging/Log.h"

#include <cstdint>
#include <exception>
#include <string>

using namespace win;

namespace {

// Enough to connect and read. Operations that start, stop or reconfigure the service ask for
// SC_MANAGER_ALL_ACCESS instead.
constexpr DWORD kManagerRead =
    STANDARD_RIGHTS_READ | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS | SC_MANAGER_CONNECT;

}  // namespace

CKSString LoadAppletString(UINT id) {
    // LoadStringW cuts a longer text to 2047 characters and a terminator. It returns 0 for an
    // unknown id, which becomes an empty string here.
    WCHAR buffer[2048];
    const int n = LoadStringW(mfc::AfxGetResourceHandle(), id, buffer, 2048);
    return n > 0 ? CKSString(std::u16string(buffer, static_cast<std::size_t>(n))) : CKSString();
}

// The cast gives null when the running application is of another class, so callers test the
// result.
CConfigApp* GetConfigApp() { return dynamic_cast<CConfigApp*>(mfc::AfxGetApp()); }

CConfigApp::CConfigApp() : mfc::CWinApp(u"Kestrova Agent") {
    m_pPanel = new CConfigPanel();
    m_pConfig = new CKSServiceConfig();
    m_pConfig->Load();
    WSADATA data{};
    // Paired with the WSACleanup that ends the destructor.
    WSAStartup(MAKEWORD(2, 2), &data);
}

CConfigApp::~CConfigApp() {
    // The thread holds a bare pointer to this object and reads m_pConfig, so it has to end before
    // the deletes below.
    WaitForDiscovery();
    delete m_pPanel;
    m_pPanel = nullptr;
    delete m_pConfig;
    m_pConfig = nullptr;
    FreeServiceConfig();
    if (m_hManager != nullptr) CloseServiceHandle(m_hManager);
    WSACleanup();
}

// Pass the result to CloseServiceManager even when it is null: the manager may have opened
// although the service did not, and its handle is then still held. A failure of OpenServiceW shows
// nothing here and is left to the caller.
SC_HANDLE CConfigApp::OpenAgentService(DWORD serviceAccess, DWORD managerAccess) {
    if (m_hManager != nullptr) CloseServiceHandle(m_hManager);
    m_hManager = OpenSCManagerW(nullptr, nullptr, managerAccess);
    if (m_hManager == nullptr) {
        // Read at once, before the string loading and message box below can overwrite it.
        const DWORD error = GetLastError();
        if (error == ERROR_ACCESS_DENIED) {
            mfc::AfxMessageBox(LoadAppletString(10011), MB_ICONERROR);
        } else {
            CKSString text;
            text.Format(LoadAppletString(10010), static_cast<int>(error));
            mfc::AfxMessageBox(text, MB_ICONERROR);
        }
        return nullptr;
    }
    return OpenServiceW(m_hManager, kServiceName, serviceAccess);
}

void CConfigApp::CloseServiceManager(SC_HANDLE service) {
    if (service != nullptr) CloseServiceHandle(service);
    if (m_hManager != nullptr) CloseServiceHandle(m_hManager);
    // Cleared so that neither the next OpenAgentService nor the destructor closes the same handle
    // twice.
    m_hManager = nullptr;
}

// False also covers a service that could not be opened or queried. While the service is starting,
// the answer is false for SERVICE_RUNNING and for SERVICE_STOPPED alike, so one false does not
// imply the other state.
bool CConfigApp::IsServiceInState(DWORD state) {
    SC_HANDLE service = OpenAgentService(SERVICE_QUERY_STATUS, GENERIC_READ | SC_MANAGER_CONNECT);
    bool in = false;
    if (service != nullptr) {
        SERVICE_STATUS status{};
        in = QueryServiceStatus(service, &status) && status.dwCurrentState == state;
    }
    CloseServiceManager(service);
    return in;
}

void CConfigApp::FreeServiceConfig() {
    // The block was allocated as 64-bit units and must be deleted as that type. Null is allowed.
    delete[] reinterpret_cast<std::uint64_t*>(m_pServiceConfig);
    m_pServiceConfig = nullptr;
}

// The record belongs to this object and dies at the next refresh, which SetServiceStartType also
// causes, so callers must not keep the pointer. A failed read leaves the cache empty, and the next
// call tries again even without refresh.
const QUERY_SERVICE_CONFIGW* CConfigApp::QueryAgentServiceConfig(bool refresh) {
    if (refresh) FreeServiceConfig();
    if (m_pServiceConfig != nullptr) return m_pServiceConfig;
    SC_HANDLE service = OpenAgentService(SERVICE_ALL_ACCESS, kManagerRead);
    if (service != nullptr) {
        DWORD needed = 0;
        // The call without a buffer is meant to fail: it reports the size needed. Any other
        // outcome leaves the cache empty.
        if (!QueryServiceConfigW(service, nullptr, 0, &needed) && GetLastError() == ERROR_INSUFFICIENT_BUFFER &&
            needed > 0) {
            // Eight-byte units keep the record's pointers aligned.
            auto* block = new std::uint64_t[needed / sizeof(std::uint64_t) + 1];
            // The extra unit covers the remainder of the division: 300 bytes give 300 / 8 + 1 = 38
            // units, which is 304 bytes.
            m_pServiceConfig = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(block);
            // When the second read fails, the block is dropped rather than cached unfilled.
            if (!QueryServiceConfigW(service, m_pServiceConfig, needed, &needed)) FreeServiceConfig();
        }
    }
    CloseServiceManager(service);
    return m_pServiceConfig;
}

DWORD CConfigApp::GetServiceStartType(bool refresh) {
    const QUERY_SERVICE_CONFIGW* config = QueryAgentServiceConfig(refresh);
    // 0 stands for an unreadable definition. As a start type it is SERVICE_BOOT_START, which only
    // drivers can have, so it cannot be mistaken for the agent's own.
    return config != nullptr ? config->dwStartType : 0;
}

void CConfigApp::SetServiceStartType(DWORD startType) {
    SC_HANDLE service = OpenAgentService(SERVICE_ALL_ACCESS, SC_MANAGER_ALL_ACCESS);
    // SERVICE_NO_CHANGE and the null arguments keep the other settings, while the display name is
    // written each time.
    if (service != nullptr)
        ChangeServiceConfigW(service, SERVICE_NO_CHANGE, startType, SERVICE_NO_CHANGE, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr, u"Kestrova Agent");
    CloseServiceManager(service);
    // Read again after the change, so that a later GetServiceStartType(false) does not return the
    // old type.
    QueryAgentServiceConfig(true);
}

// True means only that the manager accepted the request; StartStep polls for the running state. A
// service that already runs gives false.
bool CConfigApp::StartAgentService() {
    SC_HANDLE service = OpenAgentService(SERVICE_START, SC_MANAGER_ALL_ACCESS);
    const bool started = service != nullptr && StartServiceW(service, 0, nullptr);
    CloseServiceManager(service);
    return started;
}

bool CConfigApp::StopAgentService() {
    SC_HANDLE service = OpenAgentService(SERVICE_STOP, SC_MANAGER_ALL_ACCESS);
    SERVICE_STATUS status{};
    const bool stopped = service != nullptr && ControlService(service, SERVICE_CONTROL_STOP, &status);
    CloseServiceManager(service);
    return stopped;
}

// Returns false only when the start request itself was refused. Polling calls return true whatever
// they find and report the end through done, so how long to go on is the caller's decision.
bool CConfigApp::StartStep(bool firstCall, bool& done) {
    if (firstCall) {
        done = false;
        return StartAgentService();
    }
    done = IsServiceInState(SERVICE_RUNNING);
    return true;
}

bool CConfigApp::StopStep(bool firstCall, bool& done) {
    if (firstCall) {
        done = false;
        return StopAgentService();
    }
    // Waits for the full stop, not merely for the end of running: a start requested while the
    // service is still stopping would be refused.
    done = IsServiceInState(SERVICE_STOPPED);
    return true;
}

bool CConfigApp::RestartAgentService() {
    CKSString host;
    KSGetFullHostName(host);
    CKSString text;
    text.Format(LoadAppletString(57362), static_cast<const WCHAR*>(host));
    KSWaitStepList steps;
    // The stop goes in first because the start step's request fails on a running service.
    steps.AddTail([this](bool first, bool& done) { return StopStep(first, done); });
    steps.AddTail([this](bool first, bool& done) { return StartStep(first, done); });
    CKSWaitDialog dialog(u"Kestrova Agent", text, false, &steps);
    const bool ok = dialog.DoModal() == IDOK;
    if (!ok) mfc::AfxMessageBox(LoadAppletString(57363), MB_ICONWARNING);
    return ok;
}

// False means do not start. The checks run from the cheapest to the one that changes the system:
// already running, unsaved changes, the right to start, and last a disabled service.
bool CConfigApp::PrepareAgentStart() {
    if (IsServiceInState(SERVICE_RUNNING)) return false;
    auto* sheet = m_pPanel != nullptr ? dynamic_cast<CConfigSheet*>(m_pPanel->m_pSheet) : nullptr;
    if (sheet != nullptr && sheet->IsModified()) {
        // Answering No goes on with the settings already stored; Yes goes on only when every
        // modified page applied. Without unsaved changes the broker list is validated instead.
        if (mfc::AfxMessageBox(LoadAppletString(57345), MB_YESNO) == IDYES && !sheet->ApplyAllPages()) return false;
    } else if (m_pPanel != nullptr && !m_pPanel->ValidateOptions()) {
        return false;
    }
    // Opened only to learn whether this user may start the service, before offering to enable it.
    // Nothing is started here.
    SC_HANDLE service = OpenAgentService(SERVICE_START, SC_MANAGER_ALL_ACCESS);
    if (service == nullptr) {
        mfc::AfxMessageBox(LoadAppletString(10009), MB_ICONWARNING);
        // The service handle is null, but the manager's may still be held.
        CloseServiceManager(nullptr);
        return false;
    }
    CloseServiceManager(service);
    // Refreshed, because the start type may have been changed outside the applet since it was
    // cached.
    if (GetServiceStartType(true) == SERVICE_DISABLED) {
        if (mfc::AfxMessageBox(LoadAppletString(57349), MB_YESNO) != IDYES) return false;
        SetServiceStartType(SERVICE_DEMAND_START);
    }
    return true;
}

namespace {

// The wait dialog over one step, with the host named in the text.
bool RunServiceStep(UINT textId, UINT failedId, KSWaitStep step) {
    CKSString host;
    KSGetFullHostName(host);
    CKSString text;
    text.Format(LoadAppletString(textId), static_cast<const WCHAR*>(host));
    KSWaitStepList steps;
    steps.AddTail(std::move(step));
    CKSWaitDialog dialog(u"Kestrova Agent", text, false, &steps);
    const bool ok = dialog.DoModal() == IDOK;
    if (!ok) mfc::AfxMessageBox(LoadAppletString(failedId), MB_ICONWARNING);
    return ok;
}

}  // namespace

bool CConfigApp::OnStartService() {
    if (!PrepareAgentStart()) return false;
    return RunServiceStep(10064, 10012, [this](bool first, bool& done) { return StartStep(first, done); });
}

// Asks nothing before stopping; a caller that wants a confirmation must get it first.
bool CConfigApp::OnStopService() {
    return RunServiceStep(10065, 10015, [this](bool first, bool& done) { return StopStep(first, done); });
}

// False means nothing was sent, because the service is not running or could not be opened. A send
// that failed still returns true, after its message box.
bool CConfigApp::SendServiceControl(DWORD code) {
    if (!IsServiceInState(SERVICE_RUNNING)) return false;
    SC_HANDLE service = OpenAgentService(SERVICE_USER_DEFINED_CONTROL, kManagerRead);
    if (service == nullptr) {
        CloseServiceManager(nullptr);
        return false;
    }
    SERVICE_STATUS status{};
    if (!ControlService(service, code, &status)) {
        CKSString text;
        text.Format(LoadAppletString(10008), static_cast<int>(GetLastError()));
        mfc::AfxMessageBox(text, MB_ICONWARNING);
    }
    CloseServiceManager(service);
    return true;
}

void CConfigApp::DiscoverBroker() {
    CKSDns dns(u"_connection_broker._tcp");
    KSSrvRecord record{};
    // A lookup that fails or yields an empty target leaves the settings untouched.
    if (!dns.FindActiveAddress(record, nullptr, nullptr) || record.target[0] == 0) return;
    // A configured list is never replaced.
    if (m_pConfig->ReadBrokerAddresses().empty()) m_pConfig->SetBrokerAddress(record.target);
}

// Catches everything, since an exception leaving a thread function would end the whole process.
unsigned CConfigApp::_DiscoverBrokerThread(void* app) {
    try {
        static_cast<CConfigApp*>(app)->DiscoverBroker();
    } catch (const std::exception& e) {
        kes::Log::Err(u"Broker discovery failed: {}", e.what());
    } catch (...) {
        kes::Log::Err(u"Broker discovery failed");
    }
    return 1;
}

void CConfigApp::StartDiscovery() {
    if (m_hDiscoverThread != nullptr) {
        // A zero time-out only asks whether the earlier thread has ended. If it has, its handle is
        // closed before being overwritten below.
        if (WaitForSingleObject(m_hDiscoverThread, 0) != WAIT_OBJECT_0) return;
        CloseHandle(m_hDiscoverThread);
    }
    m_hDiscoverThread =
        reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &CConfigApp::_DiscoverBrokerThread, this, 0, nullptr));
}

bool IsVMwareComServerAvailable() {
    CLSID clsid{};
    IID iid{};
    CLSIDFromString(u"{DA3111BC-1BD7-4884-A535-8470D36028F7}", &clsid);
    IIDFromString(u"{D1E64C50-A25D-450F-BE0B-9CA5A354CFF4}", &iid);
    // This fails when the thread already uses COM in another mode. COM still works then, but the
    // initialisation is not ours to undo, hence the test before CoUninitialize.
    const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    void* object = nullptr;
    const HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, iid, &object);
    // The object is released while COM is still initialised; the return below only compares the
    // pointer.
    if (SUCCEEDED(hr) && object != nullptr) static_cast<IUnknown*>(object)->Release();
    if (SUCCEEDED(init)) CoUninitialize();
    return SUCCEEDED(hr) && object != nullptr;
}

bool IsVMwareInstalled() {
    CKSRegistry key;
    if (!key.Open(u"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\vmware.exe", HKEY_LOCAL_MACHINE, false, true,
                  true))
        return false;
    WCHAR path[MAX_PATH + 1] = {};
    // The key's default value comes first, and its Path value is used only when that is missing or
    // empty.
    if (!key.ReadString(nullptr, path, sizeof path) || path[0] == 0) {
        path[0] = 0;
        if (!key.ReadString(u"Path", path, sizeof path) || path[0] == 0) return false;
    }
    // The drive and folder of what is there; "vmware.exe" when it names no file.
    std::u16string text(path);
    const auto slash = text.find_last_of(u"\\/");
    std::u16string folder = slash == std::u16string::npos ? std::u16string() : text.substr(0, slash + 1);
    std::u16string file = slash == std::u16string::npos ? text : text.substr(slash + 1);
    if (file.empty()) file = u"vmware.exe";
    return KSFileExists((folder + file).c_str());
}

// The files are looked at only when the COM server does not answer.
bool IsVMwareAvailable() { return IsVMwareComServerAvailable() || IsVMwareInstalled(); }

void CConfigApp::WaitForDiscovery() {
    if (m_hDiscoverThread == nullptr) return;
    // The discovery is bounded by its own DNS and connect time-outs.
    WaitForSingleObject(m_hDiscoverThread, INFINITE);
    CloseHandle(m_hDiscoverThread);
    // Cleared so that a second call, such as the destructor's, returns at once.
    m_hDiscoverThread = nullptr;
}
