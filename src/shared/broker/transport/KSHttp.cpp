/*
 * Makes HTTP/1.0 requests over a plain or TLS socket, one connection for each request. Get and
 * Post both connect, send, read until the peer closes, disconnect and then judge the reply by its
 * status. A redirect is followed by a second client object, whose reply and state are taken over
 * when it succeeds. The reply is held in a buffer that this object owns, so pointers handed out
 * end with the next request or FreeResponse. Failures leave a socket, TLS or HTTP code in
 * m_errorCode. Basic authorisation and base64 helpers complete the code.
 */
#include "shared/broker/transport/KSHttp.h"
#include "shared/broker/transport/KSCallCut.h"

#include "platform/rt/WinError.h"
#include "platform/text/Text.h"
#include "shared/foundation/SystemUtils.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

namespace {

// Both the most that one read asks for and the first size of the reply buffer.
constexpr std::uint64_t kReadChunk = 2048;
constexpr std::size_t kRedirectHostBuffer = 257;

struct StatusText {
    int code;
    const win::WCHAR* text;
};

// Searched from the top by GetStatusText; a code that is not listed gets the general "Unknown http
// status".
constexpr StatusText kStatusTexts[] = {
    {100, u"Continue"},
    {101, u"Switching Protocols"},
    {200, u"OK"},
    {201, u"Created"},
    {202, u"Accepted"},
    {203, u"Non-Authoritative Information"},
    {204, u"No Content"},
    {205, u"Reset Content"},
    {206, u"Partial Content"},
    {300, u"Multiple Choices"},
    {301, u"Moved Permanently"},
    {302, u"Moved Temporarily"},
    {303, u"See Other"},
    {304, u"Not Modified"},
    {305, u"Use Proxy"},
    {400, u"Bad Request"},
    {401, u"Unauthorized"},
    {402, u"Payment Required"},
    {403, u"Forbidden"},
    {404, u"Not Found"},
    {405, u"Method Not Allowed"},
    {406, u"Not Acceptable"},
    {407, u"Proxy Authentication Required"},
    {408, u"Request Timeout"},
    {409, u"Conflict"},
    {410, u"Gone"},
    {411, u"Length Required"},
    {412, u"Precondition Failed"},
    {413, u"Request Entity Too Large"},
    {414, u"Request-URI Too Long"},
    {415, u"Unsupported Media Type"},
    {500, u"Internal Server Error"},
    {501, u"Not Implemented"},
    {502, u"Bad Gateway"},
    {503, u"Service Unavailable"},
    {504, u"Gateway Timeout"},
    {505, u"HTTP Version Not Supported"},
};

// The position of a character is its 6-bit value. The encoder indexes the table and the decoder
// searches it, so the order must not change.
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Converts with a length of -1, so the byte count includes the terminator: 0 is a failure, 1 an
// empty text, and both give an empty string. The terminator is cut off at the end. Unlike
// ToThreadAnsi, it does not report characters that had to be replaced.
std::string Narrow(const win::WCHAR* text) {
    if (!text) return {};
    const int bytes = win::WideCharToMultiByte(win::CP_THREAD_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (bytes <= 1) return {};
    std::string out(static_cast<std::size_t>(bytes), '\0');
    win::WideCharToMultiByte(win::CP_THREAD_ACP, 0, text, -1, out.data(), bytes, nullptr, nullptr);
    out.resize(static_cast<std::size_t>(bytes - 1));
    return out;
}

// Searches by length and not by terminator, because a reply may hold zero bytes. The null check
// covers the state in which no reply is held.
const char* FindBytes(const char* haystack, std::uint64_t length, const char* needle, std::size_t needleLength) {
    if (!haystack || needleLength > length) return nullptr;
    return static_cast<const char*>(::memmem(haystack, length, needle, needleLength));
}

// Compares the names as text, ignoring case. Nothing is resolved, so a host name and its own
// address count as different hosts.
bool SameHost(const char* a, const std::string& b) {
    return win::_wcsicmp(win::Utf8ToUtf16(a).c_str(), win::Utf8ToUtf16(b).c_str()) == 0;
}

}  // namespace

CKSHttp::CKSHttp(const win::WCHAR* userAgent, int redirectDepth)
    : m_userAgent(Narrow(userAgent)), m_redirectDepth(redirectDepth) {}

CKSHttp::CKSHttp(const char* userAgent, int redirectDepth)
    : m_userAgent(userAgent ? userAgent : ""), m_redirectDepth(redirectDepth) {}

CKSHttp::~CKSHttp() {
    // The TLS object shuts down a connection still open before the socket goes.
    m_ssl.reset();
    CloseSocket();
}

void CKSHttp::SetUseSsl(bool useSsl) {
    // The TLS object has to go as well: Send and Receive choose their path by m_ssl, not by
    // m_useSsl.
    m_useSsl = useSsl;
    if (!useSsl) m_ssl.reset();
}

// ---- requests ----

char* CKSHttp::Get(const char* host, const char* path, win::USHORT port, std::uint64_t* length, bool keepHeaders,
                   bool followRedirects, const int* acceptedStatuses, const char* acceptedText, bool sendCookies) {
    // Ends the life of the pointer an earlier Get returned. When connecting, sending or receiving
    // fails, the null result comes with the code those steps stored.
    FreeResponse();
    if (!Connect(host, port)) return nullptr;
    if (!SendGet(path, sendCookies) || !Receive()) {
        Disconnect();
        return nullptr;
    }
    // The reply is complete in memory by now, so the connection is closed before the reply is
    // judged, and a redirect opens one of its own.
    Disconnect();
    const int status = ParseStatusCode(m_response.get(), m_responseLength);
    if (HandleResponse(status, followRedirects, path, nullptr, 0, acceptedStatuses, acceptedText))
        return GetBody(length, keepHeaders);
    // The HTTP status becomes the error code. A redirect that failed also ends here with this
    // hop's status, for example 302 and "Moved Temporarily", since the state of the next client
    // was not taken over.
    m_errorCode = status;
    m_errorText = GetStatusText(status);
    FreeResponse();
    return nullptr;
}

namespace {

// Text in the thread's ANSI code page; false when it does not convert (a character of it had to
// become the default one).
bool ToThreadAnsi(const win::WCHAR* text, std::string& out) {
    if (!text) return false;
    const int need = win::WideCharToMultiByte(win::CP_THREAD_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (need <= 0) return false;
    out.assign(static_cast<std::size_t>(need), '\0');
    // Set by the second conversion when a character has no equivalent. Refusing such a text keeps
    // a changed host or path from being requested.
    win::BOOL usedDefault = win::FALSE;
    if (win::WideCharToMultiByte(win::CP_THREAD_ACP, 0, text, -1, out.data(), need, nullptr, &usedDefault) != need ||
        usedDefault)
        return false;
    out.resize(static_cast<std::size_t>(need - 1));
    return true;
}

}  // namespace

char* CKSHttp::GetFile(const win::WCHAR* host, const win::WCHAR* path, win::USHORT port, std::uint64_t* size) {
    // Cleared first because Get writes the size just when it has a body to return; the failing
    // paths would otherwise leave the caller's old value.
    if (size) *size = 0;
    std::string ansiHost, ansiPath;
    // A null host would name this machine, and a line end in the path would end the request line.
    if (!ToThreadAnsi(host, ansiHost) || !ToThreadAnsi(path, ansiPath)) {
        FreeResponse();
        m_errorCode = static_cast<int>(win::ERROR_NO_UNICODE_TRANSLATION);
        m_errorText = u"";
        return nullptr;
    }
    // Refuses control characters, among them carriage return and line feed. The cast matters where
    // char is signed: a byte such as 0xE4 would be negative there and be refused as if it were
    // below 0x20.
    for (const char c : ansiPath) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            FreeResponse();
            m_errorCode = static_cast<int>(win::ERROR_INVALID_PARAMETER);
            m_errorText = u"";
            return nullptr;
        }
    }
    // The caller gets the body without headers; redirects are followed, no cookies are sent, and
    // no status besides 200 is accepted.
    return Get(ansiHost.c_str(), ansiPath.c_str(), port, size, false, true, nullptr, nullptr, false);
}

