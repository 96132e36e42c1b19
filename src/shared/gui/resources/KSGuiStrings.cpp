// The GUI library's strings, in the string table of the program that links it.
#include "platform/resources/Resources.h"

namespace {

// The product's links on the About page; product settings kept in the string table.
const win::StringResource kHomePage(2107, u"https://www.kestrova.example/");
const win::StringResource kDocumentation(2118, u"https://www.kestrova.example/docs/");
const win::StringResource kSupport(2119, u"https://www.kestrova.example/support/");
const win::StringResource kVersion(2120, u"(Version %s)");

}  // namespace
