// The application's services to the main dialog and the option pages: broker messages and
// the hot keys.
#include "connect/main/KSKestrovaConnectDlg_test.h"

#include "platform/rt/WinError.h"
#include "platform/ui/input/HotKey.h"
#include "platform/ui/dialogs/MessageBox.h"
#include "shared/broker/records/KSMessage.h"

using namespace win;

namespace {

// Drives the application object's services through a live main dialog and reads the results back
// from outside: recorded message boxes, the scripted dialogs' calls, the log, and probing
// registrations for the hot keys. The tests begin with MakeDialog, which makes the application and
// the scripted dialogs when there are none yet and waits for the start-up thread to end. What the
// start-up itself left behind, a box or a registered key, therefore exists before a test takes its
// own measurements.
class ApplicationServices : public kes::test::MainDialogTest {};

TEST_F(ApplicationServices, APlainMessageIsABoxAndAnEmptyOneNothing) {
    CKSKestrovaConnectDlg& dialog = MakeDialog();
    // The start-up's own box (no broker address) came before.
    const std::size_t before = test::MessageBoxRecords().size();
    ASSERT_TRUE(test::WriteAnswerScript({{u"Kestrova Connect", u"OK"}, {u"Notice", u"OK"}}));
    CKSMessage message;
    message.m_kind = CKSMessage::KIND_TEXT;
    m_app->DisplayMessage(&dialog, message, false, false, nullptr, nullptr);  // no text
    message.m_text = u"Maintenance tonight";
    m_app->DisplayMessage(&dialog, message, false, false, nullptr, nullptr);
    message.m_caption = u"Notice";
    m_app->DisplayMessage(&dialog, message, false, false, nullptr, nullptr);
    auto boxes = test::MessageBoxRecords();
    // The box records accumulate, so those counted in before are dropped. Three calls leave two
    // boxes, because the message without text returns before it shows anything.
    boxes.erase(boxes.begin(), boxes.begin() + static_cast<std::ptrdiff_t>(before));
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].caption, u"Kestrova Connect");
    EXPECT_EQ(boxes[0].text, u"Maintenance tonight");
    EXPECT_EQ(boxes[1].caption, u"Notice");
    EXPECT_FALSE(m_app->m_bMessageOpen.load());
}

TEST_F(ApplicationServices, AnHtmlOrUrlMessageGoesToTheMessageWindow) {
    CKSKestrovaConnectDlg& dialog = MakeDialog();
    CKSMessage message;
    message.m_kind = CKSMessage::KIND_URL;
    message.m_text = u"https://broker.example/notice";
    message.m_width = 400;
    message.m_height = 300;
    m_app->DisplayMessage(&dialog, message, true, true, nullptr, u"DisplayMsgWP");
    const auto calls = m_dialogs->Calls("displayMessage");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].runs, 1);
    std::string given;
    for (const auto& [name, value] : calls[0].given) given += name + "=" + value + ";";
    EXPECT_NE(given.find("https://broker.example/notice"), std::string::npos) << given;
    EXPECT_NE(given.find("Kestrova Connect"), std::string::npos) << given;   // the caption's default
    EXPECT_EQ(Count("Load message from URL"), 1) << Log();
    EXPECT_EQ(Count("Display html message, width(400), height(300)"), 1) << Log();
}

TEST_F(ApplicationServices, NewHotKeysAreStoredAndTakeOverTheRegistrations) {
    CKSKestrovaConnectDlg& dialog = MakeDialog();
    IKSOptionsHost& host = *m_app;
    const HWND window = dialog.GetSafeHwnd();
    // The start registered the defaults.
    EXPECT_FALSE(RegisterHotKey(window, 999, MOD_CONTROL | MOD_SHIFT, 'C'));
    host.SetHotkeys(u"K:O:M:L:X");
    EXPECT_EQ(std::u16string(m_app->m_settings.m_userConfig.GetHotkeys()), u"K:O:M:L:X");
    EXPECT_EQ(m_app->m_hotkeys.GetAt(0).m_key, u'K');
    // A combination can be held by one registration at a time, so success here proves that
    // SetHotkeys released the old key. The probe is unregistered at once to leave the combination
    // free again.
    EXPECT_TRUE(RegisterHotKey(window, 999, MOD_CONTROL | MOD_SHIFT, 'C'));  // given back
    EXPECT_TRUE(UnregisterHotKey(window, 999));
    EXPECT_FALSE(RegisterHotKey(window, 999, MOD_CONTROL | MOD_SHIFT, 'K'));
    EXPECT_EQ(GetLastError(), ERROR_HOTKEY_ALREADY_REGISTERED);
}

}  // namespace