int CKSHttp::Post(const char* host, const char* path, win::USHORT port, const char* body, std::uint64_t length) {
    // A transport failure returns 0 and leaves its code in m_errorCode.
    FreeResponse();
    if (!Connect(host, port)) return 0;
    if (!SendPost(path, body, length) || !Receive()) {
        Disconnect();
        return 0;
    }
    Disconnect();
    const int status = ParseStatusCode(m_response.get(), m_responseLength);
    if (!HandleResponse(status, true, path, body, length, nullptr, nullptr)) {
        m_errorCode = status;
        m_errorText = GetStatusText(status);
        FreeResponse();
    }
    // This is the status of the first reply. After a followed 302 it is still 302, while the reply
    // held, and so GetStatusCode, belong to the last hop.
    return status;
}

// ---- the reply ----

std::uint64_t CKSHttp::HeaderBlockEnd() const {
    // Returns the offset of the first body byte, or 0 when there is no complete header. For
    // "HTTP/1.0 200 OK" followed by the blank line, the marker is at 15 and the result is 19. A
    // marker at offset 0 has no header before it and counts as none.
    const char* end = FindBytes(m_response.get(), m_responseLength, "\r\n\r\n", 4);
    if (!end || end == m_response.get()) return 0;
    return static_cast<std::uint64_t>(end - m_response.get()) + 4;
}

