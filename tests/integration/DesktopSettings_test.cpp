// The desktop settings block between the agent (this process) and a session program (the
// desktop peer).
#include "agent/core/settings/KSDesktopSettings.h"
#include "platform/sync/Handle.h"
#include "platform/sync/Sync.h"
#include "shared/logging/Log.h"
#include "support/CapturedLog.h"
#include "support/PeerProcess.h"
#include "support/ScopedEnv.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace win;

// Little-endian bytes as the peer prints them.
std::string HexOf(const void* data, std::size_t n) {
    std::string out;
    // Two hex digits and the terminator.
    char buffer[3];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(buffer, sizeof buffer, "%02x", static_cast<const unsigned char*>(data)[i]);
        out += buffer;
    }
    return out;
}
// Gives the bytes in memory order, so on a little-endian machine 900 (0x384) becomes "84030000".
std::string HexOf(std::uint32_t v) { return HexOf(&v, 4); }
// Has its own name because a 16-bit value passed to HexOf would widen to four bytes. 8081 (0x1F91)
// gives "911f".
std::string HexOf16(std::uint16_t v) { return HexOf(&v, 2); }
// A wide text and its terminator, padded with zeros to `chars` code units.
std::string HexOfText(const std::u16string& text, std::size_t chars) {
    std::u16string field = text;
    // Fills up with zeros, but would also cut a longer text. "bob" in 64 units gives 128 bytes,
    // thus 256 hex digits; the terminator is the first zero of the padding.
    field.resize(chars, u'\0');
    return HexOf(field.data(), chars * 2);
}

// This process holds the agent's side of the block while the peer, a second process, reads it on
// command. Ask carries commands and answers over the peer's input and output, and Bytes uses it to
// fetch raw memory. The captured log covers this process only.
class DesktopSettings : public kes::test::TempRoot {
protected:
    void SetUp() override {
        TempRoot::SetUp();
        captured = std::make_unique<kes::test::CapturedLog>(kes::Log::kErr | kes::Log::kWrn | kes::Log::kInf);
    }
    void TearDown() override {
        peer.reset();
        captured.reset();
        TempRoot::TearDown();
    }

    void StartPeer() {
        peer = std::make_unique<kes::test::PeerProcess>(std::vector<std::string>{KES_DESKTOP_PEER});
        ASSERT_TRUE(peer->Started());
    }
    // Sends one command and gives back its answer line without its tag, "" when none came in
    // time. `answer` is the answer's first word.
    std::string Ask(const std::string& command, const std::string& answer) {
        // A new number for each command keeps an earlier answer, still in the collected output,
        // from being taken for this one.
        const std::string tag = "#" + std::to_string(++m_commands);
        peer->Write(tag + " " + command + "\n");
        // The tag with the dollar sign closes an answer, so the line is complete once it is seen.
        if (!peer->WaitForOutput(tag + "$", 10s)) return "";
        const std::string& out = peer->Output();
        // Cuts the text between the two tags: "#1 open ok #1$" yields "open ok".
        const std::size_t at = out.find(tag + " ") + tag.size() + 1;
        const std::string line = out.substr(at, out.find(" " + tag + "$", at) - at);
        return line.rfind(answer, 0) == 0 ? line : "";
    }
    std::string Bytes(std::size_t offset, std::size_t length) {
        const std::string line = Ask("bytes " + std::to_string(offset) + " " + std::to_string(length), "bytes ");
        const std::string prefix = "bytes " + std::to_string(offset) + " ";
        // An answer for another offset is given back whole, so the failed comparison shows what
        // the peer said.
        return line.rfind(prefix, 0) == 0 ? line.substr(prefix.size()) : line;
    }
    bool LoggedAt(const char* tag, const std::string& text) const { return captured->Has(tag, text); }

    std::unique_ptr<kes::test::CapturedLog> captured;
    std::unique_ptr<kes::test::PeerProcess> peer;
    int m_commands = 0;
};

