/*
 * Runs the USB device window: it lists the local devices for the desktop chosen in the combo box
 * and gives the ticked ids back through the caller's list. A listener thread, started by the
 * constructor, turns each signal of the caller's event into a posted refresh command, so the list
 * is rebuilt on the window's own thread. Opening the window and choosing another desktop go
 * through the same rebuild. When there is nothing to choose the window closes itself with IDOK, so
 * a caller tells this from the user's OK by GetSelectedDesktop. The chosen desktop is a pointer
 * into the caller's resource list, which must stay unchanged while the window is up.
 */
#include "connect/dialogs/resource_windows/KSDeviceListDlg.h"

#include "connect/dialogs/KSAppMessageBox.h"
#include "connect/main/KSKestrovaConnectDlg.h"
#include "platform/mfc/app/AfxState.h"
#include "platform/mfc/app/MessageMap.h"
#include "platform/process/Thread.h"
#include "platform/resources/DialogResource.h"
#include "platform/resources/Resources.h"
#include "platform/sync/Sync.h"
#include "platform/sync/Wait.h"
#include "platform/ui/controls/Controls.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/dialogs/MessageBox.h"
#include "platform/ui/controls/StdControls.h"
#include "platform/ui/window/Window.h"
#include "platform/ui/window/WinUser.h"
#include "shared/devices/KSUSBDevice.h"
#include "shared/devices/USBManager.h"
#include "shared/foundation/KSHostAddress.h"
#include "shared/foundation/KSNetwork.h"
#include "shared/logging/Log.h"
#include "shared/logging/TraceScope.h"

#include <memory>
#include <set>

using namespace win;

