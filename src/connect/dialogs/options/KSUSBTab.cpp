/*
 * Two radio groups of three and one check box are mirrored in three ints. OnInitDialog loads the
 * ints from CKSUserConfig and pushes them into the controls, and DoDataExchange holds the one
 * mapping used in both directions. The radio handlers turn a clicked id into a value from 0 to 2
 * and mark the page modified when it differs. OnApply pulls the controls back into the ints and
 * stores them, whichever of them changed.
 */
#include "connect/dialogs/options/KSUSBTab.h"

#include "platform/mfc/dialogs/DataExchange.h"
#include "platform/resources/DialogResource.h"
#include "platform/ui/controls/Controls.h"
#include "platform/ui/controls/StdControls.h"
#include "platform/ui/window/WinUser.h"
#include "shared/foundation/KSUserConfig.h"

using namespace win;

namespace {

// The message map below spells this id as a literal, so both have to change together.
constexpr int kUnassign = 1028;
// The radio buttons of each group, in value order.
constexpr int kConnectButtons[] = {1041, 1035, 1038};
// The index is the stored value: 1032 stands for 2. The order must match the radio buttons in the
// template, because DDX_Radio counts them from the first.
constexpr int kAttachButtons[] = {1030, 1031, 1032};

constexpr DWORD kGroup = WS_CHILD | WS_VISIBLE | BS_GROUPBOX;
constexpr DWORD kRadio = WS_CHILD | WS_VISIBLE | BS_AUTORADIOBUTTON;

// WS_GROUP on the first radio button of a set and on the group box after it bounds the set.
// Without these marks, checking a button in one set could clear a button in the other.
const DialogResource kTemplate(
    CKSUSBTab::IDD,
    DialogDecl{
        .style = WS_CHILD | WS_DISABLED | WS_CAPTION | DS_SETFONT,
        .cx = 233,
        .cy = 153,
        .caption = u"USB",
        .pointSize = 8,
        .face = u"MS Sans Serif",
        .items = {
            {.classAtom = kButtonAtom, .text = u"When Desktop Starts", .id = 1034, .style = kGroup, .x = 7, .y = 7,
             .cx = 219, .cy = 52},
            {.classAtom = kButtonAtom, .text = u"Assign all &available devices", .id = 1041,
             .style = kRadio | WS_GROUP | WS_TABSTOP, .x = 16, .y = 19, .cx = 200, .cy = 10},
            {.classAtom = kButtonAtom, .text = u"Select devices to assign", .id = 1035, .style = kRadio, .x = 16,
             .y = 31, .cx = 200, .cy = 10},
            {.classAtom = kButtonAtom, .text = u"Do not assign any devices", .id = 1038, .style = kRadio, .x = 16,
             .y = 43, .cx = 200, .cy = 10},
            {.classAtom = kButtonAtom, .text = u"When Device is Plugged In", .id = 1044, .style = kGroup | WS_GROUP, .x = 7,
             .y = 64, .cx = 219, .cy = 52},
            {.classAtom = kButtonAtom, .text = u"Assign to active desktop", .id = 1030,
             .style = kRadio | WS_GROUP | WS_TABSTOP, .x = 16, .y = 76, .cx = 200, .cy = 10},
            {.classAtom = kButtonAtom, .text = u"Select desktop for assignment", .id = 1031, .style = kRadio,
             .x = 16, .y = 88, .cx = 200, .cy = 10},
            {.classAtom = kButtonAtom, .text = u"Do not assign to any desktop", .id = 1032, .style = kRadio,
             .x = 16, .y = 100, .cx = 200, .cy = 10},
            {.classAtom = kButtonAtom, .text = u"When Disconnecting from Desktop", .id = 1046,
             .style = kGroup | WS_GROUP, .x = 7, .y = 121, .cx = 219, .cy = 28},
            {.classAtom = kButtonAtom, .text = u"&Unassign all devices", .id = kUnassign,
             .style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_AUTOCHECKBOX, .x = 16, .y = 134, .cx = 200, .cy = 10},
        }});

// Gives the index of the id, so 1038 in kConnectButtons is 2. An id that is not in the array gives
// -1.
int ValueOf(const int (&buttons)[3], UINT id) {
    for (int value = 0; value < 3; ++value)
        if (buttons[value] == static_cast<int>(id)) return value;
    return -1;
}

}  // namespace

// The range 1035 to 1041 also spans ids such as 1036 that belong to no radio button here; ValueOf
// answers -1 for those and the handler drops them.
BEGIN_MESSAGE_MAP(CKSUSBTab, CKSPropertyPage)
ON_CONTROL_RANGE(BN_CLICKED, 1035, 1041, OnConnectChosen)
ON_CONTROL_RANGE(BN_CLICKED, 1030, 1032, OnAttachChosen)
ON_BN_CLICKED(1028, OnUnassignClicked)
END_MESSAGE_MAP()

CKSUSBTab::CKSUSBTab() : CKSPropertyPage(IDD) {}

void CKSUSBTab::DoDataExchange(mfc::CDataExchange* pDX) {
    CKSPropertyPage::DoDataExchange(pDX);
    mfc::DDX_Radio(pDX, kAttachButtons[0], m_onAttach);
    mfc::DDX_Radio(pDX, kConnectButtons[0], m_onConnect);
    mfc::DDX_Check(pDX, kUnassign, m_unassignOnDisconnect);
}

BOOL CKSUSBTab::OnInitDialog() {
    CKSPropertyPage::OnInitDialog();
    CKSUserConfig config(false);
    m_onConnect = static_cast<int>(config.GetUSBOnConnectOption());
    m_onAttach = static_cast<int>(config.GetUSBOnAttachOption());
    m_unassignOnDisconnect = config.GetUSBDisconnectOnTermination() ? 1 : 0;
    CheckDlgButton(kUnassign, m_unassignOnDisconnect ? BST_CHECKED : BST_UNCHECKED);
    // Has to follow the three loads, or the controls would show the members' earlier values.
    UpdateData(FALSE);
    return TRUE;
}

void CKSUSBTab::OnConnectChosen(UINT nID) {
    const int value = ValueOf(kConnectButtons, nID);
    if (value < 0 || value == m_onConnect) return;   // the chosen button again changes nothing
    // The member follows each new choice, so the next click is compared with the last one and not
    // with the stored setting. Going from 0 to 2 and back to 0 leaves the page modified.
    m_onConnect = value;
    SetModified(TRUE);
}

void CKSUSBTab::OnAttachChosen(UINT nID) {
    const int value = ValueOf(kAttachButtons, nID);
    if (value < 0 || value == m_onAttach) return;
    m_onAttach = value;
    SetModified(TRUE);
}

// No comparison is needed, since each click flips an automatic check box. The new state stays in
// the control until OnApply reads it.
void CKSUSBTab::OnUnassignClicked() { SetModified(TRUE); }

BOOL CKSUSBTab::OnApply() {
    // The check box handler stores nothing, so without this call the old value of
    // m_unassignOnDisconnect would be written.
    UpdateData(TRUE);
    CKSUserConfig config(true);
    config.SetUSBOnConnectOption(static_cast<DWORD>(m_onConnect));
    config.SetUSBOnAttachOption(static_cast<DWORD>(m_onAttach));
    config.SetUSBDisconnectOnTermination(m_unassignOnDisconnect != 0);
    SetModified(FALSE);
    return TRUE;
}
