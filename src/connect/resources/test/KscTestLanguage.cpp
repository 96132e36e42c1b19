// A language library for the tests: the program's title in another language, under the same id.
#include "platform/resources/Resources.h"

namespace {
const win::StringResource kAppTitle(57344, u"Kestrova Connect (Testsprache)");
}  // namespace
