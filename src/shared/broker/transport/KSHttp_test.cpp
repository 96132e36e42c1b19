// The HTTP client against raw peers on loopback addresses: the bytes it sends, how it judges
// statuses, follows redirects, gives up on silent or closed peers, and cuts the reply.
#include "shared/broker/transport/KSHttp.h"

#include "platform/rt/WinError.h"
#include "platform/text/Text.h"
#include "support/HttpPeer.h"
#include "support/ScopedEnv.h"
#include "support/NetPeers.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>

namespace {

using namespace std::chrono_literals;
using kes::test::HttpPeer;
using kes::test::HttpPeerStep;
using kes::test::HttpReply;
using kes::test::ScopedEnv;

// Upper limit on waiting until a peer has recorded its requests. The waits end as soon as the
// requests are in, so a passing test does not sit it out.
constexpr auto kBound = 20s;

std::string Narrow(const CKSString& text) { return win::Utf16ToUtf8(static_cast<const win::WCHAR*>(text)); }
std::string Narrow(const win::WCHAR* text) { return win::Utf16ToUtf8(text); }

// Wraps raw reply bytes in a step. The bytes go to the client as they stand, which lets tests send
// broken heads and zero bytes.
HttpPeerStep Reply(const std::string& bytes) { return {HttpPeerStep::Reply, bytes}; }

// Fixture that pairs a client with a scripted peer. The steps are used up in order, one for each
// request the client makes, so a test has to list them in the order of its calls, with an extra
// step for each redirect that returns to the same peer.
class HttpTest : public kes::test::TempRoot {
protected:
    // A peer on 127.0.0.1 serving the steps.
    std::unique_ptr<HttpPeer> Serve(std::vector<HttpPeerStep> steps, const std::string& address = "127.0.0.1") {
        auto peer = std::make_unique<HttpPeer>(address);
        // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and cannot
        // be used in a function that returns one.
        EXPECT_TRUE(peer->Listening());
        peer->Start(std::move(steps));
        return peer;
    }
    // Runs one GET with the settings most tests share: redirects followed, no list of accepted
    // statuses, no cookies sent back. A failed request and an empty reply both come back as an
    // empty string, so a test that must tell them apart passes ok.
    static std::string Get(CKSHttp& http, const HttpPeer& peer, const char* path = "/", bool keepHeaders = false,
                           bool* ok = nullptr) {
        std::uint64_t length = 0;
        const char* reply = http.Get(peer.Address().c_str(), path, peer.Port(), &length, keepHeaders, true, nullptr,
                                     nullptr, false);
        if (ok) *ok = reply != nullptr;
        // Built from pointer and length, so zero bytes inside the reply survive. The result is a
        // copy and does not depend on the client's buffer afterwards.
        return reply ? std::string(reply, length) : std::string();
    }
};

// ---- no sockets ----

TEST_F(HttpTest, StatusTextsFollowTheTable) {
    // Besides the known codes, the table ends with neighbours just past each run (306, 416, 506)
    // and with -1 and 0, the values the parser gives when it finds no status. All of those must
    // give the fallback text.
    const std::pair<int, const char*> table[] = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non-Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Moved Temporarily"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Request Entity Too Large"},
        {414, "Request-URI Too Long"},
        {415, "Unsupported Media Type"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {-1, "Unknown http status"},
        {0, "Unknown http status"},
        {306, "Unknown http status"},
        {416, "Unknown http status"},
        {506, "Unknown http status"},
        {599, "Unknown http status"},
    };
    for (const auto& [code, text] : table) EXPECT_EQ(Narrow(CKSHttp::GetStatusText(code)), text) << code;
}

TEST_F(HttpTest, StatusCodeIsTheNumberAfterTheFirstWhiteSpace) {
    // The number ends at the first character that is not a digit, so "20x" gives 20. A minus sign
    // is read, runs of blanks and tabs are skipped, and CR LF counts as white space, so a 200 on
    // the second line is found too. Text without a number gives 0.
    const std::pair<std::string, int> cases[] = {
        {"HTTP/1.0 200 OK\r\n", 200},   {"HTTP/1.1 404 Not Found", 404}, {"HTTP/1.0\t302 x", 302},
        {"HTTP/1.0   503", 503},        {"HTTP/1.0 20x", 20},           {"HTTP/1.0 OK", 0},
        {"HTTP/1.0", 0},                {"X -7", -7},                   {"HTTP/1.0\r\n200", 200},
    };
    for (const auto& [text, code] : cases) EXPECT_EQ(CKSHttp::ParseStatusCode(text.data(), text.size()), code) << text;
    // A length of zero gives -1, which keeps "nothing to read" apart from the 0 of a line that
    // holds no number. In the check after it, 11 characters cover "HTTP/1.0 " (9) and the digits
    // "20", so the result is 20 and not 2004.
    EXPECT_EQ(CKSHttp::ParseStatusCode("HTTP/1.0 200", 0), -1);
    // The length bounds the reading: digits beyond it do not count.
    EXPECT_EQ(CKSHttp::ParseStatusCode("HTTP/1.0 2004", 11), 20);
}