namespace {

constexpr UINT WM_SETICON = 0x0080;
constexpr WORD kAppIcon = 128;
constexpr DWORD kListenerStopWait = 5000;

// The methods below name these texts by bare number (204, 206, 325 and so on), so a changed id has
// to be changed there too. Those with %s serve as format strings and take exactly one string.
const StringResource kDisconnectQuestion(
    204, u"Are you sure that you want to disconnect %s from the machine it is currently connected to?");
const StringResource kAttachPrompt(206, u"Select USB devices to attach to '%s'");
const StringResource kDetachPrompt(207, u"Select USB devices to detach from '%s'");
const StringResource kAvailable(210, u"Available");
const StringResource kAttaching(211, u"Attaching...");
const StringResource kAttached(212, u"Attached");
const StringResource kAttachingElsewhere(213, u"Attaching to another desktop");
const StringResource kAttachedElsewhere(214, u"Attached to another desktop");
const StringResource kUnauthorized(215, u"Unauthorized");
const StringResource kAttachedRow(226, u"%s (attached)");
const StringResource kAttachButton(325, u"&Attach");
const StringResource kDetachButton(326, u"&Detach");

constexpr DWORD kLabel = WS_CHILD | WS_VISIBLE | SS_LEFT;
constexpr DWORD kButton = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON;

// Both the combo box and the list sort their entries, so an entry's position is known only from
// what the insert returned. The prompt's %s is a placeholder until the first refresh fills it, and
// the Connect caption stays only in mode 2.
const DialogResource kDeviceList(
    CKSDeviceListDlg::IDD,
    DialogDecl{
        .style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT,
        .cx = 244,
        .cy = 127,
        .caption = u"USB Passthrough",
        .pointSize = 8,
        .face = u"MS Sans Serif",
        .items = {
            {.classAtom = kStaticAtom, .text = u"Select desktop:", .id = static_cast<DWORD>(-1), .style = kLabel,
             .x = 7, .y = 9, .cx = 51, .cy = 8},
            {.classAtom = kComboBoxAtom, .text = u"", .id = CKSDeviceListDlg::IDC_DESKTOPS,
             .style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST | CBS_SORT, .x = 58, .y = 7,
             .cx = 129, .cy = 38},
            {.classAtom = kStaticAtom, .text = u"Select USB devices to attach to '%s'", .id = CKSDeviceListDlg::IDC_PROMPT,
             .style = kLabel | SS_ENDELLIPSIS, .x = 7, .y = 24, .cx = 180, .cy = 8},
            {.classAtom = kListBoxAtom, .text = u"", .id = CKSDeviceListDlg::IDC_DEVICES,
             .style = WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP | WS_VSCROLL | LBS_NOTIFY | LBS_SORT |
                      LBS_OWNERDRAWFIXED | LBS_HASSTRINGS | LBS_EXTENDEDSEL | LBS_NOINTEGRALHEIGHT,
             .x = 7, .y = 33, .cx = 180, .cy = 68},
            {.classAtom = kStaticAtom,
             .text = u"Your administrator allows you to check only the USB devices enabled in this list.",
             .id = CKSDeviceListDlg::IDC_NOTE, .style = kLabel, .x = 7, .y = 106, .cx = 180, .cy = 16},
            {.classAtom = kButtonAtom, .text = u"&Connect", .id = IDOK, .style = kButton | BS_DEFPUSHBUTTON, .x = 191,
             .y = 32, .cx = 46, .cy = 14},
            {.classAtom = kButtonAtom, .text = u"Cancel", .id = IDCANCEL, .style = kButton, .x = 191, .y = 48, .cx = 46,
             .cy = 14},
            {.classAtom = kButtonAtom, .text = u"&Select All", .id = CKSDeviceListDlg::IDC_SELECT_ALL, .style = kButton,
             .x = 191, .y = 72, .cx = 46, .cy = 14},
            {.classAtom = kButtonAtom, .text = u"&Unselect All", .id = CKSDeviceListDlg::IDC_UNSELECT_ALL,
             .style = kButton, .x = 191, .y = 88, .cx = 46, .cy = 14},
        },
    });

CKSString Text(UINT id) {
    CKSString text;
    text.LoadString(id);
    return text;
}

// Where a device is attached, as the client tags it: broker session id and resource id.
struct Attachment {
    CKSString session;
    CKSString resource;
    // Both parts must be empty: a tag with just one of them still counts as attached somewhere.
    bool Nowhere() const { return session.IsEmpty() && resource.IsEmpty(); }
    // The same resource id under another broker session is not a match: S2/R1 is not the desktop
    // S1/R1.
    bool Is(const CKSResourceContext& desktop) const {
        return resource == desktop.m_resourceInfo.m_resourceId && session == desktop.m_sessionId;
    }
};

// A device without a tag yields two empty strings, which Nowhere() reads as free. Keys 1 and 2 are
// the ones RefreshDevices writes when it tags a device.
Attachment AttachmentOf(const CKSUSBDevice& device) {
    Attachment attachment;
    const CKSUSBUserData data = device.GetUserData();
    data.m_values.Lookup(1, attachment.session);
    data.m_values.Lookup(2, attachment.resource);
    return attachment;
}

// The state text of a device's tool tip.
UINT StateText(const CKSUSBDevice& device, bool authorized, const Attachment& attachment,
               const CKSResourceContext& desktop) {
    // The order decides: a policy refusal hides whatever state the device is in. A device being
    // shared and tagged S2/R1 gives 213 for the desktop S1/R1, and 211 only when session and
    // resource both match.
    if (!authorized) return 215;
    if (device.IsReadyToShare()) return 210;
    if (device.IsSharing()) return attachment.Is(desktop) ? 211 : 213;
    if (device.IsRedirected()) return attachment.Is(desktop) ? 212 : 214;
    return 210;
}

}  // namespace

// OK needs no entry here because OnOK overrides the base dialog's handler. The listener's refresh
// arrives as an ordinary WM_COMMAND with notification code 0.
BEGIN_MESSAGE_MAP(CKSDeviceListDlg, CKSDialog)
    ON_BN_CLICKED(CKSDeviceListDlg::IDC_SELECT_ALL, OnSelectAll)
    ON_BN_CLICKED(CKSDeviceListDlg::IDC_UNSELECT_ALL, OnUnselectAll)
    ON_COMMAND(CKSDeviceListDlg::ID_REFRESH_DEVICES, OnRefreshDevices)
    ON_CONTROL(mfc::CLBN_CHKCHANGE, CKSDeviceListDlg::IDC_DEVICES, OnCheckChange)
    ON_CBN_SELCHANGE(CKSDeviceListDlg::IDC_DESKTOPS, OnDesktopChange)
    ON_WM_DESTROY()
END_MESSAGE_MAP()

