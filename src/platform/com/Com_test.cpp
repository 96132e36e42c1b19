#include "platform/com/Com.h"
#include "platform/shell/ShellLink.h"
#include "platform/text/Text.h"
#include "support/TempRoot.h"

#include <fstream>
#include <set>
#include <string>
#include <thread>

namespace {

using namespace win;

TEST(ComGuid, TextFormsRoundTripAndBadTextsAreRefused) {
    GUID g{};
    ASSERT_EQ(CoCreateGuid(&g), S_OK);
    EXPECT_EQ(g.Data3 >> 12, 4);             // random version
    EXPECT_EQ(g.Data4[0] & 0xC0, 0x80);      // RFC 4122 variant
    WCHAR text[39];
    ASSERT_EQ(StringFromGUID2(g, text, 39), 39);
    GUID back{};
    ASSERT_EQ(CLSIDFromString(text, &back), S_OK);
    EXPECT_TRUE(IsEqualGUID(g, back));
    EXPECT_EQ(StringFromGUID2(g, text, 38), 0);

    ASSERT_EQ(StringFromGUID2(CLSID_ShellLink, text, 39), 39);
    EXPECT_EQ(std::u16string(text), u"{00021401-0000-0000-C000-000000000046}");
    ASSERT_EQ(CLSIDFromString(u"{000214f9-0000-0000-c000-000000000046}", &back), S_OK);
    EXPECT_TRUE(IsEqualIID(back, IID_IShellLinkW));
    for (const char16_t* bad : {u"000214F9-0000-0000-C000-000000000046", u"{000214F9-0000-0000-C000-00000000004}",
                                u"{000214F9-0000-0000-C000-00000000004G}", u"{000214F9+0000-0000-C000-000000000046}",
                                u""})
        EXPECT_EQ(CLSIDFromString(bad, &back), CO_E_CLASSSTRING) << Utf16ToUtf8(bad);

    std::set<std::u16string> seen;
    for (int i = 0; i < 100; ++i) {
        CoCreateGuid(&g);
        StringFromGUID2(g, text, 39);
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 100u);

    test::FailCoCreateGuid(true);
    EXPECT_TRUE(FAILED(CoCreateGuid(&g)));
    test::FailCoCreateGuid(false);
}

TEST(ComInit, PerThreadCountsAndModels) {
    std::thread([] {
        void* object = nullptr;
        EXPECT_EQ(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, &object),
                  CO_E_NOTINITIALIZED);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
        CoUninitialize();
        CoUninitialize();
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);  // all undone: a new model is fine
        CoUninitialize();
    }).join();
}

class ShellLinkTest : public kes::test::TempRoot {};

TEST_F(ShellLinkTest, SavesWhatWasSetAndAnswersOnlyItsInterfaces) {
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    IShellLinkW* link = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                               reinterpret_cast<void**>(&link)),
              S_OK);
    link->SetPath(u"C:\\Program Files\\Kestrova\\KestrovaConnect.exe");
    link->SetArguments(u"-x");
    link->SetDescription(u"Kestrova Connect");
    link->SetIconLocation(u"C:\\icons\\k.ico", 2);
    IPersistFile* file = nullptr;
    ASSERT_EQ(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)), S_OK);
    void* none = nullptr;
    EXPECT_EQ(link->QueryInterface(GUID{1, 2, 3, {4}}, &none),
              E_NOINTERFACE);
    ASSERT_EQ(file->Save(u"C:\\k.lnk", TRUE), S_OK);
    EXPECT_EQ(file->Release(), 1u);
    EXPECT_EQ(link->Release(), 0u);
    std::ifstream in(RootPath() + "/drive_c/k.lnk");
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("Target=C:\\Program Files\\Kestrova\\KestrovaConnect.exe\r\n"), std::string::npos);
    EXPECT_NE(text.find("Arguments=-x\r\n"), std::string::npos);
    EXPECT_NE(text.find("IconLocation=C:\\icons\\k.ico\r\nIconIndex=2\r\n"), std::string::npos);
    void* object = nullptr;
    EXPECT_EQ(CoCreateInstance(GUID{1, 2, 3, {4}}, nullptr, CLSCTX_ALL, IID_IUnknown, &object), REGDB_E_CLASSNOTREG);
    CoUninitialize();
}

}  // namespace
