/*
 * Checks the header parser from raw text to the values read back. Most tests build a header
 * through Parsed, which sets and parses the text in one step, and then look at slots, cookies or
 * the Location host. The remaining cases cover buffer limits, the single scan per text, and what
 * copying and assigning carry over. Each test makes its own header objects, so the order of the
 * tests does not matter.
 */
#include "shared/broker/transport/KSResponseHeader.h"

#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

class ResponseHeaderTest : public kes::test::TempRoot {
protected:
    // The text passes as a C string, so a zero byte inside it would end it early. Parse's result
    // goes to `complete`; a test that leaves it out looks only at the values found.
    CKSResponseHeader Parsed(const std::string& text, bool* complete = nullptr) {
        CKSResponseHeader header;
        header.SetText(text.c_str());
        const bool result = header.Parse();
        if (complete) *complete = result;
        return header;
    }
    // The default of 257 bytes holds a host of 256 characters and its terminating zero, the limit
    // that the host test probes from both sides.
    static std::string Host(const CKSResponseHeader& header, std::size_t bufferSize = 257, bool* found = nullptr) {
        std::vector<char> buffer(bufferSize, 'x');
        const bool ok = header.GetLocationHost(buffer.data(), bufferSize, nullptr);
        if (found) *found = ok;
        return ok ? std::string(buffer.data()) : std::string("<none>");
    }
};

TEST_F(ResponseHeaderTest, CompletenessFollowsWhereTheTextEnds) {
    // One name lies beyond kMaxNameLength and the other exactly on it, so an off-by-one in the
    // length check would turn the second case.
    const std::string longName(300, 'n');
    const std::string name256(256, 'n');
    struct Case {
        const char* what;
        std::string text;
        bool complete;
    } cases[] = {
        {"closed by the blank line", "HTTP/1.0 200 OK\r\nServer: s\r\n\r\n", true},
        {"ends right after a header line", "HTTP/1.0 200 OK\r\nServer: s\r\n", true},
        {"status line alone", "HTTP/1.0 200 OK\r\n", true},
        {"no CR LF at all", "HTTP/1.0 200 OK", false},
        {"value without its CR LF", "HTTP/1.0 200 OK\r\nServer: s", false},
        {"text ends inside a name", "HTTP/1.0 200 OK\r\nServ", false},
        {"name of 300 characters", "HTTP/1.0 200 OK\r\n" + longName + ": v\r\n\r\n", false},
        {"name of 256 characters", "HTTP/1.0 200 OK\r\n" + name256 + ": v\r\n\r\n", true},
        {"line without a colon joins the next", "HTTP/1.0 200 OK\r\nno colon\r\nServer: s\r\n\r\n", true},
    };
    for (const Case& c : cases) {
        // Starts as the opposite of the expected value, so a case cannot pass unless Parsed really
        // wrote the result.
        bool complete = !c.complete;
        Parsed(c.text, &complete);
        EXPECT_EQ(complete, c.complete) << c.what;
    }
}

