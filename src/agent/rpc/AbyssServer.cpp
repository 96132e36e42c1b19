/*
 * Answers XML-RPC calls over HTTP/1.x, doing the HTTP work itself and leaving the calls to the
 * xmlrpc-c registry. ServerCreate sets up the server record, ServerInit then binds and listens,
 * and ServeChannel serves one channel on the calling thread through a Connection. A request passes
 * from the channel into a fixed buffer, through ParseHeader and ReadBody to the registry, and its
 * reply is written before the next request is looked at. Pipelined bytes wait in that buffer. A
 * thread-local pointer lets a handler reach the connection it is answering.
 */
#include "agent/rpc/AbyssServer.h"

#include "platform/rt/Clock.h"
#include "shared/broker/rpc/KSRpcXml.h"
#include "shared/foundation/SystemUtils.h"
#include "shared/logging/Log.h"

#include <xmlrpc-c/server_abyss.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>
#include <cctype>
#include <cstdio>

// The library's own release of the texts it hands out (exported, not in its public headers).
extern "C" void xmlrpc_strfree(const char* text);

// Does the same cleanup as an explicit ServerFree, which clears created and registry so that
// neither is freed twice.
KSAbyssServer::~KSAbyssServer() { kes::rpc::ServerFree(*this); }

namespace kes::rpc {
namespace {

using Clock = std::chrono::steady_clock;

int LastSocketError() { return kes::SystemUtils::GetInstance()->GetLastSocketError(); }

// One read from the client into the connection's buffer: the bytes read, 0 when a record held no
// application data, -1 when the peer closed (readable without bytes) or the read failed.
int ReadOnce(KSAbyssConnection& connection) {
    // Call this only after Wait has reported the channel readable: on an idle connection, zero
    // available bytes would be taken for the peer's end.
    const std::uint32_t available = connection.channel->AvailableReadBytes();
    if (available == 0) return -1;
    // One byte is held back for the terminating zero written below. A full buffer gives -1 just
    // like a closed peer, so ServeOne tests for a full buffer before it asks for more.
    const int room = static_cast<int>(sizeof connection.buffer - 1 - connection.fill);
    if (room <= 0) return -1;
    const int want = std::min<int>(room, static_cast<int>(std::min<std::uint32_t>(available, 4095)));
    const int got = connection.channel->Read(connection.buffer + connection.fill, want);
    if (got <= 0) return got;
    connection.fill += static_cast<std::size_t>(got);
    connection.bytesRead += static_cast<std::uint64_t>(got);
    connection.buffer[connection.fill] = 0;
    return got;
}

// What is left until a deadline, in the platform's (scaled) milliseconds; 0 once passed.
win::DWORD PlatformMsUntil(Clock::time_point deadline) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    const double ms = std::chrono::duration<double, std::milli>(left).count() * win::rt::TimeScale();
    // The lower bound keeps a live deadline from looking passed: 0.3 ms left at scale 1 gives 1,
    // not 0. The upper bound keeps the value inside a DWORD, which ends at 4294967295.
    return static_cast<win::DWORD>(std::max(1.0, std::min(ms, 4.0e9)));
}

// The largest block a request body is read in: whole TLS records, never a small buffer's worth.
constexpr std::size_t kBodyBlock = 256 * 1024;

// ---- One HTTP/1.x request on the connection ----

struct Request {
    std::string method;
    std::string path;  // decoded, without query
    unsigned major = 1;
    unsigned minor = 0;
    // Preset from the HTTP version, then changed by a Connection field if there is one.
    bool keepalive = false;
    // Tells a missing Content-Length, answered with 411, from one that is present but empty,
    // answered with 400.
    bool haveLength = false;
    // Kept as text so that ServeOne can check it for digits and quote it in the error reply.
    std::string lengthText;
};

std::string Trim(std::string_view text) {
    std::size_t a = 0, b = text.size();
    while (a < b && (text[a] == ' ' || text[a] == '\t')) ++a;
    while (b > a && (text[b - 1] == ' ' || text[b - 1] == '\t')) --b;
    return std::string(text.substr(a, b - a));
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

// Compares whole comma-separated items: "close" is found in "Keep-Alive, Close" but not in
// "closed".
bool ContainsTokenNoCase(std::string_view list, std::string_view token) {
    std::size_t start = 0;
    // After the last item, end is the list's size and start becomes one more, which ends the loop.
    // An empty list is still compared once, as one empty item.
    while (start <= list.size()) {
        std::size_t end = list.find(',', start);
        if (end == std::string_view::npos) end = list.size();
        if (EqualsNoCase(Trim(list.substr(start, end - start)), token)) return true;
        start = end + 1;
    }
    return false;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The path of a request target: an absolute form loses its scheme and host, the query goes, and
// %XX escapes are decoded. False for a target that is neither.
bool ParseTarget(std::string_view target, std::string& path) {
    if (target.empty()) return false;
    if (target[0] != '/') {
        const std::size_t scheme = target.find("://");
        if (scheme == std::string_view::npos) return false;
        const std::size_t slash = target.find('/', scheme + 3);
        target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    // The cut comes before decoding, so an escaped "%3F" stays in the path as a question mark and
    // does not start a query.
    const std::size_t query = target.find_first_of("?#");
    if (query != std::string_view::npos) target = target.substr(0, query);
    path.clear();
    for (std::size_t i = 0; i < target.size(); ++i) {
        if (target[i] != '%') {
            path += target[i];
            continue;
        }
        // Both digits must be inside the target: a final "%41" passes, a final "%4" makes the
        // whole target invalid.
        if (i + 2 >= target.size()) return false;
        const int high = HexValue(target[i + 1]), low = HexValue(target[i + 2]);
        if (high < 0 || low < 0) return false;
        // "%52" gives 5 * 16 + 2 = 82, the letter R, so "/%52PC2" reaches the same path as
        // "/RPC2".
        path += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return true;
}

// Error pages quote text from the request, such as its path, which must not turn into markup.
std::string HtmlEscaped(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

const char* Reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 411: return "Length Required";
        case 505: return "HTTP Version Not Supported";
        // Covers 500 as well as any status not listed above.
        default: return "Internal Server Error";
    }
}

std::string DateField() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    // Own tables keep the names English whatever the locale of the process.
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char text[64];
    // tm_year counts from 1900 and tm_mon from 0, so 125 and 0 print as 2025 and Jan.
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d UTC", days[utc.tm_wday], utc.tm_mday,
                  months[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return text;
}

// The status line and the fields every reply carries, in the order clients have always seen.
std::string ReplyHead(int status, const char* contentType, const std::size_t* length, bool keepalive) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
    head += "Content-type: ";
    head += contentType;
    head += "\r\n";
    // Without a length the client can tell the end of the body only by the close, so a null length
    // belongs with keepalive false, as in ErrorReply.
    if (length) head += "Content-length: " + std::to_string(*length) + "\r\n";
    if (keepalive)
        head += "Connection: Keep-Alive\r\nKeep-Alive: timeout=" + std::to_string(kKeepaliveTimeoutSeconds) +
                ", max=" + std::to_string(kKeepaliveMaxConnections) + "\r\n";
    else
        head += "Connection: close\r\n";
    head += "Date: " + DateField() + "\r\n\r\n";
    return head;
}

// The error page of the HTTP server; the connection closes after it.
std::string ErrorReply(int status, const std::string& text) {
    unsigned major = 0, minor = 0, point = 0;
    xmlrpc_version(&major, &minor, &point);
    const std::string code = std::to_string(status);
    return ReplyHead(status, "text/html", nullptr, false) + "<HTML><HEAD><TITLE>Error " + code +
           "</TITLE></HEAD><BODY><H1>Error " + code + "</H1><P>" + HtmlEscaped(text) +
           "</P><p><HR><b><i><a href=\"http://xmlrpc-c.sourceforge.net\">ABYSS Web Server for XML-RPC For "
           "C/C++</a></i></b> version " +
           std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(point) + "<br></p></BODY></HTML>";
}

// Parses the header block (without its blank line). 0 when it is usable, else the status of the
// error reply, with its text.
int ParseHeader(std::string_view block, Request& request, std::string& error) {
    // Folded lines are joined first, so that the field loop below sees one complete field per
    // entry.
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < block.size()) {
        std::size_t end = block.find('\n', start);
        if (end == std::string_view::npos) end = block.size();
        std::string line(block.substr(start, end - start));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        start = end + 1;
        // A line that starts with a blank continues the one before: "A: b" followed by "  c"
        // becomes "A: b c". Empty lines after the request line are dropped here.
        if ((line.empty() || line[0] == ' ' || line[0] == '\t') && !lines.empty()) {
            if (!line.empty()) lines.back() += " " + Trim(line);  // a folded field goes on
            continue;
        }
        if (line.empty()) continue;  // blank lines before the request line
        lines.push_back(std::move(line));
    }
    if (lines.empty()) {
        error = "Unable to parse the request header ''";
        return 400;
    }
    const std::string& first = lines[0];
    const std::size_t space1 = first.find(' ');
    request.method = first.substr(0, space1);
    const std::size_t space2 = space1 == std::string::npos ? std::string::npos : first.find(' ', space1 + 1);
    // When the second space is missing, the count wraps to a huge number and substr takes the rest
    // of the line. The version then stays empty, and the request is refused with 400 below.
    const std::string target = space1 == std::string::npos ? std::string() : first.substr(space1 + 1, space2 - space1 - 1);
    const std::string version = space2 == std::string::npos ? std::string() : Trim(first.substr(space2 + 1));
    if (!ParseTarget(target, request.path) || version.rfind("HTTP/", 0) != 0) {
        error = "Unable to parse the request header '" + request.method + "'";
        return 400;
    }
    char* end = nullptr;
    // The number starts after the five characters of "HTTP/": "HTTP/1.1" gives 1 and 1, while
    // "HTTP/1" has no dot and gets minor 0.
    request.major = static_cast<unsigned>(std::strtoul(version.c_str() + 5, &end, 10));
    request.minor = end && *end == '.' ? static_cast<unsigned>(std::strtoul(end + 1, nullptr, 10)) : 0;
    if (request.major >= 2) {
        error = "Request is in HTTP Version " + std::to_string(request.major) + "We understand only HTTP 1";
        return 505;
    }
    // HTTP/1.1 keeps the connection unless told to close; HTTP/1.0 closes it unless keep-alive is
    // asked for.
    request.keepalive = request.major == 1 && request.minor >= 1;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        const std::size_t colon = line.find(':');
        const std::size_t space = line.find_first_of(" \t");
        // A blank before the colon is refused too: "Host : x" fails, and the error names "Host",
        // cut at whichever mark comes first.
        if (colon == std::string::npos || (space != std::string::npos && space < colon)) {
            error = "The field name token '" + line.substr(0, std::min(space, colon)) + "' does not end with a colon (:)";
            return 400;
        }
        const std::string_view name(line.data(), colon);
        const std::string value = Trim(std::string_view(line).substr(colon + 1));
        if (EqualsNoCase(name, "Content-Length")) {
            if (!request.haveLength) request.lengthText = value;  // the first one counts
            request.haveLength = true;
        } else if (EqualsNoCase(name, "Connection")) {
            // Within one field "close" wins over "keep-alive". A later Connection field can still
            // change the result.
            if (ContainsTokenNoCase(value, "close")) request.keepalive = false;
            else if (ContainsTokenNoCase(value, "keep-alive")) request.keepalive = true;
        }
    }
    return 0;
}

// Serves the requests of one connection, one after the other.
class Connection {
public:
    Connection(KSAbyssServer& server, const std::shared_ptr<SSLAbyssSocket>& channel, RequestCounter* counter)
        : m_server(server), m_counter(counter) {
        m_connection.channel = channel;
        // With firstCounted the caller has already counted the first request, so Count does not
        // add it again and Uncount takes it off.
        m_counted = counter && counter->firstCounted;
    }
    ~Connection() { Uncount(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // True when the connection is kept and waits for its next request (only with `kept`).
    bool Run(KeptConnection* kept) {
        // The count goes on from earlier runs on a kept connection, so the limit holds for the
        // connection as a whole and not for each run.
        for (unsigned served = kept ? kept->served : 0; served < kKeepaliveMaxConnections;) {
            m_endAfterReply = false;
            // The argument marks the last request allowed, whose reply then announces the close.
            const bool more = ServeOne(served + 1 >= kKeepaliveMaxConnections);
            ++served;
            if (!more) return false;
            // A request already under way (pipelined, or its bytes on the socket), or one whose
            // first bytes come within the short wait, is served here.
            if (kept && m_connection.fill == 0 && m_connection.channel->AvailableReadBytes() == 0) {
                const int next = NextRequest(kept->nextRequestWaitMs);
                if (next < 0) return false;
                if (next == 0) {
                    // The buffer is empty at this point, so this object can go without losing
                    // bytes, and a later run needs only the channel and this count.
                    kept->served = served;
                    return true;
                }
            }
        }
        return false;
    }

    // Whether the next request begins to arrive within `waitMs`: 1 when its bytes are there, 0
    // when none came (or only TLS records without data), -1 when the peer closed or failed.
    int NextRequest(win::DWORD waitMs) {
        // A wait that does not return 1 counts as nothing yet, so the connection is kept. The
        // peer's end is noticed only by PeekRequest.
        if (waitMs == 0 || m_connection.channel->Wait(true, false, waitMs) != 1) return 0;
        const int ready = m_connection.channel->PeekRequest();
        return ready > 0 ? 1 : ready;
    }

    // A handler asks for the end of the connection once its reply is out.
    void EndAfterReply() { m_endAfterReply = true; }

private:
    // The flag makes Count and Uncount harmless to repeat, so a request changes the shared number
    // at most once in each direction.
    void Count() {
        if (m_counter && m_counter->inProgress && !m_counted) ++*m_counter->inProgress;
        m_counted = true;
    }
    void Uncount() {
        if (m_counter && m_counter->inProgress && m_counted) --*m_counter->inProgress;
        m_counted = false;
    }

    // Waits for more header bytes; false at the deadline, at the peer's end or a failure.
    bool ReadMore(Clock::time_point deadline) {
        const win::DWORD left = PlatformMsUntil(deadline);
        // A passed deadline ends the wait here, without touching the channel.
        return left != 0 && ConnRead(m_connection, left);
    }

    // The header block: the offset of its first byte after the blank line, or 0 when not whole.
    std::size_t HeaderEnd() const {
        const std::string_view data(m_connection.buffer, m_connection.fill);
        std::size_t at = 0;
        while (at < data.size() && (data[at] == '\r' || data[at] == '\n')) ++at;  // blank lines before it
        // Accepts both line ends. "GET / HTTP/1.0\r\n\r\n" has its first newline at 15, followed
        // by \r\n, so the result is 18, just past the blank line.
        for (std::size_t i = at; i < data.size(); ++i) {
            if (data[i] != '\n') continue;
            if (i + 1 < data.size() && data[i + 1] == '\n') return i + 2;
            if (i + 2 < data.size() && data[i + 1] == '\r' && data[i + 2] == '\n') return i + 3;
        }
        return 0;
    }

    // Drops the first bytes of the buffer; what follows (a pipelined request) stays.
    void Consume(std::size_t count) {
        // Source and target overlap whenever more than count bytes remain, hence memmove and not
        // memcpy. The count must not exceed fill, or the subtraction wraps.
        std::memmove(m_connection.buffer, m_connection.buffer + count, m_connection.fill - count);
        m_connection.fill -= count;
        m_connection.buffer[m_connection.fill] = 0;
    }

    bool Send(const std::string& reply) { return ConnWrite(m_connection, reply.data(), reply.size()); }

    bool ServeOne(bool last) {
        const auto start = Clock::now();
        // Both deadlines run from the same start, so time spent waiting for the first byte also
        // uses up the time for the whole request.
        const auto firstByteDeadline = start + win::rt::ScaledDuration(kFirstByteTimeoutMs);
        const auto requestDeadline = start + win::rt::ScaledDuration(kWholeRequestTimeoutMs);
        // Blank lines between requests are no request.
        while (m_connection.fill > 0 && (m_connection.buffer[0] == '\r' || m_connection.buffer[0] == '\n')) Consume(1);
        // Buffered bytes of a pipelined request skip this wait. A client that sends nothing gets
        // no error reply, only the close.
        if (m_connection.fill == 0 && !ReadMore(firstByteDeadline)) return false;
        // Counting starts with the first bytes, so a connection that merely waits is not in
        // progress.
        Count();
        std::size_t headerEnd = 0;
        while ((headerEnd = HeaderEnd()) == 0) {
            // A full buffer without a blank line can never become a whole header, and ReadOnce has
            // no room to go on.
            if (m_connection.fill >= sizeof m_connection.buffer - 1) {
                Send(ErrorReply(408, "Failed to read header from client connection."));
                return false;
            }
            if (!ReadMore(requestDeadline)) return false;
        }
        Request request;
        std::string error;
        const int status = ParseHeader(std::string_view(m_connection.buffer, headerEnd), request, error);
        // What stays in the buffer now is the start of the body, possibly with a further request
        // behind it.
        Consume(headerEnd);
        if (status != 0) return Fail(status, error);
        // The refusals from here to the size check go out before the body is read. Fail also ends
        // the connection, so the unread body cannot be taken for the next request.
        if (request.path != "/RPC2")
            return Fail(404, "This XML-RPC For C/C++ Abyss XML-RPC server responds to only one URI path.  I don't know "
                             "what URI path that is, but it's not the one you requested: '" + request.path +
                             "'.  (Typically, it's '/RPC2')");
        if (request.method != "POST") return Fail(405, "POST is the only HTTP method this server understands");
        if (!request.haveLength) return Fail(411, "You must send a content-length HTTP header in an XML-RPC call.");
        const std::string& text = request.lengthText;
        if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
            return Fail(400, "There's non-numeric crap in the value of your content-length HTTP header: '" + text + "'");
        const unsigned long long length = std::strtoull(text.c_str(), nullptr, 10);
        // Nineteen digits fit into 64 bits, since 9999999999999999999 is below
        // 18446744073709551615; longer values are refused even if they only have leading zeros.
        // This must precede ReadBody, which allocates the full length at once.
        if (text.size() > 19 || length > xmlrpc_limit_get(XMLRPC_XML_SIZE_LIMIT_ID))
            return Fail(500, "XML-RPC request too large (" + text + " bytes)");

        std::string body;
        if (!ReadBody(static_cast<std::size_t>(length), requestDeadline, body)) return false;
        xmlrpc_env env;
        xmlrpc_env_init(&env);
        xmlrpc_mem_block* output = nullptr;
        if (kes::rpc::RefuseXml(&env, body)) {
            // Answered as the library answers a call it cannot parse: a fault response.
            xmlrpc_env faultEnv;
            xmlrpc_env_init(&faultEnv);
            output = XMLRPC_MEMBLOCK_NEW(char, &faultEnv, 0);
            if (!faultEnv.fault_occurred) xmlrpc_serialize_fault(&faultEnv, output, &env);
            // Only now may the first fault go, as the serializer has just read it.
            xmlrpc_env_clean(&env);
            // The plain copy hands the fault's contents over to env, so faultEnv must not be
            // cleaned as well.
            env = faultEnv;
        } else {
            const std::string call = kes::rpc::WireToLibrary(body);
            xmlrpc_registry_process_call2(&env, m_server.rpcRegistry, call.data(), call.size(), nullptr, &output);
        }
        // The conversion back to wire form returns the new length, to which the block is then set.
        // A failed resize shows up in env and is caught by the next check.
        if (!env.fault_occurred)
            XMLRPC_MEMBLOCK_RESIZE(char, &env, output,
                                   kes::rpc::LibraryToWire(XMLRPC_MEMBLOCK_CONTENTS(char, output),
                                                           XMLRPC_MEMBLOCK_SIZE(char, output)));
        // A fault raised by a method is normally already in the output as an XML-RPC reply with
        // status 200. This branch is for calls where no reply could be made.
        if (env.fault_occurred) {
            const std::string fault = env.fault_string ? env.fault_string : "";
            xmlrpc_env_clean(&env);
            return Fail(500, fault);
        }
        xmlrpc_env_clean(&env);
        const std::size_t size = XMLRPC_MEMBLOCK_SIZE(char, output);
        // Must come after the call, because the handler may have set m_endAfterReply through
        // EndConnectionAfterReply.
        const bool keepalive = request.keepalive && !last && !m_endAfterReply;
        std::string reply = ReplyHead(200, "text/xml; charset=utf-8", &size, keepalive);
        reply.append(XMLRPC_MEMBLOCK_CONTENTS(char, output), size);
        XMLRPC_MEMBLOCK_FREE(char, output);
        // The request is done once its reply is made: a client that reconnects at once does not
        // find it still counted.
        Uncount();
        return Send(reply) && keepalive;
    }

    // Returns false so that ServeOne can pass it straight on, which makes Run stop.
    bool Fail(int status, const std::string& text) {
        Uncount();
        Send(ErrorReply(status, text));
        return false;
    }

    // The body: what came with the header first, then straight from the channel in large blocks.
    bool ReadBody(std::size_t length, Clock::time_point deadline, std::string& body) {
        body.resize(length);
        // Takes no more than the body: with length 100 and 150 bytes buffered, 100 are copied and
        // 50 stay for the next request.
        const std::size_t first = std::min(length, m_connection.fill);
        std::memcpy(body.data(), m_connection.buffer, first);
        Consume(first);
        std::size_t got = first;
        while (got < length) {
            const win::DWORD left = PlatformMsUntil(deadline);
            if (left == 0) return false;
            if (m_connection.channel->Wait(true, false, left) != 1) return false;
            // Never asks for more than the body still lacks, so a following request is not pulled
            // into it.
            const int want = static_cast<int>(std::min(length - got, kBodyBlock));
            const int n = m_connection.channel->Read(body.data() + got, want);
            // Zero is no failure but a record without data; the loop waits again, still under the
            // same deadline.
            if (n < 0) return false;
            got += static_cast<std::size_t>(n);
            m_connection.bytesRead += static_cast<std::uint64_t>(n);
        }
        return true;
    }

    KSAbyssServer& m_server;
    KSAbyssConnection m_connection;
    // Belongs to the caller. It may be null, and so may its inProgress; nothing is counted then.
    RequestCounter* m_counter;
    bool m_counted = false;
    bool m_endAfterReply = false;
};

}  // namespace

namespace {
std::atomic<MethodRegistrar> g_registrar{nullptr};
// The connection the calling thread serves, null while none.
thread_local Connection* t_served = nullptr;
// Used only while g_registrar is null.
std::atomic<MethodRegistrar> g_defaultRegistrar{nullptr};
}  // namespace

void SetMethodRegistrar(MethodRegistrar registrar) { g_registrar = registrar; }
void SetDefaultMethodRegistrar(MethodRegistrar registrar) { g_defaultRegistrar = registrar; }

// Looks the registrar up at each call, so a registrar set later does not touch registries filled
// before. With neither one set, the registry is left as it was.
void RegisterRpcMethods(xmlrpc_registry* registry, void* agent) {
    MethodRegistrar registrar = g_registrar.load();
    if (!registrar) registrar = g_defaultRegistrar.load();
    if (registrar) registrar(registry, agent);
}

bool EndConnectionAfterReply() {
    // True only on the thread that is serving the request; a handler that passes its work to
    // another thread gets false there.
    if (!t_served) return false;
    t_served->EndAfterReply();
    return true;
}

void SetXmlSizeLimit() {
    // ServeOne reads this same library limit when it checks Content-Length, so set it before
    // serving requests.
    xmlrpc_limit_set(XMLRPC_XML_SIZE_LIMIT_ID, kXmlSizeLimit);
    kes::rpc::SetXmlLimits();
}

bool ServerCreate(KSAbyssServer& server, const char* name, win::USHORT port, const char* documentFolder,
                  xmlrpc_registry* registry) {
    // The library's server is made without accepting, since the listening socket is created here
    // in createAndBindSocket.
    if (!::ServerCreateNoAccept(&server.abyss, name, documentFolder, nullptr)) return false;
    server.created = true;
    server.port = port;
    server.acceptsConnections = true;
    // ServeOne runs calls through rpcRegistry. ServerFree only clears this pointer and frees what
    // the separate registry field holds.
    server.rpcRegistry = registry;
    ::ServerSetKeepaliveTimeout(&server.abyss, kKeepaliveTimeoutSeconds);
    ::ServerSetKeepaliveMaxConn(&server.abyss, kKeepaliveMaxConnections);
    ::ServerSetTimeout(&server.abyss, kTimeoutSeconds);
    ::ServerSetAdvertise(&server.abyss, false);
    // "/RPC2" and the library's 404 for everything else: no file of the folder is ever served.
    xmlrpc_server_abyss_set_handlers2(&server.abyss, "/RPC2", registry);
    return true;
}

// Reports failure only through socketBound, which is set after the last step; each early return
// leaves it as it was, and ServerInit tests it.
void createAndBindSocket(KSAbyssServer& server) {
    kes::KesSSL::RearmClientBundleWarning();
    win::WSADATA data;
    if (win::WSAStartup(win::MAKEWORD(2, 2), &data) != 0) {
        kes::Log::Err(u"Socket error: {}, Failed to initialize TCP sockets", LastSocketError());
        return;
    }
    server.listenSocket = std::make_shared<SSLAbyssSocket>(SSLAbyssSocket::kCipherList);
    if (!server.listenSocket->Create()) {
        kes::Log::Err(u"Socket error: {}, Failed to create TCP socket", LastSocketError());
        return;
    }
    if (!server.listenSocket->Bind(0, server.port)) {
        kes::Log::Err(u"Socket error: {}, Failed to bind", LastSocketError());
        return;
    }
    if (!server.listenSocket->Listen(kListenBacklog)) {
        kes::Log::Err(u"Socket error: {}, Unable to listen", LastSocketError());
        return;
    }
    server.acceptsConnections = true;
    server.socketBound = true;
    server.madeOwnSocket = false;
}

bool ServerInit(KSAbyssServer& server) {
    // ServerCreate sets this flag along with the port, so it has to run first.
    if (!server.acceptsConnections) {
        kes::Log::Dig(u"ServerInit() is not valid on a server that doesn't accept connections (i.e. created with "
                      u"ServerCreateNoAccept)");
        return false;
    }
    // A socket that is already bound is used as it is.
    if (!server.socketBound) createAndBindSocket(server);
    if (!server.socketBound) return false;
    if (!server.listenSocket->Listen(kListenBacklog)) {
        kes::Log::Err(u"Socket error: {}, Unable to listen", LastSocketError());
        kes::Log::Dig(u"Failed to listen on bound socket");
        return false;
    }
    return true;
}

void ServerFree(KSAbyssServer& server) {
    // The library's server goes before the registry, because its handler was set up with a
    // registry.
    if (server.created) ::ServerFree(&server.abyss);
    server.created = false;
    if (server.registry) xmlrpc_registry_free(server.registry);
    server.registry = nullptr;
    server.rpcRegistry = nullptr;
    if (server.madeOwnSocket && server.listenSocket) server.listenSocket->Close();
}

bool ConnRead(KSAbyssConnection& connection, win::DWORD timeoutMs) {
    // The deadline is fixed once, so a stream of records without data cannot stretch the wait. A
    // timeout of 0 normally returns false without reading.
    const auto deadline = Clock::now() + win::rt::ScaledDuration(timeoutMs);
    while (Clock::now() < deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // The channel's waits run on the platform clock already: give it unscaled time.
        const double scale = win::rt::TimeScale();
        // At least 1, because less than a millisecond left is cut to 0 by the cast. With 500 ms
        // left and a scale of 4, the channel is given 2000.
        const auto wait = static_cast<win::DWORD>(std::max<double>(1, static_cast<double>(left) * scale));
        if (connection.channel->Wait(true, false, wait) != 1) return false;
        const int got = ReadOnce(connection);
        if (got < 0) return false;
        if (got == 0) continue;  // a record without application data
        if (connection.trace) kes::Log::Trc(u"READ FROM SOCKET");
        return true;
    }
    return false;
}

bool ConnWrite(KSAbyssConnection& connection, const void* data, std::size_t length) {
    const bool written = connection.channel->Write(data, static_cast<int>(length));
    if (connection.trace) kes::Log::Trc(written ? u"WROTE TO SOCKET" : u"FAILED TO WRITE TO SOCKET");
    // Only a successful write is counted, and then with its full length.
    if (written) connection.bytesWritten += length;
    return written;
}

bool ServeChannel(KSAbyssServer& server, const std::shared_ptr<SSLAbyssSocket>& channel, RequestCounter* counter,
                  KeptConnection* kept) {
    Connection connection(server, channel, counter);
    // Declared after connection and so destroyed before it: t_served is cleared on each way out,
    // an exception included, while the Connection still exists.
    struct Served {
        explicit Served(Connection* c) { t_served = c; }
        ~Served() { t_served = nullptr; }
    } served(&connection);
    return connection.Run(kept);
}

}  // namespace kes::rpc