TEST_F(HttpTest, Base64RoundTripsAndDecodingStopsAtPaddingOrAStrangeCharacter) {
    // Lengths 0 to 6 run through each padding case twice. The last vector gives the two symbols
    // outside letters and digits: the bits of fb ff bf split into 62, 63, 62, 63, which is "+/+/".
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"}, {std::string("\xfb\xff\xbf", 3), "+/+/"},
    };
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(KSBase64Encode(plain.data(), plain.size()), encoded);
        const std::vector<win::BYTE> decoded = KSBase64Decode(encoded.c_str());
        EXPECT_EQ(std::string(decoded.begin(), decoded.end()), plain) << encoded;
    }
    const auto text = [](const char* encoded) {
        const std::vector<win::BYTE> d = KSBase64Decode(encoded);
        return std::string(d.begin(), d.end());
    };
    // The first four characters decode to "foo". The group after the padding is valid by itself
    // but must not be read, and the same holds after a character outside the alphabet.
    EXPECT_EQ(text("Zm9v=Zm9v"), "foo");
    EXPECT_EQ(text("Zm9v*Zm9v"), "foo");
    EXPECT_EQ(text("Zm9vY"), "foo");    // a lone last character gives nothing
    EXPECT_EQ(text("Zm9vYg"), "foob");  // two give one byte, unpadded
    // A null pointer is accepted and decodes to nothing.
    EXPECT_TRUE(KSBase64Decode(nullptr).empty());
}

TEST_F(HttpTest, BasicAuthLineLengthAndBufferRule) {
    // 10 is the length of "user:pa ss", the name and password joined by a colon. The blank in the
    // password must be encoded like any other character.
    const std::string base64 = KSBase64Encode("user:pa ss", 10);
    // 23 is the 21 characters of "Authorization: Basic " plus the CR LF. The ten bytes encode to
    // 16 characters, so the line is 39 long, not counting the closing zero.
    const int expected = 23 + static_cast<int>(base64.size());
    // With a null buffer of size 0 the call only measures. A caller gets the length this way and
    // then has to provide one byte more: below, 39 bytes give -1 and 40 bytes succeed.
    EXPECT_EQ(CKSHttp::SetBasicAuth("user", "pa ss", nullptr, 0), expected);
    std::vector<char> exact(static_cast<std::size_t>(expected), 'x');
    EXPECT_EQ(CKSHttp::SetBasicAuth("user", "pa ss", exact.data(), expected), -1);  // no room for the zero
    std::vector<char> room(static_cast<std::size_t>(expected) + 1, 'x');
    EXPECT_EQ(CKSHttp::SetBasicAuth("user", "pa ss", room.data(), expected + 1), expected);
    EXPECT_EQ(std::string(room.data()), "Authorization: Basic " + base64 + "\r\n");
}

TEST_F(HttpTest, ExtraHeadersReplaceOrRemoveRequestHeaders) {
    // Each case is a set of extra headers and the exact request head they must lead to.
    struct Case {
        const char* what;
        CKSHttp::ExtraHeaders extra;
        std::string head;
    } cases[] = {
        {"none", {}, "GET /p HTTP/1.0\r\nAccept: */*\r\nUser-Agent: UA\r\n\r\n"},
        {"empty value removes", {{"User-Agent", ""}}, "GET /p HTTP/1.0\r\nAccept: */*\r\n\r\n"},
        {"value replaces, written after", {{"User-Agent", "Other"}},
         "GET /p HTTP/1.0\r\nAccept: */*\r\nUser-Agent: Other\r\n\r\n"},
        {"names order by bytes", {{"b-x", "2"}, {"Metadata", "true"}, {"Accept", "text/plain"}},
         "GET /p HTTP/1.0\r\nUser-Agent: UA\r\nAccept: text/plain\r\nMetadata: true\r\nb-x: 2\r\n\r\n"},
        {"an empty extra of another name sends nothing", {{"X-Empty", ""}},
         "GET /p HTTP/1.0\r\nAccept: */*\r\nUser-Agent: UA\r\n\r\n"},
    };
    for (const Case& c : cases) {
        // A new client for each case, so that extra headers from one case cannot leak into the
        // next.
        CKSHttp http(u"UA");
        http.m_extraHeaders = c.extra;
        // The request headers go in as User-Agent, Accept and come out sorted by name. Extras form
        // a second sorted group after them, and a request header with the same name as an extra is
        // dropped. Sorting is by byte value, so upper case comes before lower case: Accept,
        // Metadata, b-x.
        EXPECT_EQ(http.BuildRequest("GET", "/p", {{"User-Agent", "UA"}, {"Accept", "*/*"}}), c.head) << c.what;
    }
    // Duplicate request headers are all written, in their order.
    CKSHttp http("UA");
    // Sorting by name must keep the order of equal names: Accept moves to the front, while a=1
    // stays ahead of b=2.
    EXPECT_EQ(http.BuildRequest("GET", "/", {{"Cookie", "a=1"}, {"Cookie", "b=2"}, {"Accept", "*/*"}}),
              "GET / HTTP/1.0\r\nAccept: */*\r\nCookie: a=1\r\nCookie: b=2\r\n\r\n");
}

