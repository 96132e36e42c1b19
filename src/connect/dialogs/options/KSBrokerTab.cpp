/*
 * Runs the options page on which the user picks, discovers, tests and applies the broker address.
 * Edits are compared with m_appliedAddress, the text last loaded or applied, and only raise
 * "changed" flags; OnApply later checks the address and passes it to the running communicator, the
 * recent list and the configuration. Two actions do not wait for Apply: the auto-discover box
 * switches the running communicator at once, and choosing another storage place saves and reloads
 * the recent list. OnTest works on what the page shows and applies nothing.
 */
#include "connect/dialogs/options/KSBrokerTab.h"

#include "connect/app/KSBrokerErrors.h"
#include "connect/dialogs/options/IKSOptionsHost.h"
#include "connect/dialogs/KSAppMessageBox.h"
#include "connect/dialogs/KSScopedCombo.h"
#include "connect/dialogs/KSWaitCursor.h"
#include "connect/main/KSKestrovaConnect.h"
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
#include "shared/foundation/KSVersion.h"
#include "shared/gui/KSMruComboBox.h"
#include "shared/logging/Log.h"

#include <string>

using namespace win;

namespace {

// The message map below repeats 1028, 1025, 1019 and 1020 as plain numbers, so a changed id must
// be changed there too.
constexpr int kAutoDiscover = 1028;
constexpr int kAddressLabel = 5007;
constexpr int kAddress = 1019;
constexpr int kTest = 1025;
constexpr int kAddressHint = 5069;
constexpr int kShellGroup = 5054;
constexpr int kStorageLabel = 5071;
constexpr int kStorage = 1020;

constexpr DWORD kText = WS_CHILD | WS_VISIBLE | SS_LEFT;
constexpr DWORD kGroup = WS_CHILD | WS_VISIBLE | BS_GROUPBOX;

// The height of a drop-down combo box includes its opened list, which is why the address box, 80
// high at y 39, seems to cover the hint at y 58. The storage box has no sort style, so its items
// keep the order in which they are added.
const DialogResource kTemplate(
    CKSBrokerTab::IDD,
    DialogDecl{
        .style = WS_CHILD | WS_DISABLED | WS_CAPTION | DS_SETFONT,
        .cx = 235,
        .cy = 153,
        .caption = u"Broker",
        .pointSize = 8,
        .face = u"MS Sans Serif",
        .items = {
            {.classAtom = kButtonAtom, .text = u"Connection Broker", .id = 5052, .style = kGroup, .x = 7, .y = 7,
             .cx = 221, .cy = 76},
            {.classAtom = kButtonAtom, .text = u"&Obtain Connection Broker address automatically",
             .id = kAutoDiscover, .style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_AUTOCHECKBOX, .x = 16, .y = 21,
             .cx = 205, .cy = 10},
            {.classAtom = kStaticAtom, .text = u"A&ddress", .id = kAddressLabel, .style = kText, .x = 16, .y = 41,
             .cx = 32, .cy = 8},
            {.classAtom = kComboBoxAtom, .text = u"", .id = kAddress,
             .style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWN | CBS_AUTOHSCROLL, .x = 50,
             .y = 39, .cx = 122, .cy = 80},
            {.classAtom = kButtonAtom, .text = u"&Test", .id = kTest,
             .style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, .x = 177, .y = 38, .cx = 44, .cy = 14},
            {.classAtom = kStaticAtom, .text = u"Enter a FQDN or IP address.", .id = kAddressHint, .style = kText,
             .x = 50, .y = 58, .cx = 170, .cy = 8},
            {.classAtom = kButtonAtom, .text = u"Shell mode configuration", .id = kShellGroup, .style = kGroup,
             .x = 7, .y = 90, .cx = 221, .cy = 52},
            {.classAtom = kStaticAtom, .text = u"Store Connection Broker address", .id = kStorageLabel,
             .style = kText, .x = 16, .y = 104, .cx = 200, .cy = 8},
            {.classAtom = kComboBoxAtom, .text = u"", .id = kStorage,
             .style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST, .x = 16, .y = 117,
             .cx = 160, .cy = 60},
        }});

mfc::CString Trimmed(const WCHAR* text) {
    mfc::CString out(text);
    out.Trim();
    return out;
}

}  // namespace

