/*
 * Tests the event log through its public calls and the two helpers in win::test: which log a
 * report lands in, how text survives storage, what is refused, two processes writing at once, and
 * reading by position. The expected counts hold only if a test starts without logs or source keys
 * left by another. Binary records are decoded by Records, which also checks their framing, so the
 * reading test can compare plain values.
 */
#include "platform/eventlog/EventLog.h"

#include "platform/registry/Registry.h"
#include "platform/rt/WinError.h"
#include "platform/security/Lsa.h"
#include "support/TempRoot.h"

#include <cstring>
#include <string>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

using namespace win;

namespace {

class EventLogTest : public kes::test::TempRoot {};

TEST_F(EventLogTest, ReportsGoToTheLogThatListsTheSourceElseApplication) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Services\\EventLog\\System\\KestrovaAgent",
                              0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);

    // The key has to exist by now, because registration is what picks the log.
    HANDLE agent = RegisterEventSourceW(nullptr, u"KestrovaAgent");
    // An empty server name counts as the local machine, just like null.
    HANDLE other = RegisterEventSourceW(u"", u"Unlisted");
    ASSERT_NE(agent, nullptr);
    ASSERT_NE(other, nullptr);
    // The backslashes are doubled in the file; stored bare, the one before l would be lost on
    // reading.
    LPCWSTR strings[] = {u"C:\\logs\\a.log", u"5"};
    // An id with its top bit set checks that the hex field comes back as a full 32-bit value.
    EXPECT_TRUE(ReportEventW(agent, EVENTLOG_ERROR_TYPE, 3, 0xE0000008, nullptr, 2, 0, strings, nullptr));
    // A null array is allowed because the count is 0.
    EXPECT_TRUE(ReportEventW(other, EVENTLOG_INFORMATION_TYPE, 0, 7, nullptr, 0, 0, nullptr, nullptr));
    EXPECT_TRUE(DeregisterEventSource(agent));
    EXPECT_TRUE(DeregisterEventSource(other));

    auto system = test::ReadEventLog(u"System");
    ASSERT_EQ(system.size(), 1u);
    EXPECT_EQ(system[0].source, u"KestrovaAgent");
    EXPECT_EQ(system[0].type, EVENTLOG_ERROR_TYPE);
    EXPECT_EQ(system[0].category, 3);
    EXPECT_EQ(system[0].eventId, 0xE0000008u);
    EXPECT_EQ(system[0].strings, (std::vector<std::u16string>{u"C:\\logs\\a.log", u"5"}));
    auto application = test::ReadEventLog();
    ASSERT_EQ(application.size(), 1u);
    EXPECT_EQ(application[0].source, u"Unlisted");
    EXPECT_TRUE(application[0].strings.empty());
}

TEST_F(EventLogTest, StringsKeepTabsLineEndsAndEmptyOnes) {
    // An unescaped tab in the source would add a field and push the type, category and id one
    // place along.
    HANDLE h = RegisterEventSourceW(nullptr, u"Src\tName");
    // One string with each escaped character, an empty one, a null that must come back empty, and
    // characters of two and three UTF-8 bytes. The count stays 4, so the last string must not move
    // up.
    LPCWSTR strings[] = {u"a\tb\r\nc\\d", u"", nullptr, u"\u00e9\u4e2d"};
    ASSERT_TRUE(ReportEventW(h, EVENTLOG_WARNING_TYPE, 0, 1, nullptr, 4, 0, strings, nullptr));
    DeregisterEventSource(h);
    auto entries = test::ReadEventLog();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].source, u"Src\tName");
    EXPECT_EQ(entries[0].strings,
              (std::vector<std::u16string>{u"a\tb\r\nc\\d", u"", u"", u"\u00e9\u4e2d"}));
}

