// One installed viewer found by the client's viewer discovery. The broker communicator keeps a
// list of them and sends the first three texts; the path stays on this machine.
#pragma once
#include "shared/foundation/KSString.h"

struct KSVIEWERINFO {
    CKSString name;     // the viewer's name
    CKSString type;     // its protocol name; SetViewerPath matches on it exactly
    CKSString version;
    CKSString path;
};
