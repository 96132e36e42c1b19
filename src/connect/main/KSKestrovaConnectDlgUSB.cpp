// The main dialog's USB work: which local devices go to which resource, and when.
#include "connect/main/KSKestrovaConnectDlg.h"

#include "connect/main/KSKestrovaConnect.h"
#include "platform/resources/Resources.h"
#include "shared/devices/IKSUSBCallback.h"
#include "shared/devices/KSUSBUserData.h"
#include "shared/devices/USBManager.h"
#include "shared/logging/Log.h"
#include "shared/logging/TraceScope.h"

using namespace win;

namespace {

const StringResource kWaitAttach(345, u"Waiting for USB device to attach...");
const StringResource kWaitDetach(346, u"Waiting for USB device to detach...");

// The status window as a text id: a value below 65536 is loaded from the string table.
const WCHAR* TextId(UINT id) { return reinterpret_cast<const WCHAR*>(static_cast<std::uintptr_t>(id)); }

CKSUSBUserData Tag(const WCHAR* sessionId, const WCHAR* resourceId) {
    CKSUSBUserData tag;
    tag.m_values[1] = sessionId ? sessionId : u"";
    tag.m_values[2] = resourceId ? resourceId : u"";
    return tag;
}

}  // namespace

IKSUSBCallback* CKSKestrovaConnectDlg::UsbCallback() { return this; }

IKSStatusWindow* CKSKestrovaConnectDlg::StatusWindow() {
    CKSKestrovaConnect* app = App();
    return app ? app->m_pStatusWindow.get() : nullptr;
}

// Not built yet: each answers its failure value.
bool CKSKestrovaConnectDlg::AttachUSBDevices(const CKSList<DWORD>&, const CKSResourceContext&, bool) { return false; }
bool CKSKestrovaConnectDlg::USBDisconnect(DWORD deviceId, const WCHAR* sessionId, const WCHAR* resourceId) {
    if (!m_pUSBManager || !m_pUSBManager->IsInstalled() || !m_pUSBManager->IsInitialized()) return false;
    kes::TraceScope trace(u"USB Disconnect");
    IKSStatusWindow* status = StatusWindow();
    if (status) {
        status->SetStatusText(TextId(346));
        status->Show();
    }
    if (deviceId != 0) {
        // The job's end (progress code 3) hides the window.
        const bool started = m_pUSBManager->UnshareDeviceAsync(deviceId, UsbCallback());
        if (!started && status) status->Hide();
        return started;
    }
    CKSUSBUserData tag = Tag(sessionId, resourceId);
    m_pUSBManager->UnshareDeviceByUserData(&tag);
    if (status) status->Hide();
    return false;
}
bool CKSKestrovaConnectDlg::OnDeviceShared(CKSUSBDevice&, CKSUSBUserData&) { return false; }
bool CKSKestrovaConnectDlg::OnShareProgress(DWORD, DWORD) { return false; }
LRESULT CKSKestrovaConnectDlg::OnUSBEvent(WPARAM, LPARAM) { return 0; }
bool CKSKestrovaConnectDlg::ProcessAttachedUSBDevices(const CKSList<DWORD>&) { return true; }
LRESULT CKSKestrovaConnectDlg::OnUSBReplug(WPARAM, LPARAM) { return 0; }
bool CKSKestrovaConnectDlg::SelectUSBDevices(const CKSResourceList&, std::int32_t, CKSResourceContext*, CKSList<DWORD>&) {
    return false;
}
bool CKSKestrovaConnectDlg::RunUSBTest() { return false; }
BOOL CKSKestrovaConnectDlg::OnDeviceChange(UINT, DWORD_PTR) { return TRUE; }