TEST_F(HttpTest, NewClientState) {
    // The second argument is the starting redirect depth. The user agent is held as UTF-8, so the
    // single character U+00E9 becomes the two bytes c3 a9.
    CKSHttp wide(u"Kestrova Connect \u00e9", 1);
    EXPECT_EQ(wide.GetUserAgent(), "Kestrova Connect \xc3\xa9");
    EXPECT_EQ(wide.GetRedirectDepth(), 1);
    // The cast selects the constructor that takes wide text. A null user agent becomes an empty
    // string.
    CKSHttp none(static_cast<const win::WCHAR*>(nullptr));
    EXPECT_EQ(none.GetUserAgent(), "");
    EXPECT_EQ(none.GetErrorCode(), 0);
    EXPECT_EQ(none.m_contentType, "text/xml");
    EXPECT_FALSE(none.GetUseSsl());
    EXPECT_FALSE(none.m_useTimeout);
    EXPECT_EQ(none.GetResponse(), nullptr);
    // Before the first reply the status is -1, the same value the parser gives for zero length,
    // while the error code starts at 0. Asking for the header fails as long as there is no reply.
    EXPECT_EQ(none.GetStatusCode(), -1);
    EXPECT_FALSE(none.GetHeader(nullptr, 0, nullptr));
}

// ---- against raw peers ----

TEST_F(HttpTest, PostSendsItsHeadAndBodyByteForByte) {
    auto peer = Serve({Reply(HttpReply(200, {}, "<ok/>"))});
    CKSHttp http(u"KestrovaAgent/9.1");
    // On success Post returns the HTTP status itself, and 10 is the body length that must turn up
    // in Content-Length.
    EXPECT_EQ(http.Post(peer->Address().c_str(), "/RPC2", peer->Port(), "0123456789", 10), 200);
    // This must be an ASSERT: if no request arrived, reading element 0 of the list below would go
    // out of range.
    ASSERT_TRUE(peer->WaitForRequests(1, kBound));
    // The headers are in name order, and Content-Type is the client's default, text/xml. One blank
    // line separates the head from the body, and nothing follows the body.
    EXPECT_EQ(peer->Requests()[0],
              "POST /RPC2 HTTP/1.0\r\nAccept: */*\r\nContent-Length: 10\r\nContent-Type: text/xml\r\n"
              "User-Agent: KestrovaAgent/9.1\r\n\r\n0123456789");
    std::uint64_t length = 0;
    // GetBody gives only the part after the header block. The string is built without a length
    // here, so this also relies on the zero that follows the reply.
    EXPECT_EQ(std::string(http.GetBody(&length, false)), "<ok/>");
    EXPECT_EQ(length, 5u);
}

TEST_F(HttpTest, GetSendsItsHeadAndExtraHeadersFollow) {
    auto peer = Serve({Reply(HttpReply(200, {}, "v")), Reply(HttpReply(200, {}, "v"))});
    CKSHttp http(u"UA");
    EXPECT_EQ(Get(http, *peer, "/index.pl?action=cb_version"), "v");
    CKSHttp metadata(u"UA");
    // The empty User-Agent removes that header from the request, so the expected second request
    // has no such line at all.
    metadata.m_extraHeaders = {{"Metadata-Flavor", "Google"}, {"User-Agent", ""}};
    EXPECT_EQ(Get(metadata, *peer, "/computeMetadata/v1/"), "v");
    ASSERT_TRUE(peer->WaitForRequests(2, kBound));
    EXPECT_EQ(peer->Requests()[0], "GET /index.pl?action=cb_version HTTP/1.0\r\nAccept: */*\r\nUser-Agent: UA\r\n\r\n");
    EXPECT_EQ(peer->Requests()[1], "GET /computeMetadata/v1/ HTTP/1.0\r\nAccept: */*\r\nMetadata-Flavor: Google\r\n\r\n");
}

TEST_F(HttpTest, CookiesOfThePreviousReplyGoBackWhenAsked) {
    // The empty Set-Cookie in the middle must be skipped, without leaving an empty Cookie line
    // between the other two.
    auto peer = Serve({Reply(HttpReply(200, {"Set-Cookie: a=1", "Set-Cookie: ", "Set-Cookie: b=2"}, "x")),
                       Reply(HttpReply(200, {}, "y")), Reply(HttpReply(200, {}, "z"))});
    CKSHttp http(u"UA");
    EXPECT_EQ(Get(http, *peer), "x");
    std::uint64_t length = 0;
    // The last argument asks for the cookies of the previous reply to be sent. They live in the
    // client, so this only works on the same object that made the first request.
    ASSERT_NE(http.Get("127.0.0.1", "/next", peer->Port(), &length, false, true, nullptr, nullptr, true), nullptr);
    // The second reply set no cookies, so the third request carries none.
    ASSERT_NE(http.Get("127.0.0.1", "/last", peer->Port(), &length, false, true, nullptr, nullptr, true), nullptr);
    ASSERT_TRUE(peer->WaitForRequests(3, kBound));
    EXPECT_EQ(peer->Requests()[1],
              "GET /next HTTP/1.0\r\nAccept: */*\r\nCookie: a=1\r\nCookie: b=2\r\nUser-Agent: UA\r\n\r\n");
    EXPECT_EQ(peer->Requests()[2], "GET /last HTTP/1.0\r\nAccept: */*\r\nUser-Agent: UA\r\n\r\n");
}

