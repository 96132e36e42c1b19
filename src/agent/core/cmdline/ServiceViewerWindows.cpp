/*
 * Opens a box without an owner window; MessageBoxW takes the text before the caption, the reverse
 * of Show.
 */
#include "agent/core/cmdline/ServiceViewerWindows.h"

#include "platform/ui/dialogs/MessageBox.h"

void ServiceViewerWindows::Show(const win::WCHAR* caption, const win::WCHAR* text) {
    if (!m_bSilent) win::MessageBoxW(nullptr, text, caption, win::MB_ICONINFORMATION);
}
