// The account choice: none cancels and one is taken unseen; with several, Login waits for a
// row, which a click or a double click chooses, run modally on a worker as the login does.
#include "connect/dialogs/login/KSSelectCertificateDlg.h"

#include "platform/gdi/Gdi.h"
#include "platform/ui/input/InputTest.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/ModalTest.h"
#include "platform/ui/controls/StdControls.h"
#include "platform/ui/window/Window.h"
#include "support/HeadlessWindows.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

using namespace win;

constexpr DWORD kModalBound = 20000;

// Ids follow the row order: row 0 is 7001, row 1 is 7002 and row 2 is 7003. The count must not
// exceed 3, the number of names.
CKSList<_KSAcceptedCertificate> Certificates(int count) {
    CKSList<_KSAcceptedCertificate> list;
    const char16_t* names[] = {u"Alice Quill (Finance)", u"Alice Quill (Admin)", u"A. Quill (Lab)"};
    for (int i = 0; i < count; ++i) {
        _KSAcceptedCertificate certificate;
        certificate.m_id = 7001 + i;
        certificate.m_displayName = names[i];
        list.AddTail(certificate);
    }
    return list;
}

// The dialog's modal run on a worker thread of its own, as the login job runs it.
class ModalRun {
public:
    // The worker starts inside the constructor, so m_acceptedCertificates must be set before a
    // ModalRun is made, and the dialog must outlive it.
    explicit ModalRun(CKSSelectCertificateDlg& dlg)
        : m_thread([this, &dlg] {
              // The result is stored before m_done, so whoever sees m_done true also reads the
              // final result.
              m_result = dlg.DoModal();
              m_done = true;
          }) {}
    // A failed ASSERT leaves the test with the dialog still open, and join would then wait for
    // good. The loop cancels whatever modal window it finds, for at most 100 rounds, until the
    // worker reports that it is done.
    ~ModalRun() {
        for (int i = 0; i < 100 && !m_done; ++i)
            if (HWND open = test::WaitForModal(100)) EndDialog(open, IDCANCEL);
        m_thread.join();
    }
    bool Wait() { return kes::test::WaitUntil([this] { return m_done.load(); }, std::chrono::seconds(20)); }
    // Holds -1 until DoModal returns, so it is read after Wait has succeeded.
    INT_PTR Result() const { return m_result; }

private:
    std::atomic<INT_PTR> m_result{-1};
    std::atomic<bool> m_done{false};
    // Declared last because members are initialised in order: m_result and m_done must exist
    // before the worker writes to them.
    std::thread m_thread;
};

