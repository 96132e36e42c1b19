// The main dialog's connection monitor, the stop operations and the broker's closed-connection notice.
#include "connect/main/KSKestrovaConnectDlg.h"

using namespace win;

unsigned CKSKestrovaConnectDlg::_MonitorConnections(void*) { return 0; }
bool CKSKestrovaConnectDlg::MonitorConnections() { return false; }
void CKSKestrovaConnectDlg::CollectConnectionErrors(CKSString& errors) { errors.Empty(); }
void CKSKestrovaConnectDlg::StopAllRunningResources(const WCHAR*, bool) {}
void CKSKestrovaConnectDlg::StopConnection(const WCHAR*, const WCHAR*) {}
void CKSKestrovaConnectDlg::AbandonConnections(const WCHAR*) {}
bool CKSKestrovaConnectDlg::NotifyBroker(const WCHAR*, const WCHAR*, bool) { return false; }
unsigned CKSKestrovaConnectDlg::_NotifyBroker(void*) { return 0; }
void CKSKestrovaConnectDlg::WaitForNotificationThreads(DWORD) {}
int CKSKestrovaConnectDlg::GetActiveConnectionCount(const WCHAR*) { return 0; }
bool CKSKestrovaConnectDlg::IsConnectionRestarting(const WCHAR*, const WCHAR*) { return false; }
