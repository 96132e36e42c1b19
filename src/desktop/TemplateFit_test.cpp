// Every text of the session program's dialogs fits its control in the dialog font.
// The test itself (TemplateFit.EveryTemplateTextFitsItsControl) is the header's.
#include "platform/ui/dialogs/TemplateFitTest.h"
