// The common entry form of the agent's threads and tasks: whatever the body raises ends only
// that thread, with the entry's own line.
#include "agent/core/KSAgentEntry.h"

#include "platform/process/Thread.h"
#include "platform/sync/Handle.h"
#include "platform/sync/Sync.h"
#include "support/CapturedLog.h"
#include "support/Faults.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace {

using namespace win;

// A record an entry owns and frees on every path.
struct Record {
    bool& freed;
    ~Record() { freed = true; }
};

struct EntryRun {
    int body = 0;  // 0 returns, 1 faults, 2 throws a standard exception, 3 throws something else
    bool freed = false;
};

DWORD Entry(void* parameter) {
    auto* run = static_cast<EntryRun*>(parameter);
    std::unique_ptr<Record> record(new Record{run->freed});
    return KSRunAgentEntry(u"CKSAgent::TestEntry exited abnormally! {}", [run] {
        kes::test::FaultContext context;
        switch (run->body) {
        case 1:
            kes::test::WriteToNull(context);
            break;
        case 2:
            throw std::runtime_error("the body gave up");
        case 3:
            throw 42;
        }
    });
}

class AgentEntryTest : public kes::test::TempRoot {};

TEST_F(AgentEntryTest, AnExceptionEndsTheEntryWithItsLineAndTheProcessGoesOn) {
    struct Case {
        const char* name;
        int body;
        DWORD result;
        const char* text;  // the logged line's ending; null: nothing logged
    } cases[] = {
        {"returns", 0, 1, nullptr},
        {"faults", 1, 0, "exited abnormally! SE "},
        {"throws a standard exception", 2, 0, "exited abnormally! the body gave up"},
        {"throws something else", 3, 0, "exited abnormally! unknown exception"},
    };
    kes::test::CapturedLog log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.Take();
        EntryRun run;
        run.body = c.body;
        HANDLE thread = CreateThread(nullptr, 0, &Entry, &run, 0, nullptr);
        ASSERT_NE(thread, nullptr);
        ASSERT_EQ(WaitForSingleObject(thread, 30000), WAIT_OBJECT_0);
        DWORD code = 99;
        ASSERT_TRUE(GetExitCodeThread(thread, &code));
        CloseHandle(thread);
        EXPECT_EQ(code, c.result);
        EXPECT_TRUE(run.freed);
        if (c.text)
            EXPECT_TRUE(log.Has("ERR", std::string("CKSAgent::TestEntry ") + c.text)) << log.Text();
        else
            EXPECT_TRUE(log.Containing("exited abnormally").empty());
    }
}

}  // namespace
