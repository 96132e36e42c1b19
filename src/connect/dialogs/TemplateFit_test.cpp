// Every text of the client's dialogs (every login, prompt, option page and list window) fits its control in the dialog font.
// The test itself (TemplateFit.EveryTemplateTextFitsItsControl) is the header's.
#include "platform/ui/dialogs/TemplateFitTest.h"
