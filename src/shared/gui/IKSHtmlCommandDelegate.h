// One page command an HTML dialog's owner offers: the page names it in a "local_command="
// address and the dialog runs it with the command's value.
#pragma once
#include "shared/foundation/KSString.h"

class IKSHtmlCommandDelegate {
public:
    // Runs the command with its value text (empty when the page gave none).
    virtual bool Execute(const CKSString& value) = 0;
    // The name the page uses for it.
    virtual CKSString GetName() const = 0;

protected:
    ~IKSHtmlCommandDelegate() = default;  // owned by whoever made it, never deleted through this
};
