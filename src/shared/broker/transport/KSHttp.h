// The system's one HTTP client: one HTTP/1.0 request per connection, plain or over TLS, the
// whole reply read until the server closes, at most two redirects followed.
#pragma once
#include "platform/net/Winsock.h"
#include "platform/rt/WinTypes.h"
#include "shared/broker/transport/KSResponseHeader.h"
#include "shared/broker/transport/KesSSL.h"
#include "shared/foundation/KSString.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class CKSHttp {
public:
    // Per-request headers keep duplicate names; both collections order names by bytes.
    using RequestHeaders = std::multimap<std::string, std::string>;
    using ExtraHeaders = std::map<std::string, std::string>;

    // A reply larger than this is refused rather than held in memory.
    static constexpr std::uint64_t kMaxReplyBytes = 64ull * 1024 * 1024;
    // Only clients of these depths follow a redirect, so a fresh client follows at most two.
    static constexpr int kMaxRedirectDepth = 2;

    explicit CKSHttp(const win::WCHAR* userAgent, int redirectDepth = 0);
    explicit CKSHttp(const char* userAgent, int redirectDepth = 0);
    virtual ~CKSHttp();
    CKSHttp(const CKSHttp&) = delete;
    CKSHttp& operator=(const CKSHttp&) = delete;

    void SetUseSsl(bool useSsl);

    // The reply (body only unless keepHeaders), valid until the next request, FreeResponse or
    // the destructor; null on failure. acceptedStatuses: count first, then the codes.
    char* Get(const char* host, const char* path, win::USHORT port, std::uint64_t* length, bool keepHeaders,
              bool followRedirects, const int* acceptedStatuses, const char* acceptedText, bool sendCookies);
    // A file's bytes: host and path in the thread's ANSI code page, Get with the headers
    // stripped and redirects followed; the body belongs to this object until FreeResponse. Null
    // on failure, with the error code and status text set; a host or path that does not convert,
    // or a path with a control character, is refused (ERROR_NO_UNICODE_TRANSLATION,
    // ERROR_INVALID_PARAMETER) rather than sent.
    char* GetFile(const win::WCHAR* host, const win::WCHAR* path, win::USHORT port, std::uint64_t* size);
    // The status code of the first reply; 0 when connecting, sending or receiving failed.
    int Post(const char* host, const char* path, win::USHORT port, const char* body, std::uint64_t length);

    char* GetBody(std::uint64_t* length, bool keepHeaders);
    bool GetHeader(char* buffer, std::uint64_t bufferSize, std::uint64_t* outSize) const;
    bool StripHeader();
    int GetStatusCode() const;
    static int ParseStatusCode(const char* bytes, std::uint64_t length);
    static const win::WCHAR* GetStatusText(int statusCode);
    bool IsAcceptedStatus(int status, const int* acceptedStatuses, const char* acceptedText) const;
    bool FreeResponse();

    bool Connect(const char* host, win::USHORT port);
    bool SendGet(const char* path, bool sendCookies);
    bool SendPost(const char* path, const char* body, std::uint64_t length);
    std::string BuildRequest(const char* method, const char* path, const RequestHeaders& headers) const;
    bool Send(const char* bytes, std::uint64_t length);
    bool Receive();
    bool Disconnect();
    bool HandleResponse(int status, bool followRedirects, const char* path, const char* body, std::uint64_t length,
                        const int* acceptedStatuses, const char* acceptedText);

    static int SetBasicAuth(const char* userName, const char* password, char* buffer, int bufferSize);

    int GetErrorCode() const { return m_errorCode; }
    const CKSString& GetErrorText() const { return m_errorText; }
    const CKSResponseHeader& GetResponseHeader() const { return m_responseHeader; }
    const char* GetResponse() const { return m_response.get(); }
    std::uint64_t GetResponseLength() const { return m_responseLength; }
    const std::string& GetUserAgent() const { return m_userAgent; }
    int GetRedirectDepth() const { return m_redirectDepth; }
    win::USHORT GetPort() const { return m_port; }
    bool GetUseSsl() const { return m_useSsl; }
    bool IsSslFailure() const { return m_sslFailure; }
    const kes::KesSSL* GetSsl() const { return m_ssl.get(); }

    // Set by callers after construction.
    std::u16string m_certificateFolder;
    std::string m_contentType = "text/xml";
    ExtraHeaders m_extraHeaders;
    bool m_useTimeout = false;
    win::DWORD m_timeout = 0;  // seconds, with m_useTimeout
    // How the server of a TLS connection is checked (verified unless a caller turns it off).
    kes::KesSSLClientTrust m_trust;

private:
    enum class Wait { Read, Write };
    // Waits up to the time-out for the socket; false with WSAETIMEDOUT (or the poll's error).
    bool WaitForSocket(Wait wait);
    int TimeoutMilliseconds() const;
    bool IsSslTimeout() const;
    void CloseSocket();
    void TakeOver(CKSHttp& other);
    // Where the header block ends (just past CR LF CR LF); 0 when there is none, or at the start.
    std::uint64_t HeaderBlockEnd() const;

    CKSResponseHeader m_responseHeader;
    int m_errorCode = 0;
    CKSString m_errorText;
    std::unique_ptr<char[]> m_response;  // the raw reply and one zero byte after it
    std::string m_userAgent;
    std::uint64_t m_responseLength = 0;
    win::SOCKET m_socket = win::INVALID_SOCKET;
    int m_redirectDepth = 0;
    win::USHORT m_port = 0;
    bool m_useSsl = false;
    bool m_sslFailure = false;
    std::unique_ptr<kes::KesSSL> m_ssl;
    std::string m_host;  // of the last Connect; a redirected post stays on it
};

// Standard base64 with "=" padding.
std::string KSBase64Encode(const void* bytes, std::size_t length);
// Stops at the first "=" or the first character outside the alphabet.
std::vector<win::BYTE> KSBase64Decode(const char* text);