TEST_F(DesktopSettings, TheSessionProgramReadsEveryFieldAtItsOffset) {
    CKSDesktopSettings agent(true);
    ASSERT_NE(agent.GetBlock(), nullptr);
    ASSERT_TRUE(agent.SetAgentID(u"00112233445566778899AABBCCDDEEFF"));
    {
        CKSDesktopSettings::BlockLock lock(agent, u"test");
        agent.GetBlock()->rpcPort = 8081;
    }
    // The return value is the index of the record, which fixes the offsets checked below: bob is
    // in record 0, alice in record 1.
    ASSERT_EQ(agent.AddUser(u"bob", u""), 0);
    ASSERT_EQ(agent.AddUser(u"alice", u"corp.example.com"), 1);
    ASSERT_TRUE(agent.SetIdleTime(u"alice", u"corp.example.com", 900));
    WCHAR printers[2][KS_DESKTOP_SETTINGS_PRINTER_CHARS] = {u"\\\\print\\first", u"\\\\print\\second"};
    ASSERT_TRUE(agent.SetPrinters(u"alice", u"corp.example.com", printers, u"\\\\print\\second", 2));
    // Flags add up: 0x08 from the idle time stays set beside the 0x02 of the printers, so the peer
    // reads 0x0a.
    ASSERT_TRUE(agent.SetFlags(DesktopPrintersChanged));
    {
        CKSDesktopSettings::BlockLock lock(agent, u"test");
        agent.GetBlock()->users[1].lockRequest = 1;
        agent.GetBlock()->users[1].idleReported = 1;
    }

    StartPeer();
    ASSERT_EQ(Ask("open", "open"), "open ok");
    // 76 bytes of header (4 + 4 + 66 + 2) and one record of 24408 give 24484. The block's size
    // fits the same numbers: 76 + 24 * 24408 = 585868.
    constexpr std::size_t alice = 76 + 24408;  // the second record
    struct Field {
        const char* what;
        std::size_t offset, length;
        std::string expected;
    } fields[] = {
        {"size", 0, 4, HexOf(585868u)},
        {"flags", 4, 4, HexOf(0x08u | 0x02u)},
        {"agent id", 8, 66, HexOfText(u"00112233445566778899AABBCCDDEEFF", 33)},
        {"port", 74, 2, HexOf16(8081)},
        {"first record's user", 76, 128, HexOfText(u"bob", 64)},
        {"first record's domain", 76 + 128, 128, HexOfText(u"", 64)},
        {"user", alice, 128, HexOfText(u"alice", 64)},
        {"domain", alice + 128, 128, HexOfText(u"corp.example.com", 64)},
        {"idle time-out", alice + 256, 4, HexOf(900u)},
        {"printer count", alice + 260, 2, HexOf16(2)},
        {"drive-mapping count", alice + 262, 2, HexOf16(0)},
        {"lock request, marks, reserved", alice + 264, 4, "01000000"},
        {"idle reported", alice + 277, 1, "01"},
        {"drive mappings", alice + 946, 1824, std::string(3648, '0')},
        {"default printer", alice + 3350, 1024, HexOfText(u"\\\\print\\second", 512)},
        {"first printer", alice + 8022, 1024, HexOfText(u"\\\\print\\first", 512)},
        {"second printer", alice + 8022 + 1024, 1024, HexOfText(u"\\\\print\\second", 512)},
        {"third printer", alice + 8022 + 2048, 1024, HexOfText(u"", 512)},
        {"the record's last bytes", alice + 24406, 2, "0000"},
    };
    for (const Field& f : fields) {
        // Names the field in a failure, as all of them go through the same comparison.
        SCOPED_TRACE(f.what);
        EXPECT_EQ(Bytes(f.offset, f.length), f.expected);
    }
}

TEST_F(DesktopSettings, IdleTimeAndSignalChangeWakeTheSessionProgram) {
    CKSDesktopSettings agent(true);
    StartPeer();
    ASSERT_EQ(Ask("open", "open"), "open ok");
    // Written directly and not through Ask, because this command answers twice under one tag:
    // first that it waits, later what changed.
    peer->Write("#w wait-change alice corp.example.com\n");
    // The change is made only after the peer reports that it waits, so the test covers waking up
    // and not just reading.
    ASSERT_TRUE(peer->WaitForOutput("#w waiting #w$", 10s));
    ASSERT_TRUE(agent.SetIdleTime(u"alice", u"corp.example.com", 1800));
    // Comes after the write, so the woken program finds the new value and its flag already in the
    // block.
    agent.SignalChange();
    ASSERT_TRUE(peer->WaitForOutput("#w change index=0 flags=00000008 idle=1800 #w$", 10s)) << peer->Output();
    // The session program cleared the flag and reset the event.
    EXPECT_EQ(agent.GetBlock()->flags, 0u);
    HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, KS_DESKTOP_SETTINGS_EVENT);
    ASSERT_NE(event, nullptr);
    // A time-out of 0 only looks at the state: WAIT_TIMEOUT means the event is not signalled.
    EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    CloseHandle(event);
}

