// Windows of two processes of one session: registered messages, the session's window table,
// messages and broadcasts between them, hot keys, input idle and windows of other programs.
#include "platform/process/Process.h"
#include "platform/rt/WinError.h"
#include "platform/session/Wts.h"
#include "platform/sync/Sync.h"
#include "platform/text/Text.h"
#include "platform/ui/window/ForeignWindowTest.h"
#include "platform/ui/input/HotKey.h"
#include "platform/ui/input/Input.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Window.h"
#include "shared/foundation/KSHelpers.h"
#include "support/OtherAccount.h"
#include "support/PeerProcess.h"
#include "support/ScopedEnv.h"
#include "support/TempRoot.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace win;
using namespace std::chrono_literals;
using kes::test::PeerProcess;
using kes::test::WaitUntil;

// Waits end as soon as their condition holds, so only a failing test takes this long.
constexpr auto kBound = 30s;
constexpr UINT kAdd = WM_USER + 1;   // the window peer answers wParam + lParam

// Gives the handle in the form the poster takes on its command line: hexadecimal without a prefix.
std::string Hex(HWND h) {
    char text[16];
    std::snprintf(text, sizeof text, "%lx", static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(h)));
    return text;
}

// Windows of this process on a thread of their own that pumps; what reaches them is recorded.
class LocalWindows {
public:
    // Messages go to the queue of the thread that created the window, so the thread that pumps
    // also creates the windows. The constructor returns only after that thread has signalled
    // ready, so the handles and the thread id can then be read without a lock.
    explicit LocalWindows(int count) {
        HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        m_thread = std::thread([this, count, ready] {
            WNDCLASSEXW wc{};
            wc.cbSize = sizeof wc;
            wc.lpfnWndProc = Proc;
            wc.hInstance = Module();
            wc.lpszClassName = u"KesLocalWindow";
            RegisterClassExW(&wc);
            for (int i = 0; i < count; ++i) {
                std::u16string title = u"Local " + Utf8ToUtf16(std::to_string(i));
                HWND h = CreateWindowExW(0, u"KesLocalWindow", title.c_str(), WS_OVERLAPPEDWINDOW | WS_VISIBLE, 10, 10,
                                         100, 100, nullptr, nullptr, Module(), nullptr);
                // Set only after creation, so messages sent while the window is being created find
                // no object in Proc and are not recorded.
                SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
                m_hwnds.push_back(h);
            }
            // Stored before the event is set, because the destructor posts to this id.
            m_tid = GetCurrentThreadId();
            SetEvent(ready);
            MSG msg;
            while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
            // DestroyWindow works only on the thread that created the window, and a class cannot
            // be unregistered while it still has windows, hence this place and order.
            for (HWND h : m_hwnds) DestroyWindow(h);
            UnregisterClassW(u"KesLocalWindow", Module());
        });
        WaitForSingleObject(ready, INFINITE);
        CloseHandle(ready);
    }
    ~LocalWindows() {
        // WM_QUIT makes GetMessageW return 0 and so ends the loop. The join must come before the
        // members go, since Proc still records messages while the windows are destroyed.
        PostThreadMessageW(m_tid, WM_QUIT, 0, 0);
        m_thread.join();
    }
    // The index must be below the count given to the constructor.
    HWND operator[](int i) const { return m_hwnds[i]; }
    // True once the window got the message with those parameters.
    bool Got(HWND h, UINT m, WPARAM w, LPARAM l) {
        // Tests ask from their own thread while the pumping thread is still adding messages.
        std::lock_guard<std::mutex> g(m_lock);
        for (auto& x : m_seen)
            if (x.hwnd == h && x.message == m && x.wParam == w && x.lParam == l) return true;
        return false;
    }
    // Ignores the window and lParam, which for key messages carries the repeat count and scan code
    // rather than anything a test chose.
    bool GotAny(UINT m, WPARAM w) {
        std::lock_guard<std::mutex> g(m_lock);
        for (auto& x : m_seen)
            if (x.message == m && x.wParam == w) return true;
        return false;
    }

private:
    // A window class is looked up by name and instance, so registering, creating and unregistering
    // must all pass the same value.
    static HINSTANCE Module() { return reinterpret_cast<HINSTANCE>(0x400000); }
    // Records the message, then handles it by default. The lock is released before DefWindowProcW,
    // which can send further messages to the same window and so enter Proc again on this thread;
    // the mutex is not recursive.
    static LRESULT Proc(HWND h, UINT m, WPARAM w, LPARAM l) {
        if (auto* self = reinterpret_cast<LocalWindows*>(GetWindowLongPtrW(h, GWLP_USERDATA))) {
            std::lock_guard<std::mutex> g(self->m_lock);
            self->m_seen.push_back(MSG{h, m, w, l, 0, {}});
        }
        return DefWindowProcW(h, m, w, l);
    }
    std::vector<HWND> m_hwnds;
    DWORD m_tid = 0;
    // Started in the constructor's body rather than its initializer list, so m_lock and m_seen,
    // declared below, already exist when the thread runs.
    std::thread m_thread;
    std::mutex m_lock;
    std::vector<MSG> m_seen;
};

