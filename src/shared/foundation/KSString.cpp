#include "shared/foundation/KSString.h"
