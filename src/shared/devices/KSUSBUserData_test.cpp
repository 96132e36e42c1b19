#include "shared/devices/KSUSBUserData.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(USBUserData, ToStringJoinsTheValuesInTheMapsOrder) {
    CKSUSBUserData data;
    EXPECT_EQ(std::u16string(data.ToString()), u"");
    // Keys 1 and 2 share a bucket (the last added first); 16 is in the next one.
    data.m_values[1] = u"session";
    data.m_values[2] = u"resource";
    data.m_values[16] = u"x";
    EXPECT_EQ(std::u16string(data.ToString()), u"resource,session,x");
    EXPECT_EQ(std::u16string(data.m_text), u"resource,session,x");
    data.m_values.RemoveKey(2);
    EXPECT_EQ(std::u16string(data.ToString()), u"session,x");
}

}  // namespace