CKSDeviceListDlg::CKSDeviceListDlg(std::int32_t mode, USBManager* manager, HANDLE usbListEvent,
                                   const CKSResourceList& resources, CKSList<DWORD>& deviceIds, mfc::CWnd* parent)
    : CKSDialog(IDD, parent),
      m_mode(mode),
      // The process has one manager: a new reference on it is the one this dialog holds.
      m_pUSBManager(manager ? USBManager::GetInstance() : nullptr),
      m_hUSBListEvent(usbListEvent),
      m_resources(resources),
      m_deviceIds(deviceIds) {
    // The stop event must exist before the thread starts, since the listener reads the handle
    // without a lock. Without it no thread is started, and the window works but does not refresh
    // by itself.
    m_hStopEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (m_hStopEvent)
        m_hThread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &_USBEventListener, this, 0, nullptr));
    if (!m_hThread) kes::Log::Err(u"Unable to start USB event listener, error {}", GetLastError());
}

CKSDeviceListDlg::~CKSDeviceListDlg() {
    // The thread uses this object, so it has to end before any handle is closed or any member goes
    // away. That is why the second wait has no limit: giving up would leave the thread reading a
    // destroyed dialog.
    if (m_hThread) {
        SetEvent(m_hStopEvent);
        // The listener only waits and posts: it ends on the stop event, never by force.
        if (WaitForSingleObject(m_hThread, kListenerStopWait) == WAIT_TIMEOUT) {
            kes::Log::Wrn(u"USB event listener still running after 5 sec, waiting on");
            WaitForSingleObject(m_hThread, INFINITE);
        }
        CloseHandle(m_hThread);
    }
    if (m_hStopEvent) CloseHandle(m_hStopEvent);
    if (m_pUSBManager) m_pUSBManager->Release();
    KSRemoveOpenDialog(IDD);
}

unsigned CKSDeviceListDlg::_USBEventListener(void* self) {
    // An exception that left a thread function would end the whole process, so it is logged and
    // stops here.
    try {
        static_cast<CKSDeviceListDlg*>(self)->USBEventListener();
    } catch (...) {
        kes::Log::Exp(u"CKSDeviceListDlg::USBEventListener exited abnormally!");
    }
    return 0;
}

void CKSDeviceListDlg::USBEventListener() {
    // Only the handles made before the thread started, and the atomic target.
    const HANDLE waits[2] = {m_hStopEvent, m_hUSBListEvent};
    // With no list event only the stop event is waited on; a null handle in the array would make
    // the wait fail.
    const DWORD count = m_hUSBListEvent ? 2 : 1;
    for (;;) {
        const DWORD result = WaitForMultipleObjects(count, waits, FALSE, INFINITE);
        if (result != WAIT_OBJECT_0 + 1) return;  // the stop event, or a failed wait
        // The target is null before the window is set up and after it is destroyed, and a signal
        // is then dropped. Posting instead of sending keeps the listener from blocking on the
        // window's thread, which may itself be waiting in the destructor for the listener to end.
        if (const HWND target = m_hListenerTarget.load())
            PostMessageW(target, WM_COMMAND, ID_REFRESH_DEVICES, 0);
    }
}

bool CKSDeviceListDlg::GetSelectedDesktop(CKSResourceContext& desktop) const {
    // IDOK alone is not enough, as EndItself returns it too; only OnOK sets m_bConfirmed. The
    // desktop is copied out, so the caller's copy does not depend on the dialog.
    if (!m_bConfirmed || !m_pChosen) return false;
    desktop = *m_pChosen;
    return true;
}

void CKSDeviceListDlg::EndItself() {
    // OnInitDialog reads this flag after its first refresh to stop setting up a window that is
    // already closing.
    m_bEnded = true;
    EndDialog(IDOK);
}

void CKSDeviceListDlg::Enable(UINT id, bool enabled) {
    if (mfc::CWnd* item = GetDlgItem(static_cast<int>(id))) item->EnableWindow(enabled ? TRUE : FALSE);
}

