// What the viewer classes read of the client application: its settings (viewer paths, install
// folders) and its program log (discovery puts its trace level back after each probe). The
// application hands over its own at start, so a path set on the viewers page is seen at once.
#pragma once
#include "shared/foundation/KSConnectConfig.h"

class CKSLog;

void KSSetViewerSettings(CKSConnectConfig* settings, CKSLog* log);
// The application's settings; until it has handed them over, a settings object of our own.
CKSConnectConfig& KSGetViewerSettings();
// The application's log, or null.
CKSLog* KSGetViewerLog();
