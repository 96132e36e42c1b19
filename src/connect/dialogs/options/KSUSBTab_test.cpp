/*
 * Shows the USB page in a sheet, clicks its buttons by id and checks the modified mark and the
 * registry values. The first test covers loading and repeated clicks, the second what OnApply
 * stores.
 */
#include "connect/dialogs/options/KSUSBTab.h"

#include "connect/dialogs/options/OptionsPage_test.h"
#include "platform/registry/Registry.h"
#include "shared/foundation/KSUserConfig.h"

namespace kes::test {
namespace {

using namespace win;

class KSUSBTabTest : public OptionsPageTest<CKSUSBTab> {
protected:
    // Reads the registry directly instead of asking CKSUserConfig, so the value's name and its
    // REG_DWORD type are checked too. A missing key or value gives false.
    static bool Stored(const char16_t* name, DWORD* value) {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Kestrova\\Kestrova Connect", 0, KEY_READ, &key) !=
            ERROR_SUCCESS)
            return false;
        DWORD size = sizeof *value, type = 0;
        const LSTATUS status = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
        RegCloseKey(key);
        return status == ERROR_SUCCESS && type == REG_DWORD;
    }
};

TEST_F(KSUSBTabTest, TheChosenRadioClickedAgainMarksNothing) {
    {
        // Stored before Show, because the page reads its settings while it is being created.
        CKSUserConfig config(true);
        config.SetUSBOnConnectOption(1);
        config.SetUSBOnAttachOption(2);
    }
    Show();
    EXPECT_TRUE(Checked(1035));
    EXPECT_TRUE(Checked(1032));
    EXPECT_TRUE(Checked(1028));   // unassign on disconnect by default
    EXPECT_TRUE(Picture(m_sheet->m_hWnd, "usb-146.png"));
    Click(1035);
    Click(1032);
    EXPECT_FALSE(m_page->m_bModified);
    Click(1030);
    EXPECT_TRUE(m_page->m_bModified);
}

TEST_F(KSUSBTabTest, ApplyWritesAllThreeEvenWhenOneChanged) {
    Show();
    Click(1038);
    ASSERT_TRUE(m_page->m_bModified);
    EXPECT_TRUE(m_page->OnApply());
    EXPECT_FALSE(m_page->m_bModified);
    // 9 is none of the expected results, so a value that was not really read cannot pass.
    DWORD connect = 9, attach = 9, unassign = 9;
    ASSERT_TRUE(Stored(u"USBOnConnectOption", &connect));
    ASSERT_TRUE(Stored(u"USBOnAttachOption", &attach));
    ASSERT_TRUE(Stored(u"USBDisconnectOnTermination", &unassign));
    EXPECT_EQ(connect, 2u);
    EXPECT_EQ(attach, 0u);
    EXPECT_EQ(unassign, 1u);

    // The box started ticked, so this click unticks it and the stored 1 becomes 0.
    Click(1028);
    EXPECT_TRUE(m_page->m_bModified);
    EXPECT_TRUE(m_page->OnApply());
    ASSERT_TRUE(Stored(u"USBDisconnectOnTermination", &unassign));
    EXPECT_EQ(unassign, 0u);
}

}  // namespace
}  // namespace kes::test