char* CKSHttp::GetBody(std::uint64_t* length, bool keepHeaders) {
    // A reply without a header end is returned whole. The pointer stays owned by this object, and
    // the length does not count the terminator.
    if (!keepHeaders) StripHeader();
    if (length) *length = m_responseLength;
    return m_response.get();
}

bool CKSHttp::StripHeader() {
    // Call it once for a reply: a second call would take a blank line in the body for the header
    // end and cut there. GetHeader and GetStatusCode read the same buffer, so they need a reply
    // that still has its headers.
    const std::uint64_t headerEnd = HeaderBlockEnd();
    if (headerEnd == 0) return false;
    char* data = m_response.get();
    // Source and target overlap whenever the body is longer than the header, so memcpy would not
    // do.
    std::memmove(data, data + headerEnd, m_responseLength - headerEnd);
    m_responseLength -= headerEnd;
    data[m_responseLength] = '\0';
    return true;
}

// Can be called twice, first with a null buffer to learn the size. A header of 19 bytes reports
// 20, with the terminator; a buffer of 20 is filled and one of 19 is refused. The size is written
// in the refused case too.
bool CKSHttp::GetHeader(char* buffer, std::uint64_t bufferSize, std::uint64_t* outSize) const {
    const std::uint64_t headerEnd = HeaderBlockEnd();
    if (headerEnd == 0) return false;
    if (outSize) *outSize = headerEnd + 1;
    if (!buffer) return true;
    if (headerEnd >= bufferSize) return false;
    std::memcpy(buffer, m_response.get(), headerEnd);
    buffer[headerEnd] = '\0';
    return true;
}

int CKSHttp::GetStatusCode() const { return ParseStatusCode(m_response.get(), m_responseLength); }

// Skips the first word and reads the number after it, so "HTTP/1.0 404 Not Found" gives 404. No
// reply gives -1; a reply without white space, or without digits in that place, gives 0. Each step
// checks the length, so the bytes need no terminator.
int CKSHttp::ParseStatusCode(const char* bytes, std::uint64_t length) {
    if (!bytes || length == 0) return -1;
    auto isSpace = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    std::uint64_t i = 0;
    while (i < length && !isSpace(bytes[i])) ++i;
    if (i == length) return 0;
    ++i;
    while (i < length && isSpace(bytes[i])) ++i;
    bool negative = false;
    if (i < length && (bytes[i] == '+' || bytes[i] == '-')) negative = bytes[i++] == '-';
    long long value = 0;
    for (; i < length && bytes[i] >= '0' && bytes[i] <= '9'; ++i) {
        value = value * 10 + (bytes[i] - '0');
        // Tested after each digit, so the value is at most ten times INT_MAX plus 9 and cannot
        // overflow a long long.
        if (value > INT_MAX) return negative ? INT_MIN : INT_MAX;  // atoi has no defined answer here
    }
    return static_cast<int>(negative ? -value : value);
}

const win::WCHAR* CKSHttp::GetStatusText(int statusCode) {
    for (const StatusText& entry : kStatusTexts)
        if (entry.code == statusCode) return entry.text;
    return u"Unknown http status";
}

// The first element is the number of statuses that follow, as in {2, 401, 403}. The status must be
// listed and the text must occur somewhere in the reply, headers included.
bool CKSHttp::IsAcceptedStatus(int status, const int* acceptedStatuses, const char* acceptedText) const {
    if (!acceptedStatuses || !acceptedText) return false;
    const int count = acceptedStatuses[0];
    bool listed = false;
    for (int i = 1; i <= count && !listed; ++i) listed = acceptedStatuses[i] == status;
    return listed && FindBytes(m_response.get(), m_responseLength, acceptedText, std::strlen(acceptedText));
}

bool CKSHttp::FreeResponse() {
    m_response.reset();
    m_responseLength = 0;
    return true;
}

// ---- transport ----

int CKSHttp::TimeoutMilliseconds() const {
    // The time-out is in seconds. The product is formed in 64 bits and capped at INT_MAX, because
    // a negative value would make WSAPoll wait without limit.
    return static_cast<int>(std::min<std::uint64_t>(static_cast<std::uint64_t>(m_timeout) * 1000, INT_MAX));
}

