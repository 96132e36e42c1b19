// Named kernel objects shared with a second process (the sync peer).
#include "platform/rt/WinError.h"
#include "platform/sync/FileMapping.h"
#include "platform/sync/Sync.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

// Checks that events, mutexes, mappings and semaphores opened by name are the same objects in two
// processes. Start launches the peer and returns at once, for tests that must act while it runs;
// Finish waits for it and gives its exit code; Run does both, for tests that need only the
// outcome. The exit codes carry the peer's findings: 0 for success, 2 when a name cannot be
// opened, 4 when a semaphore is already full.
extern char** environ;

namespace {

using namespace win;

// Milliseconds. A wake that never comes fails the test after ten seconds instead of hanging it.
constexpr DWORD kBound = 10000;

class NamedObjects : public kes::test::TempRoot {
protected:
    // Starts the peer with a command; extra environment entries are added to ours.
    pid_t Start(std::vector<std::string> args, std::vector<std::string> extraEnv = {}) {
        args.insert(args.begin(), KES_SYNC_PEER);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string entry = *e;
            // An inherited entry is dropped when its name, up to and including "=", matches an
            // extra one: KESTROVA_SESSION_ID=2 replaces KESTROVA_SESSION_ID=1 instead of standing
            // beside it. Each extra entry must contain "=", since without one the compared part is
            // empty and matches everything.
            bool replaced = false;
            for (auto& x : extraEnv)
                replaced = replaced || entry.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0;
            if (!replaced) env.push_back(entry);
        }
        for (auto& e : extraEnv) env.push_back(e);
        // The pointers are taken only once env is complete, because adding a string can move the
        // earlier ones.
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_t pid = 0;
        EXPECT_EQ(posix_spawn(&pid, KES_SYNC_PEER, nullptr, nullptr, argv.data(), envp.data()), 0);
        return pid;
    }
    // The peer's exit code; its own waits are bounded, so this ends.
    int Finish(pid_t pid) {
        int status = 0;
        if (waitpid(pid, &status, 0) != pid) return -1;
        // -1 stands for a failed wait or a peer ended by a signal. Exit codes run from 0 to 255,
        // so the two never mix.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    int Run(std::vector<std::string> args, std::vector<std::string> extraEnv = {}) {
        return Finish(Start(std::move(args), std::move(extraEnv)));
    }
};

TEST_F(NamedObjects, EventsWakeAcrossProcessesBothWays) {
    HANDLE go = CreateEventW(nullptr, FALSE, FALSE, u"Go");
    HANDLE reply = CreateEventW(nullptr, FALSE, FALSE, u"Reply");
    pid_t peer = Start({"wait-event", "Go", "Reply"});
    // Reply resets itself when a wait succeeds, so the second wait below needs a new signal from
    // the peer, sent after Go.
    ASSERT_EQ(WaitForSingleObject(reply, kBound), WAIT_OBJECT_0);   // the peer is waiting
    ASSERT_TRUE(SetEvent(go));
    EXPECT_EQ(WaitForSingleObject(reply, kBound), WAIT_OBJECT_0);
    EXPECT_EQ(Finish(peer), 0);
    // The peer's set reaches a waiter here that also waits on an in-process event.
    HANDLE local = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE both[] = {local, go};
    pid_t setter = Start({"set-event", "Go"});
    // The result is the index of the signalled handle: go is at 1, and local is never set.
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, kBound), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(Finish(setter), 0);
    for (HANDLE h : {go, reply, local}) CloseHandle(h);
}

