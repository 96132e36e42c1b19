/*
 * Checks the text of all twelve states by plain number, so a shuffled table fails. 12, the first
 * number past the table, and the largest DWORD must both give "Unknown".
 */
#include "shared/devices/KSUSBDeviceState.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(USBDeviceState, EveryStateHasItsText) {
    const struct {
        win::DWORD state;
        const char16_t* name;
    } cases[] = {{0, u"Plugged In"},     {1, u"No Driver"},     {2, u"Sharing"},         {3, u"ReadyToShare"},
                 {4, u"Redirected"},     {5, u"Shared Unplugged"}, {6, u"Connected"},    {7, u"Disconnecting"},
                 {8, u"Not Available"},  {9, u"Inactive"},      {10, u"Not Shared"},     {11, u"Unsharing"},
                 {12, u"Unknown"},       {0xFFFFFFFFu, u"Unknown"}};
    for (const auto& c : cases) EXPECT_EQ(std::u16string(KSUSBDeviceStateName(c.state)), c.name) << c.state;
}

}  // namespace
