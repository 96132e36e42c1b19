// Every text of the client's dialogs (every login, prompt, option page and list window) fits its control in the dialog font.
#include "platform/ui/dialogs/TemplateFitTest.h"
#include "support/HeadlessWindows.h"

#include <gtest/gtest.h>

namespace kes::test {
namespace {

class TemplateFit : public HeadlessWindows {};

TEST_F(TemplateFit, EveryTemplateTextFitsItsControl) {
    int templates = 0;
    const std::vector<std::string> clipped = win::test::ClippedTemplateTexts(nullptr, &templates);
    EXPECT_GT(templates, 0);
    for (const std::string& c : clipped) ADD_FAILURE() << c;
}

}  // namespace
}  // namespace kes::test
