// The device list's rows: a check list box whose every row is one USB device (item data its
// id), with a tool tip per row saying the device's state and description.
#pragma once
#include "connect/dialogs/KSListBox.h"
#include "platform/mfc/controls/CheckListBox.h"
#include "shared/foundation/KSMap.h"
#include "shared/foundation/KSString.h"

class CKSSelectDeviceListBox : public CKSListBox<mfc::CCheckListBox> {
public:
    CKSSelectDeviceListBox();

    // The text kept for the row's device, or "Unknown Device".
    void GetToolTipText(int row, void* itemData, CKSString& text) override;

    // Tool tip texts by device id.
    CKSMap<win::DWORD, CKSString> m_toolTips{10};
};
