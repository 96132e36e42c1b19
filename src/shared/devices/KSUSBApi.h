// The outside USB redirector: where its service lives and which version it is.
#pragma once
#include "shared/foundation/KSVersion.h"

// True when the redirector service's executable is found (the service's "ImagePath", else
// "ksusbredirectorsrv.exe" in the system folder); the version, when asked for, then gets its
// file version (zeros when that cannot be read). False leaves the version as it was.
bool KSGetUSBRedirectorVersion(CKSVersion* version);
