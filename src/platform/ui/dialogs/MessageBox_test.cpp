/*
 * Tests MessageBoxW along both of its ways. The first fixture lets boxes answer themselves and
 * compares the records and standard error with what was passed in. The second has real dialogs: a
 * worker thread blocks in MessageBoxW while the test thread finds the box, reads it and presses
 * its buttons. The last test runs the box on its own thread and destroys it through a hook. The
 * expected record counts need a record file that is empty when a test starts.
 */
#include "platform/ui/dialogs/MessageBox.h"

#include "platform/process/Process.h"
#include "platform/rt/WinError.h"
#include "platform/ui/controls/Controls.h"
#include "platform/ui/window/Hook.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/ModalTest.h"
#include "platform/ui/window/Monitor.h"
#include "platform/ui/window/Window.h"
#include "support/HeadlessWindows.h"
#include "support/TempRoot.h"
#include "support/WaitUntil.h"

#include <atomic>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace win;

namespace {

// These tests call MessageBoxW on the test thread with nobody to press a button, so they depend on
// it answering at once.
class MessageBoxTest : public kes::test::TempRoot {};

TEST_F(MessageBoxTest, RecordsEveryBoxAsShownAndAnswersItsDefaultButton) {
    // An invented handle will do, since a box that is not shown uses its owner just as a number
    // for the record.
    const HWND owner = reinterpret_cast<HWND>(static_cast<ULONG_PTR>(0x1234));
    struct Case {
        HWND owner;
        LPCWSTR text;
        LPCWSTR caption;
        UINT type;
        // From here on the fields are expectations: what the record must give back, and the
        // returned id.
        std::u16string recordedText;
        std::u16string recordedCaption;
        int answer;
    };
    // The answers follow the default button bits: Yes/No without any takes the first button,
    // IDYES, and MB_DEFBUTTON3 in Yes/No/Cancel takes index 2, IDCANCEL. Null texts come back as
    // an empty text and the caption "Error".
    const Case cases[] = {
        {nullptr, u"Kestrova Agent is started", u"KestrovaAgent", MB_ICONINFORMATION, u"Kestrova Agent is started",
         u"KestrovaAgent", IDOK},
        // Line feeds, tabs and backslashes stay inside one record.
        {owner, u"/start - run\n\n/help\tor \\?", u"Cap\ttion", MB_YESNO | MB_ICONQUESTION,
         u"/start - run\n\n/help\tor \\?", u"Cap\ttion", IDYES},
        {nullptr, u"second", u"Cap", MB_YESNOCANCEL | MB_DEFBUTTON3, u"second", u"Cap", IDCANCEL},
        {nullptr, nullptr, nullptr, MB_OK, u"", u"Error", IDOK},
    };
    testing::internal::CaptureStderr();
    for (const Case& c : cases) EXPECT_EQ(MessageBoxW(c.owner, c.text, c.caption, c.type), c.answer);
    const std::string err = testing::internal::GetCapturedStderr();

    const auto records = test::MessageBoxRecords();
    ASSERT_EQ(records.size(), std::size(cases));
    for (std::size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(records[i].text, cases[i].recordedText);
        EXPECT_EQ(records[i].caption, cases[i].recordedCaption);
        EXPECT_EQ(records[i].style, cases[i].type);
        EXPECT_EQ(records[i].owner, reinterpret_cast<ULONG_PTR>(cases[i].owner));
        EXPECT_EQ(records[i].answer, cases[i].answer);
        EXPECT_EQ(records[i].processId, GetCurrentProcessId());
    }
    // Standard error has the texts unescaped, so the line feeds and the tab appear as they are, in
    // the order of the calls.
    EXPECT_EQ(err, "KestrovaAgent: Kestrova Agent is started\n"
                   "Cap\ttion: /start - run\n\n/help\tor \\?\n"
                   "Cap: second\n"
                   "Error: \n");
}

TEST_F(MessageBoxTest, BoxesOfAnotherProcessAreReadThroughTheRoot) {
    EXPECT_TRUE(test::MessageBoxRecords().empty());
    // The child inherits the root and so appends to the same record file as its parent.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        MessageBoxW(nullptr, u"from the child", u"KestrovaAgent", MB_OK);
        // Leaves without the test framework's teardown and exit handlers, which belong to the
        // parent.
        _exit(0);
    }
    int status = 0;
    // Waiting here fixes the order of the two records as well as checking that the child ended.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    MessageBoxW(nullptr, u"from the parent", u"KestrovaAgent", MB_ICONINFORMATION);