// The window peer with its window's handle.
class WindowPeer {
public:
    // The peer's first line is "ready" and its window's handle in hexadecimal. If that does not
    // come in time the handle stays null, which tests check before they go on.
    explicit WindowPeer(const std::string& title, const std::string& message = "KesPeerMessage")
        : m_process({KES_WINDOW_PEER, title, message}) {
        // Waiting for the line's end keeps a half-printed handle from being parsed.
        if (m_process.WaitForOutput("\n", kBound)) {
            std::istringstream in(m_process.Output());
            std::string word;
            unsigned long h = 0;
            in >> word >> std::hex >> h;
            if (word == "ready") m_hwnd = HwndFromValue(static_cast<DWORD>(h));
        }
    }
    ~WindowPeer() {
        // -1 means the process is still running. A test may already have made it quit, and then
        // nothing is written to it.
        if (m_process.WaitForExit(0ms) == -1) m_process.Write("quit\n");
        m_process.WaitForExit(kBound);
    }
    HWND hwnd() const { return m_hwnd; }
    DWORD pid() const { return static_cast<DWORD>(m_process.Pid()); }
    PeerProcess& process() { return m_process; }

private:
    PeerProcess m_process;
    HWND m_hwnd = nullptr;
};

// Runs the poster with its arguments; the answer is its printed line.
std::string Poster(const std::vector<std::string>& args) {
    // The poster's exit code is dropped. For a post the line reads "ok", the call's result and the
    // last error, so "ok 1 0" is success.
    std::vector<std::string> argv{KES_MESSAGE_POSTER};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    kes::test::RunProgram(argv, &out);
    return out;
}

// The session's shared files lie below the fixture's root, in ui/session-1, where one test below
// changes their permissions.
class CrossProcessWindows : public kes::test::TempRoot {};

TEST_F(CrossProcessWindows, ARegisteredMessageHasOneNumberInBothProcesses) {
    UINT here = RegisterWindowMessageW(u"TaskbarCreated");
    // Zero means that registering failed; without this check two failures would compare as equal
    // numbers.
    ASSERT_NE(here, 0u);
    EXPECT_EQ(Poster({"number", "TaskbarCreated"}), "number " + std::to_string(here) + "\n");
    // A name first registered there has the same number here, in any case.
    std::string there = Poster({"number", "KesOnlyThere"});
    EXPECT_EQ(there, "number " + std::to_string(RegisterWindowMessageW(u"KESONLYTHERE")) + "\n");
}

