// The command delegates of an HTML dialog by page-command name (case matters): values are
// IKSHtmlCommandDelegate pointers, owned with the table by the dialog's owner; the dialog only
// looks names up.
#pragma once
#include "shared/foundation/KSMapStringToPtr.h"
#include "shared/gui/IKSHtmlCommandDelegate.h"

class CKSHtmlDelegateTable : public CKSMapStringToPtr {
public:
    using CKSMapStringToPtr::CKSMapStringToPtr;
};