bool CKSHttp::WaitForSocket(Wait wait) {
    // True means that the socket has something to report, which may be an error; the caller's next
    // call finds out. A time-out is stored as the last socket error, so callers that read
    // WSAGetLastError report it like another failure.
    win::WSAPOLLFD entry{m_socket, wait == Wait::Read ? win::POLLRDNORM : win::POLLWRNORM, 0};
    const int ready = win::WSAPoll(&entry, 1, TimeoutMilliseconds());
    if (ready == 0) win::WSASetLastError(win::WSAETIMEDOUT);
    return ready > 0;
}

// Over TLS the time-out is the socket's own send and receive limit; running out shows as a
// TLS "want read" or "want write" on a socket that is otherwise blocking.
bool CKSHttp::IsSslTimeout() const {
    if (!m_useTimeout || !m_ssl) return false;
    const std::int64_t code = m_ssl->GetErrorCode();
    return code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE;
}

void CKSHttp::CloseSocket() {
    if (m_socket == win::INVALID_SOCKET) return;
    // Must come before the close: once closed, the same handle value can be given to another
    // socket of the process.
    CKSCallCut::Detach(m_socket);
    win::closesocket(m_socket);
    m_socket = win::INVALID_SOCKET;
}

bool CKSHttp::Connect(const char* host, win::USHORT port) {
    m_port = port;
    m_host = host ? host : "";
    CloseSocket();  // a client may be reused after a failure

    // A port has at most five digits, which fit with the terminator.
    char service[8];
    std::snprintf(service, sizeof service, "%u", static_cast<unsigned>(port));
    win::ADDRINFOA hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    win::PADDRINFOA found = nullptr;
    // Fills a list of addresses, of which the first is used.
    const int resolved = win::getaddrinfo(host, service, &hints, &found);
    if (resolved != 0 || !found) {
        // A success with an empty list would leave the error code at 0, so it is given a code of
        // its own.
        m_errorCode = resolved != 0 ? resolved : win::WSAHOST_NOT_FOUND;
        return false;
    }

    m_socket = win::socket(found->ai_family, found->ai_socktype, IPPROTO_TCP);
    if (m_socket == win::INVALID_SOCKET) {
        m_errorCode = win::WSAGetLastError();
        m_errorText = u"Unable create stream socket";
        win::freeaddrinfo(found);
        return false;
    }
    // A refused Attach means the call has already been cut, so the socket is given up before a
    // connection is attempted.
    if (!CKSCallCut::Attach(m_socket)) {
        m_errorCode = win::WSAECONNABORTED;
        m_errorText = u"The call was cut";
        CloseSocket();
        win::freeaddrinfo(found);
        return false;
    }

    bool connected;
    if (!m_useTimeout) {
        connected = win::connect(m_socket, found->ai_addr, static_cast<int>(found->ai_addrlen)) == 0;
    } else {
        // A blocking connect would wait as long as the system likes. Non-blocking, it returns
        // WSAEWOULDBLOCK while the attempt is under way, and WaitForSocket limits the wait.
        win::u_long nonBlocking = 1;
        win::ioctlsocket(m_socket, win::FIONBIO, &nonBlocking);
        connected = win::connect(m_socket, found->ai_addr, static_cast<int>(found->ai_addrlen)) == 0;
        if (!connected && win::WSAGetLastError() == win::WSAEWOULDBLOCK && WaitForSocket(Wait::Write)) {
            // Ready also means failed: the outcome is the socket's pending error.
            int pending = 0;
            int size = sizeof pending;
            if (win::getsockopt(m_socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&pending), &size) == 0) {
                connected = pending == 0;
                if (!connected) win::WSASetLastError(pending);
            }
        }
        // The TLS path relies on the socket's send and receive limits, which work on a blocking
        // socket. A plain socket stays non-blocking, because Send and Receive wait for it by
        // polling.
        if (connected && m_useSsl) {
            win::u_long blocking = 0;
            win::ioctlsocket(m_socket, win::FIONBIO, &blocking);
        }
    }
    win::freeaddrinfo(found);

    if (!connected) {
        // Read before CloseSocket, whose own socket calls may replace the last error.
        m_errorCode = win::WSAGetLastError();
        CloseSocket();
        // Among failed connects, a refusal while TLS is wanted is marked as a TLS failure; a
        // time-out, for example, is not.
        if (m_useSsl && m_errorCode == win::WSAECONNREFUSED) m_sslFailure = true;
        m_errorText.Format(u"Unable to connect to host(%s:%d)", static_cast<const win::WCHAR*>(CKSString(host)),
                           static_cast<int>(port));
        return false;
    }
    m_sslFailure = false;
    if (!m_useSsl) return true;

    // Assignment alone would destroy the old TLS object after the new one is built; resetting
    // first turns that order round.
    m_ssl.reset();
    m_ssl = std::make_unique<kes::KesSSL>(false, m_certificateFolder, m_trust);
    // Asked after the TLS object has been constructed. The error text is fetched from that object,
    // so it is dropped last.
    if (!kes::KesSSL::IsLibraryInitialized()) {
        m_errorCode = static_cast<int>(m_ssl->GetErrorCode());
        CloseSocket();
        m_sslFailure = true;
        m_errorText.Format(u"SSL client is not initialized, %ls",
                           static_cast<const win::WCHAR*>(CKSString(m_ssl->GetErrorText())));
        m_ssl.reset();
        return false;
    }
    if (m_useTimeout) {
        // Every read and write of the handshake and of the exchange waits at most the time-out.
        const win::DWORD limit = static_cast<win::DWORD>(std::max(TimeoutMilliseconds(), 1));
        // The limits are in milliseconds, and 0 would mean no limit, so a time-out of 0 is raised
        // to 1. They are set before the handshake, which reads and writes on the same socket.
        win::setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
        win::setsockopt(m_socket, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
    }
    if (!m_ssl->Connect(m_socket, m_host)) {
        // Both the time-out test and the error code come from the TLS object, so they are read
        // before the socket beneath it is closed.
        m_errorCode = IsSslTimeout() ? win::WSAETIMEDOUT : static_cast<int>(m_ssl->GetErrorCode());
        CloseSocket();
        m_sslFailure = true;
        m_errorText.Format(u"Unable to connect using SSL client, %ls",
                           static_cast<const win::WCHAR*>(CKSString(m_ssl->GetErrorText())));
        return false;
    }
    return true;
}

