// One OpenSSL context and at most one TLS connection, plus the Blowfish-CBC and RSA signature
// functions the message token and the password protection use.
#pragma once
#include "platform/rt/WinTypes.h"

#include <openssl/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace kes {

// What the generated server certificate says about us, and the domain whose wildcard name a
// client certificate must carry when the program folder holds the authority bundle.
struct KesSSLIdentity {
    std::string state = "California";
    std::string locality = "San Jose";
    std::string organisationName = "Kestrova";
    std::string organisationalName = "Kestrova";  // written as both OU and CN
    // Client certificates must be issued to "*." + this domain. Empty accepts no client.
    std::string brokerCertificateDomain;
};

// How a client object checks the server it connects to. Verification is on unless a caller
// turns it off explicitly (a broker with a self-signed certificate).
struct KesSSLClientTrust {
    bool verifyServer = true;
    std::u16string caFile;  // extra authorities in PEM, besides the system store (Windows-form path)
    // A peer known in advance (the local agent): the server must present exactly the first
    // certificate of this PEM file (Windows-form path); chain and name are not checked then.
    std::u16string pinnedCertificateFile = {};
};

class KesSSL {
public:
    // Sockets are plain POSIX descriptors for now, carried in the integer type of a Winsock
    // SOCKET so callers need not change when the Winsock layer arrives.
    using Socket = win::UINT_PTR;

    // Error codes this class sets itself (the others come from OpenSSL).
    static constexpr std::int64_t kErrorGeneral = 1;
    static constexpr std::int64_t kErrorNoLibraryError = 2;
    static constexpr std::int64_t kErrorBadClientCertificate = 14094412;

    KesSSL(bool server, const std::u16string& certificateFolder, const KesSSLClientTrust& trust = {});
    // For the cipher and signature work alone: the library is initialised, no TLS context is made.
    struct CryptoOnly {};
    static constexpr CryptoOnly kCryptoOnly{};
    explicit KesSSL(CryptoOnly);
    // A server object on the process's shared server context with this cipher list: made by the
    // first such object, and made again only once the server certificate, the client-certificate
    // bundle (its path, presence, size or time) or the cipher list differ from what it was made
    // with. A context that cannot be made in full is not shared: the object keeps what it made,
    // as a server object and SetCipherList leave it (no context when the cipher list failed).
    struct SharedServer {};
    static constexpr SharedServer kSharedServer{};
    KesSSL(SharedServer, const char* cipherList);
    ~KesSSL();
    KesSSL(const KesSSL&) = delete;
    KesSSL& operator=(const KesSSL&) = delete;

    // Whether the process initialised the TLS library (done by the first object made).
    static bool IsLibraryInitialized();
    // The server certificate's subject values and the expected client-certificate domain.
    static void SetIdentity(const KesSSLIdentity& identity);
    static KesSSLIdentity GetIdentity();
    // The public half of the process's server certificate (loaded or made by the first server
    // context), as PEM; empty before there is one.
    static std::string GetServerCertificatePem();

    // The client handshake. With verification on, the chain and the host name (or IP address)
    // are checked, and a DNS name is sent as SNI; a missing host name is an error then.
    // A client resumes the session of its process's last connection to the same server (host
    // name and port) under the same trust, when the server still accepts it.
    bool Connect(Socket socket, const std::string& hostName = {});
    // Whether the current connection resumed an earlier session.
    bool IsSessionReused() const;
    bool Accept(Socket socket);
    // The server handshake on a socket that may be non-blocking, given up after the time-out
    // (scaled by the platform clock); the error code and text are those of the blocking Accept,
    // or a time-out text.
    bool Accept(Socket socket, win::DWORD timeoutMs);
    // The server handshake in steps, for a loop that drives several at once on non-blocking
    // sockets: BeginAccept makes the connection on the socket, each AcceptStep goes as far as the
    // socket allows and answers 1 when done, 0 while it waits (WantsRead tells for what), -1 on
    // failure with the error code and text of the blocking Accept.
    bool BeginAccept(Socket socket);
    int AcceptStep();
    // OpenSSL's packed code of the first queued error of the last failed handshake; 0 for none.
    unsigned long GetHandshakeLibraryError() const { return m_handshakeLibraryError; }
    int Read(void* buffer, int size);
    int Write(const void* bytes, int size);
    // For non-blocking sockets: bytes read or written; 0 when the socket must become readable
    // or writable first (a record without application data reads as 0 too); -1 on failure or
    // when the peer closed.
    int ReadNonBlocking(void* buffer, int size);
    int WriteNonBlocking(const void* bytes, int size);
    // For a server waiting for a kept connection's next request, without taking any of it: 1 when
    // application data has arrived, 0 while it waits (WantsRead tells for what; a record without
    // application data is taken and waited past), -1 when the peer closed or the read failed.
    int PeekNonBlocking();
    // What the last non-blocking call waits for: true for readable, false for writable.
    bool WantsRead() const { return m_wantsRead; }
    int Pending();
    std::string GetCipherName(int index);
    void Shutdown();
    bool SetCipherList(const char* cipherList);
    bool HasContext() const { return m_context != nullptr; }

