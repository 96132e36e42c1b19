/*
 * Asks for a Connection Broker address, proves it by resolving the host and connecting to it, and
 * then puts it into use. OnOK runs the whole path: it reads the field, refuses a blank, calls
 * TestAddress and then ApplyAddress, and closes only when both succeed. The edit and selection
 * handlers compare the field with m_address to set m_changed, and without that flag ApplyAddress
 * does nothing. Discovery fills m_address without setting the flag, so a discovered address that
 * is left alone is tested but not stored.
 */
#include "connect/dialogs/login/KSConnectionBrokerPromptDlg.h"

#include "connect/app/KSBrokerErrors.h"
#include "connect/dialogs/options/IKSOptionsHost.h"
#include "connect/dialogs/KSAppMessageBox.h"
#include "connect/dialogs/options/KSBrokerTab.h"
#include "connect/dialogs/KSScopedCombo.h"
#include "connect/dialogs/KSStatusDlg.h"
#include "connect/dialogs/KSWaitCursor.h"
#include "connect/main/KSKestrovaConnect.h"
#include "connect/main/KSKestrovaConnectDlg.h"
#include "platform/mfc/dialogs/DataExchange.h"
#include "platform/resources/DialogResource.h"
#include "platform/ui/controls/Controls.h"
#include "platform/ui/dialogs/MessageBox.h"
#include "platform/ui/controls/StdControls.h"
#include "platform/ui/window/WinUser.h"
#include "shared/broker/calls/KSBrokerCommunicator.h"
#include "shared/broker/transport/KSDns.h"
#include "shared/foundation/KSAutoLock.h"
#include "shared/foundation/KSConnectConfig.h"
#include "shared/foundation/KSHostAddress.h"
#include "shared/gui/KSMruComboBox.h"
#include "shared/logging/Log.h"
#include "shared/logging/TraceScope.h"

#include <algorithm>
#include <string>

using namespace win;

namespace {

// The message map below repeats 1028, 1019 and 1025 as plain numbers, so a changed id has to be
// changed there too.
constexpr int kAutoDiscover = 1028;
constexpr int kAddressLabel = 5007;
constexpr int kAddress = 1019;
constexpr int kTest = 1025;
constexpr int kAddressHint = 5069;

constexpr DWORD kText = WS_CHILD | WS_VISIBLE | SS_LEFT;

const DialogResource kTemplate(
    CKSConnectionBrokerPromptDlg::IDD,
    DialogDecl{
        .style = WS_POPUP | WS_CAPTION | DS_SYSMODAL | DS_SETFOREGROUND | DS_MODALFRAME | DS_SETFONT,
        .exStyle = WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_APPWINDOW,
        .cx = 243,
        .cy = 124,
        .caption = u"Connection Broker Configuration",
        .pointSize = 8,
        .face = u"MS Shell Dlg",
        .items = {
            {.classAtom = kStaticAtom,
             .text = u"Unable to contact connection broker at the configured address. Please enter the connection "
                     u"broker address below and click Test to test the connection.",
             .id = 1056, .style = kText, .x = 7, .y = 7, .cx = 229, .cy = 24},
            {.classAtom = kButtonAtom, .text = u"Connection Broker", .id = 5052,
             .style = WS_CHILD | WS_VISIBLE | BS_GROUPBOX, .x = 7, .y = 34, .cx = 229, .cy = 64},
            {.classAtom = kButtonAtom, .text = u"&Obtain Connection Broker address automatically",
             .id = kAutoDiscover, .style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_AUTOCHECKBOX, .x = 16, .y = 47,
             .cx = 210, .cy = 10},
            {.classAtom = kStaticAtom, .text = u"A&ddress", .id = kAddressLabel, .style = kText, .x = 16, .y = 66,
             .cx = 32, .cy = 8},
            {.classAtom = kComboBoxAtom, .text = u"", .id = kAddress,
             .style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWN | CBS_AUTOHSCROLL, .x = 50,
             .y = 64, .cx = 128, .cy = 80},
            {.classAtom = kButtonAtom, .text = u"&Test", .id = kTest,
             .style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, .x = 183, .y = 63, .cx = 44, .cy = 14},
            {.classAtom = kStaticAtom, .text = u"Enter a FQDN or IP address.", .id = kAddressHint, .style = kText,
             .x = 50, .y = 83, .cx = 170, .cy = 8},
            {.classAtom = kButtonAtom, .text = u"OK", .id = IDOK,
             .style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, .x = 186, .y = 104, .cx = 50,
             .cy = 14},
        }});

// Applied to both sides of comparisons and before host parsing, so blanks around an address
// neither count as a change nor reach the resolver.
mfc::CString Trimmed(const WCHAR* text) {
    mfc::CString out(text);
    out.Trim();
    return out;
}

// Carries a string resource id in a pointer argument, the usual Windows convention, so that the
// message box can be given either an id or real text.
const WCHAR* Id(UINT id) { return reinterpret_cast<const WCHAR*>(static_cast<ULONG_PTR>(id)); }

}  // namespace