    const auto records = test::MessageBoxRecords();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].text, u"from the child");
    EXPECT_EQ(records[0].processId, static_cast<DWORD>(child));
    EXPECT_EQ(records[1].text, u"from the parent");
    EXPECT_EQ(records[1].processId, GetCurrentProcessId());
}

}  // namespace

// Message boxes shown as dialogs and answered as a person would.

namespace kes::test {
namespace {

// Here a box has to stay open until it is answered, or there would be no dialog to find.
class MessageBoxDialog : public HeadlessWindows {};

// Shows a box on a worker thread; the test thread answers it.
// The first box of a process loads its fonts, which takes seconds under the sanitizers on a busy machine.
constexpr DWORD kShowBound = 60000;

// Runs one box on a thread of its own, since MessageBoxW blocks its caller until the answer. The
// results are atomics, and m_done is set last, so once Done() is true the answer and the error are
// in place.
class BoxOnWorker {
public:
    // The texts are moved into members because the worker uses their pointers for as long as the
    // box is open. The last error belongs to a thread, so the worker has to fetch it itself.
    BoxOnWorker(std::u16string text, std::u16string caption, UINT type)
        : m_text(std::move(text)), m_caption(std::move(caption)), m_thread([this, type] {
              m_answer = MessageBoxW(nullptr, m_text.c_str(), m_caption.c_str(), type);
              m_error = GetLastError();
              m_done = true;
          }) {}
    // A test that failed before answering ends the box, so that the worker is never waited for forever.
    ~BoxOnWorker() {
        // At most 600 rounds of up to 100 ms, about the minute that kShowBound allows for a box to
        // appear. Once m_done is set the loop ends at once.
        for (int i = 0; i < 600 && !m_done; ++i)
            if (HWND open = win::test::WaitForModal(100)) EndDialog(open, IDCANCEL);
        m_thread.join();
    }
    bool Done() const { return m_done; }
    int Answer() const { return m_answer; }
    DWORD Error() const { return m_error; }

private:
    std::u16string m_text, m_caption;
    // -1 means no answer yet; 0 cannot serve for that, being what a failed or destroyed box
    // returns.
    std::atomic<int> m_answer{-1};
    std::atomic<DWORD> m_error{0};
    std::atomic<bool> m_done{false};
    // Must stay the last member: members are built in the order of their declaration, and the
    // thread uses the others as soon as it starts.
    std::thread m_thread;
};

TEST_F(MessageBoxDialog, EachButtonOfEachTypeAnswersItsId) {
    struct Type {
        UINT type;
        std::vector<std::pair<int, std::u16string>> buttons;
    };
    const Type types[] = {
        {MB_OK, {{IDOK, u"OK"}}},
        {MB_OKCANCEL, {{IDOK, u"OK"}, {IDCANCEL, u"Cancel"}}},
        {MB_ABORTRETRYIGNORE, {{IDABORT, u"&Abort"}, {IDRETRY, u"&Retry"}, {IDIGNORE, u"&Ignore"}}},
        {MB_YESNOCANCEL, {{IDYES, u"&Yes"}, {IDNO, u"&No"}, {IDCANCEL, u"Cancel"}}},
        {MB_YESNO, {{IDYES, u"&Yes"}, {IDNO, u"&No"}}},
        {MB_RETRYCANCEL, {{IDRETRY, u"&Retry"}, {IDCANCEL, u"Cancel"}}},
    };
    // The record file grows by one line for each box, over all types, so its length has to equal
    // this count.
    std::size_t shown = 0;
    for (const Type& t : types) {
        for (std::size_t press = 0; press < t.buttons.size(); ++press) {
            SCOPED_TRACE(testing::Message() << "type " << t.type << " button " << t.buttons[press].first);
            // Where there are two buttons or more the second is made the default, which a box that
            // ignored the bits would not show.
            const UINT type = t.type | MB_ICONQUESTION | (t.buttons.size() > 1 ? MB_DEFBUTTON2 : 0);
            BoxOnWorker box(u"Do it?", u"Kestrova", type);
            HWND dlg = win::test::WaitForModal(kShowBound);
            ASSERT_NE(dlg, nullptr);
            auto facts = win::test::ReadModal(dlg);
            ASSERT_TRUE(facts.has_value());
            EXPECT_TRUE(facts->messageBox);
            EXPECT_EQ(facts->caption, u"Kestrova");
            EXPECT_EQ(facts->text, u"Do it?");
            std::vector<std::pair<int, std::u16string>> buttons;
            // The controls include the text and the icon, so the buttons are picked out by class;
            // their order is compared too.
            for (const auto& c : facts->controls)
                if (c.className == u"Button") buttons.emplace_back(c.id, c.text);
            EXPECT_EQ(buttons, t.buttons);
            const int def = t.buttons[t.buttons.size() > 1 ? 1 : 0].first;
            // DM_GETDEFID gives the id in the low word and DC_HASDEFID in the high word.
            EXPECT_EQ(static_cast<DWORD>(SendMessageW(dlg, DM_GETDEFID, 0, 0)), MAKELONG(static_cast<WORD>(def), DC_HASDEFID));
            // Presses by id and by text take turns.
            if (press % 2) {
                EXPECT_TRUE(win::test::PressButtonWithText(dlg, t.buttons[press].second));
            } else {
                EXPECT_TRUE(win::test::PressButton(dlg, t.buttons[press].first));
            }
            // The press ends the dialog, but the worker still has to write the record and return.
            // The record is written before MessageBoxW returns, so it can be read once Done() is
            // true.
            ASSERT_TRUE(WaitUntil([&] { return box.Done(); }, std::chrono::seconds(5)));
            EXPECT_EQ(box.Answer(), t.buttons[press].first);
            ++shown;
            const auto records = win::test::MessageBoxRecords();
            ASSERT_EQ(records.size(), shown);
            EXPECT_EQ(records.back().answer, t.buttons[press].first);
            EXPECT_EQ(records.back().style, type);
        }
    }
}

// Escape answers Cancel where there is one, OK for a lone OK, and nothing where a choice is due.
TEST_F(MessageBoxDialog, EscapeAnswersCancelOrOk) {
    struct Case {
        UINT type;
        int answer;   // 0: Escape is ignored, the test presses the first button after it
    };
    for (const Case c : {Case{MB_OK, IDOK}, Case{MB_YESNOCANCEL, IDCANCEL}, Case{MB_YESNO, 0}}) {
        SCOPED_TRACE(c.type);
        BoxOnWorker box(u"Leave?", u"Kestrova", c.type);
        HWND dlg = win::test::WaitForModal(kShowBound);
        ASSERT_NE(dlg, nullptr);
        // Sent and not posted, so the box has dealt with it when the call returns.
        SendMessageW(dlg, WM_COMMAND, MAKELONG(IDCANCEL, BN_CLICKED), 0);   // what Escape and the close button send
        if (c.answer == 0) {
            EXPECT_FALSE(box.Done());
            // The press succeeding and IDNO coming back below show that the box was still open
            // after the Escape.
            EXPECT_TRUE(win::test::PressButton(dlg, IDNO));
        }
        ASSERT_TRUE(WaitUntil([&] { return box.Done(); }, std::chrono::seconds(5)));
        EXPECT_EQ(box.Answer(), c.answer ? c.answer : IDNO);
    }
}

// Edges may touch, because right and bottom lie one past the last pixel.
bool Inside(const RECT& inner, const RECT& outer) {
    return inner.left >= outer.left && inner.top >= outer.top && inner.right <= outer.right &&
           inner.bottom <= outer.bottom;
}

// A text with no blank wider than the screen: the box breaks the word, stays on the work area
// with its button reachable, and keeps the text it was given.
TEST_F(MessageBoxDialog, AWordWiderThanTheScreenIsBrokenAndTheBoxStaysOnTheWorkArea) {
    // Fixes the screen so that the numbers below hold; the work area leaves out the lowest 40
    // rows.
    ASSERT_TRUE(win::test::SetMonitors({{.rect = {0, 0, 1280, 1024}, .work = {0, 0, 1280, 984}, .primary = true}}));
    const RECT work{0, 0, 1280, 984};
    // The text can be at most 800 pixels wide here. Words of 30000 and 40000 characters exceed
    // that by their count alone and are cut without being measured whole, while the 300 have to be
    // measured. 30000 and 40000 also lie on either side of 32767, the largest signed 16-bit value.
    for (const std::size_t length : {std::size_t(30000), std::size_t(40000), std::size_t(300)}) {
        SCOPED_TRACE(length);
        std::u16string text(length, u'W');
        // The last character is a surrogate pair, so the text given back must keep both halves.
        text += u" and more \U0001F600";
        BoxOnWorker box(text, u"Kestrova", MB_OK | MB_ICONERROR);
        HWND dlg = win::test::WaitForModal(kShowBound);
        ASSERT_NE(dlg, nullptr);
        const auto facts = win::test::ReadModal(dlg);
        ASSERT_TRUE(facts.has_value());
        // The inserted line breaks must not show here: the control hands out the broken text just
        // while it paints.
        EXPECT_EQ(facts->text, text);
        RECT boxRect{}, client{}, textRect{}, okRect{};
        GetWindowRect(dlg, &boxRect);
        GetClientRect(dlg, &client);
        EXPECT_TRUE(Inside(boxRect, work)) << boxRect.left << "," << boxRect.top << " " << boxRect.right << ","
                                           << boxRect.bottom;
        // Layout holds the client area to 5/8 of the width, 800 pixels; the 40 leave room for the
        // frame.
        EXPECT_LE(boxRect.right - boxRect.left, 1280 * 5 / 8 + 40);
        // The id of the text control, kTextId in MessageBox.cpp. Both rectangles are in screen
        // coordinates and so can be compared directly.
        GetWindowRect(GetDlgItem(dlg, 0xFFFF), &textRect);
        GetWindowRect(GetDlgItem(dlg, IDOK), &okRect);
        EXPECT_TRUE(Inside(textRect, boxRect));
        EXPECT_TRUE(Inside(okRect, boxRect));
        EXPECT_GT(textRect.bottom - textRect.top, 0);
        EXPECT_TRUE(win::test::PressButton(dlg, IDOK));
        ASSERT_TRUE(WaitUntil([&] { return box.Done(); }, std::chrono::seconds(5)));
        EXPECT_EQ(box.Answer(), IDOK);
    }
}

// Globals, because neither a hook nor a window procedure is handed a pointer of the test's own.
HWND g_subclassed = nullptr;
WNDPROC g_boxProc = nullptr;
constexpr UINT kDestroyNow = WM_APP + 7;

// Waits for the box to be shown and then posts a message to it, so that the window is destroyed
// from the box's modal loop and not in the middle of being shown. The rest goes to the procedure
// it replaced.
LRESULT DestroyingSubclass(HWND w, UINT m, WPARAM wp, LPARAM lp) {
    if (m == WM_SHOWWINDOW && wp) PostMessageW(w, kDestroyNow, 0, 0);
    if (m == kDestroyNow) {
        DestroyWindow(w);
        return 0;
    }
    return CallWindowProcW(g_boxProc, w, m, wp, lp);
}

LRESULT SubclassingHook(int code, WPARAM wp, LPARAM lp) {
    // wp is the window being created. The first one is the box itself, as its controls follow it;
    // the null check leaves those alone.
    if (code == HCBT_CREATEWND && !g_subclassed) {
        g_subclassed = reinterpret_cast<HWND>(wp);
        g_boxProc = reinterpret_cast<WNDPROC>(
            SetWindowLongPtrW(g_subclassed, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(DestroyingSubclass)));
    }
    return CallNextHookEx(nullptr, code, wp, lp);
}

TEST_F(MessageBoxDialog, BoxDestroyedByItsOwnThreadAnswersZeroWithInvalidWindow) {
    g_subclassed = nullptr;
    // Hooks just this thread, which is why the box runs here and not on a worker.
    HHOOK hook = SetWindowsHookExW(WH_CBT, SubclassingHook, nullptr, GetCurrentThreadId());
    ASSERT_NE(hook, nullptr);
    // Cleared so that the error found afterwards must come from MessageBoxW; it is read before
    // unhooking can change it.
    SetLastError(0);
    const int answer = MessageBoxW(nullptr, u"Going away", u"Kestrova", MB_OKCANCEL);
    const DWORD error = GetLastError();
    UnhookWindowsHookEx(hook);
    EXPECT_NE(g_subclassed, nullptr);
    EXPECT_FALSE(IsWindow(g_subclassed));
    EXPECT_EQ(answer, 0);
    // The value of ERROR_INVALID_WINDOW_HANDLE.
    EXPECT_EQ(error, 1400u);
    const auto records = win::test::MessageBoxRecords();
    // A box that ended without a button is recorded as well, with the answer 0.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].answer, 0);
}

}  // namespace
}  // namespace kes::test