// The address box needs two entries because typing and picking from the list send different
// notifications.
BEGIN_MESSAGE_MAP(CKSBrokerTab, CKSPropertyPage)
ON_BN_CLICKED(1028, OnAutoDiscover)
ON_BN_CLICKED(1025, OnTest)
ON_CBN_EDITCHANGE(1019, OnAddressEdited)
ON_CBN_SELCHANGE(1019, OnAddressChosen)
ON_CBN_SELCHANGE(1020, OnStorageChosen)
END_MESSAGE_MAP()

CKSBrokerTab::CKSBrokerTab(CKSMruComboBox* brokerAddresses, IKSOptionsHost* host)
    : CKSPropertyPage(IDD), m_brokerAddresses(brokerAddresses), m_host(host) {}

bool CKSBrokerTab::IsWritable() const {
    // Asked afresh: another program or an administrator may change the key's access meanwhile.
    const WCHAR* path = m_host->GetConfig().m_keyPath;
    // A configuration without a key path falls back to the default key.
    return CKSRegistry::IsKeyWritable(HKEY_LOCAL_MACHINE, path != nullptr ? path : u"Software\\Kestrova\\Kestrova Connect");
}

// Serves both directions: UpdateData(TRUE) reads the controls into the members, UpdateData(FALSE)
// shows the members. The storage box is exchanged by position, which equals the stored value
// because OnInitDialog adds the items for 0 and 1 in that order.
void CKSBrokerTab::DoDataExchange(mfc::CDataExchange* pDX) {
    CKSPropertyPage::DoDataExchange(pDX);
    if (GetDlgItem(kAutoDiscover) != nullptr) mfc::DDX_Check(pDX, kAutoDiscover, m_autoDiscover);
    mfc::DDX_Text(pDX, kAddress, m_address);
    mfc::DDX_CBIndex(pDX, kStorage, m_storage);
}

// The address row is usable only when the machine key is writable and discovery is off. The Test
// button stays as it is, so the address can be tested without write access. Before the controls
// exist this does nothing.
void CKSBrokerTab::EnableControls() {
    if (GetDlgItem(kAddress) == nullptr) return;
    const bool writable = IsWritable();
    if (mfc::CWnd* w = GetDlgItem(kAutoDiscover)) w->EnableWindow(writable);
    for (int id : {kAddress, kAddressLabel, kAddressHint})
        if (mfc::CWnd* w = GetDlgItem(id)) w->EnableWindow(writable && !m_autoDiscover);
}

BOOL CKSBrokerTab::OnInitDialog() {
    CKSPropertyPage::OnInitDialog();
    CKSConnectConfig& config = m_host->GetConfig();

    if (m_brokerAddresses != nullptr) {
        // The list object must be attached to the page's combo box before the calls below can act
        // on the control.
        m_brokerAddresses->SubclassDlgItem(kAddress, this);
        // The 300-character buffers that read this box rely on this limit.
        m_brokerAddresses->LimitText(256);
        m_brokerAddresses->RefreshCtrl();
        const CKSString recent = m_brokerAddresses->GetMostRecent();
        if (!recent.IsEmpty()) {
            // Posted rather than sent, so the selection is made after the rest of this method has
            // run.
            m_brokerAddresses->PostMessage(CB_SETCURSEL, 0);
            m_address = Trimmed(recent);
            // The shown address becomes the baseline, so an untouched page does not count as
            // changed.
            m_appliedAddress = static_cast<const WCHAR*>(m_address);
        } else {
            kes::Log::Dig(u"BrokerTab::OnInitDialog, no broker address configured)");
        }
    }
    // The configured address is only a fallback, for when there is no recent list or it is empty.
    if (m_address.IsEmpty()) {
        const CKSString first = config.GetBrokerAddress();
        if (!first.IsEmpty()) {
            m_address = static_cast<const WCHAR*>(first);
            m_appliedAddress = first;
        }
    }
    m_autoDiscover = config.GetAutoDiscover() ? 1 : 0;
    m_storage = static_cast<int>(config.GetBrokerRegistryStorage());

    UpdateData(FALSE);
    EnableControls();

    // Outside shell mode the storage controls are hidden and the list stays empty.
    if (!m_host->IsShellMode()) {
        for (int id : {kShellGroup, kStorageLabel, kStorage})
            if (mfc::CWnd* w = GetDlgItem(id)) w->ShowWindow(SW_HIDE);
    } else {
        CKSScopedCombo scope(*this, kStorage);
        if (mfc::CComboBox* storage = scope.get()) {
            // String 353 labels storage value 0 and string 354 value 1; the value is kept as item
            // data.
            const UINT texts[] = {353, 354};
            for (int data = 0; data < 2; ++data) {
                CKSString text;
                text.LoadString(texts[data]);
                const int item = storage->AddString(text);
                if (item >= 0) storage->SetItemData(item, static_cast<DWORD_PTR>(data));
            }
            // The UpdateData call above ran while this list was still empty, so the current
            // storage is selected here. A stored value other than 0 or 1 selects nothing.
            for (int item = 0; item < storage->GetCount(); ++item)
                if (storage->GetItemData(item) == static_cast<DWORD_PTR>(m_storage)) storage->SetCurSel(item);
        }
    }
    return TRUE;
}