TEST_F(HttpTest, StatusesOtherThan200FailWithTheirCodeAndText) {
    // Without a list of accepted statuses only 200 is a success, so even 201 fails. 599 shows that
    // an unknown code is still reported by its number, with the fallback text.
    const std::pair<int, const char*> cases[] = {
        {404, "Not Found"}, {500, "Internal Server Error"}, {599, "Unknown http status"}, {304, "Not Modified"},
        {201, "Created"},
    };
    for (const auto& [status, text] : cases) {
        // Two equal steps: the first answers the GET, the second the POST.
        auto peer = Serve({Reply(HttpReply(status, {}, "body")), Reply(HttpReply(status, {}, "body"))});
        CKSHttp get(u"UA");
        // Starts as the opposite of what is expected, so the check below fails if the helper never
        // sets it.
        bool ok = true;
        Get(get, *peer, "/", false, &ok);
        EXPECT_FALSE(ok) << status;
        EXPECT_EQ(get.GetErrorCode(), status);
        EXPECT_EQ(Narrow(get.GetErrorText()), text);
        EXPECT_EQ(get.GetResponse(), nullptr);

        CKSHttp post(u"UA");
        // Unlike Get, which signals failure with a null reply, Post returns the failing status. In
        // both cases the reply body is dropped.
        EXPECT_EQ(post.Post("127.0.0.1", "/RPC2", peer->Port(), "x", 1), status);
        EXPECT_EQ(post.GetErrorCode(), status);
        EXPECT_EQ(Narrow(post.GetErrorText()), text);
        EXPECT_EQ(post.GetResponse(), nullptr);
    }
}

TEST_F(HttpTest, AcceptedStatusesNeedTheirTextToo) {
    const std::string fault = HttpReply(500, {}, "<methodResponse><fault>faultCode</fault></methodResponse>");
    auto peer = Serve({Reply(fault), Reply(fault), Reply(HttpReply(503, {}, "faultCode"))});
    // The first element is the number of statuses that follow, so this accepts 503 and 500. The
    // count must match the list, as the array carries no other end mark.
    const int accepted[] = {2, 503, 500};
    CKSHttp http(u"UA");
    std::uint64_t length = 0;
    const char* reply = http.Get("127.0.0.1", "/", peer->Port(), &length, true, true, accepted, "faultCode", false);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(std::string(reply, length), fault);  // keep-headers: the whole reply
    EXPECT_EQ(http.GetStatusCode(), 500);

    // The status is accepted but the text is missing from the reply, so the request fails with the
    // status as its error code. The last request is the reverse: the text is there, but 503 is not
    // in the list. Both conditions must hold.
    EXPECT_EQ(http.Get("127.0.0.1", "/", peer->Port(), &length, true, true, accepted, "no such text", false), nullptr);
    EXPECT_EQ(http.GetErrorCode(), 500);
    const int other[] = {1, 500};
    EXPECT_EQ(http.Get("127.0.0.1", "/", peer->Port(), &length, true, true, other, "faultCode", false), nullptr);
    EXPECT_EQ(http.GetErrorCode(), 503);
}

TEST_F(HttpTest, BodyHeaderAndLengthOfALargerReply) {
    std::string body(5000, 'b');
    // A repeating alphabet instead of one letter, so that a lost or shifted piece of the body
    // shows up in the comparison.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
    body[100] = '\0';  // bytes, not text
    const std::string reply = HttpReply(200, {"Server: peer"}, body);
    auto peer = Serve({Reply(reply), Reply(reply)});

    CKSHttp http(u"UA");
    EXPECT_EQ(Get(http, *peer), body);
    // StripHeader reports whether it cut anything. This reply was fetched without headers, so
    // there is no block left to remove.
    EXPECT_FALSE(http.StripHeader());  // already cut
    // A zero stands right after the last byte and is not counted in the length. Code that reads
    // the reply as text depends on it.
    EXPECT_EQ(http.GetResponse()[http.GetResponseLength()], '\0');

    CKSHttp keep(u"UA");
    EXPECT_EQ(Get(keep, *peer, "/", true), reply);
    std::uint64_t size = 0;
    // A null buffer asks for the size only. It includes the closing zero, so a buffer of exactly
    // the head's length is refused below and one byte more is enough.
    ASSERT_TRUE(keep.GetHeader(nullptr, 0, &size));
    const std::string head = "HTTP/1.0 200 X\r\nServer: peer\r\n\r\n";
    EXPECT_EQ(size, head.size() + 1);
    std::vector<char> small(head.size(), 'x');
    EXPECT_FALSE(keep.GetHeader(small.data(), small.size(), &size));
    std::vector<char> fits(head.size() + 1, 'x');
    ASSERT_TRUE(keep.GetHeader(fits.data(), fits.size(), &size));
    EXPECT_EQ(std::string(fits.data()), head);
    EXPECT_EQ(keep.GetResponseHeader().GetValue(CKSResponseHeader::kServer), "peer");

    ASSERT_TRUE(keep.StripHeader());
    // The length is needed here because the body holds a zero at index 100.
    EXPECT_EQ(std::string(keep.GetResponse(), keep.GetResponseLength()), body);
    EXPECT_TRUE(keep.FreeResponse());
    EXPECT_EQ(keep.GetResponseLength(), 0u);
}