TEST_F(CrossProcessWindows, TheOthersWindowIsSeenWithItsProcessTitleAndPlace) {
    WindowPeer peer("Kestrova Peer");
    ASSERT_NE(peer.hwnd(), nullptr) << peer.process().Output();
    LocalWindows local(1);

    // The callback is a plain function pointer, so its lambda can capture nothing and gets the
    // wanted handle and the result through lParam.
    struct Seen {
        HWND wanted;
        bool found = false;
    } seen{peer.hwnd()};
    EnumWindows([](HWND h, LPARAM lp) -> BOOL {
        auto* s = reinterpret_cast<Seen*>(lp);
        if (h == s->wanted) s->found = true;
        // TRUE keeps the enumeration going even after the window is found.
        return TRUE;
    }, reinterpret_cast<LPARAM>(&seen));
    EXPECT_TRUE(seen.found);

    DWORD pid = 0;
    EXPECT_NE(GetWindowThreadProcessId(peer.hwnd(), &pid), 0u);
    EXPECT_EQ(pid, peer.pid());
    WCHAR text[64];
    // The length leaves out the terminator: 8 letters, a space and 4 letters make 13.
    EXPECT_EQ(GetWindowTextW(peer.hwnd(), text, 64), 13);
    EXPECT_EQ(std::u16string(text), u"Kestrova Peer");
    EXPECT_GT(GetClassNameW(peer.hwnd(), text, 64), 0);
    EXPECT_EQ(std::u16string(text), u"KesPeerWindow");
    EXPECT_TRUE(IsWindow(peer.hwnd()));
    EXPECT_TRUE(IsWindowVisible(peer.hwnd()));
    RECT r{};
    EXPECT_TRUE(GetWindowRect(peer.hwnd(), &r));
    // Right and bottom lie just outside the window, so these four values describe one 300 wide and
    // 200 high.
    EXPECT_EQ(r.left, 40);
    EXPECT_EQ(r.top, 50);
    EXPECT_EQ(r.right, 340);
    EXPECT_EQ(r.bottom, 250);
    // The title is written in lower case here on purpose: the search ignores case.
    EXPECT_EQ(FindWindowW(nullptr, u"kestrova peer"), peer.hwnd());
    EXPECT_EQ(FindWindowW(u"KesPeerWindow", nullptr), peer.hwnd());
    EXPECT_EQ(KSFindHwndByPid(peer.pid()), peer.hwnd());
    EXPECT_EQ(KSFindHwndByPid(GetCurrentProcessId()), local[0]);

    // One z-order for the session: both windows are in it, each once.
    std::vector<HWND> order;
    // The limit of 100 ends the walk even if the chain runs in a circle, in which case the counts
    // below would exceed one.
    for (HWND h = GetTopWindow(nullptr); h && order.size() < 100; h = GetWindow(h, GW_HWNDNEXT)) order.push_back(h);
    EXPECT_EQ(std::count(order.begin(), order.end(), peer.hwnd()), 1);
    EXPECT_EQ(std::count(order.begin(), order.end(), local[0]), 1);

    // The foreground moves across processes and back.
    EXPECT_TRUE(SetForegroundWindow(peer.hwnd()));
    EXPECT_EQ(GetForegroundWindow(), peer.hwnd());
    EXPECT_TRUE(SetForegroundWindow(local[0]));
    EXPECT_EQ(GetForegroundWindow(), local[0]);
}