// Compares with the applied text rather than the previous keystroke: with "broker1" applied,
// typing "broker12" sets m_addressChanged and deleting the 2 clears it again.
void CKSBrokerTab::AddressChanged(const mfc::CString& text) {
    m_addressChanged = Trimmed(text).Compare(m_appliedAddress) != 0;
    SetModified(m_addressChanged);
}

void CKSBrokerTab::OnAddressEdited() {
    // Read from the control, because m_address is not updated while the user types.
    WCHAR text[300] = {};
    GetDlgItemText(kAddress, text, 300);
    AddressChanged(text);
}

void CKSBrokerTab::OnAddressChosen() {
    CKSScopedCombo scope(*this, kAddress);
    mfc::CComboBox* combo = scope.get();
    if (combo == nullptr) return;
    const int item = combo->GetCurSel();
    if (item < 0) return;
    // When the selection changes, the edit field may still show the old text, so the list item is
    // read instead. The extra character is for the terminator, and an error length of -1 is raised
    // to 0.
    std::u16string text(static_cast<std::size_t>(std::max(combo->GetLBTextLen(item), 0)) + 1, u'\0');
    combo->GetLBText(item, text.data());
    AddressChanged(text.c_str());
}

void CKSBrokerTab::OnAutoDiscover() {
    // The check box flips itself when clicked, and the member is flipped to match; OnInitDialog
    // reduced it to 0 or 1 for this.
    m_autoDiscover = !m_autoDiscover;
    m_autoDiscoverChanged = true;
    SetModified(TRUE);
    EnableControls();

    // The running communicator follows at once, and keeps it whatever becomes of the sheet.
    CKSBrokerCommunicator& communicator = m_host->GetBrokerCommunicator();
    {
        CKSAutoLock lock(communicator.GetLock());
        communicator.SetAutoDiscover(m_autoDiscover != 0);
    }
    if (!m_autoDiscover) return;

    CKSWaitCursor wait;
    kes::Log::Trc(u"User enabled broker auto discovery");
    CKSDns dns(kDiscoveryService);
    KSSrvRecord record{};
    // Both the call and record.found must succeed before the target is used.
    if (dns.FindActiveAddress(record, &dns, nullptr) && record.found) {
        // Compared before m_address is overwritten, since afterwards the two would be equal. A set
        // flag makes OnApply resolve the name and add it to the recent list.
        m_addressChanged = m_address.Compare(record.target) != 0;
        m_address = record.target;
        UpdateData(FALSE);
    } else {
        // The string id travels in the pointer argument: 151 for administrators, 152 for others.
        // Discovery stays switched on even though nothing was found.
        KSAppMessageBox(reinterpret_cast<const WCHAR*>(m_host->IsAdministrator() ? 151 : 152), MB_ICONINFORMATION,
                        m_hWnd);
    }
}