// Asks for HTTP/1.0, where the server normally closes the connection after its reply; Receive
// depends on that to find the end.
std::string CKSHttp::BuildRequest(const char* method, const char* path, const RequestHeaders& headers) const {
    std::string head;
    head.append(method ? method : "").append(" ").append(path ? path : "").append(" HTTP/1.0");
    for (const auto& [name, value] : headers) {
        if (m_extraHeaders.count(name)) continue;  // the caller's header replaces or removes ours
        head.append("\r\n").append(name).append(": ").append(value);
    }
    for (const auto& [name, value] : m_extraHeaders) {
        if (value.empty()) continue;
        head.append("\r\n").append(name).append(": ").append(value);
    }
    head.append("\r\n\r\n");
    return head;
}

bool CKSHttp::SendGet(const char* path, bool sendCookies) {
    RequestHeaders headers{{"Accept", "*/*"}, {"User-Agent", m_userAgent}};
    // The header object still describes an earlier reply at this point, so these are the cookies
    // which that reply set.
    if (sendCookies) {
        for (const std::string& cookie : m_responseHeader.GetCookies())
            if (!cookie.empty()) headers.emplace("Cookie", cookie);
    }
    const std::string head = BuildRequest("GET", path, headers);
    return Send(head.data(), head.size());
}

bool CKSHttp::SendPost(const char* path, const char* body, std::uint64_t length) {
    const RequestHeaders headers{{"Accept", "*/*"},
                                 {"Content-Length", std::to_string(length)},
                                 {"Content-Type", m_contentType},
                                 {"User-Agent", m_userAgent}};
    // Content-Length states the length as it was passed, so a null body needs a length of 0.
    // Headers and body go out from one buffer.
    std::string request = BuildRequest("POST", path, headers);
    if (body && length) request.append(body, static_cast<std::size_t>(length));
    const bool sent = Send(request.data(), request.size());
    // A posted body may carry a sign-in: its copy does not outlive the send.
    OPENSSL_cleanse(request.data(), request.size());
    return sent;
}