TEST_F(CrossProcessWindows, RegisteredMessagesArriveWithTheirParametersAndBroadcastsEverywhere) {
    WindowPeer peer("Kestrova Peer", "KesInstallerQuit");
    ASSERT_NE(peer.hwnd(), nullptr) << peer.process().Output();
    LocalWindows local(2);
    // The peer was started with the same name, so it knows the message by this number too.
    UINT quit = RegisterWindowMessageW(u"KesInstallerQuit");

    // Names only the second window, so the post must pick one of two windows on the same thread.
    EXPECT_EQ(Poster({"post", Hex(local[1]), "KesInstallerQuit", "1234", "4321"}), "ok 1 0\n");
    EXPECT_TRUE(WaitUntil([&] { return local.Got(local[1], quit, 1234, 4321); }, kBound));

    // And the other way: posted from here to the peer's window procedure.
    EXPECT_TRUE(PostMessageW(peer.hwnd(), quit, 1234, 4321));
    char line[64];
    // The peer prints the message number in hexadecimal and both parameters in decimal.
    std::snprintf(line, sizeof line, "got %x 1234 4321\n", quit);
    EXPECT_TRUE(peer.process().WaitForOutput(line, kBound)) << peer.process().Output();

    EXPECT_EQ(Poster({"broadcast", "KesInstallerQuit", "7", "8"}), "ok 1 0\n");
    // A broadcast must reach both windows, not only one per process or thread.
    EXPECT_TRUE(WaitUntil([&] { return local.Got(local[0], quit, 7, 8) && local.Got(local[1], quit, 7, 8); }, kBound));
    std::snprintf(line, sizeof line, "got %x 7 8\n", quit);
    EXPECT_TRUE(peer.process().WaitForOutput(line, kBound)) << peer.process().Output();

    // A broadcast from here reaches the peer too; a send comes back with the peer's answer.
    EXPECT_TRUE(PostMessageW(HWND_BROADCAST, quit, 9, 10));
    std::snprintf(line, sizeof line, "got %x 9 10\n", quit);
    EXPECT_TRUE(peer.process().WaitForOutput(line, kBound)) << peer.process().Output();
    EXPECT_TRUE(WaitUntil([&] { return local.Got(local[0], quit, 9, 10); }, kBound));
    // A send returns what the peer's window procedure computed in the other process: 40 + 2 = 42.
    EXPECT_EQ(SendMessageW(peer.hwnd(), kAdd, 40, 2), 42);
    DWORD_PTR result = 0;
    // Here the return value only says that the send succeeded; the peer's answer, 5 + 6 = 11,
    // comes back through result.
    EXPECT_EQ(SendMessageTimeoutW(peer.hwnd(), kAdd, 5, 6, SMTO_ABORTIFHUNG, 10000, &result), 1);
    EXPECT_EQ(result, 11u);
}

TEST_F(CrossProcessWindows, ALogoffTellsTheSessionsWindowsAndGivesUpOnOneThatDoesNotAnswer) {
    // The peer's bounds run 50 times faster: 5000 ms a message is 100 ms here.
    kes::test::ScopedEnv scale("KESTROVA_TIME_SCALE", "50");
    // The session is the one this process runs in, and it must be on record with a user before it
    // can be logged off.
    DWORD session = 0;
    ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &session));
    ASSERT_TRUE(test::AddSession(test::MakeSession(session, u"RDP-Tcp#1", WTSActive, u"nobody", u"", WTS_PROTOCOL_TYPE_RDP)));
    WindowPeer peer("Kestrova Peer");
    ASSERT_NE(peer.hwnd(), nullptr) << peer.process().Output();

    // A test's own end of session, not ending: only the two messages, in order.
    ASSERT_TRUE(test::SendEndSession(peer.pid(), FALSE, 0));
    ASSERT_TRUE(peer.process().WaitForOutput("got 16 0 0\n", kBound)) << peer.process().Output();
    // The search for both lines as one string shows that 11 (WM_QUERYENDSESSION in hexadecimal)
    // came directly before 16 (WM_ENDSESSION), with no other line between them.
    EXPECT_NE(peer.process().Output().find("got 11 0 0\ngot 16 0 0\n"), std::string::npos) << peer.process().Output();

    // The logoff's messages carry ENDSESSION_LOGOFF.
    ASSERT_TRUE(test::LogOffSession(session));
    ASSERT_TRUE(peer.process().WaitForOutput("got 16 1 2147483648\n", kBound)) << peer.process().Output();
    // 2147483648 is 0x80000000, the value of ENDSESSION_LOGOFF. The 1 in the second message says
    // that the session really ends, where the earlier call passed FALSE and gave 0.
    EXPECT_NE(peer.process().Output().find("got 11 0 2147483648\ngot 16 1 2147483648\n"), std::string::npos);
    EXPECT_FALSE(test::Sessions().Find(session)->signedOn);

    // A window that does not pump is given up, and the logoff goes on.
    peer.process().Write("block\n");
    ASSERT_TRUE(peer.process().WaitForOutput("blocked\n", kBound));
    // The first logoff left the session signed off, so it is signed on again to make the second
    // one a real change.
    ASSERT_TRUE(test::LogOnSession(session, u"nobody", u""));
    EXPECT_TRUE(test::LogOffSession(session));
    EXPECT_FALSE(test::Sessions().Find(session)->signedOn);
    // Lets the peer pump again before its destructor asks it to quit.
    peer.process().Write("unblock\n");
}