TEST_F(HttpTest, AReplyWithoutAHeaderBlockIsKeptWhole) {
    // Two ways to lack a header block: the separator stands at the very start, or there is no
    // blank line at all. In the second case the status line is still read as 200, so the GET
    // succeeds and nothing is cut from the reply.
    auto peer = Serve({Reply("\r\n\r\nno header"), Reply("HTTP/1.0 200 OK\r\nno blank line")});
    CKSHttp http(u"UA");
    // "\r\n\r\n" at position 0 is no header block, and the status is unknown.
    bool ok = true;
    Get(http, *peer, "/", false, &ok);
    EXPECT_FALSE(ok);
    // No number follows the first white space, so the status is 0. An error code of 0 therefore
    // does not mean success here; only the null reply shows the failure.
    EXPECT_EQ(http.GetErrorCode(), 0);
    EXPECT_EQ(Narrow(http.GetErrorText()), "Unknown http status");
    EXPECT_EQ(Get(http, *peer), "HTTP/1.0 200 OK\r\nno blank line");
}

TEST_F(HttpTest, RepliesUpTo64MiBAreTakenAndLargerOnesRefused) {
    const std::string head = HttpReply(200);
    // The limit covers the whole reply, head included, so the body is filled up to exactly
    // 67108864 bytes in total. One byte more makes the refused case.
    const std::string fits = head + std::string(CKSHttp::kMaxReplyBytes - head.size(), 'f');
    const std::string tooLarge = fits + "!";
    auto peer = Serve({Reply(fits), Reply(tooLarge)});
    CKSHttp http(u"UA");
    std::uint64_t length = 0;
    const char* body = http.Get("127.0.0.1", "/", peer->Port(), &length, true, true, nullptr, nullptr, false);
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(length, CKSHttp::kMaxReplyBytes);
    EXPECT_EQ(std::memcmp(body, fits.data(), fits.size()), 0);

    // The same client is used again, so this also shows that a refused reply leaves nothing
    // behind, neither its own bytes nor those of the reply before it.
    EXPECT_EQ(http.Get("127.0.0.1", "/", peer->Port(), &length, true, true, nullptr, nullptr, false), nullptr);
    EXPECT_EQ(http.GetErrorCode(), win::WSAEMSGSIZE);
    EXPECT_EQ(Narrow(http.GetErrorText()), "Unable to receive, the reply is larger than 67108864 bytes");
    EXPECT_EQ(http.GetResponse(), nullptr);
}

TEST_F(HttpTest, APeerThatClosesWithoutAWordIsAFailureWithACode) {
    auto peer = Serve({{HttpPeerStep::CloseAfterRequest, {}}, {HttpPeerStep::CloseAfterRequest, {}}});
    CKSHttp http(u"UA");
    bool ok = true;
    Get(http, *peer, "/", false, &ok);
    EXPECT_FALSE(ok);
    // An orderly close without a single byte is reported under the reset code, and the text tells
    // it apart from a real reset. Post returns 0 in this case because there was no status to
    // return.
    EXPECT_EQ(http.GetErrorCode(), win::WSAECONNRESET);
    EXPECT_EQ(Narrow(http.GetErrorText()), "Connection closed by host");
    EXPECT_EQ(http.Post("127.0.0.1", "/RPC2", peer->Port(), "x", 1), 0);
    EXPECT_EQ(http.GetErrorCode(), win::WSAECONNRESET);
}

TEST_F(HttpTest, AClosedPortIsRefused) {
    const std::uint16_t port = kes::test::ClosedPort("127.0.0.1");
    // The connect with a time-out and the one without must give the same code and text, and so
    // must plain and TLS clients.
    for (const bool timeout : {false, true}) {
        for (const bool tls : {false, true}) {
            CKSHttp http(u"UA");
            http.m_useTimeout = timeout;
            http.m_timeout = 5;
            http.SetUseSsl(tls);
            EXPECT_EQ(http.Post("127.0.0.1", "/RPC2", port, "x", 1), 0);
            EXPECT_EQ(http.GetErrorCode(), win::WSAECONNREFUSED) << timeout << tls;
            EXPECT_EQ(Narrow(http.GetErrorText()), "Unable to connect to host(127.0.0.1:" + std::to_string(port) + ")");
            // On a TLS client a refused connect also counts as an SSL failure, although no
            // handshake has begun. The flag alone does not prove that TLS was the cause.
            EXPECT_EQ(http.IsSslFailure(), tls);
        }
    }
}

TEST_F(HttpTest, AnUnknownHostSetsOnlyTheResolverCode) {
    CKSHttp http(u"UA");
    std::uint64_t length = 0;
    // The .invalid domain is reserved and never resolves. The resolver's code differs between
    // systems, so the check below only asks that it is not 0.
    EXPECT_EQ(http.Get("no-such-host.invalid", "/", 80, &length, false, true, nullptr, nullptr, false), nullptr);
    EXPECT_NE(http.GetErrorCode(), 0);
    EXPECT_TRUE(http.GetErrorText().IsEmpty());
}

