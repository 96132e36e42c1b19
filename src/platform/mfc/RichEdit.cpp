/*
 * Start-up call for rich edit controls that needs no work and reports success.
 */
#include "platform/mfc/RichEdit.h"

namespace mfc {

win::BOOL AfxInitRichEdit() { return win::TRUE; }

}  // namespace mfc
