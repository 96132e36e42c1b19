// The invitee box of the invite window: a plain combo box, completed by its dialog.
#pragma once
#include "platform/mfc/controls/ComboBox.h"

class InviteComboBox : public mfc::CComboBox {};
