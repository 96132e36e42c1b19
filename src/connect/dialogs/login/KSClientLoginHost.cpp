/*
 * Answers the login dialogs by looking up the application object at the time of the call and
 * reading its members. If that object is absent, or has no reader or manager, the host falls back
 * on m_reader and m_manager, both guarded by m_lock. Settings then come from a CKSConnectConfig
 * made for that one call.
 */
#include "connect/dialogs/login/KSClientLoginHost.h"

#include "connect/dialogs/login/IKSRFIdeasManager.h"
#include "connect/main/KSKestrovaConnect.h"
#include "connect/main/KSKestrovaConnectDlg.h"
#include "platform/mfc/app/AfxState.h"
#include "shared/devices/KSSCReader.h"
#include "shared/foundation/KSConnectConfig.h"

namespace {

// Null when there is no application object or it is of another class, so callers must test the
// result.
CKSKestrovaConnect* Client() { return dynamic_cast<CKSKestrovaConnect*>(mfc::AfxGetApp()); }

}  // namespace

CKSClientLoginHost::CKSClientLoginHost(CKSBrokerCommunicator& communicator) : m_communicator(communicator) {}

// Defined here because destroying m_reader needs the complete CKSSCReader, which the header only
// declares.
CKSClientLoginHost::~CKSClientLoginHost() = default;

CKSSCReader* CKSClientLoginHost::GetSmartCardReader() {
    // The application's reader has the modules loaded; a second reader could not initialise them.
    if (CKSKestrovaConnect* client = Client(); client && client->m_pSCReader) return client->m_pSCReader.get();
    // Held over both the test and the creation, so two threads asking first at the same time still
    // get one reader.
    std::lock_guard<std::mutex> hold(m_lock);
    if (!m_reader) {
        m_reader = std::make_unique<CKSSCReader>();
        m_reader->StartMonitor();   // loads the PKCS #11 modules; without readers it stays idle
    }
    return m_reader.get();
}

IKSRFIdeasManager* CKSClientLoginHost::GetRFIdeasManager() {
    if (CKSKestrovaConnect* client = Client(); client && client->m_pRFIdeas) return client->m_pRFIdeas;
    std::lock_guard<std::mutex> hold(m_lock);
    return m_manager;
}

void CKSClientLoginHost::SetRFIdeasManager(IKSRFIdeasManager* manager) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_manager = manager;
}

CKSString CKSClientLoginHost::GetInstallFolder() {
    if (CKSKestrovaConnect* client = Client()) return client->m_settings.GetInstallFolder();
    CKSConnectConfig settings;
    return settings.GetInstallFolder();
}

CKSString CKSClientLoginHost::GetConfiguredBrokerAddress() {
    if (CKSKestrovaConnect* client = Client()) return client->m_settings.GetBrokerAddress();
    CKSConnectConfig settings;
    return settings.GetBrokerAddress();
}

// Without the client object there are no start switches to read, so the stored setting alone
// decides.
bool CKSClientLoginHost::IsShellMode() {
    if (CKSKestrovaConnect* client = Client()) return client->IsShellMode();
    return CKSConnectConfig().GetRunAsShell();
}

bool CKSClientLoginHost::IsClearUser() {
    CKSKestrovaConnect* client = Client();
    return client && client->m_commandLine.m_clearUser;
}

int CKSClientLoginHost::GetActiveConnectionCount() {
    CKSKestrovaConnect* client = Client();
    return client && client->m_pMainDlg ? client->m_pMainDlg->GetActiveConnectionCount() : 0;
}
