// "Server.Config.Get" and "Server.Config.Set" through the running agent over TLS with the
// broker's client (tests/peers/agent_client.py): the user's record in the desktop settings block
// as the session program maps it, the time zone, registry keys, accounts, groups and CPU monitors.
#include "agent/core/RpcServerConfigMethods.h"

#include "agent/core/RunningAgent_test.h"
#include "agent/core/KSAgent.h"
#include "agent/core/KSThreshold.h"
#include "agent/core/settings/KSDesktopSettings.h"
#include "agent/core/settings/KSServiceConfig.h"
#include "platform/file/KnownFolders.h"
#include "platform/file/Path.h"
#include "platform/security/Account.h"
#include "platform/security/AccessControl.h"
#include "platform/sync/Handle.h"
#include "platform/rt/Memory.h"
#include "platform/sync/FileMapping.h"
#include "platform/sync/Sync.h"
#include "platform/sysinfo/Accounts.h"
#include "platform/sysinfo/ComputerName.h"
#include "platform/sysinfo/Printers.h"
#include "platform/sysinfo/TimeZone.h"
#include "platform/text/Text.h"
#include "shared/broker/rpc/KSPublicKeyStore.h"
#include "shared/broker/rpc/KSSecurityToken.h"
#include "shared/broker/transport/KesSSL.h"
#include "shared/foundation/KSAutoLock.h"
#include "shared/foundation/KSRegistry.h"
#include "shared/foundation/KSTime.h"
#include "support/AgentClient.h"
#include "support/CapturedLog.h"
#include "support/Json.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace win;
using kes::Log;
using kes::test::AgentCall;
using kes::test::AgentClient;
using kes::test::Json;

// The trailing backslash lets a zone's name be appended directly to make its key, as
// ServerTimeZoneTest::SetUp does with "FLE Standard Time".
constexpr const WCHAR* kZonesKey = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Time Zones\\";
constexpr const char* kUser = "jane";
constexpr const char* kDomain = "corp.example.com";

// JSON text with object members sorted by name, integral numbers without a fraction.
std::string Canon(const Json& value) { return kes::test::CanonicalJson(value); }

// Log lines and replies are UTF-8, so the tests turn wide text into the same form to compare it
// with plain literals.
std::string U8(const WCHAR* text) { return Utf16ToUtf8(text); }

// The base64 text of bytes, for {"$base64": ...} members.
std::string Base64(const void* data, std::size_t size) {
    static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto* p = static_cast<const unsigned char*>(data);
    std::string out;
    for (std::size_t i = 0; i < size; i += 3) {
        // Three bytes make one 24-bit number, and bytes past the end count as zero. The two '='
        // choices below depend on the same tests: 171 bytes are 57 whole groups without padding,
        // while 172 bytes leave one byte over and end in "==".
        const unsigned v = (p[i] << 16) | ((i + 1 < size ? p[i + 1] : 0) << 8) | (i + 2 < size ? p[i + 2] : 0);
        out += digits[(v >> 18) & 63];
        out += digits[(v >> 12) & 63];
        out += i + 1 < size ? digits[(v >> 6) & 63] : '=';
        out += i + 2 < size ? digits[v & 63] : '=';
    }
    return out;
}

std::vector<unsigned char> FromBase64(const std::string& text) {
    std::vector<unsigned char> out;
    unsigned v = 0;
    int bits = 0;
    for (char c : text) {
        const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        const char* at = std::strchr(digits, c);
        // strchr also finds the terminator of the digits, so a zero character needs its own test.
        // Characters outside the alphabet, '=' and line breaks among them, are skipped and add no
        // bits.
        if (!at || !c) continue;
        v = (v << 6) | static_cast<unsigned>(at - digits);
        // Bits collect from the left and a byte leaves as soon as eight are there; bits then holds
        // what remains. Two digits give 12 bits, so one byte goes out and 4 bits wait. Old high
        // bits in v do no harm, because the cast keeps the low eight after the shift. Bits left at
        // the end are dropped.
        if ((bits += 6) >= 8) out.push_back(static_cast<unsigned char>(v >> (bits -= 8)));
    }
    return out;
}

// Builds a zone whose dates use the day-in-month form: with the year zero, wDay 5 and wDayOfWeek 0
// mean the last Sunday of the month. Bias is minutes to add to local time to get UTC, so -60 lies
// an hour east. A daylightMonth of 0 marks a zone without daylight dates, which the agent
// completes from the registry.
TIME_ZONE_INFORMATION Zone(const char16_t* name, LONG bias, LONG daylightBias, WORD daylightMonth) {
    TIME_ZONE_INFORMATION z{};
    z.Bias = bias;
    // The copy writes no terminator; the zeroed structure supplies it for names up to 31 units. A
    // name of 32 units fills the array and stays unterminated, and a longer one would run past it.
    std::char_traits<WCHAR>::copy(z.StandardName, name, std::char_traits<WCHAR>::length(name));
    z.StandardDate.wMonth = 10;
    z.StandardDate.wDay = 5;
    z.StandardDate.wHour = 3;
    z.StandardBias = 0;
    z.DaylightDate.wMonth = daylightMonth;
    z.DaylightDate.wDay = 5;
    z.DaylightDate.wHour = 2;
    z.DaylightBias = daylightBias;
    return z;
}

// The zone travels as the raw bytes of the structure, 172 of them, so its layout here must match
// the one the agent reads.
std::string ZoneMember(const TIME_ZONE_INFORMATION& z) { return R"({"$base64":")" + Base64(&z, sizeof z) + R"("})"; }

// The fixture of these tests: StartAgent brings the agent up, Call and its two shorter forms send
// one request over the network, and the tests then look at the block, the registry, the accounts
// or the log in this same process.
class ServerConfigTest : public kes::test::RunningAgentTest {
protected:
    ServerConfigTest() : RunningAgentTest(kLogLevels | Log::kDmp) {}

    // The agent listening on a free port, with the desktop settings block when asked.
    CKSAgent& StartAgent(bool withBlock = true) {
        // The order matters: the agent must exist before the block can be hung on it, and the
        // block must be there before the port opens, so that no request can meet an agent that is
        // half set up.
        PrepareAgent();
        if (withBlock) {
            m_agent->m_pDesktopSettings = std::make_unique<CKSDesktopSettings>(true);
            EXPECT_NE(m_agent->m_pDesktopSettings->GetBlock(), nullptr);
        }
        StartListening();
        return *m_agent;
    }
    Json Call(const std::string& method, const std::string& members) const {
        // The members are the text of the whole parameter object, braces included. A new client is
        // made for each call, so no connection state passes from one request to the next.
        AgentCall call;
        call.method = method;
        call.membersJson = members;
        return AgentClient(m_port).Reply(call);
    }
    Json Set(const std::string& members) const { return Call("Server.Config.Set", members); }
    // A request for the test's user with these further members ("" for none).
    Json SetForUser(const std::string& more) const {
        // The further members come without braces or a leading comma. With "IDLE_TIMEOUT":900 the
        // request holds CALL_GUID, USERNAME "jane", DOMAIN "corp.example.com" and IDLE_TIMEOUT, in
        // that order.
        return Set(std::string(R"({"CALL_GUID":"G","USERNAME":")") + kUser + R"(","DOMAIN":")" + kDomain + "\"" +
                   (more.empty() ? "" : "," + more) + "}");
    }
};

