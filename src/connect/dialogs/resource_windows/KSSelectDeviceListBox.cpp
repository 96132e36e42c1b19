/*
 * Answers tool tip requests for device rows from a map keyed by the id each row carries.
 */
#include "connect/dialogs/resource_windows/KSSelectDeviceListBox.h"

#include "platform/resources/Resources.h"
#include "platform/ui/controls/Controls.h"

namespace {

const win::StringResource kUnknownDevice(315, u"Unknown Device");

}  // namespace

CKSSelectDeviceListBox::CKSSelectDeviceListBox() { SetCheckStyle(win::BS_CHECKBOX); }

void CKSSelectDeviceListBox::GetToolTipText(int, void* itemData, CKSString& text) {
    // The id itself sits in the pointer-sized item data; nothing is pointed to.
    const auto id = static_cast<win::DWORD>(reinterpret_cast<win::DWORD_PTR>(itemData));
    if (!m_toolTips.Lookup(id, text)) text.LoadString(315);
}
