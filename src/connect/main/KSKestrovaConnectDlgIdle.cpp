// The main dialog's idle-time monitor, workstation lock and presence (XyLoc, proximity card) events.
#include "connect/main/KSKestrovaConnectDlg.h"

using namespace win;

std::atomic<ULONGLONG> CKSKestrovaConnectDlg::s_xyLocLockTime{0};

// Not built yet: each answers its failure value.
bool CKSKestrovaConnectDlg::StartIdleTimeMonitor() { return false; }
void CKSKestrovaConnectDlg::StopIdleTimeMonitor() {}
unsigned CKSKestrovaConnectDlg::_MonitorIdleTime(void*) { return 1; }
bool CKSKestrovaConnectDlg::MonitorIdleTime() { return false; }
void CKSKestrovaConnectDlg::OnLockWorkstation() {}
LRESULT CKSKestrovaConnectDlg::BlockKeysProc(int code, WPARAM wParam, LPARAM lParam) {
    return CallNextHookEx(nullptr, code, wParam, lParam);
}
BOOL CKSKestrovaConnectDlg::HideVisibleWindowProc(HWND, LPARAM) { return TRUE; }
void CKSKestrovaConnectDlg::OnLastConnectionClosed() {}
int CKSKestrovaConnectDlg::_OnXyLocEvent(std::int32_t, std::int32_t) { return 0; }
bool CKSKestrovaConnectDlg::OnXyLocEvent(std::int32_t, std::int32_t) { return false; }
unsigned CKSKestrovaConnectDlg::DisconnectOnLock(void*) { return 1; }
LRESULT CKSKestrovaConnectDlg::OnRFIdDeviceChange(WPARAM, LPARAM) { return 1; }
void CKSKestrovaConnectDlg::OnRFIdeasCard() {}