bool CKSHttp::Send(const char* bytes, std::uint64_t length) {
    const int socketError = kes::SystemUtils::GetInstance()->SocketErrorValue();
    std::uint64_t sent = 0;
    // One call may take just part of the bytes, so the loop goes on from what was accepted. A
    // chunk is capped at INT_MAX because both write functions take an int.
    while (sent < length) {
        const int chunk = static_cast<int>(std::min<std::uint64_t>(length - sent, INT_MAX));
        int result;
        if (m_ssl) {
            result = m_ssl->Write(bytes + sent, chunk);
            if (result == socketError || result == 0) {
                m_errorCode = IsSslTimeout() ? win::WSAETIMEDOUT : static_cast<int>(m_ssl->GetErrorCode());
                // A failed write can come without a TLS error code; a code of 0 would look like
                // success.
                if (m_errorCode == 0) m_errorCode = win::WSAECONNRESET;
                m_errorText.Format(u"Unable to send using SSL, error %d, %ls", m_errorCode,
                                   static_cast<const win::WCHAR*>(CKSString(m_ssl->GetErrorText())));
                return false;
            }
        } else {
            if (m_useTimeout) {
                win::u_long nonBlocking = 1;
                win::ioctlsocket(m_socket, win::FIONBIO, &nonBlocking);
            }
            result = win::send(m_socket, bytes + sent, chunk, 0);
            // The time-out applies to each wait, not to the whole request: a slow peer that keeps
            // taking bytes is never cut off. When a wait runs out, the loop ends with the result
            // still an error and WSAETIMEDOUT as the last error, which is reported below.
            while (result == socketError && m_useTimeout && win::WSAGetLastError() == win::WSAEWOULDBLOCK) {
                if (!WaitForSocket(Wait::Write)) break;
                result = win::send(m_socket, bytes + sent, chunk, 0);
            }
            if (result == socketError || result == 0) {
                m_errorCode = result == 0 ? win::WSAECONNRESET : win::WSAGetLastError();
                m_errorText.Format(u"Unable to send, error %d", m_errorCode);
                return false;
            }
        }
        sent += static_cast<std::uint64_t>(result);
    }
    return true;
}

// Collects bytes until the peer closes the connection; Content-Length is not consulted. The buffer
// becomes m_response just at that point, so after a failure no partial reply can be seen.
bool CKSHttp::Receive() {
    const int socketError = kes::SystemUtils::GetInstance()->SocketErrorValue();
    m_response.reset();
    m_responseLength = 0;
    // Room beyond the limit is never needed: one chunk past it already refuses the reply.
    constexpr std::uint64_t kMaxRoom = CKSHttp::kMaxReplyBytes + kReadChunk;
    std::uint64_t room = kReadChunk;
    // The extra byte is for the terminator, which lets text functions work on the reply.
    auto buffer = std::make_unique<char[]>(room + 1);
    std::uint64_t length = 0;
    for (;;) {
        // Makes room for a full chunk before each read. After a first read of 100 bytes, 1948 of
        // 2048 are left, so the buffer doubles to 4096. The last growth stops at the limit plus
        // one chunk.
        if (room - length < kReadChunk && room < kMaxRoom) {
            const std::uint64_t grown = std::min(room * 2, kMaxRoom);
            auto larger = std::make_unique<char[]>(grown + 1);
            std::memcpy(larger.get(), buffer.get(), length);
            buffer = std::move(larger);
            room = grown;
        }
        // Never 0, because the growth above leaves at least one chunk free. A read of 0 bytes
        // would return 0 and be taken for the end of the reply.
        const int ask = static_cast<int>(std::min(kReadChunk, room - length));
        int result;
        if (m_ssl) {
            result = m_ssl->Read(buffer.get() + length, ask);
        } else {
            if (m_useTimeout) {
                win::u_long nonBlocking = 1;
                win::ioctlsocket(m_socket, win::FIONBIO, &nonBlocking);
            }
            result = win::recv(m_socket, buffer.get() + length, ask, 0);
            while (result == socketError && m_useTimeout && win::WSAGetLastError() == win::WSAEWOULDBLOCK) {
                // Leaves result as an error with WSAETIMEDOUT stored, so a silent peer is reported
                // as a time-out below.
                if (!WaitForSocket(Wait::Read)) break;
                result = win::recv(m_socket, buffer.get() + length, ask, 0);
            }
        }
        if (result == 0) {
            if (length == 0) {
                // Nothing at all is a transport failure, so it must not read as code 0.
                m_errorCode = win::WSAECONNRESET;
                m_errorText = u"Connection closed by host";
                return false;
            }
            buffer[length] = '\0';
            m_response = std::move(buffer);
            m_responseLength = length;
            return true;
        }
        if (result < 0) {
            if (m_ssl) {
                m_errorCode = IsSslTimeout() ? win::WSAETIMEDOUT : static_cast<int>(m_ssl->GetErrorCode());
                m_errorText.Format(u"Unable to receive on SSL, error %d, %ls", m_errorCode,
                                   static_cast<const win::WCHAR*>(CKSString(m_ssl->GetErrorText())));
            } else {
                m_errorCode = win::WSAGetLastError();
                m_errorText.Format(u"Unable to receive, error %d", m_errorCode);
            }
            return false;
        }
        length += static_cast<std::uint64_t>(result);
        // A reply of exactly the limit is still accepted; one byte more is refused and what was
        // read is dropped.
        if (length > kMaxReplyBytes) {
            m_errorCode = win::WSAEMSGSIZE;
            m_errorText.Format(u"Unable to receive, the reply is larger than %llu bytes",
                               static_cast<unsigned long long>(kMaxReplyBytes));
            return false;
        }
    }
}