void CKSBrokerTab::OnStorageChosen() {
    CKSScopedCombo scope(*this, kStorage);
    mfc::CComboBox* storage = scope.get();
    if (storage == nullptr || m_brokerAddresses == nullptr) return;
    const int selection = storage->GetCurSel();
    if (selection < 0 || selection == m_storage) return;

    // The order matters: the list is saved while m_bMachineWide still names the old place, then
    // the flag is switched and the list of the new place is loaded.
    m_brokerAddresses->SaveMRU();
    m_storage = selection;
    m_brokerAddresses->m_bMachineWide = selection == 1 ? TRUE : FALSE;
    m_brokerAddresses->LoadMRU();
    // An empty list in the new place is seeded with the configured address, if there is one.
    if (m_brokerAddresses->GetMostRecent().IsEmpty()) {
        const CKSString first = m_host->GetConfig().GetBrokerAddress();
        if (!first.IsEmpty()) m_brokerAddresses->AddToMRU(first);
    }
    m_brokerAddresses->RefreshCtrl();
    // The page now shows the new list's latest entry as the baseline; an address typed but not
    // applied is dropped.
    m_address = Trimmed(m_brokerAddresses->GetMostRecent());
    m_appliedAddress = static_cast<const WCHAR*>(m_address);
    m_addressChanged = false;
    UpdateData(FALSE);
    // Marked last: refilling the box tells the page of its own selection.
    m_storageChanged = true;
    SetModified(TRUE);
}

void CKSBrokerTab::OnTest() {
    CKSWaitCursor wait;
    mfc::CString address;
    // With discovery on, the lookup is made afresh instead of testing the address shown.
    if (m_autoDiscover) {
        CKSDns dns(kDiscoveryService);
        KSSrvRecord record{};
        if (dns.FindActiveAddress(record, &dns, nullptr) && record.found) address = record.target;
        if (address.IsEmpty()) {
            KSAppMessageBox(reinterpret_cast<const WCHAR*>(m_host->IsAdministrator() ? 151 : 152),
                            MB_ICONINFORMATION, m_hWnd);
            return;
        }
    } else {
        WCHAR text[300] = {};
        GetDlgItemText(kAddress, text, 300);
        address = Trimmed(text);
    }
    CKSString host;
    CKSString resolved;
    // The host is taken out of the address first and resolved only if that worked. The resolved
    // text is not used, only whether resolving succeeded.
    if (!CKSKestrovaConnect::GetHostFromAddress(address, host) || !KSResolveHostAddress(host, &resolved)) {
        KSAppMessageBox(reinterpret_cast<const WCHAR*>(IsWritable() ? 2 : 36), MB_ICONWARNING, m_hWnd);
        return;
    }
    // CheckBroker reports its own failures, so only success is announced here.
    if (CheckBroker(host)) KSAppMessageBox(reinterpret_cast<const WCHAR*>(48), MB_ICONINFORMATION, m_hWnd);
}

bool CKSBrokerTab::CheckBroker(const WCHAR* host) {
    // A communicator of its own: the running one keeps its address whatever this finds.
    CKSBrokerCommunicator probe(host, false, false);
    // Handed over before connecting, so that the probe uses the same trust as the running
    // communicator.
    probe.SetTrust(m_host->GetBrokerCommunicator().GetTrust());
    CKSVersion version;
    CKSString errorText;
    const std::int32_t code = probe.CheckConnection(nullptr, 443, &version, &errorText, 8, false);
    if (code != 0) {
        mfc::CString text;
        // The broker call's own text is preferred; without one, string 49 is formatted with the
        // code.
        if (!errorText.IsEmpty()) text = KSFormatBrokerCheckError(host, code, errorText);
        else text.Format(49u, code);
        KSAppMessageBox(text, MB_ICONWARNING, m_hWnd);
        return false;
    }
    const CKSVersion minimum(kMinimumBrokerVersion);
    if (version.Compare(minimum) >= 0) return true;

    mfc::CString text;
    // A version equal to a default-constructed one means none was obtained, which gets string 103.
    // Otherwise string 97 names the client's version, such as "5.2" for major 5 and minor 2, and
    // the minimum for the broker.
    if (version.Compare(CKSVersion()) != 0) {
        const CKSVersion& client = m_host->GetConfig().GetClientVersion();
        mfc::CString clientText;
        clientText.Format(u"%d.%d", client.m_major, client.m_minor);
        text.Format(97u, clientText.GetString(), kMinimumBrokerVersion);
    } else {
        text.Format(103u);
    }
    kes::Log::Wrn(u"{}", text.GetString());
    KSAppMessageBox(text, MB_ICONWARNING, nullptr);
    return false;
}