// The time-outs run on the platform clock, 100 times faster than real time here.
TEST_F(HttpTest, TimeOutsEndWaitsOnSilentPeers) {
    ScopedEnv scale("KESTROVA_TIME_SCALE", "100");
    {
        // The peer takes the request and then says nothing, so it is the receive that times out
        // and not the connect. 10060 in the text is WSAETIMEDOUT.
        auto peer = Serve({{HttpPeerStep::SilentAfterRequest, {}}});
        CKSHttp http(u"UA");
        http.m_useTimeout = true;
        http.m_timeout = 5;
        bool ok = true;
        Get(http, *peer, "/", false, &ok);
        EXPECT_FALSE(ok);
        EXPECT_EQ(http.GetErrorCode(), win::WSAETIMEDOUT);
        EXPECT_EQ(Narrow(http.GetErrorText()), "Unable to receive, error 10060");
    }
    {
        // A full accept queue leaves the connect unanswered.
        kes::test::TcpListener listener("127.0.0.1", 0, 0);
        // Without a full queue the system would complete the connect by itself, and the time-out
        // would come from the receive instead.
        ASSERT_TRUE(listener.FillAcceptQueue());
        CKSHttp http(u"UA");
        http.m_useTimeout = true;
        http.m_timeout = 5;
        EXPECT_EQ(http.Post("127.0.0.1", "/RPC2", listener.Port(), "x", 1), 0);
        EXPECT_EQ(http.GetErrorCode(), win::WSAETIMEDOUT);
        // The text is the same as for a refused connect, so only the error code tells the two
        // apart.
        EXPECT_EQ(Narrow(http.GetErrorText()),
                  "Unable to connect to host(127.0.0.1:" + std::to_string(listener.Port()) + ")");
    }
}

TEST_F(HttpTest, APeerThatLeavesDuringALargePostIsAnErrorNotASignal) {
    auto peer = Serve({{HttpPeerStep::CloseAtOnce, {}}});
    // 32 MiB is far more than a socket normally buffers, so the client is still sending when the
    // peer has gone.
    const std::string body(32 * 1024 * 1024, 'p');
    CKSHttp http(u"UA");
    // Writing to a closed socket raises SIGPIPE by default, which would end the whole test
    // process. Getting past this call is part of the test.
    EXPECT_EQ(http.Post("127.0.0.1", "/RPC2", peer->Port(), body.data(), body.size()), 0);
    // Broken pipe and reset both read as a reset, whichever step saw it.
    EXPECT_EQ(http.GetErrorCode(), win::WSAECONNRESET);
    const std::string text = Narrow(http.GetErrorText());
    // Which step notices the closed peer depends on timing, so each of the three texts is right.
    // 10054 is WSAECONNRESET.
    EXPECT_TRUE(text == "Unable to send, error 10054" || text == "Unable to receive, error 10054" ||
                text == "Connection closed by host")
        << text;
}

// Descriptor numbers far above FD_SETSIZE wait as well as small ones.
TEST_F(HttpTest, TimeOutWaitsWorkWithManyOpenDescriptors) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // 1200 descriptors are held below. The other 200 leave room for the sockets of client and peer
    // and for what the process already has open.
    if (limit.rlim_max < 1400) GTEST_SKIP() << "the descriptor limit is below 1400";
    const rlimit before = limit;
    // The soft limit may be raised up to the hard limit without special rights. The old value is
    // kept, because the limit applies to the whole process.
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    std::vector<int> held;
    for (int i = 0; i < 1200; ++i) held.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    // open hands out the lowest free number, so with the last one at 1100 or more the sockets
    // opened later also lie above 1024, the usual FD_SETSIZE. A failed open would have given -1
    // and is caught here too.
    ASSERT_GE(held.back(), 1100);

    ScopedEnv scale("KESTROVA_TIME_SCALE", "100");
    // One reply and one silence: the wait must notice incoming data on a high descriptor and must
    // also run out when none comes.
    auto peer = Serve({Reply(HttpReply(200, {}, "fine")), {HttpPeerStep::SilentAfterRequest, {}}});
    CKSHttp http(u"UA");
    http.m_useTimeout = true;
    http.m_timeout = 5;
    EXPECT_EQ(Get(http, *peer), "fine");
    bool ok = true;
    Get(http, *peer, "/", false, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(http.GetErrorCode(), win::WSAETIMEDOUT);

    for (int fd : held) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &before);
}

// ---- redirects ----

class RedirectTest : public HttpTest {
protected:
    void SetUp() override {
        HttpTest::SetUp();
        // The client keeps its port across a redirect and does not follow a location that names
        // one. The peers therefore differ only in their address and must share a port.
        m_peers = kes::test::MakePeersOnOnePort({"127.0.0.1", "127.0.0.2", "127.0.0.3"});
        // A fatal failure in SetUp makes gtest skip the test body, so the tests can index peers 0
        // to 2 without checking.
        ASSERT_EQ(m_peers.size(), 3u);
    }
    HttpPeer& Peer(int i) { return *m_peers[static_cast<std::size_t>(i)]; }
    std::uint16_t Port() { return m_peers[0]->Port(); }
    // The reply has a body, so a test would notice if the text of a redirect were taken for the
    // final answer.
    static HttpPeerStep MovedTo(const std::string& location, int status = 302) {
        return Reply(HttpReply(status, {"Location: " + location}, "moved"));
    }