bool CKSHttp::Disconnect() {
    // The TLS closing message needs an open socket, so it goes out before the socket is shut down.
    // The TLS object itself stays until the next Connect, SetUseSsl(false) or the destructor.
    if (m_useSsl && m_ssl) m_ssl->Shutdown();
    CKSCallCut::Detach(m_socket);
    const bool shut = win::shutdown(m_socket, win::SD_BOTH) == 0;
    const bool closed = m_socket != win::INVALID_SOCKET && win::closesocket(m_socket) == 0;
    // Marks the socket as gone, so a later CloseSocket does not close the same handle value again.
    m_socket = win::INVALID_SOCKET;
    return shut && closed;
}

// ---- judging the reply ----

bool CKSHttp::HandleResponse(int status, bool followRedirects, const char* path, const char* body,
                             std::uint64_t length, const int* acceptedStatuses, const char* acceptedText) {
    // Comes before the other rules, so a listed status such as 403 succeeds when the text is in
    // the reply. m_responseHeader is not updated in that case.
    if (acceptedStatuses && acceptedText && IsAcceptedStatus(status, acceptedStatuses, acceptedText)) return true;

    const std::uint64_t headerEnd = HeaderBlockEnd();
    // Parsed before the status is judged, since the redirect below needs the location and a later
    // Get may send the cookies.
    if (headerEnd != 0) {
        const std::string block(m_response.get(), static_cast<std::size_t>(headerEnd));
        m_responseHeader.SetText(block.c_str());
        m_responseHeader.Parse();
    }

    // No other 2xx status counts as success; a 204, for example, has to be in the caller's
    // accepted list.
    if (status == 200) return true;
    if (status != 301 && status != 302 && status != 303) return false;
    // Each hop's client has a depth one higher than the last, so hosts that redirect to each other
    // in a circle are left after kMaxRedirectDepth hops.
    if (!followRedirects || m_redirectDepth >= kMaxRedirectDepth || !m_responseHeader.IsComplete()) return false;
    char host[kRedirectHostBuffer] = {};
    // Just the host is taken from the reply; the path and port of this request are used again for
    // the next hop.
    if (!m_responseHeader.GetLocationHost(host, sizeof host, nullptr)) return false;
    // Needs both a pointer and a length. A post without a body therefore goes on as a GET.
    const bool withBody = body && length;
    // A post carries what the caller sent (a login, say); it never goes to a host the caller
    // did not name.
    if (withBody && !SameHost(host, m_host)) return false;

    CKSHttp next(m_userAgent.c_str(), m_redirectDepth + 1);
    // The next hop uses TLS exactly when this one did, whatever scheme the location names.
    next.SetUseSsl(m_useSsl);
    // The next hop is checked as this one was, and cannot hang where this one could not.
    next.m_trust = m_trust;
    next.m_useTimeout = m_useTimeout;
    next.m_timeout = m_timeout;

    bool redirected;
    if (withBody) {
        redirected = next.Connect(host, m_port);
        if (redirected) {
            redirected = next.SendPost(path, body, length) && next.Receive();
            next.Disconnect();
        }
        if (redirected) {
            const int nextStatus = next.GetStatusCode();
            if (!next.HandleResponse(nextStatus, true, path, body, length, nullptr, nullptr)) {
                next.m_errorCode = nextStatus;
                next.m_errorText = GetStatusText(nextStatus);
                next.FreeResponse();
            }
            redirected = nextStatus == 200;
        }
    } else {
        // The headers are kept so that the outer GetBody can strip them once. If they were
        // stripped here, the outer call could cut the body at its first blank line.
        redirected = next.Get(host, path, m_port, nullptr, true, followRedirects, acceptedStatuses, acceptedText,
                              false) != nullptr;
    }
    // After a failed hop this object keeps its own reply and status, and the caller reports those.
    if (redirected) TakeOver(next);
    return redirected;
}