// Command 10000 belongs to no control. It is kDiscoverCommand, which OnInitDialog posts to start
// discovery.
BEGIN_MESSAGE_MAP(CKSConnectionBrokerPromptDlg, CKSDialog)
ON_BN_CLICKED(1028, OnAutoDiscover)
ON_BN_CLICKED(1025, OnTest)
ON_COMMAND(10000, OnDiscover)
ON_CBN_EDITCHANGE(1019, OnAddressEdited)
ON_CBN_SELCHANGE(1019, OnAddressChosen)
END_MESSAGE_MAP()

CKSConnectionBrokerPromptDlg::CKSConnectionBrokerPromptDlg(mfc::CWnd* parent, IKSOptionsHost* host)
    : CKSDialog(IDD, parent), m_brokerAddresses(std::make_unique<CKSMruComboBox>()), m_host(host) {
    // Key, value format and storage place must all be set before LoadMRU, which reads the list
    // through them. The host is used here already, so it must not be null.
    m_brokerAddresses->SetMRURegKey(u"AddrMRU");
    m_brokerAddresses->SetMRUValueFormat(u"Addr_%d");
    m_brokerAddresses->SetAutoSaveOnDestroy(TRUE);
    m_brokerAddresses->SetAutoRefreshAfterAdd(TRUE);
    m_brokerAddresses->SetAutoSaveAfterAdd(TRUE);
    m_brokerAddresses->m_bMachineWide = m_host->GetConfig().GetBrokerRegistryStorage() == 1 ? TRUE : FALSE;
    m_brokerAddresses->LoadMRU();
}

CKSConnectionBrokerPromptDlg::~CKSConnectionBrokerPromptDlg() {
    m_brokerAddresses.reset();   // saves the list
    // Pairs with KSAddOpenDialog in OnInitDialog, and also runs for a prompt that was never
    // opened.
    KSRemoveOpenDialog(IDD);
}

// UpdateData(TRUE) overwrites m_address with the field's text, and m_address is also what
// AddressChanged compares with. A new UpdateData call therefore moves the base of that comparison.
void CKSConnectionBrokerPromptDlg::DoDataExchange(mfc::CDataExchange* pDX) {
    CKSDialog::DoDataExchange(pDX);
    mfc::DDX_Check(pDX, kAutoDiscover, m_autoDiscover);
    mfc::DDX_Text(pDX, kAddress, m_address);
}

void CKSConnectionBrokerPromptDlg::EnableControls() {
    for (int id : {kAddress, kAddressLabel, kAddressHint})
        if (mfc::CWnd* w = GetDlgItem(id)) w->EnableWindow(!m_autoDiscover);
}

BOOL CKSConnectionBrokerPromptDlg::OnInitDialog() {
    CKSDialog::OnInitDialog();
    // The history object takes over the existing combo box, so this comes after the base class has
    // set up the dialog and before the two calls that work on the control.
    m_brokerAddresses->SubclassDlgItem(kAddress, this);
    // 256 characters and a terminator fit the 300-character buffers in OnAddressEdited and
    // TestAddress, so typed text is not cut there.
    m_brokerAddresses->LimitText(256);
    m_brokerAddresses->RefreshCtrl();

    m_autoDiscover = m_host->GetConfig().GetAutoDiscover() ? 1 : 0;
    const CKSString recent = m_brokerAddresses->GetMostRecent();
    if (!recent.IsEmpty()) {
        // Posted, so it takes effect after the fields are filled below. Selecting by message
        // raises no CBN_SELCHANGE, which leaves m_changed false.
        m_brokerAddresses->PostMessage(CB_SETCURSEL, 0);
        m_address = Trimmed(recent);
        // ApplyAddress calls the communicator only for text that differs from this.
        m_appliedAddress = static_cast<const WCHAR*>(m_address);
    }
    if (m_autoDiscover) {
        kes::Log::Trc(u"Attempt to auto discover broker address");
        // Posted instead of called, so that the slow DNS lookup starts from the message loop and
        // does not hold up this set-up.
        PostMessage(WM_COMMAND, kDiscoverCommand);
    }

    UpdateData(FALSE);
    EnableControls();
    RECT r{};
    GetWindowRect(&r);
    // Position and size stay the same. With a null second argument and no flags, the call raises
    // the window to the top of the Z order.
    SetWindowPos(nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top, 0);
    KSAddOpenDialog(IDD, m_hWnd);
    return TRUE;
}