TEST_F(ResponseHeaderTest, KnownHeadersFillTheirSlotsWhateverTheirCase) {
    const std::string text =
        "HTTP/1.0 302 Found\r\n"
        "AGE: 12\r\n"
        "Location:   http://broker/x \r\n"
        "Proxy-Authenticate: Basic\r\n"
        "public: GET\r\n"
        "Retry-After: 120\r\n"
        "SERVER: stub\r\n"
        "kestrovacontroller: ctl-7\r\n"
        "Vary: *\r\n"
        "Warning: 199\r\n"
        "WWW-Authenticate: Negotiate\r\n"
        "X-Other: ignored\r\n"
        "\r\n";
    // The names come in upper, lower and mixed case, and X-Other has no slot: an unknown header is
    // passed over without making the parse incomplete.
    bool complete = false;
    const CKSResponseHeader header = Parsed(text, &complete);
    EXPECT_TRUE(complete);
    EXPECT_EQ(header.GetValue(CKSResponseHeader::kStatusLine), "HTTP/1.0 302 Found");
    // The status line is the only slot that starts at 0, which has to count as seen because only
    // negative positions mean unseen.
    EXPECT_EQ(header.GetSlot(CKSResponseHeader::kStatusLine).GetPosition(), 0);
    EXPECT_EQ(header.GetValue(CKSResponseHeader::kAge), "12");
    // Blanks after the colon are skipped, trailing ones kept.
    EXPECT_EQ(header.GetValue(CKSResponseHeader::kLocation), "http://broker/x ");
    EXPECT_EQ(header.GetValue(CKSResponseHeader::kProxyAuthenticate), "Basic");
    EXPECT_EQ(header.GetValue(CKSResponseHeader::kPublic), "GET");
    EXPECT_EQ(header.GetValue(CKSResponseHeader::kRetryAfter), "120");
    EXPECT_EQ(header.GetValue(CKSResponseHeader::kServer), "stub");
    EXPECT_EQ(header.GetValue(CKSResponseHeader::kController), "ctl-7");
    EXPECT_EQ(header.GetValue(CKSResponseHeader::kVary), "*");
    EXPECT_EQ(header.GetValue(CKSResponseHeader::kWarning), "199");
    EXPECT_EQ(header.GetValue(CKSResponseHeader::kWwwAuthenticate), "Negotiate");
}

TEST_F(ResponseHeaderTest, OnlyBlanksAreSkippedAndABlankBeforeTheColonHidesTheName) {
    // The tab after "Server:" stays in the value, since only spaces are skipped. "Age :" yields
    // the four-character name "age ", which matches no slot, so kAge stays at its reset state with
    // length 0.
    const CKSResponseHeader header = Parsed("HTTP/1.0 200 OK\r\nServer:\tx\r\nAge : 5\r\n\r\n");
    EXPECT_EQ(header.GetValue(CKSResponseHeader::kServer), "\tx");
    EXPECT_FALSE(header.GetSlot(CKSResponseHeader::kAge).IsSeen());
    EXPECT_EQ(header.GetSlot(CKSResponseHeader::kAge).GetLength(), 0);
}

TEST_F(ResponseHeaderTest, CookiesKeepTheirOrderAndALaterLocationWins) {
    const CKSResponseHeader header = Parsed(
        "HTTP/1.0 302 Found\r\nSet-Cookie: a=1; Path=/\r\nLocation: http://one/\r\nset-cookie: b=2\r\n"
        "Location: http://two/\r\n\r\n");
    // Cookies are appended to a list while a slot is overwritten. Hence both cookies survive in
    // the order sent, although a Location stands between them, and only the second Location is
    // left.
    EXPECT_EQ(header.GetCookies(), (std::vector<std::string>{"a=1; Path=/", "b=2"}));
    EXPECT_EQ(Host(header), "two");
}

TEST_F(ResponseHeaderTest, LocationHostNeedsThePlainSchemeAndASlash) {
    // With the 257-byte buffer from Host, 256 characters plus the zero just fit, while 257
    // characters would need 258 bytes and are refused.
    const std::string host256(256, 'h');
    const std::string host257(257, 'h');
    struct Case {
        std::string location;
        const char* host;  // nullptr: no host
    } cases[] = {
        {"http://broker.example/RPC2", "broker.example"},
        {"http://broker.example:8443/RPC2", "broker.example:8443"},
        {"http://broker.example", nullptr},
        {"https://broker.example/RPC2", nullptr},
        {"/relative/path", nullptr},
        {"http://" + host256 + "/", host256.c_str()},
        {"http://" + host257 + "/", nullptr},
    };
    for (const Case& c : cases) {
        const CKSResponseHeader header = Parsed("HTTP/1.0 302 Found\r\nLocation: " + c.location + "\r\n\r\n");
        bool found = false;
        const std::string host = Host(header, 257, &found);
        // Checked apart from the text, so that a refused Location is told from one whose host came
        // out wrong. A port in the Location stays part of the host, as the 8443 case shows.
        EXPECT_EQ(found, c.host != nullptr) << c.location;
        if (c.host) {
            EXPECT_EQ(host, c.host) << c.location;
        }
    }
    // Without a Location the call returns before it looks at the buffer or the size, so null
    // arguments do no harm here.
    const CKSResponseHeader none = Parsed("HTTP/1.0 302 Found\r\n\r\n");
    EXPECT_FALSE(none.GetLocationHost(nullptr, 0, nullptr));
}