TEST_F(CrossProcessWindows, ASendToAThreadThatDoesNotPumpEndsAtItsTimeOut) {
    WindowPeer peer("Kestrova Peer");
    ASSERT_NE(peer.hwnd(), nullptr) << peer.process().Output();
    peer.process().Write("block\n");
    ASSERT_TRUE(peer.process().WaitForOutput("blocked\n", kBound));
    // The time-out has to hold whichever flag is given, so each one is tried against the same
    // blocked window.
    for (UINT flags : {SMTO_NORMAL, SMTO_BLOCK, SMTO_ABORTIFHUNG}) {
        // Starts at a value no answer here would give, so the 0 checked below shows that the
        // failed call cleared it.
        DWORD_PTR result = 99;
        // Cleared on each round, so the ERROR_TIMEOUT found afterwards comes from this call and
        // not from the round before.
        SetLastError(0);
        EXPECT_EQ(SendMessageTimeoutW(peer.hwnd(), kAdd, 1, 2, flags, 200, &result), 0) << flags;
        EXPECT_EQ(GetLastError(), ERROR_TIMEOUT) << flags;
        EXPECT_EQ(result, 0u);
    }
    peer.process().Write("unblock\n");
    // Pumping again, it answers the next send.
    EXPECT_EQ(SendMessageW(peer.hwnd(), kAdd, 1, 2), 3);
}

TEST_F(CrossProcessWindows, MessagesPointingToDataDoNotCross) {
    WindowPeer peer("Kestrova Peer");
    ASSERT_NE(peer.hwnd(), nullptr) << peer.process().Output();
    const char16_t* title = u"Changed";
    // An address in this process means nothing in the peer, which is why messages whose lParam
    // points to data are refused instead of passed on.
    auto text = reinterpret_cast<LPARAM>(title);
    for (UINT m : {WM_SETTEXT, UINT{0x004A} /* WM_COPYDATA */}) {
        SetLastError(0);
        EXPECT_FALSE(PostMessageW(peer.hwnd(), m, 0, text));
        // A post is refused with a different error from the three kinds of send below.
        EXPECT_EQ(GetLastError(), 1159u) << m;
        SetLastError(0);
        // Zero could also be a window's ordinary answer, so only the last error tells the refusal
        // apart.
        EXPECT_EQ(SendMessageW(peer.hwnd(), m, 0, text), 0);
        EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED) << m;
        DWORD_PTR r = 0;
        EXPECT_EQ(SendMessageTimeoutW(peer.hwnd(), m, 0, text, SMTO_NORMAL, 1000, &r), 0);
        EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED) << m;
        EXPECT_FALSE(SendNotifyMessageW(peer.hwnd(), m, 0, text));
        EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED) << m;
    }
    // Setting the text of another process's window is refused as well, and reading the title back
    // shows that it did not change.
    EXPECT_FALSE(SetWindowTextW(peer.hwnd(), title));
    WCHAR now[64];
    GetWindowTextW(peer.hwnd(), now, 64);
    EXPECT_EQ(std::u16string(now), u"Kestrova Peer");
}

TEST_F(CrossProcessWindows, AProcessOfAnotherAccountCannotPost) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    LocalWindows local(1);
    UINT m = RegisterWindowMessageW(u"KesFromAnotherAccount");
    // The other account must be able to reach and run the poster, or the test would fail before
    // any message was posted.
    kes::test::OpenPathToOtherAccounts(KES_MESSAGE_POSTER);
    std::string session = RootPath() + "/ui/session-1";
    // Opens the session's directories, files and sockets to other accounts, so that the refusal
    // checked below does not merely come from file permissions.
    for (auto& e : std::filesystem::recursive_directory_iterator(session))
        ::chmod(e.path().c_str(), e.is_directory() ? 0755 : (e.is_socket() ? 0666 : 0644));
    kes::test::OpenPathToOtherAccounts(session + "/registered-messages");
    ::chmod((session + "/registered-messages").c_str(), 0666);
    std::string out;
    // Changes user and group and drops the supplementary groups, so the poster keeps no group
    // rights of root.
    int code = kes::test::RunProgram({"/usr/bin/setpriv", "--reuid=" + std::to_string(nobody->pw_uid),
                                      "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups", KES_MESSAGE_POSTER,
                                      "post", Hex(local[0]), "KesFromAnotherAccount", "1", "2"},
                                     &out);
    EXPECT_EQ(code, 1) << out;
    // The post returned 0 with error 5, access denied.
    EXPECT_EQ(out, "ok 0 5\n");
    // The same post from this account arrives, so the refusal was the account's.
    EXPECT_EQ(Poster({"post", Hex(local[0]), "KesFromAnotherAccount", "1", "2"}), "ok 1 0\n");
    EXPECT_TRUE(WaitUntil([&] { return local.Got(local[0], m, 1, 2); }, kBound));
}