TEST_F(EventLogTest, RefusedCalls) {
    // Clears what earlier calls left, so the codes checked below come from the refused calls.
    SetLastError(0);
    EXPECT_EQ(RegisterEventSourceW(u"\\\\remote", u"X"), nullptr);
    EXPECT_EQ(GetLastError(), RPC_S_SERVER_UNAVAILABLE);
    EXPECT_EQ(RegisterEventSourceW(nullptr, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    HANDLE h = RegisterEventSourceW(nullptr, u"X");
    ASSERT_TRUE(DeregisterEventSource(h));
    // The first call removed the id and ids are not handed out twice, so the second finds nothing.
    EXPECT_FALSE(DeregisterEventSource(h));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // The handle is looked up before anything is written, which is why the log is still empty at
    // the end.
    EXPECT_FALSE(ReportEventW(h, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 0, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_TRUE(test::ReadEventLog().empty());
}

TEST_F(EventLogTest, ProcessesReportingAtOnceKeepWholeEntries) {
    constexpr int kPerProcess = 200;
    const std::u16string big(3000, u'x');  // well past one pipe-sized write
    // Parent and child run the same loop after the fork, each with its own copy of the handle
    // table, so only the log file is shared.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    const bool inChild = child == 0;
    HANDLE h = RegisterEventSourceW(nullptr, inChild ? u"child" : u"parent");
    LPCWSTR strings[] = {big.c_str()};
    // Results are not checked here; a report that failed would leave fewer than 400 entries below.
    // The loop index serves as the event id, so the order can be checked.
    for (int i = 0; i < kPerProcess; ++i) ReportEventW(h, EVENTLOG_INFORMATION_TYPE, 0, i, nullptr, 1, 0, strings, nullptr);
    DeregisterEventSource(h);
    // _exit leaves without running the remaining tests or exit handlers in the child.
    if (inChild) ::_exit(0);
    int status = 0;
    // The child must be done before the file is read, or its last entries could be missing.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    auto entries = test::ReadEventLog();
    ASSERT_EQ(entries.size(), 2u * kPerProcess);
    // The processes may interleave in any way, but the ids of each must run 0, 1, 2 and so on to
    // 199. A mixed line fails the string comparison, and a lost or swapped one breaks its sender's
    // sequence.
    int next[2] = {0, 0};
    for (const auto& e : entries) {
        ASSERT_EQ(e.strings, std::vector<std::u16string>{big});
        int& n = next[e.source == u"child" ? 1 : 0];
        EXPECT_EQ(e.eventId, static_cast<DWORD>(n++));
    }
}

// The records of a buffer ReadEventLogW filled: number, id, source and strings of each.
struct Read {
    DWORD number;
    DWORD id;
    std::u16string source;
    std::vector<std::u16string> strings;
};
// Walks the buffer from record to record by Length, up to the byte count ReadEventLogW returned
// rather than the buffer's size.
std::vector<Read> Records(const std::vector<BYTE>& buffer, DWORD bytes) {
    std::vector<Read> out;
    for (DWORD at = 0; at < bytes;) {
        EVENTLOGRECORD r;
        std::memcpy(&r, buffer.data() + at, sizeof r);
        EXPECT_EQ(r.Reserved, 0x654C664Cu);
        DWORD last = 0;
        std::memcpy(&last, buffer.data() + at + r.Length - 4, 4);
        EXPECT_EQ(last, r.Length);   // the length closes the record too
        // Reads UTF-16 units up to the NUL. The offset counts from the start of the record, as the
        // offsets in the header do, not from the start of the buffer.
        auto text = [&](DWORD offset) {
            std::u16string t;
            for (DWORD p = at + offset;; p += 2) {
                char16_t c;
                std::memcpy(&c, buffer.data() + p, 2);
                if (!c) break;
                t += c;
            }
            return t;
        };
        // The source name has no offset field; it lies directly behind the fixed part.
        Read one{r.RecordNumber, r.EventID, text(sizeof r), {}};
        // Only the first string has an offset; each further one begins after the NUL of the one
        // before. CORP\alice has 10 characters, so the next string is 22 bytes on.
        DWORD offset = r.StringOffset;
        for (WORD i = 0; i < r.NumStrings; ++i) {
            one.strings.push_back(text(offset));
            offset += static_cast<DWORD>((one.strings.back().size() + 1) * 2);
        }
        out.push_back(one);
        // Length includes the padding and the closing copy, so this lands on the next record's
        // header.
        at += r.Length;
    }
    return out;
}

TEST_F(EventLogTest, RecordsAreReadOneOrManyAtATimeForwardsBackwardsAndFromASeek) {
    SetLastError(0);
    EXPECT_EQ(OpenEventLogW(nullptr, u"HPRemote"), nullptr);   // neither a key nor records
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // These entries go straight into the file, so the log can be opened below although it has no
    // registry key yet.
    for (DWORD id : {4u, 5u, 0xC0000006u}) {
        test::EventLogEntry e;
        e.source = u"rgsender";
        e.type = EVENTLOG_INFORMATION_TYPE;
        e.eventId = id;
        e.strings = {u"CORP\\alice", u"second"};
        ASSERT_TRUE(test::WriteEventLog(u"HPRemote", e));
    }
    HANDLE log = OpenEventLogW(nullptr, u"HPRemote");
    ASSERT_NE(log, nullptr);
    DWORD oldest = 0, count = 0;
    ASSERT_TRUE(GetOldestEventLogRecord(log, &oldest));
    ASSERT_TRUE(GetNumberOfEventLogRecords(log, &count));
    EXPECT_EQ(oldest, 1u);
    EXPECT_EQ(count, 3u);

    const DWORD forwards = EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ;
    std::vector<BYTE> buffer(4096);
    DWORD bytes = 0, needed = 0;
    // Too small for one record: the size it needs.
    EXPECT_FALSE(ReadEventLogW(log, forwards, 0, buffer.data(), sizeof(EVENTLOGRECORD), &bytes, &needed));
    // The buffer held just the fixed part, so even the first record could not fit. The failed call
    // must not move the reader.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_GT(needed, sizeof(EVENTLOGRECORD));
    // Exactly the size asked for: record 1 fits and nothing is left for record 2, so one record
    // comes back.
    ASSERT_TRUE(ReadEventLogW(log, forwards, 0, buffer.data(), needed, &bytes, &needed));
    auto records = Records(buffer, bytes);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].number, 1u);
    EXPECT_EQ(records[0].source, u"rgsender");
    EXPECT_EQ(records[0].strings, (std::vector<std::u16string>{u"CORP\\alice", u"second"}));
    // The rest at once, then the end.
    ASSERT_TRUE(ReadEventLogW(log, forwards, 0, buffer.data(), 4096, &bytes, &needed));
    records = Records(buffer, bytes);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].number, 3u);
    EXPECT_EQ(records[1].id, 0xC0000006u);   // the full id, qualifier bits included
    EXPECT_FALSE(ReadEventLogW(log, forwards, 0, buffer.data(), 4096, &bytes, &needed));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_HANDLE_EOF));

    // A seek places the reader: what follows the record read comes next; a report after that too.
    ASSERT_TRUE(ReadEventLogW(log, EVENTLOG_SEEK_READ | EVENTLOG_FORWARDS_READ, 3, buffer.data(), 200, &bytes, &needed));
    // Record 3 is the newest, so the read ends there and the reader now stands at 4.
    EXPECT_EQ(Records(buffer, bytes)[0].number, 3u);
    // There is no record 4 yet. Reaching the end leaves the position alone, which the read after
    // the next report depends on.
    EXPECT_FALSE(ReadEventLogW(log, forwards, 0, buffer.data(), 4096, &bytes, &needed));
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Services\\EventLog\\HPRemote\\rgsender",
                              0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    // Without the key just created, this source would be sent to Application and the reader of
    // HPRemote would see nothing new.
    HANDLE source = RegisterEventSourceW(nullptr, u"rgsender");
    LPCWSTR strings[] = {u"CORP\\bob"};
    ASSERT_TRUE(ReportEventW(source, EVENTLOG_INFORMATION_TYPE, 0, 5, nullptr, 1, 0, strings, nullptr));
    DeregisterEventSource(source);
    ASSERT_TRUE(ReadEventLogW(log, forwards, 0, buffer.data(), 4096, &bytes, &needed));
    records = Records(buffer, bytes);
    ASSERT_EQ(records.size(), 1u);
    // The same handle, open since before the report, gets the new entry and only that one.
    EXPECT_EQ(records[0].number, 4u);
    EXPECT_EQ(records[0].strings, std::vector<std::u16string>{u"CORP\\bob"});

    // Backwards from the newest without a seek.
    HANDLE again = OpenEventLogW(u"", u"HPRemote");
    ASSERT_TRUE(ReadEventLogW(again, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_BACKWARDS_READ, 0, buffer.data(), 4096, &bytes,
                              &needed));
    std::vector<DWORD> numbers;
    for (const Read& r : Records(buffer, bytes)) numbers.push_back(r.number);
    // The new handle has a position of its own, unaffected by the reads on the first, and starts
    // at the newest of the four records.
    EXPECT_EQ(numbers, (std::vector<DWORD>{4, 3, 2, 1}));

    struct Bad {
        DWORD flags;
        DWORD record;
    };
    // In turn: a seek to 0 and to 5, on either side of the four records; sequential and seek
    // together; and no direction at all.
    for (const Bad& b : {Bad{EVENTLOG_SEEK_READ | EVENTLOG_FORWARDS_READ, 0}, Bad{EVENTLOG_SEEK_READ | EVENTLOG_FORWARDS_READ, 5},
                         Bad{EVENTLOG_SEQUENTIAL_READ | EVENTLOG_SEEK_READ | EVENTLOG_FORWARDS_READ, 1},
                         Bad{EVENTLOG_SEQUENTIAL_READ, 1}}) {
        EXPECT_FALSE(ReadEventLogW(again, b.flags, b.record, buffer.data(), 4096, &bytes, &needed)) << b.flags << " " << b.record;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    EXPECT_TRUE(CloseEventLog(log));
    EXPECT_TRUE(CloseEventLog(again));
    // A closed handle is unknown to the table, so closing it again is refused.
    EXPECT_FALSE(CloseEventLog(again));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

    // A log with its key and no records opens empty.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Services\\EventLog\\Fresh", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    // The reverse of HPRemote above: here the key alone, without a file, makes the log open.
    HANDLE fresh = OpenEventLogW(nullptr, u"Fresh");
    ASSERT_NE(fresh, nullptr);
    ASSERT_TRUE(GetOldestEventLogRecord(fresh, &oldest));
    ASSERT_TRUE(GetNumberOfEventLogRecords(fresh, &count));
    EXPECT_EQ(oldest, 0u);
    EXPECT_EQ(count, 0u);
    // A first forwards read starts at record 1, which is already past a count of 0, so an empty
    // log reports its end at once.
    EXPECT_FALSE(ReadEventLogW(fresh, forwards, 0, buffer.data(), 4096, &bytes, &needed));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_HANDLE_EOF));
    CloseEventLog(fresh);
}

}  // namespace