void CKSConnectionBrokerPromptDlg::OnAutoDiscover() {
    // The check box flips its own tick on each click, and this flips the member along with it
    // instead of reading the control.
    m_autoDiscover = !m_autoDiscover;
    m_autoDiscoverChanged = true;
    CKSBrokerCommunicator& communicator = m_host->GetBrokerCommunicator();
    {
        // The block ends the lock before OnDiscover, which hands the communicator to a lookup that
        // can take long.
        CKSAutoLock lock(communicator.GetLock());
        communicator.SetAutoDiscover(m_autoDiscover != 0);
    }
    if (m_autoDiscover) {
        kes::Log::Trc(u"User enabled broker auto discovery");
        OnDiscover();
    }
    EnableControls();
}

void CKSConnectionBrokerPromptDlg::OnDiscover() {
    kes::TraceScope trace(u"Discover address");
    CKSWaitCursor wait;
    CKSDns dns(CKSBrokerTab::kDiscoveryService);
    // When nothing is found, m_address and the field keep what they had.
    KSSrvRecord record{};
    // The running communicator checks each candidate as a broker, its version page included.
    if (dns.FindActiveAddress(record, &m_host->GetBrokerCommunicator(), nullptr) && record.found) {
        m_address = record.target;
        UpdateData(FALSE);
    }
}

void CKSConnectionBrokerPromptDlg::AddressChanged(const WCHAR* text) {
    // The flag follows the latest text, not the fact of an edit: with "a.test" in m_address,
    // typing "b.test" sets it and typing "a.test" again clears it.
    m_changed = Trimmed(text).Compare(m_address) != 0;
}

void CKSConnectionBrokerPromptDlg::OnAddressEdited() {
    WCHAR text[300] = {};
    GetDlgItemText(kAddress, text, 300);
    AddressChanged(text);
}

// At CBN_SELCHANGE the edit part still shows the old text, so the new one is read from the list by
// index. The buffer has one character more than the item for the terminator, and a negative length
// on failure is taken as zero.
void CKSConnectionBrokerPromptDlg::OnAddressChosen() {
    CKSScopedCombo scope(*this, kAddress);
    mfc::CComboBox* combo = scope.get();
    if (combo == nullptr) combo = m_brokerAddresses.get();
    const int item = combo->GetCurSel();
    if (item < 0) return;
    std::u16string text(static_cast<std::size_t>(std::max(combo->GetLBTextLen(item), 0)) + 1, u'\0');
    combo->GetLBText(item, text.data());
    AddressChanged(text.c_str());
}

void CKSConnectionBrokerPromptDlg::OnTest() {
    CKSWaitCursor wait;
    TestAddress(true);
}

// With discovery on, the address found earlier is tested. Otherwise the field is read directly and
// m_address is left alone, so pressing Test does not disturb the change check.
bool CKSConnectionBrokerPromptDlg::TestAddress(bool messages) {
    const bool admin = m_host->IsAdministrator();
    mfc::CString address;
    if (m_autoDiscover) {
        address = m_address;
        if (address.IsEmpty()) {
            if (messages) KSAppMessageBox(Id(admin ? 151 : 152), MB_ICONINFORMATION, m_hWnd);
            return false;
        }
    } else {
        WCHAR text[300] = {};
        GetDlgItemText(kAddress, text, 300);
        address = Trimmed(text);
    }
    CKSString host;
    CKSString resolved;
    // The host is taken without a typed port: "broker.test:8443" gives "broker.test". The resolved
    // address itself is not used further; only whether the name resolves counts.
    if (!CKSKestrovaConnect::GetHostFromAddress(address, host) || !KSResolveHostAddress(host, &resolved)) {
        if (messages) KSAppMessageBox(Id(admin ? 2 : 36), MB_ICONWARNING, m_hWnd);
        return false;
    }
    const bool answered = CheckBroker(host, messages);
    if (answered && messages) KSAppMessageBox(Id(48), MB_ICONINFORMATION, m_hWnd);
    return answered;
}