TEST_F(CrossProcessWindows, AHotKeyHeldByOneProcessRefusesTheOtherAndGoesOnlyToItsHolder) {
    WindowPeer peer("Kestrova Peer");
    ASSERT_NE(peer.hwnd(), nullptr) << peer.process().Output();
    peer.process().Write("hotkey 4002 4b\n");   // MOD_NOREPEAT | MOD_CONTROL, 'K'
    ASSERT_TRUE(peer.process().WaitForOutput("hotkey 1 0\n", kBound)) << peer.process().Output();

    LocalWindows local(1);
    SetLastError(0);
    // Refused although the peer also gave MOD_NOREPEAT: that flag is not part of the key
    // combination.
    EXPECT_FALSE(RegisterHotKey(nullptr, 1, MOD_CONTROL, 'K'));
    EXPECT_EQ(GetLastError(), ERROR_HOTKEY_ALREADY_REGISTERED);
    // The peer's registration has the id 7, as its WM_HOTKEY shows below, but ids belong to the
    // process that registered them, so it cannot be removed from here.
    EXPECT_FALSE(UnregisterHotKey(nullptr, 7));
    EXPECT_EQ(GetLastError(), ERROR_HOTKEY_NOT_REGISTERED);
    // Other combinations of the key are free.
    EXPECT_TRUE(RegisterHotKey(nullptr, 2, MOD_CONTROL | MOD_SHIFT, 'K'));
    EXPECT_TRUE(UnregisterHotKey(nullptr, 2));

    // With this window in front, ordinary keys go to it, so a K that fails to arrive was taken by
    // the hot key.
    ASSERT_TRUE(SetForegroundWindow(local[0]));
    // Sends one key event per call, so the order of the calls below is the order of the input.
    auto key = [](WORD vk, bool up) {
        INPUT in{};
        in.type = INPUT_KEYBOARD;
        in.ki.wVk = vk;
        in.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
        SendInput(1, &in, sizeof in);
    };
    key(VK_CONTROL, false);
    key('K', false);
    key('K', false);   // held down: a repeat, which MOD_NOREPEAT keeps quiet
    key('K', true);
    key(VK_CONTROL, true);
    // J is no hot key and comes after K. Once it has arrived, a K on its way to the same window
    // would have arrived too, which gives the check for a missing K its meaning.
    key('J', false);
    key('J', true);
    char line[64];
    // The hot key's lParam has the modifiers in its low word and the key in its high word: 2 + 75
    // * 65536 = 4915202, so the peer prints "got 312 7 4915202".
    std::snprintf(line, sizeof line, "got %x 7 %d\n", WM_HOTKEY, MAKELONG(MOD_CONTROL, 'K'));
    EXPECT_TRUE(peer.process().WaitForOutput(line, kBound)) << peer.process().Output();
    // The J after it reached this process's window, the K did not.
    EXPECT_TRUE(WaitUntil([&] { return local.GotAny(WM_KEYDOWN, 'J'); }, kBound));
    EXPECT_FALSE(local.GotAny(WM_KEYDOWN, 'K'));
    // Searches from just behind the start of the first notification, so a second one, caused by
    // the repeated K, would be found.
    EXPECT_EQ(peer.process().Output().find("got 312 7", peer.process().Output().find(line) + 1), std::string::npos);

    // An ended process gives its keys back.
    peer.process().Write("quit\n");
    // A result of 0 or more means that the process has ended, so the same registration that was
    // refused above can now succeed.
    EXPECT_GE(peer.process().WaitForExit(kBound), 0);
    EXPECT_TRUE(RegisterHotKey(nullptr, 1, MOD_CONTROL, 'K'));
    EXPECT_TRUE(UnregisterHotKey(nullptr, 1));
}

