// The Windows setup state, which decides whether a domain join or a registration must wait.
#pragma once
#include "shared/foundation/KSString.h"

// The "ImageState" text of the setup key; empty (and an ERR line) when it cannot be read.
CKSString& GetImageState(CKSString& state);

// True unless the setup state reads IMAGE_STATE_COMPLETE (any case); true too when it cannot be
// read. A state that was read is copied into `state` when one is given.
bool IsImageStateIncomplete(CKSString* state = nullptr);