// The row's centre on the screen, once the window is up where input can reach it.
POINT RowCentre(HWND dialog, int row) {
    kes::test::WaitUntil([&] { return IsWindowVisible(dialog) != FALSE; }, std::chrono::seconds(10));
    HWND list = GetDlgItem(dialog, CKSSelectCertificateDlg::IDC_CERTIFICATES);
    RECT item{};
    // The rectangle comes back in the list's client coordinates, while the mouse input needs
    // screen coordinates, hence the ClientToScreen below.
    SendMessageW(list, LB_GETITEMRECT, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
    POINT centre{(item.left + item.right) / 2, (item.top + item.bottom) / 2};
    ClientToScreen(list, &centre);
    return centre;
}

// False also stands for a dialog that could not be read or has no IDOK control.
bool OkEnabled(HWND dialog) {
    auto facts = test::ReadModal(dialog);
    if (!facts) return false;
    for (const auto& control : facts->controls)
        if (control.id == IDOK) return control.enabled;
    return false;
}

class SelectCertificate : public kes::test::HeadlessWindows {};

TEST_F(SelectCertificate, NoneCancelsAndOneIsTakenWithoutAWindow) {
    {
        // The two empty cases run on the test's own thread, since DoModal has to come back there
        // without input. The single-entry case goes through ModalRun, whose Wait gives up after 20
        // seconds.
        CKSSelectCertificateDlg dlg(nullptr);
        EXPECT_EQ(dlg.DoModal(), IDCANCEL);   // no list at all
        EXPECT_EQ(dlg.m_chosenId, 0);
    }
    {
        const auto none = Certificates(0);
        CKSSelectCertificateDlg dlg(nullptr);
        dlg.m_acceptedCertificates = &none;
        EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    }
    {
        const auto one = Certificates(1);
        CKSSelectCertificateDlg dlg(nullptr);
        dlg.m_acceptedCertificates = &one;
        ModalRun run(dlg);
        ASSERT_TRUE(run.Wait());
        EXPECT_EQ(run.Result(), IDOK);
        EXPECT_EQ(dlg.m_chosenId, 7001);
    }
}

TEST_F(SelectCertificate, LoginWaitsForARowAndAClickChoosesIt) {
    const auto three = Certificates(3);
    CKSSelectCertificateDlg dlg(nullptr);
    dlg.m_acceptedCertificates = &three;
    ModalRun run(dlg);
    HWND dialog = test::WaitForModal(kModalBound);
    ASSERT_NE(dialog, nullptr);
    auto facts = test::ReadModal(dialog);
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->caption, u"Select Account");
    HWND list = GetDlgItem(dialog, CKSSelectCertificateDlg::IDC_CERTIFICATES);
    EXPECT_EQ(SendMessageW(list, LB_GETCOUNT, 0, 0), 3);
    EXPECT_FALSE(OkEnabled(dialog));
    EXPECT_FALSE(test::PressButton(dialog, IDOK));   // disabled: nothing happens

    const POINT second = RowCentre(dialog, 1);
    test::Click(second.x, second.y);
    // The click is handled on the dialog's thread, so the button's state is polled instead of read
    // once.
    ASSERT_TRUE(kes::test::WaitUntil([&] { return OkEnabled(dialog); }, std::chrono::seconds(10)));
    // This extra picture is written just when the variable is set; the one under RootPath is part
    // of the test.
    if (const char* dir = std::getenv("KES_PICTURE_DIR")) test::WriteWindowPng(dialog, std::string(dir) + "/select-account.png");
    ASSERT_TRUE(test::WriteWindowPng(dialog, RootPath() + "/select-account.png"));
    ASSERT_TRUE(test::PressButton(dialog, IDOK));
    ASSERT_TRUE(run.Wait());
    EXPECT_EQ(run.Result(), IDOK);
    EXPECT_EQ(dlg.m_chosenId, 7002);
}

TEST_F(SelectCertificate, ADoubleClickLogsInAndCancelChoosesNothing) {
    const auto three = Certificates(3);
    {
        CKSSelectCertificateDlg dlg(nullptr);
        dlg.m_acceptedCertificates = &three;
        ModalRun run(dlg);
        HWND dialog = test::WaitForModal(kModalBound);
        ASSERT_NE(dialog, nullptr);
        const POINT third = RowCentre(dialog, 2);
        test::DoubleClick(third.x, third.y);
        ASSERT_TRUE(run.Wait());
        EXPECT_EQ(run.Result(), IDOK);
        EXPECT_EQ(dlg.m_chosenId, 7003);
    }
    {
        // A new dialog is needed here, because m_chosenId stays in the object and the earlier one
        // holds 7003. No row is clicked before the cancel, so the id remains 0.
        CKSSelectCertificateDlg dlg(nullptr);
        dlg.m_acceptedCertificates = &three;
        ModalRun run(dlg);
        HWND dialog = test::WaitForModal(kModalBound);
        ASSERT_NE(dialog, nullptr);
        ASSERT_TRUE(test::PressButton(dialog, IDCANCEL));
        ASSERT_TRUE(run.Wait());
        EXPECT_EQ(run.Result(), IDCANCEL);
        EXPECT_EQ(dlg.m_chosenId, 0);
    }
}

}  // namespace