TEST_F(CrossProcessWindows, WaitForInputIdleAnswersOnceTheWindowPeerPumps) {
    // The path is quoted because it may contain spaces. The string is not const, as CreateProcessW
    // takes a writable command line.
    std::u16string line = u"\"" + Utf8ToUtf16(KES_WINDOW_PEER) + u"\" \"Idle Peer\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    // Once this returns 0 the window must already be there: the lookup that follows does not poll.
    EXPECT_EQ(WaitForInputIdle(pi.hProcess, 30000), 0u);
    HWND h = KSFindHwndByPid(pi.dwProcessId);
    ASSERT_NE(h, nullptr);
    WCHAR text[32];
    GetWindowTextW(h, text, 32);
    EXPECT_EQ(std::u16string(text), u"Idle Peer");
    EXPECT_TRUE(PostMessageW(h, WM_CLOSE, 0, 0));
    // Closing the window ends the peer. The lookup after this must find nothing, so an ended
    // process leaves no window behind in the table.
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 30000), WAIT_OBJECT_0);
    EXPECT_EQ(KSFindHwndByPid(pi.dwProcessId), nullptr);
    // Closed before pi is filled again below, which would otherwise lose these handles.
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);

    // A program of ours that shows no window: the wait ends at its bound.
    std::u16string quiet = u"\"" + Utf8ToUtf16(KES_WINDOW_PEER) + u"\" --no-window";
    ASSERT_TRUE(CreateProcessW(nullptr, quiet.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    EXPECT_EQ(WaitForInputIdle(pi.hProcess, 300), WAIT_TIMEOUT);
    // Without a window there is nothing to send WM_CLOSE to, so the process is ended directly. The
    // call can return before the process is gone, hence the wait.
    TerminateProcess(pi.hProcess, 0);
    WaitForSingleObject(pi.hProcess, 30000);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
}

TEST_F(CrossProcessWindows, AForeignWindowIsFoundAndRecordsWhatReachesIt) {
    // Any running program without windows of its own will do; it only supplies a live process id
    // for the registered window.
    PeerProcess viewer({"/bin/sleep", "300"});
    ASSERT_TRUE(viewer.Started());
    test::ForeignWindow fw;
    fw.processId = static_cast<DWORD>(viewer.Pid());
    fw.title = u"Kestrova Agent";
    fw.className = u"ViewerFrame";
    // Left, top, right and bottom, so the window is 100 wide and 200 high.
    fw.rect = {5, 6, 105, 206};
    HWND h = test::RegisterForeignWindow(fw);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(KSFindHwndByPid(fw.processId), h);

    // The poster runs in another process and finds the window by its title, so the registration
    // must be visible across the session.
    EXPECT_EQ(Poster({"closeall", "Kestrova Agent"}), "ok 1 1\n");
    // The message is posted, so its arrival in the window's record is polled for.
    EXPECT_TRUE(WaitUntil([&] {
        for (auto& m : test::ForeignWindowMessages(h))
            if (m.message == WM_CLOSE) return true;
        return false;
    }, kBound));
    // Checked before the call as well, so the later true can only come from SetForegroundWindow
    // and not from the close message.
    EXPECT_FALSE(test::ForeignWindowBroughtForward(h));
    EXPECT_TRUE(SetForegroundWindow(h));
    EXPECT_TRUE(test::ForeignWindowBroughtForward(h));
    EXPECT_EQ(GetForegroundWindow(), h);
    DWORD pid = 0;
    GetWindowThreadProcessId(h, &pid);
    EXPECT_EQ(pid, fw.processId);
    test::UnregisterForeignWindow(h);
    EXPECT_FALSE(IsWindow(h));
}

}  // namespace
