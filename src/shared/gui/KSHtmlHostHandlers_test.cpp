// The host's default answers that callers rely on: the option key in task memory, out pointers
// cleared, and the page's message box answered through the result.
#include "shared/gui/KSHtmlHostHandlers.h"

#include "platform/com/Com.h"
#include "platform/ui/dialogs/MessageBox.h"
#include "platform/ui/window/ModalTest.h"
#include "support/HeadlessWindows.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

namespace {

using namespace win;

// The base has a protected destructor and can't be a local variable, so the tests need a derived
// class.
class Host : public CKSHtmlHostHandlers {
public:
    explicit Host(DWORD flags) : CKSHtmlHostHandlers(flags) {}
};

class KSHtmlHostHandlersTest : public kes::test::HeadlessWindows {};

TEST_F(KSHtmlHostHandlersTest, TheOptionKeyPathIsKestrovasInTaskMemory) {
    Host host(0);
    // Null at first, so the check below shows that the call stored a pointer.
    LPOLESTR key = nullptr;
    ASSERT_EQ(host.GetOptionKeyPath(&key, 0), S_OK);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(std::u16string(key), u"Software\\Kestrova");
    CoTaskMemFree(key);
    // Without a place for the pointer the call must fail before it allocates memory that nobody
    // could free.
    EXPECT_EQ(host.GetOptionKeyPath(nullptr, 0), E_INVALIDARG);
}

TEST_F(KSHtmlHostHandlersTest, HostInfoCarriesTheFlagsAndOutPointersAreCleared) {
    Host host(0x40004);
    // Filled with values other than the expected ones, so a field the host failed to write would
    // show up.
    DOCHOSTUIINFO info{sizeof info, 0xFFFF, 2, nullptr, nullptr};
    EXPECT_EQ(host.GetHostInfo(&info), S_OK);
    EXPECT_EQ(info.dwFlags, 0x40004u);
    EXPECT_EQ(info.dwDoubleClick, DOCHOSTUIDBLCLK_DEFAULT);

    // A made-up pointer that is only compared, never followed; it shows that the call really
    // writes null.
    IDispatch* external = reinterpret_cast<IDispatch*>(1);
    EXPECT_EQ(host.GetExternal(&external), E_NOTIMPL);
    EXPECT_EQ(external, nullptr);
    IDataObject* replacement = reinterpret_cast<IDataObject*>(1);
    EXPECT_EQ(host.FilterDataObject(nullptr, &replacement), E_NOTIMPL);
    EXPECT_EQ(replacement, nullptr);
}

TEST_F(KSHtmlHostHandlersTest, ShowMessageShowsThePagesBoxWithoutOwnerAndReturnsItsAnswer) {
    Host host(0);
    std::optional<win::test::ModalFacts> facts;
    // ShowMessage blocks this thread until the box is answered, so a second thread has to wait for
    // the box, read it and press its button.
    std::thread answer([&] {
        if (HWND box = win::test::WaitForModal(60000)) {
            facts = win::test::ReadModal(box);
            win::test::PressButton(box, IDCANCEL);
        }
    });
    // Arrays and not literals, because the parameters are pointers to writable text.
    char16_t text[] = u"Leave the page?", caption[] = u"Message from webpage";
    // Zero is no button's id, so IDCANCEL below can only have come from the box.
    LRESULT result = 0;
    EXPECT_EQ(host.ShowMessage(nullptr, text, caption, MB_OKCANCEL | MB_ICONQUESTION, nullptr, 0, &result), S_OK);
    // Joined before facts is read, as the other thread writes it, and before an ASSERT can leave
    // the test, since destroying a thread that is still joinable ends the program.
    answer.join();
    EXPECT_EQ(result, IDCANCEL);
    ASSERT_TRUE(facts.has_value());
    EXPECT_EQ(facts->text, u"Leave the page?");
    EXPECT_EQ(facts->caption, u"Message from webpage");
    EXPECT_EQ(facts->owner, nullptr);
}

}  // namespace