// Moves the outcome of the followed hop into this object, so the caller sees one request. The
// other client is left without a reply or socket, and its destructor has nothing of these to
// release.
void CKSHttp::TakeOver(CKSHttp& other) {
    m_errorCode = other.m_errorCode;
    m_errorText = other.m_errorText;
    m_response = std::move(other.m_response);
    m_responseLength = other.m_responseLength;
    other.m_responseLength = 0;
    // The own socket is closed first; overwriting the handle would leave it open with no owner.
    CloseSocket();
    m_socket = other.m_socket;
    other.m_socket = win::INVALID_SOCKET;
    m_ssl = std::move(other.m_ssl);
    m_redirectDepth = other.m_redirectDepth;
    m_responseHeader = other.m_responseHeader;
    m_useSsl = other.m_useSsl;
    m_sslFailure = other.m_sslFailure;
}

// ---- authorisation and base64 ----

int CKSHttp::SetBasicAuth(const char* userName, const char* password, char* buffer, int bufferSize) {
    // Returns the length of the header line without its terminator, and with a null buffer does
    // nothing else. For user "a" and password "b" the text "a:b" becomes "YTpi" and the line has
    // 27 characters, so the buffer must hold 28. A smaller one gives -1 and is not written.
    std::string credentials = userName ? userName : "";
    credentials.append(":").append(password ? password : "");
    std::string line = "Authorization: Basic " + KSBase64Encode(credentials.data(), credentials.size()) + "\r\n";
    std::fill(credentials.begin(), credentials.end(), '\0');
    const int length = static_cast<int>(line.size());
    if (buffer) {
        if (length >= bufferSize) {
            std::fill(line.begin(), line.end(), '\0');
            return -1;
        }
        std::memcpy(buffer, line.c_str(), line.size() + 1);
    }
    std::fill(line.begin(), line.end(), '\0');
    return length;
}

// Turns three bytes into four characters and pads the rest with "=". The reserved size is exact: 4
// bytes give (4 + 2) / 3 * 4 = 8 characters.
std::string KSBase64Encode(const void* bytes, std::size_t length) {
    const auto* in = static_cast<const unsigned char*>(bytes);
    std::string out;
    out.reserve((length + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        const unsigned v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
        out += kBase64Alphabet[(v >> 18) & 63];
        out += kBase64Alphabet[(v >> 12) & 63];
        out += kBase64Alphabet[(v >> 6) & 63];
        out += kBase64Alphabet[v & 63];
    }
    // A single last byte is moved to the top of the 24 bits, so the missing bits are 0. "M" (77)
    // gives the values 19 and 16, which is "TQ==".
    if (length - i == 1) {
        const unsigned v = in[i] << 16;
        out += kBase64Alphabet[(v >> 18) & 63];
        out += kBase64Alphabet[(v >> 12) & 63];
        out += "==";
    } else if (length - i == 2) {
        const unsigned v = (in[i] << 16) | (in[i + 1] << 8);
        out += kBase64Alphabet[(v >> 18) & 63];
        out += kBase64Alphabet[(v >> 12) & 63];
        out += kBase64Alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// Decodes up to the first "=", line end or other character outside the alphabet, and returns what
// came before it. A null text gives an empty result.
std::vector<win::BYTE> KSBase64Decode(const char* text) {
    std::vector<win::BYTE> out;
    if (!text) return out;
    unsigned group = 0;
    int count = 0;
    for (const char* p = text; *p; ++p) {
        const char* at = std::strchr(kBase64Alphabet, *p);
        if (*p == '=' || !at) break;
        group = (group << 6) | static_cast<unsigned>(at - kBase64Alphabet);
        if (++count == 4) {
            // Four characters fill 24 bits; each cast keeps the low 8 bits of the shifted group.
            out.push_back(static_cast<win::BYTE>(group >> 16));
            out.push_back(static_cast<win::BYTE>(group >> 8));
            out.push_back(static_cast<win::BYTE>(group));
            group = 0;
            count = 0;
        }
    }
    // Two characters carry 12 bits, of which the last 4 are padding: "TQ" gives 19 * 64 + 16 =
    // 1232, and shifted right by 4 that is 77, "M". Three carry 18 bits and drop 2. A single
    // character has too few bits for a byte and is ignored.
    if (count == 2) {
        out.push_back(static_cast<win::BYTE>(group >> 4));
    } else if (count == 3) {
        out.push_back(static_cast<win::BYTE>(group >> 10));
        out.push_back(static_cast<win::BYTE>(group >> 2));
    }
    return out;
}
