#include "platform/sync/Sync.h"

#include "platform/process/Thread.h"
#include "platform/rt/WinError.h"
#include "platform/sync/FileMapping.h"
#include "support/TempRoot.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/syscall.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace {

using namespace win;

constexpr DWORD kBound = 10000;   // ms: a wait that should succeed at once never takes this long

class SyncTest : public kes::test::TempRoot {};

// Closes a handle at scope end.
struct H {
    HANDLE h;
    H(HANDLE h = nullptr) : h(h) {}
    ~H() {
        if (h) CloseHandle(h);
    }
    operator HANDLE() const { return h; }
    H(const H&) = delete;
    H& operator=(const H&) = delete;
};

template <class F>
HANDLE Spawn(F f) {
    auto* fn = new F(std::move(f));
    return CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            std::unique_ptr<F> fn(static_cast<F*>(p));
            return (*fn)();
        },
        fn, 0, nullptr);
}

TEST_F(SyncTest, EventsResetAsTheirKindSays) {
    struct Case {
        BOOL manual;
        DWORD secondWait;
    } cases[] = {{TRUE, WAIT_OBJECT_0}, {FALSE, WAIT_TIMEOUT}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.manual ? "manual" : "auto");
        H e(CreateEventW(nullptr, c.manual, FALSE, nullptr));
        ASSERT_NE(e.h, nullptr);
        EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
        ASSERT_TRUE(SetEvent(e));
        EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(e, 0), c.secondWait);
        ASSERT_TRUE(ResetEvent(e));
        EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    }
}