BOOL CKSDeviceListDlg::OnInitDialog() {
    CKSDialog::OnInitDialog();
    // Set before the first listing, so a change signalled during the set-up is posted and handled
    // afterwards rather than lost.
    m_hListenerTarget = m_hWnd;
    const HICON icon = LoadIconW(mfc::AfxGetResourceHandle(), MAKEINTRESOURCEW(kAppIcon));
    SendMessage(WM_SETICON, 0, reinterpret_cast<LPARAM>(icon));
    SendMessage(WM_SETICON, 1, reinterpret_cast<LPARAM>(icon));
    // The list control must be bound before RefreshDevices, which reads and fills it through
    // m_list.
    m_list.SubclassDlgItem(IDC_DEVICES, this);
    EnableToolTips(TRUE);
    CenterWindow();
    SetForegroundWindow();

    mfc::CWnd* combo = GetDlgItem(static_cast<int>(IDC_DESKTOPS));
    const HWND comboWindow = combo ? combo->m_hWnd : nullptr;
    for (POSITION at = m_resources.GetHeadPosition(); at;) {
        const CKSResourceContext& resource = m_resources.GetNext(at);
        if (resource.m_type != CKSResourceContext::TYPE_DESKTOP) continue;
        const LRESULT index = SendMessageW(comboWindow, CB_ADDSTRING, 0,
                                           reinterpret_cast<LPARAM>(static_cast<const WCHAR*>(resource.m_displayName)));
        // The item data is the address of the entry in the caller's list, not a copy. The index
        // has to be the one returned, because sorting may have put the name anywhere.
        if (index >= 0)
            SendMessageW(comboWindow, CB_SETITEMDATA, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&resource));
    }
    if (SendMessageW(comboWindow, CB_GETCOUNT, 0, 0) <= 0) {
        kes::Log::Dig(u"No desktop to attach USB devices to");
        EndItself();
        return FALSE;
    }
    // Entry 0 is the first by name, not the first of the caller's list: Zed followed by Alpha
    // opens with Alpha.
    SendMessageW(comboWindow, CB_SETCURSEL, 0, 0);
    m_pChosen = reinterpret_cast<const CKSResourceContext*>(SendMessageW(comboWindow, CB_GETITEMDATA, 0, 0));
    // Resources of all types count here: one desktop with one application leaves the combo enabled
    // though it offers a single entry.
    if (m_resources.GetCount() == 1) combo->EnableWindow(FALSE);

    RefreshDevices();
    // The refresh found nothing to list and has ended the dialog, so it is not entered among the
    // open ones.
    if (m_bEnded) return FALSE;
    if (m_mode == MODE_ATTACH || m_mode == MODE_DETACH)
        SetDlgItemText(IDOK, Text(m_mode == MODE_ATTACH ? 325 : 326));
    KSAddOpenDialog(IDD, m_hWnd);
    if (combo->IsWindowEnabled()) return TRUE;
    // The first tab stop is the combo, disabled now: the keys go to the device rows instead.
    GotoDlgCtrl(&m_list);
    // FALSE tells the dialog manager that the focus is already set; TRUE would let it choose the
    // control itself.
    return FALSE;
}

