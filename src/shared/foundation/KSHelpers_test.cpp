/*
 * Checks host-name comparison, text formatting, window placement, privileges and server look-ups.
 * The text functions need no surroundings and run as plain tests, mostly over tables of input and
 * expected result. The window, privilege and server tests build on fixtures, and set up the
 * monitors or the identity they need before they call the helper. Identities are scoped objects,
 * so an account stays in force until its block ends and the calls in between run as that account.
 */
#include "shared/foundation/KSHelpers.h"

#include "platform/security/Identity.h"
#include "platform/security/Security.h"
#include "platform/sysinfo/ComputerName.h"
#include "platform/text/Text.h"
#include "platform/ui/window/Monitor.h"
#include "platform/ui/window/Window.h"
#include "support/HeadlessWindows.h"
#include "support/TempRoot.h"

#include <string>

namespace {

using namespace win;

// The table crosses the two rules: dotted names may match by their tail in either argument order,
// while a name without a dot must match whole.
TEST(KSCompareHostNames, SuffixRuleForDottedNamesAndExactRuleOtherwise) {
    struct Case {
        const char16_t* a;
        const char16_t* b;
        // Compared for equality, so the function has to return exactly -1, 0 or 1 and not just a
        // number of the right sign.
        int result;
    } cases[] = {
        {u"pc1.corp.example.com", u"corp.example.com", 0},  // the longer ends with a dot and the shorter
        {u"corp.example.com", u"PC1.CORP.EXAMPLE.COM", 0},
        {u"pc1.corp.example.com", u"example.com", 0},       // any dotted tail counts
        {u"pc1.corp.example.com", u"rp.example.com", -1},   // no dot before the tail: whole names
        {u"PC1", u"pc1", 0},                                // no dots: only the same name, any case
        {u"pc1", u"pc1.corp.example.com", -1},
        {u"pc1.corp.example.com", u"pc1", 1},
        {u"alpha.corp", u"beta.corp", -1},
        {u"beta.corp", u"alpha.corp", 1},
        {u"a.example.com", u"b.example.org", -1},
        {u"", u"", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KSCompareHostNames(c.a, c.b), c.result) << Utf16ToUtf8(c.a) << " / " << Utf16ToUtf8(c.b);
    // Null gives 1 on either side. Swapping the arguments does not flip the sign, so null has no
    // place in a sort order.
    EXPECT_EQ(KSCompareHostNames(nullptr, u"a"), 1);
    EXPECT_EQ(KSCompareHostNames(u"a", nullptr), 1);
}

class KSCenterWindowTest : public kes::test::HeadlessWindows {};

// The primary screen decides, wherever the window was and whatever other screens there are.
TEST_F(KSCenterWindowTest, TheWindowGoesToTheMiddleOfThePrimaryScreenWithItsSize) {
    // The secondary screen comes first in the list and lies at negative x. Code that took the
    // first monitor, or the whole desktop from -1024 to 1280, would place the window elsewhere.
    ASSERT_TRUE(test::SetMonitors({{{-1024, 0, 0, 768}, {}, false}, {{0, 0, 1280, 1024}, {}, true}}));
    RegisterTestClass(u"KesCentered", DefWindowProcW);
    // The first window is 200 by 100 and must land at (540, 462). The second is 201 by 151: 1079 /
    // 2 and 873 / 2 drop their halves, so it must land at (539, 436).
    for (const RECT start : {RECT{-900, 30, -700, 130}, RECT{1000, 900, 1201, 1051}}) {
        HWND window = CreateWindowExW(0, u"KesCentered", u"", WS_POPUP | WS_VISIBLE, start.left, start.top,
                                      start.right - start.left, start.bottom - start.top, nullptr, nullptr,
                                      TestModule(), nullptr);
        ASSERT_NE(window, nullptr);
        KSCenterWindow(window);
        RECT now{};
        ASSERT_TRUE(GetWindowRect(window, &now));
        const int width = start.right - start.left, height = start.bottom - start.top;
        EXPECT_EQ(now.left, (1280 - width) / 2);
        EXPECT_EQ(now.top, (1024 - height) / 2);
        EXPECT_EQ(now.right - now.left, width);
        EXPECT_EQ(now.bottom - now.top, height);
        DestroyWindow(window);
    }
}

TEST(KSFindFirstOf, PointsAfterTheFirstCharacterOfTheSet) {
    // The slash comes before the hyphen in the text, so the result starts at "silent" and the
    // later hyphen stays in the rest. The order of the characters in the set plays no part.
    const char16_t* text = u"update.exe /silent -norestart";
    const WCHAR* after = KSFindFirstOf(text, u"/-");
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(std::u16string(after), u"silent -norestart");
    EXPECT_EQ(KSFindFirstOf(u"plain", u"/-"), nullptr);
    EXPECT_EQ(KSFindFirstOf(nullptr, u"/"), nullptr);
}

TEST(KSFormatByteSize, UnitsAndCommaGroups) {
    // The unit is chosen from the byte count before rounding: 1048575 is still below 1 MB and
    // prints as "1024.00 KB", one byte more as "1.00 MB". The same happens at 1 GB, and at 1 TB
    // the decimals give way to comma groups.
    struct Case {
        ULONGLONG bytes;
        std::u16string text;
    } cases[] = {
        {0, u"0 bytes"},
        {1023, u"1,023 bytes"},
        {1024, u"1.00 KB"},
        {1536, u"1.50 KB"},
        {1048575, u"1024.00 KB"},
        {1048576, u"1.00 MB"},
        {1073741823, u"1024.00 MB"},
        {1073741824, u"1.00 GB"},
        {1099511627775ULL, u"1024.00 GB"},
        {1099511627776ULL, u"1,024 GB"},
        {1234567ULL * 1073741824ULL, u"1,234,567 GB"},
    };
    for (const auto& c : cases) {
        CKSString text;
        KSFormatByteSize(c.bytes, text);
        EXPECT_EQ(std::u16string(text), c.text) << c.bytes;
    }
}

TEST(KSFormatBitRate, UnitsLengthsAndShortBuffers) {
    // Bytes become bits before the unit is chosen: 127.5 * 8 = 1020 stays in bps, 128 * 8 = 1024
    // is the first kbps. 134217727 * 8 is just under 2^30 and rounds up to "1024.00 Mbps".
    struct Case {
        double bytesPerSecond;
        std::u16string text;
    } cases[] = {
        {0, u"0.00 bps"},
        {127.5, u"1020.00 bps"},
        {128, u"1.00 kbps"},
        {131071, u"1023.99 kbps"},
        {131072, u"1.00 Mbps"},
        {1.5 * 131072, u"1.50 Mbps"},
        {134217727, u"1024.00 Mbps"},
    };
    for (const auto& c : cases) {
        WCHAR buffer[32] = {};
        // The returned length leaves out the terminator.
        EXPECT_EQ(KSFormatBitRate(c.bytesPerSecond, buffer, 32), static_cast<int>(c.text.size()));
        EXPECT_EQ(std::u16string(buffer), c.text);
    }
    // The length is told even when the text does not fit; nothing is written then, and a
    // buffer of exactly the length has no room for the terminator.
    WCHAR small[8] = {u'x', 0};
    // "1.00 kbps" has nine characters and so needs a buffer of ten.
    EXPECT_EQ(KSFormatBitRate(128, small, 8), 9);
    EXPECT_EQ(small[0], u'x');
    WCHAR exact[9] = {u'x', 0};
    EXPECT_EQ(KSFormatBitRate(128, exact, 9), 9);
    EXPECT_EQ(exact[0], u'x');
    // A null buffer with capacity 0 asks for the length alone.
    EXPECT_EQ(KSFormatBitRate(128, nullptr, 0), 9);
    // 2^30 bits per second and more: no unit, no text.
    EXPECT_EQ(KSFormatBitRate(134217728, small, 8), 0);
}

class KSEnablePrivilegeTest : public kes::test::TempRoot {};

TEST_F(KSEnablePrivilegeTest, HeldPrivilegesEnableOthersFail) {
    {
        // The block ends the SYSTEM identity before alice's begins, so the checks after it see her
        // privileges alone.
        test::ScopedIdentity admin(test::MakeIdentity(u"SYSTEM", 0, true));
        EXPECT_TRUE(KSEnablePrivilege(SE_DEBUG_NAME));
    }
    test::ScopedIdentity user(test::MakeIdentity(u"alice", 1000, false));
    EXPECT_FALSE(KSEnablePrivilege(SE_DEBUG_NAME));        // not held by the account
    EXPECT_TRUE(KSEnablePrivilege(SE_SHUTDOWN_NAME));      // held by users
    EXPECT_FALSE(KSEnablePrivilege(u"SeNoSuchPrivilege"));
    EXPECT_FALSE(KSEnablePrivilege(nullptr));
}

class KSServerExistsTest : public kes::test::TempRoot {};

TEST_F(KSServerExistsTest, ThisMachineExistsAnUnknownServerDoesNot) {
    const std::u16string netbios = detail::NetBiosName();
    const std::u16string unc = u"\\\\" + netbios;
    const std::u16string host = detail::HostName();
    // An ordinary account is in force before the look-ups, so the answers cannot rest on
    // administrator rights.
    test::ScopedIdentity user(test::MakeIdentity(u"carol", 1022, false));
    // The machine is found by its NetBIOS name, with and without backslashes, and by its host
    // name. An empty or null name stands for the local machine.
    for (const WCHAR* name : {netbios.c_str(), unc.c_str(), host.c_str(), u"", static_cast<const WCHAR*>(nullptr)})
        EXPECT_TRUE(KSServerExists(name)) << (name ? Utf16ToUtf8(name) : "(null)");
    for (const WCHAR* name : {u"\\\\no-such-server", u"no-such-server", u"\\\\10.255.255.1"})
        EXPECT_FALSE(KSServerExists(name)) << Utf16ToUtf8(name);
}

}  // namespace