// The failures asked for hit the asking thread's next events only, and then stop.
TEST_F(SyncTest, EventCreationFailsOnTheAskingThreadAsOftenAsAsked) {
    test::FailEventCreation(2);
    HANDLE other = nullptr;
    std::thread([&] { other = CreateEventW(nullptr, FALSE, FALSE, nullptr); }).join();
    EXPECT_NE(other, nullptr);
    for (const char16_t* name : {static_cast<const char16_t*>(nullptr), u"KesFailingEvent"}) {
        SetLastError(0);
        EXPECT_EQ(CreateEventW(nullptr, FALSE, FALSE, name), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    }
    HANDLE made = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    EXPECT_NE(made, nullptr);
    CloseHandle(made);
    CloseHandle(other);
}

TEST_F(SyncTest, SetEventWakesAWaitingThread) {
    H e(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    H go(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    HANDLE ev = e, started = go;
    H t(Spawn([=] {
        SetEvent(started);
        return WaitForSingleObject(ev, kBound);
    }));
    ASSERT_EQ(WaitForSingleObject(go, kBound), WAIT_OBJECT_0);
    ASSERT_TRUE(SetEvent(e));
    ASSERT_EQ(WaitForSingleObject(t, kBound), WAIT_OBJECT_0);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, WAIT_OBJECT_0);
}

// Whether a process or thread sleeps in the kernel, by its /proc stat file (state 'S').
bool SleepingIn(const std::string& stat) {
    std::ifstream in(stat);
    std::string line;
    std::getline(in, line);
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

// Whether the Linux thread sleeps in the kernel (its state in /proc is 'S').
bool Sleeping(pid_t tid) { return SleepingIn("/proc/self/task/" + std::to_string(tid) + "/stat"); }

TEST_F(SyncTest, SetAndResetAtOnceReleasesEveryWaiterOfAManualResetEvent) {
    for (const WCHAR* name : {static_cast<const WCHAR*>(nullptr), u"Global\\Pulse"}) {
        SCOPED_TRACE(name ? "named" : "unnamed");
        H e(CreateEventW(nullptr, TRUE, FALSE, name));
        ASSERT_NE(e.h, nullptr);
        HANDLE ev = e;
        constexpr int kWaiters = 3;
        std::atomic<pid_t> tids[kWaiters] = {};
        H threads[kWaiters];
        for (int i = 0; i < kWaiters; ++i) {
            std::atomic<pid_t>* tid = &tids[i];
            threads[i].h = Spawn([=] {
                tid->store(static_cast<pid_t>(::syscall(SYS_gettid)));
                return WaitForSingleObject(ev, kBound);
            });
        }
        // Every waiter sleeps in its wait before the one signal.
        ASSERT_TRUE(kes::test::WaitUntil(
            [&] {
                for (auto& t : tids)
                    if (t.load() == 0 || !Sleeping(t.load())) return false;
                return true;
            },
            std::chrono::milliseconds(kBound)));
        ASSERT_TRUE(SetEvent(e));
        ASSERT_TRUE(ResetEvent(e));
        for (H& t : threads) {
            ASSERT_EQ(WaitForSingleObject(t, kBound), WAIT_OBJECT_0);
            DWORD code = 0;
            ASSERT_TRUE(GetExitCodeThread(t, &code));
            EXPECT_EQ(code, WAIT_OBJECT_0);
        }
        // A wait that begins afterwards finds the event reset.
        EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    }
    // An auto-reset event set and reset at once releases nobody later.
    H a(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    ASSERT_TRUE(SetEvent(a));
    ASSERT_TRUE(ResetEvent(a));
    EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT);
}

TEST_F(SyncTest, NarrowAndWideEventNamesNameOneObject) {
    H wide(CreateEventW(nullptr, TRUE, FALSE, u"Global\\KESTROVA_\u00c9V"));
    ASSERT_NE(wide.h, nullptr);
    H narrow(CreateEventA(nullptr, TRUE, FALSE, "Global\\KESTROVA_\xc3\x89V"));
    ASSERT_NE(narrow.h, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    H opened(OpenEventA(SYNCHRONIZE, FALSE, "Global\\KESTROVA_\xc3\x89V"));
    ASSERT_NE(opened.h, nullptr);
    ASSERT_TRUE(SetEvent(narrow));
    EXPECT_EQ(WaitForSingleObject(wide, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(opened, 0), WAIT_OBJECT_0);
    SetLastError(0);
    EXPECT_EQ(OpenEventA(SYNCHRONIZE, FALSE, "Global\\Nothing"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    H unnamed(CreateEventA(nullptr, FALSE, TRUE, nullptr));
    EXPECT_EQ(WaitForSingleObject(unnamed, 0), WAIT_OBJECT_0);
}

// A change of a named object wakes a wait asleep on it, in this process or another; a change
// with no one asleep wakes no one and is still seen by the next wait.
TEST_F(SyncTest, ANamedObjectsChangeWakesWhoeverSleepsOnIt) {
    for (const bool mutex : {true, false}) {
        for (const bool forked : {false, true}) {
            SCOPED_TRACE(std::string(mutex ? "a mutex released" : "an event set") +
                         (forked ? ", a waiter in another process" : ", a waiter in this process"));
            const WCHAR* name = mutex ? u"Global\KesWakeMutex" : u"Global\KesWakeEvent";
            H object(mutex ? CreateMutexW(nullptr, TRUE, name) : CreateEventW(nullptr, FALSE, FALSE, name));
            ASSERT_NE(object.h, nullptr);
            auto wait = [mutex, name]() -> DWORD {
                H mine(mutex ? OpenMutexW(SYNCHRONIZE, FALSE, name) : OpenEventW(SYNCHRONIZE, FALSE, name));
                if (!mine.h) return WAIT_FAILED;
                const DWORD result = WaitForSingleObject(mine, kBound);
                if (mutex && result == WAIT_OBJECT_0) ReleaseMutex(mine);
                return result;
            };
            DWORD result = WAIT_FAILED;
            if (forked) {
                int done[2];
                ASSERT_EQ(::pipe(done), 0);
                const pid_t child = ::fork();
                if (child == 0) {
                    const DWORD r = wait();
                    (void)!::write(done[1], &r, sizeof r);
                    ::_exit(0);
                }
                ::close(done[1]);
                const std::string stat = "/proc/" + std::to_string(child) + "/stat";
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                EXPECT_TRUE(kes::test::WaitUntil([&] { return SleepingIn(stat); }, std::chrono::milliseconds(kBound)));
                ASSERT_TRUE(mutex ? ReleaseMutex(object) : SetEvent(object));
                pollfd p{done[0], POLLIN, 0};
                if (::poll(&p, 1, static_cast<int>(kBound)) == 1) (void)!::read(done[0], &result, sizeof result);
                ::close(done[0]);
                int status = 0;
                ::waitpid(child, &status, 0);
            } else {
                std::atomic<pid_t> tid{0};
                H t(Spawn([&] {
                    tid = static_cast<pid_t>(::syscall(SYS_gettid));
                    return wait();
                }));
                ASSERT_TRUE(kes::test::WaitUntil(
                    [&] { return tid != 0 && Sleeping(tid); },
                    std::chrono::milliseconds(kBound)));
                ASSERT_TRUE(mutex ? ReleaseMutex(object) : SetEvent(object));
                ASSERT_EQ(WaitForSingleObject(t, kBound), WAIT_OBJECT_0);
                ASSERT_TRUE(GetExitCodeThread(t, &result));
            }
            EXPECT_EQ(result, WAIT_OBJECT_0);
            // Nobody asleep now: the change is still there for the next wait.
            if (mutex) {
                ASSERT_EQ(WaitForSingleObject(object, 0), WAIT_OBJECT_0);
                ASSERT_TRUE(ReleaseMutex(object));
                H t(Spawn(wait));
                ASSERT_EQ(WaitForSingleObject(t, kBound), WAIT_OBJECT_0);
            } else {
                ASSERT_TRUE(SetEvent(object));
                H t(Spawn(wait));
                ASSERT_EQ(WaitForSingleObject(t, kBound), WAIT_OBJECT_0);
                DWORD code = WAIT_FAILED;
                ASSERT_TRUE(GetExitCodeThread(t, &code));
                EXPECT_EQ(code, WAIT_OBJECT_0);
            }
        }
    }
}

TEST_F(SyncTest, SemaphoreCountsUpToItsMaximum) {
    H s(CreateSemaphoreW(nullptr, 1, 2, nullptr));
    LONG previous = -1;
    ASSERT_TRUE(ReleaseSemaphore(s, 1, &previous));
    EXPECT_EQ(previous, 1);
    SetLastError(0);
    EXPECT_FALSE(ReleaseSemaphore(s, 1, &previous));
    EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
    EXPECT_FALSE(ReleaseSemaphore(s, 3, nullptr));   // past the maximum from 0
    EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
    EXPECT_FALSE(ReleaseSemaphore(s, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    struct Bad {
        LONG initial, maximum;
    } bad[] = {{0, 0}, {3, 2}, {-1, 2}};
    for (const Bad& b : bad) {
        EXPECT_EQ(CreateSemaphoreW(nullptr, b.initial, b.maximum, nullptr), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
}

TEST_F(SyncTest, MutexIsRecursiveAndOwnedByOneThread) {
    for (const char16_t* name : {static_cast<const char16_t*>(nullptr), u"Recursive"}) {
        SCOPED_TRACE(name ? "named" : "unnamed");
        H m(CreateMutexW(nullptr, TRUE, name));
        EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);   // second entry of the owner
        HANDLE mh = m;
        H other(Spawn([=]() -> DWORD {
            DWORD r = WaitForSingleObject(mh, 0);
            SetLastError(0);
            BOOL released = ReleaseMutex(mh);
            return r == WAIT_TIMEOUT && !released && GetLastError() == ERROR_NOT_OWNER ? 1 : 0;
        }));
        ASSERT_EQ(WaitForSingleObject(other, kBound), WAIT_OBJECT_0);
        DWORD code = 0;
        GetExitCodeThread(other, &code);
        EXPECT_EQ(code, 1u);
        EXPECT_TRUE(ReleaseMutex(m));
        EXPECT_TRUE(ReleaseMutex(m));
        EXPECT_FALSE(ReleaseMutex(m));
        EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
    }
}

// A named object that is signaled when the wait begins is taken as it is taken by a wait that
// slept: an auto-reset event once, a semaphore once a count, a manual-reset event every time.
TEST_F(SyncTest, SignaledNamedObjectsAreTakenAsTheirKindSays) {
    struct Case {
        const char* name;
        HANDLE (*make)();
        int satisfied;  // waits answered before one times out; -1: never times out
    } cases[] = {
        {"auto-reset event", [] { return CreateEventW(nullptr, FALSE, TRUE, u"TakenAuto"); }, 1},
        {"semaphore of 2", [] { return CreateSemaphoreW(nullptr, 2, 5, u"TakenSemaphore"); }, 2},
        {"manual-reset event", [] { return CreateEventW(nullptr, TRUE, TRUE, u"TakenManual"); }, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        H object(c.make());
        ASSERT_NE(object.h, nullptr);
        const int tries = c.satisfied < 0 ? 4 : c.satisfied;
        for (int i = 0; i < tries; ++i) EXPECT_EQ(WaitForSingleObject(object, 0), WAIT_OBJECT_0) << i;
        if (c.satisfied >= 0) EXPECT_EQ(WaitForSingleObject(object, 0), WAIT_TIMEOUT);
    }
}

TEST_F(SyncTest, MutexOfAnEndedThreadIsAbandonedOnce) {
    for (const char16_t* name : {static_cast<const char16_t*>(nullptr), u"AbandonedByThread"}) {
        SCOPED_TRACE(name ? "named" : "unnamed");
        H m(CreateMutexW(nullptr, FALSE, name));
        HANDLE mh = m;
        H t(Spawn([=] { return WaitForSingleObject(mh, 0); }));
        ASSERT_EQ(WaitForSingleObject(t, kBound), WAIT_OBJECT_0);
        DWORD code = 1;
        GetExitCodeThread(t, &code);
        ASSERT_EQ(code, WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_ABANDONED);
        ASSERT_TRUE(ReleaseMutex(m));
        EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);   // told only once
        ASSERT_TRUE(ReleaseMutex(m));
    }
}

TEST_F(SyncTest, WaitForAnyAnswersTheFirstSignalledIndex) {
    H a(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    H b(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    H c(CreateEventW(nullptr, TRUE, FALSE, u"AnyNamed"));
    HANDLE hs[] = {a, b, c};
    EXPECT_EQ(WaitForMultipleObjects(3, hs, FALSE, 0), WAIT_TIMEOUT);
    SetEvent(c);
    EXPECT_EQ(WaitForMultipleObjects(3, hs, FALSE, 0), WAIT_OBJECT_0 + 2);
    SetEvent(b);
    EXPECT_EQ(WaitForMultipleObjects(3, hs, FALSE, 0), WAIT_OBJECT_0 + 1);
    // A thread blocked on all three wakes for the named one too.
    ResetEvent(b);
    ResetEvent(c);
    HANDLE copy[] = {a, b, c};
    H t(Spawn([=] { return WaitForMultipleObjects(3, copy, FALSE, kBound); }));
    SetEvent(c);
    ASSERT_EQ(WaitForSingleObject(t, kBound), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeThread(t, &code);
    EXPECT_EQ(code, WAIT_OBJECT_0 + 2);
}

TEST_F(SyncTest, WaitForAllTakesEverythingAtOnceOrNothing) {
    H e(CreateEventW(nullptr, FALSE, TRUE, nullptr));
    H s(CreateSemaphoreW(nullptr, 0, 1, nullptr));
    H m(CreateMutexW(nullptr, FALSE, u"AllNamedMutex"));
    HANDLE hs[] = {e, s, m};
    EXPECT_EQ(WaitForMultipleObjects(3, hs, TRUE, 0), WAIT_TIMEOUT);
    // Nothing was taken by the failed wait.
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
    SetEvent(e);
    HANDLE copy[] = {e, s, m};
    H t(Spawn([=] {
        DWORD r = WaitForMultipleObjects(3, copy, TRUE, kBound);
        if (r == WAIT_OBJECT_0) ReleaseMutex(copy[2]);
        return r;
    }));
    ReleaseSemaphore(s, 1, nullptr);
    ASSERT_EQ(WaitForSingleObject(t, kBound), WAIT_OBJECT_0);
    DWORD code = 1;
    GetExitCodeThread(t, &code);
    EXPECT_EQ(code, WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
    // The same object twice is refused.
    HANDLE twice[] = {e, e};
    EXPECT_EQ(WaitForMultipleObjects(2, twice, TRUE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(SyncTest, WaitsRefuseBadArguments) {
    H e(CreateEventW(nullptr, TRUE, TRUE, nullptr));
    HANDLE closed = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    CloseHandle(closed);
    EXPECT_EQ(WaitForSingleObject(closed, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    HANDLE none[1] = {e};
    EXPECT_EQ(WaitForMultipleObjects(0, none, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    std::vector<HANDLE> many(MAXIMUM_WAIT_OBJECTS + 1, e.h);
    EXPECT_EQ(WaitForMultipleObjects(static_cast<DWORD>(many.size()), many.data(), FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(MsgWaitForMultipleObjects(1, none, FALSE, 0, QS_ALLINPUT), WAIT_OBJECT_0);
    EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 0, QS_ALLINPUT), WAIT_TIMEOUT);
}

TEST_F(SyncTest, NamedObjectsMeetByNameAndKind) {
    H a(CreateEventW(nullptr, TRUE, FALSE, u"Meet"));
    ASSERT_NE(a.h, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    H b(CreateEventW(nullptr, FALSE, TRUE, u"Meet"));   // its own values are ignored
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_TIMEOUT);
    SetEvent(a);
    H c(OpenEventW(EVENT_ALL_ACCESS, FALSE, u"Meet"));
    ASSERT_NE(c.h, nullptr);
    EXPECT_EQ(WaitForSingleObject(c, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);   // manual reset, from the creator
    // Names are case-sensitive, and one name holds one kind of object.
    SetLastError(0);
    EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, u"meet"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(CreateMutexW(nullptr, FALSE, u"Meet"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(OpenSemaphoreW(SEMAPHORE_ALL_ACCESS, FALSE, u"Meet"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // "Local\" is the session's own namespace, "Global\" another one.
    H local(OpenEventW(EVENT_ALL_ACCESS, FALSE, u"Local\\Meet"));
    EXPECT_NE(local.h, nullptr);
    EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, u"Global\\Meet"), nullptr);
    EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, u"Bad\\Name"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST_F(SyncTest, NamedObjectGoesWithItsLastHandle) {
    HANDLE a = CreateSemaphoreW(nullptr, 2, 5, u"Global\\Lifetime");
    HANDLE b = OpenSemaphoreW(SEMAPHORE_ALL_ACCESS, FALSE, u"Global\\Lifetime");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);
    CloseHandle(a);
    LONG previous = 0;
    ASSERT_TRUE(ReleaseSemaphore(b, 1, &previous));   // still there through b
    EXPECT_EQ(previous, 1);
    CloseHandle(b);
    EXPECT_EQ(OpenSemaphoreW(SEMAPHORE_ALL_ACCESS, FALSE, u"Global\\Lifetime"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    H again(CreateSemaphoreW(nullptr, 0, 1, u"Global\\Lifetime"));
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(again, 0), WAIT_TIMEOUT);
}

TEST_F(SyncTest, AForkedChildKeepsWhatItMadeWhileItLives) {
    // The parent has used named objects before the fork, as a test process has.
    H before(CreateEventW(nullptr, TRUE, FALSE, u"Global\\KesBeforeFork"));
    ASSERT_NE(before.h, nullptr);
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(release[1]);
        HANDLE m = CreateMutexW(nullptr, TRUE, u"Global\\KesForkedMutex");
        const char ok = m ? 1 : 0;
        (void)!::write(ready[1], &ok, 1);
        char c;
        while (::read(release[0], &c, 1) > 0) {
        }
        ::_exit(0);
    }
    ::close(release[0]);
    ::close(ready[1]);
    pollfd p{ready[0], POLLIN, 0};
    char ok = 0;
    ASSERT_EQ(::poll(&p, 1, static_cast<int>(kBound)), 1);
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    EXPECT_EQ(ok, 1);
    {
        H mutex(CreateMutexW(nullptr, FALSE, u"Global\\KesForkedMutex"));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
        EXPECT_EQ(WaitForSingleObject(mutex, 0), static_cast<DWORD>(WAIT_TIMEOUT));  // the child owns it
    }
    ::close(release[1]);
    ::close(ready[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
}

TEST_F(SyncTest, FileMappingIsZeroFilledAndSharedBetweenViews) {
    constexpr DWORD kSize = 128 * 1024;
    H m(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kSize, u"Global\\Block"));
    ASSERT_NE(m.h, nullptr);
    auto* view = static_cast<unsigned char*>(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    for (DWORD i = 0; i < kSize; ++i) ASSERT_EQ(view[i], 0) << i;
    std::memcpy(view + 65536, "block", 6);
    H other(OpenFileMappingW(FILE_MAP_READ, FALSE, u"Global\\Block"));
    ASSERT_NE(other.h, nullptr);
    auto* tail = static_cast<const char*>(MapViewOfFile(other, FILE_MAP_READ, 0, 65536, 16));
    ASSERT_NE(tail, nullptr);
    EXPECT_STREQ(tail, "block");
    EXPECT_EQ(MapViewOfFile(other, FILE_MAP_WRITE, 0, 0, 0), nullptr);   // opened for reading
    EXPECT_EQ(MapViewOfFile(m, FILE_MAP_READ, 0, 4096, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MAPPED_ALIGNMENT);
    // A view keeps the mapping after its handles are gone.
    CloseHandle(m.h);
    m.h = nullptr;
    CloseHandle(other.h);
    other.h = nullptr;
    EXPECT_STREQ(tail, "block");
    EXPECT_TRUE(UnmapViewOfFile(tail));
    EXPECT_TRUE(UnmapViewOfFile(view));
    EXPECT_FALSE(UnmapViewOfFile(view));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
    EXPECT_EQ(OpenFileMappingW(FILE_MAP_READ, FALSE, u"Global\\Block"), nullptr);
    // Unnamed mappings need a size.
    EXPECT_EQ(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(SyncTest, ClosingAHandleDuringAWaitKeepsTheObject) {
    HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE dup = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), e, GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS));
    std::atomic<bool> waiting{false};
    H t(Spawn([&] {
        waiting = true;
        return WaitForSingleObject(e, kBound);
    }));
    while (!waiting) Sleep(0);
    CloseHandle(e);
    SetEvent(dup);
    ASSERT_EQ(WaitForSingleObject(t, kBound), WAIT_OBJECT_0);
    DWORD code = 1;
    GetExitCodeThread(t, &code);
    // Either the wait began before the close (it sees the set) or after it (the handle is gone).
    EXPECT_TRUE(code == WAIT_OBJECT_0 || code == WAIT_FAILED) << code;
    CloseHandle(dup);
}

}  // namespace