bool CKSConnectionBrokerPromptDlg::CheckBroker(const WCHAR* host, bool messages) {
    CKSString status;
    status.LoadString(322);
    std::int32_t code = 0;
    CKSString errorText;
    {
        // Made, shown, hidden and gone on this thread, before any answer box opens.
        CKSStatusDlg progress(2500, this);
        progress.SetStatusText(status);
        progress.Show();
        // The check is made on port 443 whatever port was typed, and it blocks this thread until
        // it returns.
        code = m_host->GetBrokerCommunicator().CheckConnection(host, 443, nullptr, &errorText, 0, true);
        progress.Hide();
    }
    if (code == 0) return true;
    if (messages) {
        mfc::CString text;
        // The broker's own error text is preferred; without one, string 49 is filled with the
        // code.
        if (!errorText.IsEmpty()) text = KSFormatBrokerCheckError(host, code, errorText);
        else text.Format(49u, code);
        KSAppMessageBox(text, MB_ICONWARNING, m_hWnd);
    }
    return false;
}

void CKSConnectionBrokerPromptDlg::RefuseAddress() {
    // Selects the whole text, so that the next key typed replaces the refused address.
    m_brokerAddresses->SetEditSel(0, -1);
    if (mfc::CWnd* w = GetDlgItem(kAddress)) w->SetFocus();
}

bool CKSConnectionBrokerPromptDlg::ApplyAddress() {
    if (!m_changed) return true;
    UpdateData(TRUE);
    const bool admin = m_host->IsAdministrator();
    const mfc::CString address = Trimmed(m_address);
    CKSString host;
    CKSString resolved;
    if (!CKSKestrovaConnect::GetHostFromAddress(address, host) || !KSResolveHostAddress(host, &resolved)) {
        KSAppMessageBox(Id(admin ? 2 : 36), MB_ICONWARNING, m_hWnd);
        RefuseAddress();
        return false;
    }
    // The list keeps the text as typed, a port included.
    m_brokerAddresses->AddToMRU(address);
    // The text is compared with its port, so going from "broker.test" to "broker.test:8443" sets
    // the communicator again although the host is the same.
    if (address.Compare(m_appliedAddress) != 0) {
        m_host->GetBrokerCommunicator().SetBrokerAddress(host, 0, 0);
        kes::Log::Trc(u"User set broker address: {}", kes::Log::Obfuscate(static_cast<const WCHAR*>(host)));
        m_appliedAddress = static_cast<const WCHAR*>(address);
    }
    CKSConnectConfig& config = m_host->GetConfig();
    // Only an administrator changes the stored address, and only when it differs. For others the
    // new address lasts in the communicator alone.
    if (admin && mfc::CString(config.GetBrokerAddress()).Compare(host) != 0) {
        config.SetBrokerAddress(host);
        kes::Log::Trc(u"Applied broker address ({}) to all users", kes::Log::Obfuscate(static_cast<const WCHAR*>(host)));
    }
    if (m_autoDiscoverChanged) config.SetAutoDiscover(m_autoDiscover != 0);
    m_changed = false;
    return true;
}

void CKSConnectionBrokerPromptDlg::OnOK() {
    UpdateData(TRUE);
    if (Trimmed(m_address).IsEmpty()) {
        // The administrator's text for everyone: here the address is missing, not wrong.
        KSAppMessageBox(Id(2), MB_ICONWARNING, m_hWnd);
        return;
    }
    // The test runs silently, so one general message stands for all its possible failures.
    if (!TestAddress(false)) {
        KSAppMessageBox(Id(58), MB_ICONINFORMATION, m_hWnd);
        return;
    }
    if (ApplyAddress()) EndDialog(IDOK);
}

void CKSConnectionBrokerPromptDlg::OnCancel() {
    // No is the default button, so pressing Return by habit keeps the prompt open.
    if (KSAppMessageBox(Id(157), MB_DEFBUTTON2 | MB_ICONQUESTION | MB_YESNO, m_hWnd) == IDYES) EndDialog(IDCANCEL);
}
