/*
 * Reports rich-edit start-up as done without doing any work.
 */
#include "platform/mfc/controls/RichEdit.h"

namespace mfc {

win::BOOL AfxInitRichEdit() { return win::TRUE; }

}  // namespace mfc