    bool InitServerContext();
    // A listener start arms the warning that clients go unauthenticated (no client-certificate
    // bundle); the first server context made after it gives the warning, once.
    static void RearmClientBundleWarning();
    bool UseServerCertificate();
    bool LoadPemFiles();
    bool ReadPrivateKeyFile(const std::u16string& path);
    bool ReadCertificateFile(const std::u16string& path);
    bool GenerateKey();
    bool GenerateCertificate(EVP_PKEY* key);
    bool GenerateKeyAndCertificate();
    bool AddExtension(X509* certificate, int extensionId, const char* value);
    bool MakeSerial(ASN1_INTEGER* serial);

    void SetOpenSslError(const std::u16string& prefix);
    void SetSslError(int result, const std::u16string& text);

    bool Encrypt(std::span<const win::BYTE> plaintext, std::span<const win::BYTE> key,
                 std::span<const win::BYTE> iv, std::vector<win::BYTE>& out);
    bool Decrypt(std::span<const win::BYTE> ciphertext, std::span<const win::BYTE> key,
                 std::span<const win::BYTE> iv, std::vector<win::BYTE>& out);
    bool VerifySignature(std::span<const win::BYTE> data, const char* publicKeyPem,
                         std::span<const win::BYTE> signature);
    // The same with a key parsed once (ParsePublicKey), shared by every thread that checks.
    bool VerifySignature(std::span<const win::BYTE> data, EVP_PKEY* publicKey, std::span<const win::BYTE> signature);
    // An RSA public key from its PEM text; null when the text holds none.
    static std::shared_ptr<EVP_PKEY> ParsePublicKey(const char* publicKeyPem);

    std::int64_t GetErrorCode() const { return m_errorCode; }
    const std::u16string& GetErrorText() const { return m_errorText; }

private:
    // A new context of the library's flexible method in m_context; false, with the error kept,
    // when the library cannot make one.
    bool NewContext();
    bool ConfigureClientContext(const KesSSLClientTrust& trust);
    void KeepClientSessions();
    bool CheckClientCertificate();
    bool Crypt(bool encrypt, std::span<const win::BYTE> input, std::span<const win::BYTE> key,
               std::span<const win::BYTE> iv, std::vector<win::BYTE>& out);
    void SetOpenSslErrorOr2(const std::u16string& prefix);
    bool ReadPemFile(const std::u16string& path, const std::function<bool(BIO*)>& read, const char16_t* failure);
    bool NewConnection(Socket socket);
    void FreeConnection();
    bool FinishAccept(int result);
    int NonBlockingResult(int result, const char16_t* failure);

    std::int64_t m_errorCode = 0;
    std::u16string m_errorText;
    std::shared_ptr<X509> m_pinned;  // outlives the context, whose verification reads it
    std::shared_ptr<SSL_CTX> m_context;
    SSL* m_connection = nullptr;
    std::u16string m_certificateFolder;
    bool m_verifyServer = false;  // client objects only
    bool m_pinnedOnly = false;    // the pinned certificate decides, not a chain or a name
    std::string m_trustKey;       // how a client checks its server, as the session cache knows it
    std::string m_sessionKey;     // the server of the current client connection, read by the library
    bool m_wantsRead = true;
    unsigned long m_handshakeLibraryError = 0;
};

namespace test {
// Drops the process's server key and certificate and its shared server context and restores
// the default identity, so each test starts as a fresh program would.
void ResetServerCertificate();
}  // namespace test

}  // namespace kes
