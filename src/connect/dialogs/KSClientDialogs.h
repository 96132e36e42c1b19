// The process's one set of dialog makers.
#pragma once
#include "connect/dialogs/IKSClientDialogs.h"

// The process's set; null until one is installed.
IKSClientDialogs* KSGetClientDialogs();
// Installs a set (borrowed; the caller keeps it alive while installed) and answers the one it
// replaces.
IKSClientDialogs* KSSetClientDialogs(IKSClientDialogs* dialogs);
