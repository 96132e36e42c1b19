/*
 * Checks the id tables as their users get them: the order of the rows, some known names and some
 * rows at the ends. The order checks compare neighbouring rows strictly, which also proves that no
 * id stands twice.
 */
#include "shared/devices/KSUSBIdTables.h"

#include "platform/text/Text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(USBIdTables, ProductAndVendorRowsComeFromTheUsbIdList) {
    int count = 0;
    const KSUSBPRODUCT* products = KSGetUSBProductTable(&count);
    ASSERT_GT(count, 0);
    EXPECT_EQ(products[0].vendorId, 0x0001u);
    EXPECT_EQ(products[0].productId, 0x7778u);
    EXPECT_EQ(std::u16string(products[0].name), u"Counterfeit flash drive [Kingston]");
    bool trademark = false;
    for (int i = 1; i < count; ++i) {
        // Vendor first, then product: 0x0001:0x7778 may stand before 0x0002:0x0001, but not before
        // a second 0x0001:0x7778, since both comparisons are strict.
        const bool ordered = products[i - 1].vendorId < products[i].vendorId ||
                             (products[i - 1].vendorId == products[i].vendorId &&
                              products[i - 1].productId < products[i].productId);
        ASSERT_TRUE(ordered) << "row " << i;  // sorted, no pair twice
        // Names as written in the list, outside ASCII too.
        if (products[i].vendorId == 0x045E && products[i].productId == 0x000E)
            trademark = std::u16string(products[i].name) == u"SideWinder\u00AE Freestyle Pro";
    }
    // The flag stays false when the row is absent too, so this checks both that the row exists and
    // that its non-ASCII sign was kept.
    EXPECT_TRUE(trademark);

    const KSUSBVENDOR* vendors = KSGetUSBVendorTable(&count);
    ASSERT_GT(count, 0);
    EXPECT_EQ(std::u16string(vendors[0].name), u"Fry's Electronics");
    EXPECT_EQ(vendors[count - 1].vendorId, 0xFFEEu);
    EXPECT_EQ(std::u16string(vendors[count - 1].name), u"FNK Tech");
    for (int i = 1; i < count; ++i) ASSERT_LT(vendors[i - 1].vendorId, vendors[i].vendorId) << "row " << i;
}

TEST(USBIdTables, TheClassTableHasItsEighteenRowsInOrder) {
    int count = 0;
    const KSUSBCLASS* classes = KSGetUSBClassTable(&count);
    ASSERT_EQ(count, 18);
    // A sample of the eighteen rows, each looked for by code and name together, so a name that
    // moved to another code fails.
    const struct {
        win::DWORD code;
        const char16_t* name;
    } some[] = {{0x01, u"Audio"}, {0x03, u"Human Interface Device"}, {0x08, u"Mass Storage"},
                {0x0B, u"Chip/SmartCard"}, {0x58, u"Xbox"}, {0xE0, u"Wireless"}, {0xFF, u"Vendor Specific Class"}};
    for (const auto& row : some) {
        bool found = false;
        for (int i = 0; i < count; ++i)
            found = found || (classes[i].classCode == row.code && std::u16string(classes[i].name) == row.name);
        EXPECT_TRUE(found) << win::Utf16ToUtf8(row.name);
    }
    for (int i = 1; i < count; ++i) EXPECT_LT(classes[i - 1].classCode, classes[i].classCode);
    EXPECT_EQ(classes[0].classCode, 0x01u);
    EXPECT_EQ(classes[17].classCode, 0xFFu);
}

}  // namespace