    // Owns the peers for the length of a test. They all have the same port, so Port() can read it
    // from the first one.
    std::vector<std::unique_ptr<HttpPeer>> m_peers;
};

TEST_F(RedirectTest, AGetFollowsTwoHopsAcrossHostsOnTheSamePortAndPath) {
    // The locations name other paths, yet each hop is asked for the path of the first call. Only
    // the host is taken from the location. 301 and 303 are followed just like 302.
    Peer(0).Start({MovedTo("http://127.0.0.2/elsewhere", 301)});
    Peer(1).Start({MovedTo("http://127.0.0.3/", 303)});
    Peer(2).Start({Reply(HttpReply(200, {"Set-Cookie: s=3"}, "final"))});
    CKSHttp http(u"UA");
    bool ok = false;
    EXPECT_EQ(Get(http, Peer(0), "/download/x.msi", false, &ok), "final");
    EXPECT_TRUE(ok);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(Peer(i).WaitForRequests(1, kBound));
        EXPECT_EQ(Peer(i).Requests()[0], "GET /download/x.msi HTTP/1.0\r\nAccept: */*\r\nUser-Agent: UA\r\n\r\n");
    }
    // The client took over the last hop's state.
    EXPECT_EQ(http.GetRedirectDepth(), 2);
    EXPECT_EQ(http.GetResponseHeader().GetValue(CKSResponseHeader::kStatusLine), "HTTP/1.0 200 X");
}

TEST_F(RedirectTest, AThirdRedirectIsNotFollowed) {
    Peer(0).Start({MovedTo("http://127.0.0.2/")});
    Peer(1).Start({MovedTo("http://127.0.0.3/")});
    // The third redirect points back to the first peer, so following it would show up as a second
    // connection there.
    Peer(2).Start({MovedTo("http://127.0.0.1/")});
    CKSHttp http(u"UA");
    bool ok = true;
    Get(http, Peer(0), "/", false, &ok);
    EXPECT_FALSE(ok);
    // When the limit is reached, the redirect itself becomes the result: its status is the error
    // code and its body is not given out.
    EXPECT_EQ(http.GetErrorCode(), 302);
    EXPECT_EQ(Narrow(http.GetErrorText()), "Moved Temporarily");
    EXPECT_EQ(Peer(0).Connections(), 1u);
    EXPECT_TRUE(Peer(2).WaitForRequests(1, kBound));
}

TEST_F(RedirectTest, RedirectsThatAreNotFollowed) {
    // A header name of 300 characters, which keeps the header parse from completing. The location
    // stands before it and is well formed, but must not be used.
    const std::string longName(300, 'n');
    struct Case {
        const char* what;
        std::string reply;
        bool follow;
    } cases[] = {
        {"secure scheme", HttpReply(302, {"Location: https://127.0.0.2/"}), true},
        {"no location", HttpReply(302), true},
        {"host with a port", HttpReply(302, {"Location: http://127.0.0.2:" + std::to_string(Port()) + "/"}), true},
        {"header parse incomplete", HttpReply(302, {"Location: http://127.0.0.2/", longName + ": v"}), true},
        {"follow flag off", HttpReply(302, {"Location: http://127.0.0.2/"}), false},
        {"307 is not a redirect here", HttpReply(307, {"Location: http://127.0.0.2/"}), true},
    };
    // All cases share one peer, and each makes exactly one request to it. The steps therefore have
    // to be in the same order as the cases.
    std::vector<HttpPeerStep> steps;
    for (const Case& c : cases) steps.push_back(Reply(c.reply));
    Peer(0).Start(steps);
    // Started without replies, only to count connections: none of the cases may reach the host
    // their location names.
    Peer(1).Start({});
    for (const Case& c : cases) {
        CKSHttp http(u"UA");
        std::uint64_t length = 0;
        EXPECT_EQ(http.Get("127.0.0.1", "/", Port(), &length, false, c.follow, nullptr, nullptr, false), nullptr)
            << c.what;
        // The expected status hangs on the case's label: one that begins with "307" expects 307,
        // the rest 302. Rewording that label changes what is checked.
        const int expected = std::string(c.what).rfind("307", 0) == 0 ? 307 : 302;
        EXPECT_EQ(http.GetErrorCode(), expected) << c.what;
    }
    EXPECT_EQ(Peer(1).Connections(), 0u);
}