TEST_F(ResponseHeaderTest, GettersReportSizesAndNeverWritePastTheBuffer) {
    const CKSResponseHeader header =
        Parsed("HTTP/1.0 200 OK\r\nLocation: http://abcd/x\r\nKestrovaController: ctl\r\n\r\n");
    std::size_t size = 0;
    char buffer[8];
    // The filler shows whether a refused call wrote anything: the first byte has to be 'x' still
    // after each failure.
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_FALSE(header.GetLocationHost(buffer, 4, &size));  // "abcd" needs 5
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(buffer[0], 'x');
    EXPECT_TRUE(header.GetLocationHost(buffer, 5, &size));
    EXPECT_STREQ(buffer, "abcd");

    // Asking for the size with a null buffer succeeds here, where GetLocationHost would return
    // false; "ctl" needs 4 bytes with its zero.
    EXPECT_TRUE(header.GetControllerValue(nullptr, 0, &size));
    EXPECT_EQ(size, 4u);
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_FALSE(header.GetControllerValue(buffer, 3, &size));
    EXPECT_EQ(buffer[0], 'x');
    EXPECT_TRUE(header.GetControllerValue(buffer, 4, &size));
    EXPECT_STREQ(buffer, "ctl");

    const CKSResponseHeader without = Parsed("HTTP/1.0 200 OK\r\n\r\n");
    EXPECT_FALSE(without.GetControllerValue(buffer, sizeof buffer, &size));
}

TEST_F(ResponseHeaderTest, ParseRunsOncePerTextAndSetTextStartsAfresh) {
    CKSResponseHeader header;
    // Without a CR LF there is no status line to find, so the parse fails at its first step.
    header.SetText("HTTP/1.0 200 OK");
    EXPECT_FALSE(header.Parse());
    EXPECT_TRUE(header.IsParsed());
    EXPECT_FALSE(header.Parse());  // the first result, not a new reading

    header.SetText("HTTP/1.0 200 OK\r\nSet-Cookie: c=1\r\nServer: s\r\n\r\n");
    EXPECT_FALSE(header.IsParsed());
    EXPECT_FALSE(header.IsComplete());
    EXPECT_TRUE(header.Parse());
    EXPECT_EQ(header.GetCookieCount(), 1u);

    header.SetText("HTTP/1.0 200 OK\r\n\r\n");
    // Checked before Parse runs: SetText alone has to drop the cookie and the Server slot of the
    // previous text.
    EXPECT_EQ(header.GetCookieCount(), 0u);
    EXPECT_FALSE(header.GetSlot(CKSResponseHeader::kServer).IsSeen());
    EXPECT_TRUE(header.Parse());
}

TEST_F(ResponseHeaderTest, CopiesTakeTextSlotsAndFlagsButNotCookies) {
    const CKSResponseHeader original =
        Parsed("HTTP/1.0 302 Found\r\nSet-Cookie: a=1\r\nLocation: http://h/\r\n\r\n");
    const CKSResponseHeader copy(original);
    EXPECT_TRUE(copy.IsParsed());
    EXPECT_TRUE(copy.IsComplete());
    EXPECT_EQ(Host(copy), "h");
    EXPECT_EQ(copy.GetCookieCount(), 0u);

    // Begins with a cookie of its own, so a count of 0 after the assignment proves that the old
    // list was cleared and not merely left uncopied.
    CKSResponseHeader assigned = Parsed("HTTP/1.0 200 OK\r\nSet-Cookie: z=9\r\n\r\n");
    assigned = original;
    EXPECT_EQ(assigned.GetText(), original.GetText());
    EXPECT_EQ(assigned.GetCookieCount(), 0u);
    // The host comes out right only if slots and text were assigned together, because the slot
    // holds nothing but a position in the text.
    EXPECT_EQ(Host(assigned), "h");
}

}  // namespace