void CKSBrokerTab::RefuseAddress() {
    CKSScopedCombo scope(*this, kAddress);
    // Selects the whole text, so that typing replaces the refused address.
    if (mfc::CComboBox* combo = scope.get()) combo->SetEditSel(0, -1);
    if (mfc::CWnd* w = GetDlgItem(kAddress)) w->SetFocus();
}

// Returning FALSE refuses the Apply, and both refusals come before any setting is stored. Each
// part is then written only if it changed, and its flag is cleared so that a second Apply does not
// repeat it.
BOOL CKSBrokerTab::OnApply() {
    UpdateData(TRUE);
    CKSConnectConfig& config = m_host->GetConfig();
    const bool writable = IsWritable();
    const mfc::CString address = Trimmed(m_address);
    CKSString host;
    // Checked even if the address was not edited, so an unusable one also holds back the other
    // settings.
    if (!CKSKestrovaConnect::GetHostFromAddress(address, host)) {
        KSAppMessageBox(reinterpret_cast<const WCHAR*>(writable ? 2 : 36), MB_ICONWARNING, m_hWnd);
        RefuseAddress();
        return FALSE;
    }
    if (m_addressChanged) {
        CKSString resolved;
        if (!KSResolveHostAddress(host, &resolved)) {
            // A user who can write the key may keep an unresolvable name by answering Yes; No is
            // the default button. Anyone else is refused outright.
            bool refused = true;
            if (writable) {
                CKSString question;
                question.LoadString(63);
                refused = KSAppMessageBox(question, MB_DEFBUTTON2 | MB_ICONQUESTION | MB_YESNO, m_hWnd) != IDYES;
            } else {
                KSAppMessageBox(reinterpret_cast<const WCHAR*>(36), MB_ICONWARNING, m_hWnd);
            }
            if (refused) {
                RefuseAddress();
                return FALSE;
            }
        }
        // Cleared only once the address is accepted, so a refused one is resolved again at the
        // next Apply.
        m_addressChanged = false;
        // The list keeps the text as typed, a port included.
        if (m_brokerAddresses != nullptr) m_brokerAddresses->AddToMRU(address);
    }
    // The communicator receives the bare host, while the baseline keeps the full text that later
    // edits are compared with.
    if (address.Compare(m_appliedAddress) != 0) {
        m_host->GetBrokerCommunicator().SetBrokerAddress(host, 0, 0);
        kes::Log::Trc(u"User set broker address: {}", kes::Log::Obfuscate(static_cast<const WCHAR*>(host)));
        m_appliedAddress = static_cast<const WCHAR*>(address);
    }
    // Compared with the configuration rather than with the edits, so an untouched address from the
    // recent list is also written for all users when it differs from the configured one.
    if (writable && mfc::CString(config.GetBrokerAddress()).Compare(host) != 0) {
        config.SetBrokerAddress(host);
        kes::Log::Trc(u"Applied broker address ({}) to all users", kes::Log::Obfuscate(static_cast<const WCHAR*>(host)));
    }
    // The running communicator was already switched in OnAutoDiscover; this stores the choice in
    // the configuration.
    if (m_autoDiscoverChanged) {
        config.SetAutoDiscover(m_autoDiscover != 0);
        m_autoDiscoverChanged = false;
    }
    // The flag guards m_storage, because outside shell mode UpdateData has just read it from a
    // list without items.
    if (m_storageChanged) {
        config.SetBrokerRegistryStorage(static_cast<DWORD>(m_storage));
        m_storageChanged = false;
    }
    return CKSPropertyPage::OnApply();
}