// The block as a session program maps it, read by the offsets of its layout.
class MappedBlock {
public:
    // Opens the mapping and the event by name and creates neither, so the object has to be made
    // after StartAgent has set up the block. A failure leaves null members, which Ok reports.
    MappedBlock() {
        m_mapping = OpenFileMappingW(FILE_MAP_WRITE, FALSE, KS_DESKTOP_SETTINGS_MEMORY);
        // A size of 0 maps the whole block, so the offsets of the last record can be reached too.
        m_view = m_mapping ? static_cast<BYTE*>(MapViewOfFile(m_mapping, FILE_MAP_WRITE, 0, 0, 0)) : nullptr;
        // Waiting needs SYNCHRONIZE, and the ResetEvent in Handled needs EVENT_MODIFY_STATE.
        m_event = OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, KS_DESKTOP_SETTINGS_EVENT);
    }
    ~MappedBlock() {
        // Each part is released only if it was opened, so an object whose constructor failed
        // halfway can be destroyed as well.
        if (m_view) UnmapViewOfFile(m_view);
        if (m_mapping) CloseHandle(m_mapping);
        if (m_event) CloseHandle(m_event);
    }
    // The view exists only when the mapping was opened, so testing the view covers both. The
    // readers below use the view without a check of their own; a test asserts Ok first.
    bool Ok() const { return m_view && m_event; }
    DWORD Flags() const { return Read<DWORD>(4); }
    // What the session program does once it handled a change.
    void Handled() {
        // Clears the change flags and then the event, so that what a test sees afterwards comes
        // from its next request. Without this, flags of an earlier request would still be set when
        // the new ones are compared.
        const DWORD zero = 0;
        std::memcpy(m_view + 4, &zero, 4);
        ResetEvent(m_event);
    }
    // A timeout of 0 only polls: a missing signal is a plain false and not a test that hangs.
    bool Signalled() const { return WaitForSingleObject(m_event, 0) == WAIT_OBJECT_0; }
    // The offset of the user's record, or -1.
    long Record(const std::u16string& user) const {
        // 24 records of 24408 bytes follow a head of 76 bytes, so record 2 starts at 76 + 48816 =
        // 48892. A record begins with the user's name, 64 units, then the domain at 128, the idle
        // time at 256 and the printer count at 260.
        for (int i = 0; i < 24; ++i) {
            const long at = 76 + i * 24408L;
            // The name is compared exactly and the domain is not looked at, so the first record of
            // that name is returned. An empty name would match a record whose name is blank;
            // callers have to pass a real one.
            if (Text(at, 64) == user) return at;
        }
        return -1;
    }
    std::u16string Text(long at, std::size_t units) const {
        std::u16string s(units, 0);
        std::memcpy(s.data(), m_view + at, units * 2);
        // Cuts at the first zero unit. When there is none, find gives npos and the full field is
        // returned, so a field without a terminator shows up as a text of full length.
        return s.substr(0, s.find(u'\0'));
    }
    template <typename T>
    T Read(long at) const {
        T v{};
        // Copying the bytes allows any offset, whatever alignment T would need for a direct read.
        std::memcpy(&v, m_view + at, sizeof v);
        return v;
    }
    // Slots are 512 units, 1024 bytes, wide. Slot 15 starts at 8022 + 15360 = 23382 and ends at
    // 24406, still inside the record's 24408 bytes.
    std::u16string Printer(long record, int i) const { return Text(record + 8022 + i * 1024L, 512); }
    std::u16string Default(long record) const { return Text(record + 3350, 512); }
    WORD Count(long record) const { return Read<WORD>(record + 260); }

private:
    HANDLE m_mapping = nullptr;
    BYTE* m_view = nullptr;
    HANDLE m_event = nullptr;
};

// Makes printers named \\srv\p0, \\srv\p1 and so on; the backslashes are doubled because the text
// is JSON. Up to two entries can carry DEFAULT, and the value -1 matches no index and so marks
// none.
std::string PrinterList(int count, int defaultAt = -1, int secondDefault = -1) {
    std::string list = "[";
    for (int i = 0; i < count; ++i)
        list += std::string(i ? "," : "") + R"({"FQNAME":"\\\\srv\\p)" + std::to_string(i) + "\"" +
                (i == defaultAt || i == secondDefault ? R"(,"DEFAULT":true)" : "") + "}";
    return list + "]";
}

