/*
 * The default viewer ignores both texts, so showing a message has no effect.
 */
#include "agent/core/cmdline/ServiceViewer.h"

void ServiceViewer::Show(const win::WCHAR*, const win::WCHAR*) {}