void CKSDeviceListDlg::RefreshDevices() {
    kes::TraceScope scope(u"OnRefreshDevices", true);
    if (!m_pChosen) return;
    const CKSResourceContext& desktop = *m_pChosen;

    // Ticks are kept by device id, since rows are sorted again and their numbers change. They must
    // be read before ResetContent. A disabled row's tick is not collected, so it does not outlast
    // the next refresh.
    std::set<DWORD> remembered;
    for (int row = 0; row < m_list.GetCount(); ++row)
        if (m_list.GetCheck(row) == 1 && m_list.IsEnabled(row))
            remembered.insert(static_cast<DWORD>(m_list.GetItemData(row)));

    CKSList<DWORD> ids;
    // Without a manager the id list stays empty and the window closes itself just below.
    if (m_pUSBManager) m_pUSBManager->GetDeviceListSnapshot(ids, false);
    m_list.ResetContent();
    m_list.m_toolTips.RemoveAll();
    if (ids.IsEmpty()) {
        kes::Log::Dig(u"No USB device to redirect");
        EndItself();
        return;
    }

    int listed = 0;
    for (POSITION at = ids.GetHeadPosition(); at;) {
        const DWORD id = ids.GetNext(at);
        // The snapshot holds ids only, so a device may have gone since; the shared pointer keeps a
        // found one alive for this pass.
        const std::shared_ptr<CKSUSBDevice> device = m_pUSBManager->FindDevice(id);
        if (!device) continue;

        Attachment attachment;
        if (device->IsRedirected() && device->IsUserDataEqual(nullptr) && !desktop.m_address.IsEmpty()) {
            // Redirected by an earlier run of the client: the desktop it went to is known by address.
            const CKSString host = KSGetHostPart(desktop.m_address);
            DWORD address = 0;
            DWORD found = 0;
            if (KSResolveIPv4Addresses(host, &address, 1, &found) && found > 0) {
                if (address == device->GetClientAddress()) {
                    kes::Log::Dig(u"USB device({}) is already attached to resource({}), associating", id,
                                  desktop.m_resourceInfo.m_resourceId);
                    // The tag is stored on the device, where later lookups by AttachmentOf find
                    // it, and the local copy is set to match for the rest of this pass. When the
                    // addresses differ the attachment stays empty and the device is treated as
                    // untagged.
                    CKSMap<int, CKSString> tag;
                    tag[1] = desktop.m_sessionId;
                    tag[2] = desktop.m_resourceInfo.m_resourceId;
                    device->SetUserData(tag);
                    attachment = {desktop.m_sessionId, desktop.m_resourceInfo.m_resourceId};
                }
            } else {
                kes::Log::Wrn(u"Unable to check USB attachment, cannot resolve host address({}) for selected context",
                              host);
            }
        } else {
            attachment = AttachmentOf(*device);
        }

        bool authorized = true;
        bool enabled = false;
        bool attachedHere = false;
        if (m_mode == MODE_DETACH) {
            // Detaching lists just what is attached to this desktop, by session and resource, and
            // does not ask the policy: a device can be released even if the policy would refuse it
            // now.
            if (!attachment.Is(desktop)) continue;
            enabled = true;
        } else {
            if (m_bPolicyCheck)
                authorized = desktop.m_usbPolicy.IsDeviceAuthorized(device->GetClass(), device->GetSubclass(),
                                                                    device->GetVendorId(), device->GetProductId());
            // The policy is checked before the attachment, so a refused device is shown disabled
            // even when it belongs to another desktop.
            if (!authorized) {
                kes::Log::Dig(u"USB device({}) is not allowed by the USB policy of resource({})", id,
                              desktop.m_resourceInfo.m_resourceId);
            } else if (attachment.Nowhere()) {
                enabled = true;
            } else if (attachment.resource == desktop.m_resourceInfo.m_resourceId) {
                attachedHere = true;
            } else {
                continue;  // another desktop's
            }
        }

        const CKSString description = device->GetDescription();
        CKSString text = description;
        if (attachedHere) text.Format(static_cast<const WCHAR*>(Text(226)), static_cast<const WCHAR*>(description));
        // The row number holds only until the next insert, which may shift it, so everything set
        // by row is set within this pass.
        const int row = m_list.AddString(text);
        if (row < 0) continue;
        m_list.SetItemData(row, id);
        m_list.Enable(row, enabled ? TRUE : FALSE);
        CKSString tip;
        tip.Format(u"%s - %s", static_cast<const WCHAR*>(Text(StateText(*device, authorized, attachment, desktop))),
                   static_cast<const WCHAR*>(description));
        // Tips are stored by device id, not by row, so that sorting cannot mix them up.
        m_list.m_toolTips[id] = tip;
        // The tick returns even if the row is disabled now; OnOK leaves such rows out.
        if (remembered.count(id) != 0) m_list.SetCheck(row, 1);
        ++listed;
    }
    // Devices exist but none suits this mode and desktop, for instance when all of them belong to
    // other desktops.
    if (listed == 0) {
        kes::Log::Dig(u"No USB device may be listed for resource({})", desktop.m_resourceInfo.m_resourceId);
        EndItself();
        return;
    }
    UpdateButtons();
    CKSString prompt;
    prompt.Format(static_cast<const WCHAR*>(Text(m_mode == MODE_DETACH ? 207 : 206)),
                  static_cast<const WCHAR*>(desktop.m_displayName));
    SetDlgItemText(static_cast<int>(IDC_PROMPT), prompt);
}

void CKSDeviceListDlg::UpdateButtons() {
    // In mode 2 the buttons change only through Select All and Unselect All, so ticking a single
    // row leaves them as they were.
    if (m_mode == MODE_CONNECT) return;
    int checked = 0;
    int enabled = 0;
    const int rows = m_list.GetCount();
    for (int row = 0; row < rows; ++row) {
        if (!m_list.IsEnabled(row)) continue;
        ++enabled;
        if (m_list.GetCheck(row) == 1) ++checked;
    }
    // Detach rows are enabled without exception, so the test matters for attaching, where the
    // policy or an attachment may have disabled all rows. In detach mode, 2 ticks on 2 rows switch
    // Select All off and leave the other two buttons on.
    const bool any = m_mode == MODE_DETACH || enabled > 0;
    Enable(IDOK, checked > 0);
    Enable(IDC_SELECT_ALL, checked != rows && any);
    Enable(IDC_UNSELECT_ALL, checked > 0 && any);
}