TEST_F(NamedObjects, MutexOfADeadProcessIsAbandoned) {
    HANDLE m = CreateMutexW(nullptr, FALSE, u"Global\\Held");
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, u"Ready");
    pid_t peer = Start({"hold-mutex", "Global\\Held", "Ready"});
    ASSERT_EQ(WaitForSingleObject(ready, kBound), WAIT_OBJECT_0);
    // The peer has ended before the mutex is waited on, so the wait meets an owner that is gone,
    // not one still running.
    EXPECT_EQ(Finish(peer), 0);
    // An abandoned wait still grants ownership, which is why the release succeeds. The state is
    // reported once; the next wait is an ordinary one.
    EXPECT_EQ(WaitForSingleObject(m, kBound), WAIT_ABANDONED);
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    ReleaseMutex(m);
    CloseHandle(m);
    CloseHandle(ready);
}

TEST_F(NamedObjects, ObjectLivesWhileAnyProcessHoldsAHandle) {
    // Closed by its creator, or left behind by one that died: gone either way.
    for (const char* how : {"create-and-exit", "create-and-die"}) {
        SCOPED_TRACE(how);
        ASSERT_EQ(Run({how, "Orphan"}), 0);
        EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, u"Orphan"), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
        HANDLE fresh = CreateEventW(nullptr, TRUE, FALSE, u"Orphan");
        // Creating a name that exists succeeds too but sets ERROR_ALREADY_EXISTS, so this shows
        // that the object is new. It must be read before another call changes the error.
        EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
        EXPECT_EQ(WaitForSingleObject(fresh, 0), WAIT_TIMEOUT);   // new, not the peer's signalled one
        CloseHandle(fresh);
    }
    // Held here, the peer opens the same object.
    HANDLE kept = CreateEventW(nullptr, TRUE, FALSE, u"Kept");
    EXPECT_EQ(Run({"set-event", "Kept"}), 0);
    EXPECT_EQ(WaitForSingleObject(kept, 0), WAIT_OBJECT_0);
    CloseHandle(kept);
    // The only handle was closed above, so the name is gone and the peer reports 2.
    EXPECT_EQ(Run({"can-open", "Kept"}), 2);
}

TEST_F(NamedObjects, GlobalNamesCrossSessionsOthersDoNot) {
    ::setenv("KESTROVA_SESSION_ID", "1", 1);
    HANDLE session = CreateEventW(nullptr, TRUE, FALSE, u"SessionOnly");
    HANDLE global = CreateEventW(nullptr, TRUE, FALSE, u"Global\\Everyone");
    struct Case {
        const char* name;
        const char* sessionEnv;
        int code;
    } cases[] = {
        {"SessionOnly", "KESTROVA_SESSION_ID=1", 0},
        {"Local\\SessionOnly", "KESTROVA_SESSION_ID=1", 0},
        {"SessionOnly", "KESTROVA_SESSION_ID=2", 2},
        {"Global\\Everyone", "KESTROVA_SESSION_ID=2", 0},
        {"Everyone", "KESTROVA_SESSION_ID=1", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.sessionEnv);
        EXPECT_EQ(Run({"can-open", c.name}, {c.sessionEnv}), c.code);
    }
    ::unsetenv("KESTROVA_SESSION_ID");
    CloseHandle(session);
    CloseHandle(global);
}

TEST_F(NamedObjects, MappingAndSemaphoreAreShared) {
    HANDLE m = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, u"Global\\Shared");
    auto* view = static_cast<const char*>(MapViewOfFile(m, FILE_MAP_READ, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    ASSERT_EQ(Run({"write-mapping", "Global\\Shared", "from the peer"}), 0);
    EXPECT_STREQ(view, "from the peer");
    UnmapViewOfFile(view);
    CloseHandle(m);

    HANDLE s = CreateSemaphoreW(nullptr, 0, 1, u"Posts");
    EXPECT_EQ(Run({"release-semaphore", "Posts"}), 0);
    // The count starts at 0 with a maximum of 1. The first release makes it 1, the second is
    // refused and leaves it at 1, so exactly one of the two waits below succeeds.
    EXPECT_EQ(Run({"release-semaphore", "Posts"}), 4);   // past the maximum
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
    CloseHandle(s);
}

}  // namespace