TEST_F(RedirectTest, APostFollowsOnlyToItsOwnHost) {
    // The first client uses two of these steps, the post and its repeat after the redirect. The
    // third is for the second client.
    Peer(0).Start({MovedTo("http://127.0.0.1/RPC2"), Reply(HttpReply(200, {}, "<ok/>")),
                   MovedTo("http://127.0.0.2/RPC2")});
    Peer(1).Start({Reply(HttpReply(200, {}, "stolen"))});

    // Same host: the body goes again, and the target's reply stays while the code is the 302.
    CKSHttp http(u"UA");
    // Post returns the status of the first reply even when the redirect was followed and the
    // target answered 200. A caller has to look at the reply, not at the return value, to see that
    // it worked.
    EXPECT_EQ(http.Post("127.0.0.1", "/RPC2", Port(), "<login/>", 8), 302);
    // After a Post the reply still has its head, unlike the default GET, which cuts it.
    EXPECT_EQ(std::string(http.GetResponse(), http.GetResponseLength()), "HTTP/1.0 200 X\r\n\r\n<ok/>");
    ASSERT_TRUE(Peer(0).WaitForRequests(2, kBound));
    EXPECT_EQ(Peer(0).Requests()[1], Peer(0).Requests()[0]);
    EXPECT_NE(Peer(0).Requests()[1].find("\r\n\r\n<login/>"), std::string::npos);

    // Another host: the login never goes there, and the post ends with the redirect's status.
    CKSHttp other(u"UA");
    EXPECT_EQ(other.Post("127.0.0.1", "/RPC2", Port(), "<login/>", 8), 302);
    EXPECT_EQ(other.GetErrorCode(), 302);
    EXPECT_EQ(Narrow(other.GetErrorText()), "Moved Temporarily");
    EXPECT_EQ(other.GetResponse(), nullptr);
    EXPECT_EQ(Peer(1).Connections(), 0u);
}

TEST_F(RedirectTest, APostRedirectSucceedsOnlyWhenTheNextHopAnswers200) {
    Peer(0).Start({MovedTo("http://127.0.0.1/"), Reply(HttpReply(404, {}, "gone"))});
    CKSHttp http(u"UA");
    // The return value and error code are the same as in a followed redirect that succeeded. The
    // null reply is the only difference.
    EXPECT_EQ(http.Post("127.0.0.1", "/RPC2", Port(), "b", 1), 302);
    EXPECT_EQ(http.GetErrorCode(), 302);
    EXPECT_EQ(http.GetResponse(), nullptr);
}

}  // namespace

namespace {

// A file: its bytes (zero bytes too) after a redirect, the request in the ANSI code page, and the
// texts that are refused before anything is sent.
TEST_F(RedirectTest, GetFileFollowsRedirectsAndGivesTheBodyBytes) {
    // The explicit length keeps the zero at index 2 from ending the string early. The bytes after
    // it show that the body is not treated as text anywhere on the way.
    const std::string bytes("MZ\0\x01\xff setup", 10);
    Peer(0).Start({MovedTo("http://127.0.0.2/files/setup.bin", 302)});
    Peer(1).Start({Reply(HttpReply(200, {"Content-Type: application/octet-stream"}, bytes))});
    CKSHttp http(u"KestrovaAgent");
    std::uint64_t size = 0;
    const char* body = http.GetFile(u"127.0.0.1", u"/files/setup.bin", Port(), &size);
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(std::string(body, size), bytes);
    EXPECT_EQ(http.GetResponse(), body);  // the client's until FreeResponse
    ASSERT_TRUE(Peer(1).WaitForRequests(1, kBound));
    // The file's host and path go in as wide text and reach the second hop as single bytes, with
    // the same request line and headers as a plain GET.
    EXPECT_EQ(Peer(1).Requests()[0], "GET /files/setup.bin HTTP/1.0\r\nAccept: */*\r\nUser-Agent: KestrovaAgent\r\n\r\n");
    EXPECT_TRUE(http.FreeResponse());
    EXPECT_EQ(http.GetResponse(), nullptr);
}

TEST_F(HttpTest, GetFileFailuresKeepTheirCodes) {
    auto peer = Serve({Reply(HttpReply(404, {}, "gone"))});
    // Half of a surrogate pair stands for no character, so the strict conversion to bytes has to
    // fail instead of sending a substitute.
    const std::u16string loneSurrogate(1, u'\xD800');
    // The first case fails at the peer, the other three inside the client. The local ones set a
    // Windows error code and leave the error text empty.
    struct Case {
        const char* name;
        std::u16string host;
        std::u16string path;
        int code;
        const char* text;
    } cases[] = {
        {"not found", u"127.0.0.1", u"/missing.bin", 404, "Not Found"},
        {"host that does not convert", u"127.0.0.1" + loneSurrogate, u"/a", int(win::ERROR_NO_UNICODE_TRANSLATION), ""},
        {"path that does not convert", u"127.0.0.1", u"/a" + loneSurrogate, int(win::ERROR_NO_UNICODE_TRANSLATION), ""},
        {"line end in the path", u"127.0.0.1", u"/a HTTP/1.0\r\nX-Evil: 1\r\n", int(win::ERROR_INVALID_PARAMETER), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CKSHttp http(u"KestrovaAgent");
        // A value other than 0, to show that a failed call resets the size and does not leave the
        // caller's old one.
        std::uint64_t size = 7;
        EXPECT_EQ(http.GetFile(c.host.c_str(), c.path.c_str(), peer->Port(), &size), nullptr);
        EXPECT_EQ(size, 0u);
        EXPECT_EQ(http.GetErrorCode(), c.code);
        EXPECT_EQ(Narrow(http.GetErrorText()), c.text);
    }
    // Only the first one reached the peer.
    ASSERT_TRUE(peer->WaitForRequests(1, kBound));
    // The one connection belongs to the 404 case. The refused texts must not even open a socket to
    // the peer, so checking them comes before connecting.
    EXPECT_EQ(peer->Connections(), 1u);
}

}  // namespace
