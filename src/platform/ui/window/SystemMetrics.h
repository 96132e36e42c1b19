// System metrics of a Windows 10 desktop at 96 dpi, the screens taken from the monitors, and the
// system parameters the system reads or sets.
#pragma once
#include "platform/ui/input/InputDefs.h"

namespace win {

// 0 for an index without a value, as on Windows.
int GetSystemMetrics(int index);
// SPI_GETWORKAREA (the primary monitor's), SPI_GET/SETFOREGROUNDLOCKTIMEOUT (per user, in
// "Control Panel\Desktop" of the user's hive; SPIF_SENDCHANGE broadcasts WM_SETTINGCHANGE), the
// mouse hover parameters and SPI_GETWHEELSCROLLLINES. Other actions fail with
// ERROR_INVALID_PARAMETER.
BOOL SystemParametersInfoW(UINT action, UINT uiParam, LPVOID pvParam, UINT winIni);
UINT GetDoubleClickTime();

}  // namespace win
