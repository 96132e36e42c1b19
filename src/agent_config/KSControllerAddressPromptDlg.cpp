/*
 * Runs the broker prompt from the configured address to its stored replacement. The constructor
 * seeds the working text and the baseline it is compared with; an edit that differs from the
 * baseline marks the dialog changed and cuts the text down to a bare host name. OK closes at once
 * when nothing changed, and otherwise resolves the host before it saves it and signals the
 * service.
 */
#include "agent_config/KSControllerAddressPromptDlg.h"

#include "agent_config/ConfigApp.h"
#include "agent/core/settings/ServiceControlCode.h"
#include "platform/mfc/dialogs/AfxMessageBox.h"
#include "platform/net/Winsock.h"
#include "platform/ui/input/Focus.h"
#include "platform/ui/input/InputDefs.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/dialogs/MessageBox.h"
#include "platform/ui/controls/StdControls.h"
#include "platform/ui/window/SystemMetrics.h"
#include "platform/ui/window/Window.h"
#include "shared/foundation/KSHostAddress.h"

using namespace win;

namespace {

constexpr int kHelpText = 102;

// The first configured broker, or none.
mfc::CString FirstBroker() {
    CConfigApp* app = GetConfigApp();
    if (app == nullptr || app->m_pConfig == nullptr) return mfc::CString();
    return mfc::CString(static_cast<const WCHAR*>(app->m_pConfig->GetBrokerAddress()));
}

}  // namespace

BEGIN_MESSAGE_MAP(CKSControllerAddressPromptDlg, CKSDialog)
ON_EN_CHANGE(5054, OnAddressChanged)
END_MESSAGE_MAP()

CKSControllerAddressPromptDlg::CKSControllerAddressPromptDlg() : CKSDialog(kTemplate), m_strAddress(FirstBroker()) {
    if (!m_strAddress.IsEmpty()) m_strInitialAddress = m_strAddress;
    WSADATA data{};
    WSAStartup(MAKEWORD(2, 2), &data);
}

// Balances the WSAStartup of the constructor, which keeps Winsock usable for the host lookup as
// long as the dialog object lives.
CKSControllerAddressPromptDlg::~CKSControllerAddressPromptDlg() { WSACleanup(); }

void CKSControllerAddressPromptDlg::DoDataExchange(mfc::CDataExchange* pDX) {
    CKSDialog::DoDataExchange(pDX);
    mfc::DDX_Text(pDX, kAddressEdit, m_strAddress);
}

BOOL CKSControllerAddressPromptDlg::OnInitDialog() {
    CKSDialog::OnInitDialog();
    SetDlgItemText(kHelpText, LoadAppletString(57378));
    ::win::SetWindowPos(m_hWnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    // Asked by a service's command, the prompt must come up in front of what the user works in.
    SystemParametersInfoW(SPI_SETFOREGROUNDLOCKTIMEOUT, 0, nullptr, SPIF_SENDCHANGE | SPIF_UPDATEINIFILE);
    ::win::SetForegroundWindow(m_hWnd);
    UpdateData(FALSE);
    return TRUE;
}

bool CKSControllerAddressPromptDlg::IsAddressValid() {
    if (m_strAddress.IsEmpty()) return false;
    // The resolved text is dropped: what counts is that the lookup succeeds, and the name as typed
    // is what gets stored.
    CKSString resolved;
    return KSResolveHostAddress(m_strAddress, &resolved);
}

void CKSControllerAddressPromptDlg::OnAddressChanged() {
    UpdateData(TRUE);
    // The raw text is compared before it is cut. " localhost:8080" differs from the baseline,
    // loses everything from the colon on and is then trimmed to "localhost". The edit field keeps
    // what was typed.
    m_bChanged = m_strAddress != m_strInitialAddress;
    if (!m_bChanged) return;
    const int colon = m_strAddress.Find(u':');
    if (colon >= 0) m_strAddress = m_strAddress.Left(colon);
    m_strAddress.Trim();
}

void CKSControllerAddressPromptDlg::OnOK() {
    // The prompt shows just the first broker, so saving an untouched text would shrink a list such
    // as "b1,b2" to "b1".
    if (!m_bChanged) {
        EndDialog(IDOK);
        return;
    }
    if (IsAddressValid()) {
        m_strInitialAddress = m_strAddress;
        if (CConfigApp* app = GetConfigApp()) {
            app->m_pConfig->SetBrokerAddress(m_strAddress);
            app->SendServiceControl(SERVICE_CONTROL_CHANGE_BROKER_ADDRESS);
        }
        m_bChanged = false;
        CKSDialog::OnOK();
        return;
    }
    // Neither EndDialog nor the base OnOK has run on this path, so the dialog stays open, and
    // m_bChanged is still true, so the next OK checks the address again.
    CKSString text;
    text.Format(LoadAppletString(57376), static_cast<const WCHAR*>(m_strAddress));
    mfc::AfxMessageBox(text, MB_ICONWARNING);
    HWND edit = ::win::GetDlgItem(m_hWnd, kAddressEdit);
    ::win::SendMessageW(edit, EM_SETSEL, 0, -1);
    ::win::SendMessageW(edit, EM_SCROLLCARET, 0, 0);
    ::win::SetFocus(edit);
}
