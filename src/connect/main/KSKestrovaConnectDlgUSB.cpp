// The main dialog's USB work: which local devices go to which resource, and when.
#include "connect/main/KSKestrovaConnectDlg.h"

using namespace win;

// Not built yet: each answers its failure value.
bool CKSKestrovaConnectDlg::AttachUSBDevices(const CKSList<DWORD>&, const CKSResourceContext&, bool) { return false; }
bool CKSKestrovaConnectDlg::USBDisconnect(DWORD, const WCHAR*, const WCHAR*) { return false; }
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