void CKSDeviceListDlg::OnSelectAll() {
    bool checked = false;
    for (int row = 0; row < m_list.GetCount(); ++row) {
        if (!m_list.IsEnabled(row)) continue;
        m_list.SetCheck(row, 1);
        checked = true;
    }
    // With all rows disabled nothing was ticked, and OK keeps the state it had.
    if (checked) Enable(IDOK, true);
    Enable(IDC_SELECT_ALL, false);
    Enable(IDC_UNSELECT_ALL, true);
}

void CKSDeviceListDlg::OnUnselectAll() {
    for (int row = 0; row < m_list.GetCount(); ++row)
        if (m_list.IsEnabled(row)) m_list.SetCheck(row, 0);
    Enable(IDOK, false);
    Enable(IDC_SELECT_ALL, true);
    Enable(IDC_UNSELECT_ALL, false);
}

void CKSDeviceListDlg::OnRefreshDevices() { RefreshDevices(); }

void CKSDeviceListDlg::OnCheckChange() {
    // The buttons come first because they follow each change in the attach and detach modes, while
    // the question below concerns detaching alone.
    UpdateButtons();
    if (m_mode != MODE_DETACH || !m_pChosen || !m_pUSBManager) return;
    // The row just changed is taken to be the caret row. Clearing a tick asks nothing.
    const int row = m_list.GetCaretIndex();
    if (row < 0 || m_list.GetCheck(row) != 1) return;
    const auto id = static_cast<DWORD>(m_list.GetItemData(row));
    if (id == 0) return;
    const std::shared_ptr<CKSUSBDevice> device = m_pUSBManager->FindDevice(id);
    if (!device) {
        kes::Log::Wrn(u"USB device({}) is no longer in cache", id);
        return;
    }
    const Attachment attachment = AttachmentOf(*device);
    // A row was this desktop's when it was listed, but its tag may have changed since. The
    // question is asked only when the device now belongs to another desktop.
    if (attachment.Nowhere() || attachment.Is(*m_pChosen)) return;
    CKSString question;
    question.Format(static_cast<const WCHAR*>(Text(204)), static_cast<const WCHAR*>(device->GetDescription()));
    if (KSAppMessageBox(question, MB_ICONQUESTION | MB_YESNO, m_hWnd) != IDYES) {
        m_list.SetCheck(row, 0);
        UpdateButtons();  // the row's check is back as it was
    }
}

void CKSDeviceListDlg::OnDesktopChange() {
    mfc::CWnd* combo = GetDlgItem(static_cast<int>(IDC_DESKTOPS));
    if (!combo) return;
    const LRESULT index = SendMessageW(combo->m_hWnd, CB_GETCURSEL, 0, 0);
    // Without a selection the earlier desktop and its rows stay.
    if (index < 0) return;
    // The pointer has to change before the refresh, which takes the policy, the attachment test
    // and the prompt from it. Ticks carry over to the new desktop for devices listed there too.
    m_pChosen = reinterpret_cast<const CKSResourceContext*>(
        SendMessageW(combo->m_hWnd, CB_GETITEMDATA, static_cast<WPARAM>(index), 0));
    RefreshDevices();
}

void CKSDeviceListDlg::OnOK() {
    // The caller's list is replaced only here, so closing by Cancel or by EndItself leaves it as
    // it was. Ids go in by row order, which is the order of the texts: a camera with id 3 comes
    // before a zip drive with id 1.
    m_deviceIds.RemoveAll();
    for (int row = 0; row < m_list.GetCount(); ++row)
        if (m_list.GetCheck(row) == 1 && m_list.IsEnabled(row))
            m_deviceIds.AddTail(static_cast<DWORD>(m_list.GetItemData(row)));
    m_bConfirmed = true;
    EndDialog(IDOK);
}

void CKSDeviceListDlg::OnDestroy() {
    // Cleared while the window is going away, as the listener runs on until the destructor stops
    // it and would otherwise keep posting to the old handle.
    m_hListenerTarget = nullptr;
    CKSDialog::OnDestroy();
}