TEST_F(DesktopSettings, ContentOutlivesTheAgentWhileASessionProgramHoldsIt) {
    // Held by pointer so that the agent's handle can be dropped and taken again within the test.
    auto agent = std::make_unique<CKSDesktopSettings>(true);
    ASSERT_EQ(agent->AddUser(u"alice", u"corp.example.com"), 0);
    StartPeer();
    ASSERT_EQ(Ask("open", "open"), "open ok");
    agent->GetBlock()->size = 0;  // written again by the next creator
    agent.reset();

    agent = std::make_unique<CKSDesktopSettings>(true);  // the agent starts again
    ASSERT_NE(agent->GetBlock(), nullptr);
    EXPECT_EQ(agent->GetBlock()->size, KS_DESKTOP_SETTINGS_SIZE);
    // Finding alice at index 0 without adding her again shows that the new creator kept the
    // content the peer's handle had preserved.
    EXPECT_EQ(agent->GetUserIndex(u"alice", u"corp.example.com"), 0);
    EXPECT_EQ(Bytes(76, 10), HexOf(u"alice", 10));

    // While the peer holds the block, dropping the agent's handle would not free it, so the peer
    // closes first.
    ASSERT_EQ(Ask("close", "closed"), "closed");
    agent.reset();  // the last handle
    agent = std::make_unique<CKSDesktopSettings>(true);
    EXPECT_EQ(agent->GetUserIndex(u"alice", u"corp.example.com"), -1);
    const BYTE* bytes = reinterpret_cast<const BYTE*>(agent->GetBlock());
    // Starts behind the first four bytes, the size, which a creator fills in; the rest of a fresh
    // block has to be zero.
    EXPECT_TRUE(std::all_of(bytes + 4, bytes + KS_DESKTOP_SETTINGS_SIZE, [](BYTE b) { return b == 0; }));
}

TEST_F(DesktopSettings, AMutexAnotherProcessHoldsCostsTheBoundNotAHang) {
    kes::test::ScopedEnv faster("KESTROVA_TIME_SCALE", "20");  // 5000 ms of waiting in 250 ms
    CKSDesktopSettings agent(true);
    StartPeer();
    ASSERT_EQ(Ask("open", "open"), "open ok");
    // From here on the mutex belongs to the peer, so each of the four calls below runs into its
    // time limit and reports failure.
    ASSERT_EQ(Ask("hold", "held"), "held");

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(agent.AddUser(u"alice", u"corp"), -1);
    EXPECT_FALSE(agent.SetIdleTime(u"alice", u"corp", 60));
    EXPECT_FALSE(agent.SetFlags(DesktopLockWorkstation));
    EXPECT_EQ(agent.FindUserIndex(u"alice", u"corp"), -1);
    // Scaled, four waits take about 4 * 250 ms = 1 s; unscaled they would take 20 s and break this
    // limit too.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);  // four bounded waits, not a hang
    // The result alone does not say why a call failed: -1 from FindUserIndex could also mean an
    // unknown user. The warning, which names the unscaled 5000 ms, proves the time-out.
    for (const char* operation : {"AddUser", "SetIdleTime", "SetFlags", "FindUserIndex"})
        EXPECT_TRUE(LoggedAt("WRN", std::string("Timed out after 5000 ms waiting for the desktop settings mutex in ") +
                                        operation))
            << operation;

    ASSERT_EQ(Ask("release", "released"), "released");
    // Index 0 shows that the AddUser which timed out left no record behind.
    EXPECT_EQ(agent.AddUser(u"alice", u"corp"), 0);
    EXPECT_EQ(agent.GetBlock()->flags, 0u);  // nothing was written while the wait ran out
}

}  // namespace
