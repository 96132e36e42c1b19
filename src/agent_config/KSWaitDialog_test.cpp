/*
 * Drives the wait dialog modally and checks its result, duration, step calls, texts and animation.
 * Each test sets a time scale and builds steps whose lambdas record what they see; Run then
 * returns only after the dialog has ended. Durations come from GetTickCount64, the clock the
 * dialog itself uses for its time-out. Where a step needs the dialog, it goes through a pointer
 * filled in between construction and Run, because the step list has to exist first.
 */
#include "agent_config/KSWaitDialog.h"

#include "platform/gdi/Gdi.h"
#include "platform/mfc/app/AfxState.h"
#include "platform/resources/DataResource.h"
#include "platform/resources/DialogResource.h"
#include "platform/resources/Resources.h"
#include "platform/rt/Clock.h"
#include "platform/rt/Module.h"
#include "platform/ui/controls/Controls.h"
#include "platform/ui/input/InputTest.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/controls/StdControls.h"
#include "platform/ui/window/Window.h"
#include "support/HeadlessWindows.h"
#include "support/ScopedEnv.h"

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <vector>

namespace kes::test {
namespace {

using namespace win;

constexpr int kIconControl = 8024;
// Registered as a string resource so that a title given as the number 4701 can be looked up.
const StringResource kTitle(4701, u"Starting the agent");

class KSWaitDialogTest : public HeadlessWindows {
protected:
    // Runs the dialog over the steps at the time scale; the platform milliseconds it lasted.
    INT_PTR Run(CKSWaitDialog& dialog, ULONGLONG* lasted) {
        const ULONGLONG start = GetTickCount64();
        const INT_PTR result = dialog.DoModal();
        *lasted = GetTickCount64() - start;
        return result;
    }
    // Asks the icon control which frame it holds now, so a test can compare frames by handle.
    static HICON ShownIcon(HWND dialog) {
        return reinterpret_cast<HICON>(SendMessageW(GetDlgItem(dialog, kIconControl), STM_GETICON, 0, 0));
    }
};

TEST_F(KSWaitDialogTest, TheResultFollowsTheStepsTwoTicksAfterTheyEnded) {
    // Slow enough that a busy machine's late timers do not add a tick.
    ScopedEnv scale("KESTROVA_TIME_SCALE", "2");
    // A failure on the first call comes at 500 ms and counts as closing tick 1; the ticks at 1000
    // and 1500 ms make 2 and 3, so the dialog lasts at least 1500 ms.
    struct Case {
        const char* name;
        std::function<bool(int call, bool& done)> step;
        INT_PTR result;
        ULONGLONG from;   // platform ms
    } cases[] = {
        // First call at 0.5 s, done at 1.0 s, two ticks more.
        {"done on the second call", [](int call, bool& done) { done = call == 2; return true; }, IDOK, 2000},
        {"fails on the first call", [](int, bool&) { return false; }, IDCANCEL, 1500},
        {"throws on the first call", [](int, bool&) -> bool { throw std::runtime_error("lost"); }, IDCANCEL, 1500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int calls = 0;
        std::vector<bool> firstCalls;
        KSWaitStepList steps;
        steps.AddTail([&](bool first, bool& done) {
            firstCalls.push_back(first);
            return c.step(++calls, done);
        });
        // The title goes in as a resource number and the message as plain text, which takes both
        // ways through the text lookup.
        CKSWaitDialog dialog(MAKEINTRESOURCEW(4701), u"Please wait.", false, &steps);
        ULONGLONG lasted = 0;
        EXPECT_EQ(Run(dialog, &lasted), c.result);
        EXPECT_GE(lasted, c.from);
        // A loaded machine's timers come late: the bound leaves them three ticks and only catches
        // a dialog that goes on waiting after its steps ended.
        EXPECT_LT(lasted, c.from + 1500);
        // Without a recorded call the index below would read past the end, so the test stops here.
        ASSERT_FALSE(firstCalls.empty());
        EXPECT_TRUE(firstCalls[0]);
        for (std::size_t i = 1; i < firstCalls.size(); ++i) EXPECT_FALSE(firstCalls[i]);
    }
}

TEST_F(KSWaitDialogTest, StepsRunInOrderEachWithOneFirstCallAndTheDialogShowsItsTexts) {
    ScopedEnv scale("KESTROVA_TIME_SCALE", "20");
    std::vector<std::pair<char, bool>> calls;
    HWND window = nullptr;
    std::u16string caption, message;
    CKSWaitDialog* shown = nullptr;
    KSWaitStepList steps;
    steps.AddTail([&](bool first, bool& done) {
        calls.emplace_back('a', first);
        // The count is 1 on the first call and 2 on the second, so this step takes two ticks and
        // the next step starts on the third.
        done = calls.size() == 2;
        window = shown->m_hWnd;
        return true;
    });
    steps.AddTail([&](bool first, bool& done) {
        calls.emplace_back('b', first);
        done = true;
        // The texts are read while a step runs, because the window is gone once DoModal returns.
        WCHAR text[200] = {};
        GetWindowTextW(window, text, 200);
        caption = text;
        GetDlgItemTextW(window, 2043, text, 200);
        message = text;
        if (const char* keep = std::getenv("KES_KEEP_PNG")) win::test::WriteWindowPng(window, keep);
        return true;
    });
    CKSWaitDialog dialog(MAKEINTRESOURCEW(4701), u"Starting the service on host1.\n", false, &steps);
    shown = &dialog;
    ULONGLONG lasted = 0;
    EXPECT_EQ(Run(dialog, &lasted), IDOK);
    EXPECT_EQ(calls, (std::vector<std::pair<char, bool>>{{'a', true}, {'a', false}, {'b', true}}));
    EXPECT_EQ(caption, u"Starting the agent");
    EXPECT_EQ(message, u"Starting the service on host1.\n");
    EXPECT_FALSE(IsWindow(window));
}

// The dialog's start as its initialisation read it, or a moment after.
class CTimedWait : public CKSWaitDialog {
public:
    using CKSWaitDialog::CKSWaitDialog;
    // The time is taken after the base has set its own start, so the time elapsed since started is
    // never more than what the dialog measures for its time-out.
    BOOL OnInitDialog() override {
        const BOOL result = CKSWaitDialog::OnInitDialog();
        started = GetTickCount64();
        return result;
    }
    ULONGLONG started = 0;
};

TEST_F(KSWaitDialogTest, ANonCancellableDialogEndsAfterTwentySecondsEvenWhenItsStepsHaveJustEnded) {
    ScopedEnv scale("KESTROVA_TIME_SCALE", "40");
    struct Case {
        const char* name;
        ULONGLONG doneAfter;   // platform ms since the start; 0: never
        bool steps;
    } cases[] = {{"never done", 0, true},
                 // The next tick comes at 20 s or later, before the two closing ticks have passed.
                 {"done on a tick at 19.5 s or later", 19500, true},
                 {"no steps at all", 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CTimedWait* shown = nullptr;
        bool doneSeen = false;
        int callsAfterDone = 0;
        KSWaitStepList steps;
        steps.AddTail([&](bool, bool& done) {
            // The two closing ticks must not call a step that has already ended.
            if (doneSeen) ++callsAfterDone;
            done = c.doneAfter != 0 && GetTickCount64() - shown->started >= c.doneAfter;
            doneSeen = doneSeen || done;
            return true;
        });
        CTimedWait dialog(u"Kestrova Agent", u"Please wait.", false, c.steps ? &steps : nullptr);
        shown = &dialog;
        ULONGLONG lasted = 0;
        // A step done at 19500 ms would need ticks at 20000 and 20500 ms to close with IDOK. At
        // 20000 ms the closing count is only 2 and the time-out wins, so even this case ends with
        // IDCANCEL.
        EXPECT_EQ(Run(dialog, &lasted), IDCANCEL);
        EXPECT_GE(lasted, 20000u);
        EXPECT_EQ(doneSeen, c.doneAfter != 0);
        EXPECT_EQ(callsAfterDone, 0);
    }
}

TEST_F(KSWaitDialogTest, ACancellableDialogHasNoTimeOutAndItsCancelButtonEndsIt) {
    ScopedEnv scale("KESTROVA_TIME_SCALE", "50");
    CKSWaitDialog* shown = nullptr;
    bool clicked = false;
    const ULONGLONG start = GetTickCount64();
    KSWaitStepList steps;
    steps.AddTail([&](bool, bool& done) {
        done = false;
        // 25000 ms lies well past the 20 seconds at which a dialog without a Cancel button would
        // have ended. The flag keeps a later tick from clicking again before the first click has
        // been handled.
        if (!clicked && GetTickCount64() - start >= 25000) {
            HWND cancel = GetDlgItem(shown->m_hWnd, IDCANCEL);
            RECT r{};
            GetWindowRect(cancel, &r);
            win::test::Click((r.left + r.right) / 2, (r.top + r.bottom) / 2);
            clicked = true;
        }
        return true;
    });
    CKSWaitDialog dialog(u"Kestrova Agent", u"Please wait.", true, &steps);
    shown = &dialog;
    ULONGLONG lasted = 0;
    EXPECT_EQ(Run(dialog, &lasted), IDCANCEL);
    // A time-out would give IDCANCEL too, so the result alone does not show that the button ended
    // the dialog.
    EXPECT_TRUE(clicked);
    // Measured from the same start as the click: the dialog began a little after it.
    EXPECT_GE(GetTickCount64() - start, 25000u);
}

TEST_F(KSWaitDialogTest, FramesGoRoundInTheirOrderPassingOverAnIconThatDidNotLoad) {
    ScopedEnv scale("KESTROVA_TIME_SCALE", "50");
    // A module of its own: the template and every frame but 210.
    const auto module = reinterpret_cast<HMODULE>(0x5A0000);
    const HMODULE applet = GetModuleHandleW(nullptr);
    // The form carries both controls the dialog fills in, the icon and the message, under the
    // numbers it uses for them.
    const DialogResource form(module, MAKEINTRESOURCEW(1003),
                              DialogDecl{.style = WS_POPUP | WS_CAPTION | DS_SETFONT, .cx = 200, .cy = 40,
                                         .pointSize = 8, .face = u"MS Shell Dlg",
                                         .items = {{.classAtom = kStaticAtom, .text = u"", .id = kIconControl,
                                                    .style = WS_CHILD | WS_VISIBLE | SS_ICON, .cx = 20, .cy = 20},
                                                   {.classAtom = kStaticAtom, .text = u"", .id = 2043,
                                                    .style = WS_CHILD | WS_VISIBLE, .x = 30, .cx = 100, .cy = 20}}});
    const WORD order[] = {209, 217, 210, 211, 212, 213, 214, 215, 216, 206, 207, 208};
    std::vector<std::unique_ptr<DataResource>> icons;
    for (WORD id : order) {
        // Leaving this icon out makes its load fail in the dialog's constructor, which is the gap
        // the animation has to pass over.
        if (id == 210) continue;
        HRSRC found = FindResourceW(applet, MAKEINTRESOURCEW(id), RT_GROUP_ICON);
        ASSERT_NE(found, nullptr) << id;
        icons.push_back(std::make_unique<DataResource>(
            module, RT_GROUP_ICON, MAKEINTRESOURCEW(id),
            static_cast<const BYTE*>(LockResource(LoadResource(applet, found))), SizeofResource(applet, found)));
    }
    // This has to come before the dialog is constructed, since the constructor loads its icons
    // from the current resource handle.
    mfc::AfxSetResourceHandle(module);
    // The handle is put back on every way out of the test, and before the module's icons and form,
    // declared earlier, are destroyed.
    struct Restore {
        ~Restore() { mfc::AfxSetResourceHandle(nullptr); }
    } restore;

    class CProbe : public CKSWaitDialog {
    public:
        using CKSWaitDialog::CKSWaitDialog;
        BOOL OnInitDialog() override {
            const BOOL result = CKSWaitDialog::OnInitDialog();
            // The base has already shown the first frame by now, so the record starts with it and
            // not with the first tick.
            seen.push_back(ShownIcon(m_hWnd));
            return result;
        }
        std::vector<HICON> seen;
    };
    CProbe* probe = nullptr;
    KSWaitStepList steps;
    steps.AddTail([&](bool, bool& done) {
        probe->seen.push_back(ShownIcon(probe->m_hWnd));
        // One frame from the initialisation and twelve from ticks make 13. A tick changes the
        // frame before it calls the step, so each call sees a new one.
        done = probe->seen.size() == 13;
        return true;
    });
    CProbe dialog(u"Kestrova Agent", u"Please wait.", false, &steps);
    probe = &dialog;
    ULONGLONG lasted = 0;
    EXPECT_EQ(Run(dialog, &lasted), IDOK);
    std::vector<HICON> want;
    // Eleven icons are left without 210, so the last two of the 13 entries are the first two
    // frames again and show that the animation starts over.
    for (WORD id : {209, 217, 211, 212, 213, 214, 215, 216, 206, 207, 208, 209, 217})
        want.push_back(LoadIconW(module, MAKEINTRESOURCEW(id)));
    EXPECT_EQ(dialog.seen, want);
    // Two icons that both failed to load would compare equal as null, so the expected handles are
    // checked as well.
    for (HICON icon : want) EXPECT_NE(icon, nullptr);
}

}  // namespace
}  // namespace kes::test