TEST_F(ServerConfigTest, PrintersAndIdleTimeReachTheUsersRecordWithTheirFlagsAndTheEvent) {
    StartAgent();
    MappedBlock block;
    ASSERT_TRUE(block.Ok());
    // A slot holds 512 units with its terminator, so 511 characters is the longest name that fits
    // and 512 the first that does not.
    const std::string long511(511, 'n'), long512(512, 'n');
    // With 17 printers, p3 and p5 both claim to be the default: the first claim wins and p16 finds
    // no slot. An entry without a name takes no slot and gives no default. An entry that is too
    // long or no struct ends the list, but what came before it is kept and the reply is still 0;
    // only a list that is no array is refused with 111.
    struct Case {
        const char* what;
        std::string members;
        const char* reply;
        int count;               // printers in the record, -1: the record is not changed
        std::u16string first, last, defaultPrinter;
        const char* logged;      // a line the case logs, or null
        bool limitWarning;
    } cases[] = {
        {"17 printers", "\"PRINTER_LIST\":" + PrinterList(17, 3, 5), R"({"ERROR":0})", 16, u"\\\\srv\\p0",
         u"\\\\srv\\p15", u"\\\\srv\\p3", "Set 16 printers for", true},
        {"16 printers", "\"PRINTER_LIST\":" + PrinterList(16), R"({"ERROR":0})", 16, u"\\\\srv\\p0", u"\\\\srv\\p15",
         u"", "Set 16 printers for", false},
        {"511 characters", R"("PRINTER_LIST":[{"FQNAME":")" + long511 + R"(","DEFAULT":true}])", R"({"ERROR":0})", 1,
         Utf8ToUtf16(long511), Utf8ToUtf16(long511), Utf8ToUtf16(long511), "Set 1 printers for", false},
        {"512 characters after one", R"("PRINTER_LIST":[{"FQNAME":"a"},{"FQNAME":")" + long512 + R"("},{"FQNAME":"b"}])",
         R"({"ERROR":0})", 1, u"a", u"a", u"", "Unable to get printers settings, error 111, FQNAME value too long",
         false},
        {"no name, and not a struct", R"("PRINTER_LIST":[{"DEFAULT":true},{"FQNAME":"c"},7])", R"({"ERROR":0})", 1, u"c",
         u"c", u"", "Invalid printer 2 settings, error", false},
        {"an empty list", R"("PRINTER_LIST":[])", R"({"ERROR":0})", 0, u"", u"", u"", "No printers specified for", false},
        {"a string", R"("PRINTER_LIST":"p1")", R"({"ERROR":111,"ERROR_TEXT":"Invalid printer list parameter struct"})",
         -1, u"", u"", u"", nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Two cases expect the same "Set 16 printers for" line exactly once, so the lines of
        // earlier cases must be out of the way.
        m_log->Take();
        // The refused case first stores a list of two printers, so that an unchanged record can be
        // told from an empty one. It must come before Handled, or the flags it raises would look
        // like the refused request's.
        if (c.count < 0) {
            ASSERT_EQ(SetForUser("\"PRINTER_LIST\":" + PrinterList(2, 1))["ERROR"].Int(), 0);
        }
        block.Handled();
        const Json reply = SetForUser(c.members);
        EXPECT_EQ(Canon(reply), c.reply);
        // The lookup follows the request because the first case's request is what gives the user a
        // record.
        const long record = block.Record(Utf8ToUtf16(kUser));
        ASSERT_GE(record, 0);
        EXPECT_EQ(block.Text(record + 128, 64), Utf8ToUtf16(kDomain));
        if (c.count < 0) {
            EXPECT_EQ(block.Count(record), 2);
            EXPECT_EQ(block.Flags(), 0u);
            EXPECT_FALSE(block.Signalled());
            continue;
        }
        EXPECT_EQ(block.Count(record), c.count);
        EXPECT_EQ(block.Printer(record, 0), c.first);
        // An empty list has no last printer, so slot 0 is read again and expected to be empty.
        EXPECT_EQ(block.Printer(record, c.count ? c.count - 1 : 0), c.last);
        // Looks at the slot behind the last printer. With one printer that is slot 1, which the
        // case before had filled with p1, so old slots must have been cleared. With 16 there is no
        // slot behind, so slot 15 is read and must hold a name.
        EXPECT_EQ(block.Printer(record, c.count < 16 ? c.count : 15).empty(), c.count < 16);
        EXPECT_EQ(block.Default(record), c.defaultPrinter);
        // An equality and not a bit test: a request with printers alone must not raise the flag of
        // another setting.
        EXPECT_EQ(block.Flags(), static_cast<DWORD>(DesktopPrintersChanged));
        EXPECT_TRUE(block.Signalled());
        EXPECT_TRUE(m_log->Has("TRC", "Desktop settings changed, signaled event"));
        if (c.logged) {
            EXPECT_EQ(m_log->Containing(c.logged).size(), 1u) << m_log->Text();
        }
        EXPECT_EQ(m_log->Has("WRN", "Exceeded max printer limit, total printers: 16"), c.limitWarning);
    }

    // The idle time: seconds at offset 256, flag 0x08, the event.
    block.Handled();
    EXPECT_EQ(Canon(SetForUser(R"("IDLE_TIMEOUT":900)")), R"({"ERROR":0})");
    const long record = block.Record(Utf8ToUtf16(kUser));
    // The value is kept in seconds, as it was sent, with no conversion on the way to the block.
    EXPECT_EQ(block.Read<DWORD>(record + 256), 900u);
    EXPECT_EQ(block.Flags(), static_cast<DWORD>(DesktopIdleTimeChanged));
    EXPECT_TRUE(block.Signalled());
    EXPECT_TRUE(m_log->Has("DIG", "Desktop idle time setting changed to 900 sec"));
}

TEST_F(ServerConfigTest, UserAndDomainAreCheckedBeforeAnythingIsApplied) {
    StartAgent();
    // Makes the machine a member of a domain with a short and a DNS name, so that the "corp" of a
    // later case can be turned into "corp.example.com". This has to be in place before that
    // request is sent.
    ASSERT_TRUE(test::WriteDomainSetting([] {
        detail::DomainSetting d;
        d.joined = true;
        d.dnsName = u"corp.example.com";
        d.flatName = u"CORP";
        return d;
    }()));
    MappedBlock block;
    ASSERT_TRUE(block.Ok());
    // The cases carry an idle time so that an accepted name leaves a record behind. Names are
    // trimmed before they are checked: " bob " is stored as bob, and a domain of blanks counts as
    // none, so it needs no user. Without a domain the record gets the machine's own name.
    struct Case {
        const char* what;
        std::string members;
        const char* reply;
        std::u16string user, domain;  // the record the idle time went to, if any
    } cases[] = {
        {"blanks only", R"({"USERNAME":"   ","IDLE_TIMEOUT":5})",
         R"({"ERROR":104,"ERROR_TEXT":"USERNAME parameter is empty"})", u"", u""},
        {"dots only", R"({"USERNAME":"..","IDLE_TIMEOUT":5})", R"({"ERROR":104,"ERROR_TEXT":"Invalid parameters"})", u"",
         u""},
        {"a path", R"({"USERNAME":"..\\..\\Windows","IDLE_TIMEOUT":5})",
         R"({"ERROR":104,"ERROR_TEXT":"Invalid parameters"})", u"", u""},
        {"a domain with a blank", R"({"USERNAME":"amy","DOMAIN":"co rp","IDLE_TIMEOUT":5})",
         R"({"ERROR":104,"ERROR_TEXT":"Invalid parameters"})", u"", u""},
        {"a domain without a user", R"({"DOMAIN":"corp","IDLE_TIMEOUT":5})",
         R"({"ERROR":104,"ERROR_TEXT":"Domain without username specified"})", u"", u""},
        {"an empty domain without a user", R"({"DOMAIN":"  ","IDLE_TIMEOUT":5})", R"({"ERROR":0})", u"", u""},
        {"a flat domain", R"({"USERNAME":" bob ","DOMAIN":"corp","IDLE_TIMEOUT":6})", R"({"ERROR":0})", u"bob",
         u"corp.example.com"},
        {"no domain", R"({"USERNAME":"cy","IDLE_TIMEOUT":7})", R"({"ERROR":0})", u"cy", detail::NetBiosName()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Canon(Set(c.members)), c.reply);
        // These cases end without a record, and an empty name would match a blank one in Record.
        if (c.user.empty()) continue;
        const long record = block.Record(c.user);
        ASSERT_GE(record, 0);
        EXPECT_EQ(block.Text(record + 128, 64), c.domain);
    }
    // Neither the dots nor the last part of the refused path may have become a user's record.
    for (const char16_t* name : {u"..", u"Windows"}) EXPECT_LT(block.Record(name), 0);
}

TEST_F(ServerConfigTest, WithoutTheBlockPrintersAndIdleTimeAreSkippedAndTheRestApplied) {
    StartAgent(false);
    // The printer list is a plain string, which would be refused with 111 if the block were there.
    // Without the block the member is passed over before its type matters, so the reply is 0 and
    // the registry keys that follow are still written.
    const Json reply = SetForUser(R"("PRINTER_LIST":"not even a list","IDLE_TIMEOUT":60,)"
                                  R"("REGISTRY_KEYS":[{"ROOT":"HKLM","ADD":true,"PATH":"SOFTWARE\\Kes",)"
                                  R"("VALUES":[{"NAME":"A","ADD":true,"VALUE":1,"TYPE":"DWORD"}]}])");
    EXPECT_EQ(Canon(reply), R"({"ERROR":0})");
    EXPECT_TRUE(m_log->Has("ERR", "Unable to access shared memory, skipping printer, display and idle time for jane@"));
    CKSRegistry key(u"SOFTWARE\\Kes", HKEY_LOCAL_MACHINE, false, true);
    // The fallback 0 differs from the 1 that was sent, so a missing value fails here as well.
    EXPECT_EQ(key.GetDWORD(u"A", 0), 1u);
}

class ServerTimeZoneTest : public ServerConfigTest {
protected:
    void SetUp() override {
        ServerConfigTest::SetUp();
        // Each time zone test starts from this zone, an hour east of UTC. The log line about the
        // change and the zone sent back in the reply are both compared with it.
        TIME_ZONE_INFORMATION start = Zone(u"W. Europe Standard Time", -60, -60, 3);
        ASSERT_TRUE(KSSetTimeZoneInformation(&start, nullptr, nullptr));
        // The registry's zone entry of the one zone the tests complete from it.
        struct {
            // The order of a zone's "TZI" value in the registry: three biases, then the standard
            // and the daylight date. It differs from TIME_ZONE_INFORMATION, where names and dates
            // stand between the biases, so the two cannot be copied onto each other.
            LONG bias, standardBias, daylightBias;
            // The fields run year, month, day of week, day, hour. Standard time thus starts on the
            // fourth Sunday of October at 4:00 and daylight time on the last Sunday of March at
            // 3:00, values chosen apart from those of Zone so that their source can be told.
            SYSTEMTIME standard, daylight;
        } tzi{-120, 0, -60, {0, 10, 0, 4, 4, 0, 0, 0}, {0, 3, 0, 5, 3, 0, 0, 0}};
        // Three LONGs of 4 bytes and two dates of 16 make 44; padding would shift the dates in the
        // stored value.
        static_assert(sizeof tzi == 44);
        CKSRegistry key((std::u16string(kZonesKey) + u"FLE Standard Time").c_str(), HKEY_LOCAL_MACHINE, true);
        ASSERT_TRUE(key.WriteBinary(u"TZI", &tzi, sizeof tzi));
    }
    TIME_ZONE_INFORMATION Current() {
        TIME_ZONE_INFORMATION z{};
        EXPECT_TRUE(KSGetTimeZoneInformation(&z));
        return z;
    }
};

TEST_F(ServerTimeZoneTest, ADifferentZoneIsSetAndEndsTheRequestTheZoneInForceGoesOn) {
    StartAgent();
    // The same registry keys go with both requests below, so the key's presence tells which of the
    // two got past the time zone.
    const std::string keys = R"("REGISTRY_KEYS":[{"ROOT":"HKLM","ADD":true,"PATH":"SOFTWARE\\Zoned",)"
                             R"("VALUES":[{"NAME":"V","ADD":true,"VALUE":"x"}]}])";
    // Taken before the change, because the reply to the change must give back exactly these bytes.
    const TIME_ZONE_INFORMATION before = Current();

    // 171 bytes: the count is named.
    std::string short171 = ZoneMember(before);
    const TIME_ZONE_INFORMATION pacific = Zone(u"Pacific Standard Time", 480, -60, 3);
    // The structure without its last byte: one byte short is already refused, and the reply names
    // the count it received.
    std::vector<unsigned char> bytes(reinterpret_cast<const unsigned char*>(&pacific),
                                     reinterpret_cast<const unsigned char*>(&pacific) + 171);
    EXPECT_EQ(Canon(Set(R"({"TIMEZONE_WIN":{"$base64":")" + Base64(bytes.data(), 171) + R"("}})")),
              R"({"ERROR":104,"ERROR_TEXT":"Invalid TIMEZONE_WIN data size: 171"})");
    // A plain string is not binary data, so it counts as 0 bytes and is not decoded in some other
    // way.
    EXPECT_EQ(Canon(Set(R"({"TIMEZONE_WIN":"not base64"})")),
              R"({"ERROR":104,"ERROR_TEXT":"Invalid TIMEZONE_WIN data size: 0"})");

    // A differing zone: set, answered with the previous record, the registry left alone.
    const Json changed = Set("{\"TIMEZONE_WIN\":" + ZoneMember(pacific) + "," + keys + "}");
    // The reply reports success although the registry keys were not applied. A caller that wants
    // them must send the request again, which is what the second half of this test does.
    EXPECT_EQ(changed["ERROR"].Int(), 0) << Canon(changed);
    const std::vector<unsigned char> previous = FromBase64(changed["TIMEZONE_WIN"]["$base64"].Str());
    ASSERT_EQ(previous.size(), 172u) << Canon(changed);
    // The comparison covers the whole structure, the unused units behind the names included, so
    // the previous zone can be sent back later to restore it.
    EXPECT_EQ(std::memcmp(previous.data(), &before, 172), 0);
    EXPECT_EQ(U8(Current().StandardName), "Pacific Standard Time");
    EXPECT_EQ(Current().Bias, 480);
    EXPECT_FALSE(CKSRegistry::KeyExists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Zoned"));
    EXPECT_TRUE(m_log->Has("TRC", "Changed local time zone from W. Europe Standard Time to Pacific Standard Time"));

    // The zone in force: left as it is, the registry keys written.
    EXPECT_EQ(Canon(Set("{\"TIMEZONE_WIN\":" + ZoneMember(pacific) + "," + keys + "}")),
              R"({"ERROR":0})");
    EXPECT_TRUE(m_log->Has("TRC", "New time zone(Pacific Standard Time) matches current time zone, not changed"));
    EXPECT_TRUE(CKSRegistry::KeyExists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Zoned"));
}

TEST_F(ServerTimeZoneTest, NamesAndMissingDatesAreCompletedBeforeTheZoneIsSet) {
    StartAgent();
    // Greenwich Mean Time in any case is the registry's "GMT Standard Time".
    EXPECT_EQ(Set("{\"TIMEZONE_WIN\":" + ZoneMember(Zone(u"greenwich mean time", 0, -60, 3)) + "}")["ERROR"].Int(), 0);
    EXPECT_EQ(U8(Current().StandardName), "GMT Standard Time");

    // No daylight month: the dates and biases of the zone's "TZI" value, the bias as received.
    TIME_ZONE_INFORMATION fle = Zone(u"FLE Standard Time", -125, -30, 0);
    EXPECT_EQ(Set("{\"TIMEZONE_WIN\":" + ZoneMember(fle) + "}")["ERROR"].Int(), 0);
    TIME_ZONE_INFORMATION now = Current();
    // The sent bias of -125 stays, while the daylight bias below becomes the registry's -60.
    EXPECT_EQ(now.Bias, -125);
    EXPECT_EQ(now.DaylightBias, -60);
    EXPECT_EQ(now.DaylightDate.wMonth, 3);
    EXPECT_EQ(now.DaylightDate.wDay, 5);
    EXPECT_EQ(now.DaylightDate.wHour, 3);
    EXPECT_EQ(now.StandardDate.wMonth, 10);
    // Zone sent day 5 at hour 3; day 4 at hour 4 can only have come from the registry's standard
    // date.
    EXPECT_EQ(now.StandardDate.wDay, 4);
    EXPECT_EQ(now.StandardDate.wHour, 4);
    EXPECT_TRUE(m_log->Has("DIG", "Adjusted time zone(FLE Standard Time), bias(-125)"));

    // A name of all 32 units without a terminator is read within them; one that would name
    // another key than a zone's is not looked up.
    TIME_ZONE_INFORMATION full = Zone(u"ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", 30, 0, 0);
    full.Bias = 30;
    std::memcpy(full.StandardName, u"ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", 64);
    EXPECT_EQ(Set("{\"TIMEZONE_WIN\":" + ZoneMember(full) + "}")["ERROR"].Int(), 0);
    // Error 2 is the missing key. The lookup failing does not stop the change: the zone is set
    // with the values that were sent.
    EXPECT_TRUE(m_log->Has("ERR", "Unable to adjust time zone(ABCDEFGHIJKLMNOPQRSTUVWXYZ012345) information, error 2"));
    // The length is given because the name has no terminator; a search for one would run on into
    // the date behind it.
    EXPECT_EQ(std::u16string(Current().StandardName, 32), u"ABCDEFGHIJKLMNOPQRSTUVWXYZ012345");
    // Appended to the zones' key, this name would lead up and out of it. It is sent with a
    // daylight bias of 0, so a -60 afterwards would show that an entry had been read.
    TIME_ZONE_INFORMATION climbing = Zone(u"..\\..\\FLE Standard Time", 45, 0, 0);
    EXPECT_EQ(Set("{\"TIMEZONE_WIN\":" + ZoneMember(climbing) + "}")["ERROR"].Int(), 0);
    EXPECT_EQ(Current().DaylightBias, 0) << "no other key's values were taken";
}

TEST_F(ServerConfigTest, RegistryKeysFollowTheirAddFlagsAndStopAtAMissingRoot) {
    StartAgent();
    {
        // The inner block closes the key before the request is sent. The value "Kept" is there to
        // be updated by an entry without ADD.
        CKSRegistry existing(u"SOFTWARE\\Kes\\Old", HKEY_LOCAL_MACHINE, true);
        ASSERT_TRUE(existing.WriteString(u"Kept", u"before"));
    }
    // A key or value without ADD is changed only if it exists already. The entry without ROOT ends
    // the run, so the key after it is not made, yet the reply is 0 and the reason appears in the
    // log alone. The path of "New" starts with blanks and backslashes, which are stripped.
    const Json reply = Set(R"({"REGISTRY_KEYS":[)"
                           R"({"ROOT":"HKLM","ADD":true,"PATH":"SOFTWARE\\Kes\\NoValues"},)"
                           R"({"ROOT":"HKLM","ADD":true,"PATH":" \\\\ \\SOFTWARE\\Kes\\New","DEFAULT_VALUE":"dv","VALUES":[)"
                           R"({"NAME":"Num","ADD":true,"VALUE":"42abc","TYPE":"DWORD"},)"
                           R"({"NAME":"Neg","ADD":true,"VALUE":"-7","TYPE":"DWORD"},)"
                           R"({"NAME":"Text","ADD":true,"VALUE":12},)"
                           R"({"NAME":"Absent","VALUE":"x"},)"
                           R"({"NAME":"Odd","ADD":true,"VALUE":"x","TYPE":"QWORD"},)"
                           R"({"VALUE":"no name"}]},)"
                           R"({"ROOT":"HKLM","PATH":"SOFTWARE\\Kes\\Old","VALUES":[{"NAME":"Kept","VALUE":"after"},)"
                           R"({"NAME":"Fresh","VALUE":"x"}]},)"
                           R"({"ROOT":"HKLM","PATH":"","VALUES":[{"NAME":"AtTheHive","ADD":true,"VALUE":"x"}]},)"
                           R"({"ROOT":"HKLM32","ADD":true,"PATH":"SOFTWARE\\Kes\\Wow","VALUES":[{"NAME":"W","ADD":true,"VALUE":"32"}]},)"
                           R"({"ROOT":"HKLM","PATH":"SOFTWARE\\Kes\\Missing","VALUES":[{"NAME":"M","ADD":true,"VALUE":"x"}]},)"
                           R"({"PATH":"SOFTWARE\\Kes\\AfterTheStop","ADD":true,"VALUES":[{"NAME":"Z","ADD":true,"VALUE":"x"}]},)"
                           R"({"ROOT":"HKLM","ADD":true,"PATH":"SOFTWARE\\Kes\\Never","VALUES":[{"NAME":"N","ADD":true,"VALUE":"x"}]}]})");
    EXPECT_EQ(Canon(reply), R"({"ERROR":0})");
    EXPECT_TRUE(m_log->Has("ERR", "Unable to modify registry, error 104, Missing ROOT registy parameter"));

    // ADD alone does not make the key: the entry had no VALUES.
    EXPECT_FALSE(CKSRegistry::KeyExists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kes\\NoValues"));
    CKSRegistry key(u"SOFTWARE\\Kes\\New", HKEY_LOCAL_MACHINE, false, true);
    // A number sent as text is read up to the first character that does not belong to it, so
    // "42abc" gives 42.
    EXPECT_EQ(key.GetDWORD(u"Num", 0), 42u);
    // A negative number is stored as its 32-bit pattern: -7 becomes 0xFFFFFFF9.
    EXPECT_EQ(key.GetDWORD(u"Neg", 0), static_cast<DWORD>(-7));
    WCHAR text[64] = {};
    EXPECT_TRUE(key.ReadString(u"Text", text, sizeof text));
    EXPECT_EQ(U8(text), "") << "a value that is no text writes an empty string";
    // The empty name stands for the key's default value, which DEFAULT_VALUE filled.
    EXPECT_TRUE(key.ReadString(u"", text, sizeof text));
    EXPECT_EQ(U8(text), "dv");
    // "Absent" came without ADD and was not there before, so it is not created, although its key
    // was.
    EXPECT_FALSE(key.ValueExists(u"Absent"));
    EXPECT_FALSE(key.ValueExists(u"Odd"));
    EXPECT_TRUE(m_log->Has("WRN", "Unknown value(Odd) type(QWORD)"));
    // Values are counted from 0, with skipped ones included: the nameless entry is the sixth and
    // is reported as 5.
    EXPECT_TRUE(m_log->Has("WRN", "Key(SOFTWARE\\Kes\\New) value(5) name unspecified"));

    CKSRegistry old(u"SOFTWARE\\Kes\\Old", HKEY_LOCAL_MACHINE, false, true);
    EXPECT_TRUE(old.ReadString(u"Kept", text, sizeof text));
    EXPECT_EQ(U8(text), "after");
    // The entry had no ADD, so the new name is left out while "Kept" next to it took its new text.
    EXPECT_FALSE(old.ValueExists(u"Fresh"));

    // An empty path names the hive itself: refused, and the keys after it still applied.
    CKSRegistry hive(u"", HKEY_LOCAL_MACHINE, false, true);
    EXPECT_FALSE(hive.ValueExists(u"AtTheHive"));
    EXPECT_TRUE(m_log->Has("WRN", "Invalid PATH value"));
    // Both views are one key set.
    CKSRegistry wow(u"SOFTWARE\\Kes\\Wow", HKEY_LOCAL_MACHINE, false, true, KEY_WOW64_64KEY);
    EXPECT_TRUE(wow.ReadString(u"W", text, sizeof text));
    // A key that is missing and has no ADD is not created; the run goes on with the next entry.
    EXPECT_TRUE(m_log->Has("WRN", "Unable to modify registry key(SOFTWARE\\Kes\\Missing), reason 2"));
    EXPECT_FALSE(CKSRegistry::KeyExists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kes\\AfterTheStop"));
    EXPECT_FALSE(CKSRegistry::KeyExists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kes\\Never"));

    // ADD with an empty path stops with 111.
    Set(R"({"REGISTRY_KEYS":[{"ROOT":"HKLM","ADD":true,"PATH":"\\ ","VALUES":[]}]})");
    EXPECT_TRUE(m_log->Has("ERR", "Unable to modify registry, error 111, Invalid PATH value"));
}

class ServerAccountsTest : public ServerConfigTest {
protected:
    // Gives the account's SID as text, or an empty string when the lookup fails, so the tests also
    // use it to ask whether an account exists. A SID is not reused for a new account, which lets a
    // test tell an updated account from one made afresh.
    std::u16string SidOf(const char16_t* name) {
        BYTE sid[SECURITY_MAX_SID_SIZE];
        DWORD sidBytes = sizeof sid;
        WCHAR domain[64];
        DWORD domainChars = 64;
        SID_NAME_USE use;
        if (!LookupAccountNameW(nullptr, name, sid, &sidBytes, domain, &domainChars, &use)) return u"";
        return detail::SidToString(sid);
    }
    std::u16string Profile(const char16_t* name) {
        LPBYTE buffer = nullptr;
        // "?" marks an account that could not be read and keeps it apart from an account whose
        // profile is empty.
        if (NetUserGetInfo(nullptr, name, 4, &buffer) != NERR_Success) return u"?";
        // The text is copied first because usri4_profile points into the buffer that is freed on
        // the next line.
        std::u16string p = reinterpret_cast<USER_INFO_4*>(buffer)->usri4_profile;
        NetApiBufferFree(buffer);
        return p;
    }
    // The folder that the agent knows as C:\Users\name, as a path of the host's file system below
    // the test's root.
    std::string Folder(const char* name) { return RootPath() + "/drive_c/Users/" + name; }
    // symlink_status does not follow links, so a link counts as present even when its target is
    // gone.
    bool Exists(const std::string& path) { return std::filesystem::exists(std::filesystem::symlink_status(path)); }
    // Takes the entries as JSON structs separated by commas, without the array's brackets.
    Json Users(const std::string& entries) { return Set(R"({"LOCAL_USERS":[)" + entries + "]}"); }
    // The form in which group members are listed: machine name, backslash, account name.
    std::u16string Member(const char16_t* name) { return detail::NetBiosName() + u"\\" + name; }
};

TEST_F(ServerAccountsTest, EntriesAreCheckedBeforeAnyAccountIsTouchedAndBadNamesSkipped) {
    StartAgent();
    // One entry that is not a struct: no account is made, not even of the entries before it.
    EXPECT_EQ(Canon(Users(R"({"USERNAME":"first","ACTION":"ADD"},"second")")), R"({"ERROR":0})");
    EXPECT_EQ(SidOf(u"first"), u"");
    EXPECT_TRUE(m_log->Has("ERR", "Unable to process local user information, error 111, Invalid user(1), error"));

    // Each entry but the last has one thing wrong and is skipped by itself, so "fine" at the end
    // must still be made. Its name and password carry blanks on both sides.
    Users(R"({"USERNAME":"lower","ACTION":"add"},{"USERNAME":"local","ACTION":"ADD"},{"ACTION":"ADD"},)"
          R"({"USERNAME":"noaction"},{"USERNAME":"..","ACTION":"ADD"},{"USERNAME":"..\\..\\Windows","ACTION":"DELETE"},)"
          R"({"USERNAME":" fine ","ACTION":"ADD","PASSWORD":" Pw-123 "})");
    // Actions are compared with their case: "add" is not "ADD".
    EXPECT_TRUE(m_log->Has("WRN", "User(lower) invalid action(add)"));
    EXPECT_TRUE(m_log->Has("WRN", "Username(local) is a system account, skipping creation"));
    EXPECT_TRUE(m_log->Has("WRN", "Username not specified for user(2)"));
    EXPECT_TRUE(m_log->Has("WRN", "User(noaction) action unspecified"));
    EXPECT_TRUE(m_log->Has("WRN", "Username(..) is not valid for user(4), skipping"));
    // Either spelling of the backslashes in the log is accepted, doubled or single.
    EXPECT_TRUE(m_log->Has("WRN", "Username(..\\\\..\\\\Windows) is not valid for user(5), skipping") ||
                m_log->Has("WRN", "Username(..\\..\\Windows) is not valid for user(5), skipping"))
        << m_log->Text();
    for (const char16_t* name : {u"lower", u"local", u"noaction", u".."}) EXPECT_EQ(SidOf(name), u"") << U8(name);
    EXPECT_NE(SidOf(u"fine"), u"");
    // The password was stored without the blanks around it.
    EXPECT_TRUE(test::CheckLocalPassword(u"fine", u"Pw-123"));
    // A new account joins "Users" by itself. Comparing the whole list also shows that no skipped
    // entry got in.
    EXPECT_EQ(test::LocalGroupMembers(u"Users"), std::vector<std::u16string>{Member(u"fine")});
    EXPECT_EQ(m_log->Text().find("Pw-123"), std::string::npos) << "no password in any log line";
}

TEST_F(ServerAccountsTest, AddUpdatesAnExistingAccountAndDeleteThenAddMakesItAfresh) {
    StartAgent();
    Users(R"({"USERNAME":"ann","ACTION":"ADD","PASSWORD":"one","COMMENT":"c1","FULL_NAME":"Ann One"})");
    const std::u16string first = SidOf(u"ann");
    ASSERT_NE(first, u"");
    // Out of "Users" by hand: an update does not put it back.
    std::u16string name = u"ann";
    // The structure holds a pointer that is not const, so the name lives in a string of its own,
    // which must outlast the call.
    LOCALGROUP_MEMBERS_INFO_3 member{name.data()};
    ASSERT_EQ(NetLocalGroupDelMembers(nullptr, u"Users", 3, reinterpret_cast<LPBYTE>(&member), 1), NERR_Success);
    m_log->Take();
    Users(R"({"USERNAME":"ann","ACTION":"ADD","PASSWORD":"two-secret","COMMENT":"c2","FULL_NAME":"Ann Two"})");
    EXPECT_TRUE(m_log->Has("DIG", "User(ann) exists, not adding, priv(1), profile(), flags(0x00010241)"));
    EXPECT_TRUE(m_log->Has("DIG", "Successfully updated user(ann) profile"));
    EXPECT_TRUE(test::CheckLocalPassword(u"ann", u"two-secret"));
    LPBYTE buffer = nullptr;
    ASSERT_EQ(NetUserGetInfo(nullptr, u"ann", 4, &buffer), NERR_Success);
    EXPECT_EQ(U8(reinterpret_cast<USER_INFO_4*>(buffer)->usri4_comment), "c2");
    EXPECT_EQ(U8(reinterpret_cast<USER_INFO_4*>(buffer)->usri4_full_name), "Ann Two");
    NetApiBufferFree(buffer);
    // The account was taken out by hand above; only making an account puts it into "Users".
    EXPECT_TRUE(test::LocalGroupMembers(u"Users").empty());
    // The same SID: the account was changed in place, so permissions that were granted to it still
    // apply.
    EXPECT_EQ(SidOf(u"ann"), first);

    // DELETE and ADD of one name in one request: deleted first, made afresh.
    Users(R"({"USERNAME":"ann","ACTION":"ADD","PASSWORD":"three"},{"USERNAME":"ann","ACTION":"DELETE"})");
    EXPECT_NE(SidOf(u"ann"), first);
    EXPECT_NE(SidOf(u"ann"), u"");
    EXPECT_TRUE(test::CheckLocalPassword(u"ann", u"three"));
    EXPECT_EQ(test::LocalGroupMembers(u"Users"), std::vector<std::u16string>{Member(u"ann")});

    // A Linux user stays as it is: the update is refused and logged.
    Users(R"({"USERNAME":"nobody","ACTION":"ADD","PASSWORD":"x"},{"USERNAME":"nobody","ACTION":"DELETE"})");
    EXPECT_TRUE(m_log->Has("ERR", "Unable to set user(nobody) info, reason 5")) << m_log->Text();
    EXPECT_TRUE(m_log->Has("ERR", "Unable to remove user(nobody), status 5"));
    for (const char* secret : {"two-secret", "three", "one"})
        EXPECT_EQ(m_log->Text().find(secret), std::string::npos) << secret;
}

TEST_F(ServerAccountsTest, ProfilesAreAttachedAndDeletedOnlyInsideTheProfilesFolder) {
    StartAgent();
    namespace fs = std::filesystem;
    // The folder is there before its account, which is the case ATTACH_PROFILE is for: a new
    // account takes over an existing profile.
    fs::create_directories(Folder("withfolder") + "/Documents");
    const std::string outside = RootPath() + "/drive_c/Windows/Keep";
    fs::create_directories(outside);
    // The link lies in the profiles folder by its name but leads out of it, so a check of the
    // path's text alone would accept it.
    fs::create_directory_symlink(outside, Folder("linked"));

    Users(R"({"USERNAME":"withfolder","ACTION":"ADD","ATTACH_PROFILE":true},)"
          R"({"USERNAME":"nofolder","ACTION":"ADD","ATTACH_PROFILE":true},)"
          R"({"USERNAME":"linked","ACTION":"ADD","ATTACH_PROFILE":true})");
    EXPECT_EQ(U8(Profile(u"withfolder").c_str()), "C:\\Users\\withfolder");
    EXPECT_TRUE(m_log->Has("DIG", "Updated security context for user(withfolder)"));
    // Without a folder there is nothing to attach: the account is made and its profile stays
    // empty.
    EXPECT_EQ(Profile(u"nofolder"), u"");
    EXPECT_EQ(Profile(u"linked"), u"") << "a link in the profiles folder is never granted";
    EXPECT_TRUE(m_log->Has("WRN", "is outside the profiles folder, skipping"));

    // The granted folder names the new account in its access list.
    PACL dacl = nullptr;
    // The access list points into this descriptor, so the descriptor is freed after the loop that
    // reads the entries.
    PSECURITY_DESCRIPTOR sd = nullptr;
    std::u16string folder = u"C:\\Users\\withfolder";
    ASSERT_EQ(GetNamedSecurityInfoW(folder.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                    nullptr, &sd),
              ERROR_SUCCESS);
    const std::u16string sid = SidOf(u"withfolder");
    bool granted = false;
    // SidToString takes a pointer that is not const, hence the cast. One entry with the account's
    // SID is enough.
    for (const auto& ace : detail::ReadAcl(dacl))
        granted = granted || detail::SidToString(const_cast<BYTE*>(ace.sid.data())) == sid;
    LocalFree(sd);
    EXPECT_TRUE(granted);

    // A stored profile outside the folder, and the link: never deleted.
    std::u16string stored = u"C:\\Windows\\Keep";
    LPBYTE buffer = nullptr;
    ASSERT_EQ(NetUserGetInfo(nullptr, u"nofolder", 4, &buffer), NERR_Success);
    // The level 4 record is read, changed in one field and written back whole. The field points at
    // a local string for the time of the call, and NetApiBufferFree then releases just the buffer
    // that NetUserGetInfo handed out.
    reinterpret_cast<USER_INFO_4*>(buffer)->usri4_profile = stored.data();
    ASSERT_EQ(NetUserSetInfo(nullptr, u"nofolder", 4, buffer, nullptr), NERR_Success);
    NetApiBufferFree(buffer);
    fs::create_directories(Folder("ghost"));
    // The link was already refused once in the first request; without emptying the log, the count
    // of two below would include that line.
    m_log->Take();
    // "linked" is sent as an ADD for an account that exists, so DELETE_PROFILE is also tried on an
    // update and not just on a deletion.
    Users(R"({"USERNAME":"nofolder","ACTION":"DELETE","DELETE_PROFILE":true},)"
          R"({"USERNAME":"linked","ACTION":"ADD","DELETE_PROFILE":true},)"
          R"({"USERNAME":"ghost","ACTION":"DELETE","DELETE_PROFILE":true},)"
          R"({"USERNAME":"withfolder","ACTION":"DELETE","DELETE_PROFILE":true})");
    // The account is gone although its profile was refused: one does not hold up the other.
    EXPECT_EQ(SidOf(u"nofolder"), u"");
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_TRUE(fs::is_symlink(Folder("linked")));
    // One line for the stored path of "nofolder" and one for the link.
    EXPECT_EQ(m_log->Containing("is outside the profiles folder, skipping").size(), 2u) << m_log->Text();
    // No account of that name: its folder stays.
    EXPECT_TRUE(m_log->Has("DIG", "User(ghost) not found"));
    EXPECT_TRUE(fs::exists(Folder("ghost")));
    EXPECT_FALSE(Exists(Folder("withfolder")));
    EXPECT_TRUE(m_log->Has("TRC", "Successfully deleted user(withfolder) profile"));
}

TEST_F(ServerAccountsTest, GroupMembersAreCollectedPerGroupAndChangedInOneCallEach) {
    StartAgent();
    Users(R"({"USERNAME":"ann","ACTION":"ADD"},{"USERNAME":"bob","ACTION":"ADD"})");
    // Used as the DOMAIN of one member, so an account named with its machine is tried next to
    // accounts without a domain.
    const std::string machine = Utf16ToUtf8(detail::NetBiosName());
    m_log->Take();
    // A SID decides over the GROUPNAME beside it: the first entry says "Users" but its SID is that
    // of "Remote Desktop Users". A SID that cannot be resolved falls back to the name, as with
    // "Guests", and without a name the group is skipped.
    const Json reply = Set(
        R"({"LOCAL_GROUPS":[)"
        R"({"SID":"S-1-5-32-555","GROUPNAME":"Users","MEMBERS":[{"USERNAME":"ann","ACTION":"ADD"}]},)"
        R"({"GROUPNAME":"Remote Desktop Users","MEMBERS":[{"USERNAME":"bob","DOMAIN":")" + machine + R"(","ACTION":"ADD"},)"
        R"({"USERNAME":"local","ACTION":"ADD"},{"USERNAME":"a/b","ACTION":"ADD"},{"USERNAME":"bob","DOMAIN":"..","ACTION":"ADD"},)"
        R"({"USERNAME":"ann","ACTION":"Add"}]},)"
        R"({"SID":"S-1-5-32-545' OR '1'='1","GROUPNAME":"Guests","MEMBERS":[{"USERNAME":"ann","ACTION":"ADD"}]},)"
        R"({"SID":"S-1-5-32-999","MEMBERS":[{"USERNAME":"ann","ACTION":"ADD"}]},)"
        R"({"GROUPNAME":"No Such Group","MEMBERS":[{"USERNAME":"ann","ACTION":"ADD"}]},)"
        R"({"GROUPNAME":"Users","MEMBERS":[]},)"
        R"({"GROUPNAME":"Users","MEMBERS":[{"USERNAME":"ghost.user","ACTION":"DELETE"}]}]})");
    EXPECT_EQ(Canon(reply), R"({"ERROR":0})");
    // ann comes from the entry with the SID and bob from the entry with the name; both ended up in
    // the same group.
    EXPECT_EQ(test::LocalGroupMembers(u"Remote Desktop Users"), (std::vector<std::u16string>{Member(u"ann"), Member(u"bob")}));
    // Two entries name this group, yet there is a single line: their members were collected and
    // added in one call.
    EXPECT_EQ(m_log->Containing("Successfully added users, group(Remote Desktop Users)").size(), 1u) << m_log->Text();
    EXPECT_EQ(test::LocalGroupMembers(u"Guests"), std::vector<std::u16string>{Member(u"ann")});
    EXPECT_TRUE(m_log->Has("WRN", "Unable to get group name using sid(S-1-5-32-545' OR '1'='1)"));
    EXPECT_TRUE(m_log->Has("WRN", "Group(3) name unspecified, skipping"));
    EXPECT_TRUE(m_log->Has("DIG", "User group(No Such Group) not found"));
    EXPECT_TRUE(m_log->Has("WRN", "No members specified for group(Users)"));
    // Removing someone who is not a member is no error and is logged as detail, even though no
    // account "ghost.user" was made.
    EXPECT_TRUE(m_log->Has("DIG", "User already not in group(Users)"));
    EXPECT_TRUE(m_log->Has("WRN", "Username(local) is a system account, not adding to group"));
    // Members are counted from 0 within their entry: number 2 has a slash in its name and number 3
    // has dots for its domain.
    EXPECT_TRUE(m_log->Has("WRN", "Member(2) name is not valid for group(Remote Desktop Users), skipping"));
    EXPECT_TRUE(m_log->Has("WRN", "Member(3) name is not valid for group(Remote Desktop Users), skipping"));
    EXPECT_TRUE(m_log->Has("WRN", "Group(Remote Desktop Users) invalid action(Add)"));

    // Removals come first; an addition refused for another reason than membership is an error.
    Set(R"({"LOCAL_GROUPS":[{"GROUPNAME":"Remote Desktop Users","MEMBERS":[{"USERNAME":"ann","ACTION":"DELETE"},)"
        R"({"USERNAME":"bob","ACTION":"ADD"}]},{"GROUPNAME":"Guests","MEMBERS":[{"USERNAME":"Users","ACTION":"ADD"}]}]})");
    EXPECT_EQ(test::LocalGroupMembers(u"Remote Desktop Users"), std::vector<std::u16string>{Member(u"bob")});
    // The addition ran after the removal and found its member in place, which counts as done.
    EXPECT_TRUE(m_log->Has("DIG", "User already in group(Remote Desktop Users)"));
    // 1388 means a member of the wrong kind: "Users" is itself a local group and cannot be put
    // into another.
    EXPECT_TRUE(m_log->Has("ERR", "Unable to add users, group(Guests), error 1388"));

    // A member list that is no array stops the function before any change.
    Set(R"({"LOCAL_GROUPS":[{"GROUPNAME":"Guests","MEMBERS":[{"USERNAME":"bob","ACTION":"ADD"}]},)"
        R"({"GROUPNAME":"Users","MEMBERS":"bob"}]})");
    EXPECT_TRUE(m_log->Has("ERR", "Unable to modify local groups, error 111, Invalid member(1) settings, group(Users)"));
    // bob was not added, so the bad second entry was found before the first group was changed.
    EXPECT_EQ(test::LocalGroupMembers(u"Guests"), std::vector<std::u16string>{Member(u"ann")});
}

TEST_F(ServerConfigTest, CpuThresholdsReachTheMonitorWithTheValuesRead) {
    // The agent runs in this process, so its table of monitors can be read directly once a reply
    // has arrived.
    CKSAgent& agent = StartAgent();
    // The user's monitor as the agent keeps it: percents and durations, or none.
    auto monitor = [&]() -> std::string {
        // The lock is held until the text is built, because the agent's own threads may replace or
        // delete the monitor behind the pointer.
        CKSAutoLock lock(&agent.m_cpuMonitorLock);
        void* value = nullptr;
        // Monitors are filed under user@domain. A key that is missing and a key without a monitor
        // both read as "none".
        if (!agent.m_cpuMonitors.Lookup(u"jane@corp.example.com", value) || !value) return "none";
        const auto* t = static_cast<CKSThreshold*>(value);
        return std::to_string(t->m_lowPercent) + "/" + std::to_string(t->m_lowDurationMs) + " " +
               std::to_string(t->m_highPercent) + "/" + std::to_string(t->m_highDurationMs);
    };
    // The rows run in order on one agent, so each starts from what the row before left. A monitor
    // of 20/30000 is followed by a low percent without a duration and later by a member that is no
    // struct; "none" in these rows means that the old monitor was removed.
    struct Case {
        const char* cpu;
        // Low percent/duration, then high percent/duration. Durations are sent in seconds and kept
        // in milliseconds as 32 bits: 4294967 s gives 4294967000 and still fits, 4294968 s would
        // pass 4294967295 and is refused. In the first row 150 is out of range but is kept as
        // read, beside a valid high threshold.
        const char* monitor;
        const char* warning;  // or null
        bool invalid;         // the "Invalid CPU_UTILIZATION parameters specified" warning
    } cases[] = {
        {R"({"LOW_PERCENT":150,"HIGH_PERCENT":90,"HIGH_DURATION":60})", "150/0 90/60000",
         "Unable to start low CPU threshold monitor, threshold(150) out of range", false},
        {"{}", "none", nullptr, false},
        {R"({"LOW_PERCENT":20,"LOW_DURATION":30})", "20/30000 0/0", nullptr, false},
        {R"({"LOW_PERCENT":20})", "none", "Unable to start low CPU threshold monitor, missing duration", true},
        {R"({"LOW_PERCENT":20,"LOW_DURATION":30})", "20/30000 0/0", nullptr, false},
        {R"("not a struct")", "none", nullptr, false},
        {R"({"HIGH_PERCENT":80,"HIGH_DURATION":0})", "none", "Unable to start high CPU threshold monitor, invalid duration",
         true},
        {R"({"HIGH_PERCENT":80,"HIGH_DURATION":-5})", "none", "Unable to start high CPU threshold monitor, invalid duration",
         true},
        {R"({"HIGH_PERCENT":80,"HIGH_DURATION":4294968})", "none",
         "Unable to start high CPU threshold monitor, invalid duration", true},
        {R"({"HIGH_PERCENT":80,"HIGH_DURATION":4294967})", "0/0 80/4294967000", nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cpu);
        m_log->Take();
        // The reply is 0 in each row; a threshold that cannot be used is reported in the log
        // alone.
        EXPECT_EQ(Canon(SetForUser(std::string("\"CPU_UTILIZATION\":") + c.cpu)), R"({"ERROR":0})");
        EXPECT_EQ(monitor(), c.monitor);
        if (c.warning) {
            EXPECT_TRUE(m_log->Has("WRN", c.warning)) << m_log->Text();
        }
        EXPECT_EQ(m_log->Has("WRN", "Invalid CPU_UTILIZATION parameters specified"), c.invalid);
        // Checks both ways: a row without an expected warning must log none whatsoever, and a row
        // with one must log something.
        EXPECT_EQ(m_log->Containing("WRN").empty(), c.warning == nullptr) << m_log->Text();
    }
    // Without a user the member is not used.
    m_log->Take();
    // The thresholds are those of a valid row above, so the missing user is the one reason for
    // them to be passed over.
    Set(R"({"CPU_UTILIZATION":{"LOW_PERCENT":20,"LOW_DURATION":30}})");
    EXPECT_TRUE(m_log->Containing("CPU: low(").empty());
    // The last row leaves a monitor in place for this user, so it is stopped before the agent is
    // taken down.
    agent.StopCpuMonitor(u"jane", u"corp.example.com");
}

TEST_F(ServerConfigTest, GetListsThePrintersOnlyWhenAsked) {
    StartAgent();
    EXPECT_EQ(Canon(Call("Server.Config.Get", R"({"CALL_GUID":"G"})")), R"({"ERROR":0})");
    // A machine without printers still answers with the member, as an empty array, so a caller can
    // tell "none" from "not asked for".
    EXPECT_EQ(Canon(Call("Server.Config.Get", R"({"PRINTER_LIST":true})")),
              R"({"ERROR":0,"PRINTER_LIST":[]})") << m_log->Text();
    // A local printer has neither server nor share; the reply carries both members as empty
    // strings and does not leave them out.
    detail::PrinterRecord local;
    local.name = u"Office";
    local.location = u"2nd floor";
    local.comment = u"colour";
    detail::PrinterRecord shared;
    shared.name = u"\\\\srv\\Lab";
    shared.server = u"\\\\srv";
    shared.share = u"Lab";
    // The second argument names the default printer, here the shared one by its full name.
    ASSERT_TRUE(test::SetPrinters({local, shared}, u"\\\\srv\\Lab"));
    const Json reply = Call("Server.Config.Get", R"({"PRINTER_LIST":true})");
    // DEFAULT appears on the default printer and is missing from the other, not sent as false. The
    // members stand in alphabetical order because Canon sorts them.
    EXPECT_EQ(Canon(reply),
              R"({"ERROR":0,"PRINTER_LIST":[{"DESCRIPTION":"colour","FQNAME":"Office","LOCATION":"2nd floor",)"
              R"("SERVER_NAME":"","SHARE_NAME":""},{"DEFAULT":true,"DESCRIPTION":"","FQNAME":"\\\\srv\\Lab",)"
              R"("LOCATION":"","SERVER_NAME":"\\\\srv","SHARE_NAME":"Lab"}]})");
}

}  // namespace
