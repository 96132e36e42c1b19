/*
 * Tests the string and message tables through the calls that read them, LoadStringW and
 * FormatMessageW. Two entries at file scope are there for the whole run, and single tests add
 * their own entries in a narrower scope. Made-up handles such as 0x5000 stand for other modules,
 * serving as lookup keys.
 */
#include "platform/resources/Resources.h"

#include "platform/rt/Module.h"
#include "platform/rt/WinError.h"
#include "platform/text/FormatMessage.h"
#include "support/TempRoot.h"

#include <string>

namespace {

using win::WCHAR;

const win::StringResource kShort(7, u"seven");
const std::u16string kLong(300, u'L');
// The entry keeps a pointer into kLong, so kLong must be defined above it and never change.
const win::StringResource kLongEntry(8, kLong.c_str());

class ResourcesTest : public kes::test::TempRoot {};

TEST_F(ResourcesTest, LoadStringWCopiesCutsAndHandsOutPointers) {
    const win::HMODULE self = win::GetModuleHandleW(nullptr);
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(win::detail::ModuleOfAddress(u"a literal of this program"), self);

    WCHAR buf[400];
    struct Row {
        win::UINT id;
        int bufferMax;
        int length;
        std::u16string text;
    } rows[] = {
        {7, 400, 5, u"seven"},
        {7, 6, 5, u"seven"},
        {7, 3, 2, u"se"},
        {7, 1, 0, u""},
        {8, 400, 300, kLong},
        {8, 256, 255, std::u16string(255, u'L')},
        {7 + 0x10000, 400, 5, u"seven"},  // ids are 16-bit
    };
    for (const auto& row : rows) {
        // The filler shows how far the call wrote: the character at buf[bufferMax] must still be
        // '#'. Rows with 400 skip that check, as the index would be past the array.
        std::fill(std::begin(buf), std::end(buf), u'#');
        EXPECT_EQ(win::LoadStringW(self, row.id, buf, row.bufferMax), row.length) << row.id << "/" << row.bufferMax;
        EXPECT_EQ(std::u16string(buf), row.text) << row.id << "/" << row.bufferMax;
        if (row.bufferMax < 400) {
            EXPECT_EQ(buf[row.bufferMax], u'#');
        }
    }
    // A buffer size of 0 asks for a read-only pointer to the text itself.
    const WCHAR* direct = nullptr;
    EXPECT_EQ(win::LoadStringW(nullptr, 8, reinterpret_cast<WCHAR*>(&direct), 0), 300);
    // The same address, not just equal text, shows that nothing was copied.
    EXPECT_EQ(direct, kLong.c_str());

    EXPECT_EQ(win::LoadStringW(self, 9, buf, 400), 0);
    EXPECT_EQ(win::GetLastError(), win::ERROR_RESOURCE_NAME_NOT_FOUND);
    EXPECT_EQ(buf[0], 0);
    // A module without entries does not fall back to the program's strings, although id 7 exists
    // there.
    EXPECT_EQ(win::LoadStringW(reinterpret_cast<win::HMODULE>(0x1000), 7, buf, 400), 0);
}

TEST_F(ResourcesTest, EntriesBelongToTheirModuleAndLiveWithTheirObject) {
    auto* other = reinterpret_cast<win::HMODULE>(0x5000);
    WCHAR buf[32];
    {
        // Both entries use id 7, which kShort already holds for the program. The first lands under
        // another module, while the second hides "seven" until the scope ends.
        win::StringResource entry(other, 7, u"other module");
        win::StringResource shadow(win::GetModuleHandleW(nullptr), 7, u"shadowed");
        EXPECT_EQ(win::LoadStringW(other, 7, buf, 32), 12);
        EXPECT_EQ(win::LoadStringW(nullptr, 7, buf, 32), 8);
        EXPECT_EQ(std::u16string(buf), u"shadowed");
    }
    EXPECT_EQ(win::LoadStringW(other, 7, buf, 32), 0);
    // The length is 5 again because "seven" was only covered, not replaced.
    EXPECT_EQ(win::LoadStringW(nullptr, 7, buf, 32), 5);
    EXPECT_EQ(win::GetModuleHandleW(u"nosuch.dll"), nullptr);
    EXPECT_EQ(win::GetLastError(), win::ERROR_MOD_NOT_FOUND);
}

TEST_F(ResourcesTest, MessageTablesFeedTheMessageFormatter) {
    const win::MessageResource open(0xE0000008, u"Failed to open log file(%1), error %2.");
    const win::MessageResource other(reinterpret_cast<win::HMODULE>(0x5000), 0xE0000008, u"other module");
    const WCHAR* inserts[] = {u"C:\\a.log", u"5"};
    WCHAR buf[128];
    const win::DWORD flags = win::FORMAT_MESSAGE_FROM_HMODULE | win::FORMAT_MESSAGE_ARGUMENT_ARRAY;
    // The 45 characters are the 43 of the formatted text and the "\r\n" that the table adds.
    ASSERT_EQ(win::FormatMessageW(flags, nullptr, 0xE0000008, 0, buf, 128, reinterpret_cast<va_list*>(inserts)), 45u);
    EXPECT_EQ(std::u16string(buf), u"Failed to open log file(C:\\a.log), error 5.\r\n");
    ASSERT_GT(win::FormatMessageW(flags, reinterpret_cast<win::HMODULE>(0x5000), 0xE0000008, 0, buf, 128, nullptr), 0u);
    EXPECT_EQ(std::u16string(buf), u"other module\r\n");

    // A missing id; then the system's text for that failure, taken without its inserts.
    EXPECT_EQ(win::FormatMessageW(flags, nullptr, 0xE0000009, 0, buf, 128, reinterpret_cast<va_list*>(inserts)), 0u);
    EXPECT_EQ(win::GetLastError(), win::ERROR_MR_MID_NOT_FOUND);
    // FORMAT_MESSAGE_IGNORE_INSERTS leaves %1 and %2 in the text, so no arguments are passed.
    ASSERT_GT(win::FormatMessageW(win::FORMAT_MESSAGE_FROM_SYSTEM | win::FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                  win::ERROR_MR_MID_NOT_FOUND, 0, buf, 128, nullptr),
              0u);
    EXPECT_EQ(std::u16string(buf),
              u"The system cannot find message text for message number 0x%1 in the message file for %2.\r\n");
}

}  // namespace
