#include "shared/broker/transport/KesSSL.h"

#include "platform/file/Path.h"
#include "platform/rt/Clock.h"
#include "platform/text/Text.h"
#include "shared/foundation/FileContents.h"
#include "shared/foundation/SystemUtils.h"
#include "shared/logging/Log.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <list>
#include <map>
#include <mutex>
#include <unordered_map>

namespace kes {
namespace {

namespace fs = std::filesystem;

static_assert((OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS) == 0x200002);
static_assert((SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1) == 0x16000000);

constexpr int kBlowfishKeyBytes = 16;
constexpr int kBlowfishIvBytes = 8;
constexpr long kCertificateLifetimeSeconds = 31536000;  // 365 days
constexpr int kSerialBits = 159;
constexpr const char16_t* kBundleName = u"gd_bundle.crt";

struct ProcessState {
    std::mutex initLock;
    bool libraryInitialized = false;
    OSSL_PROVIDER* legacyProvider = nullptr;
    OSSL_PROVIDER* defaultProvider = nullptr;

    // Recursive: the public key and certificate steps also run inside UseServerCertificate.
    std::recursive_mutex certificateLock;
    std::shared_ptr<EVP_PKEY> serverKey;
    std::shared_ptr<X509> serverCertificate;
    KesSSLIdentity identity;

    // Trust stores of client contexts, one per CA file (with its modification time) and system
    // folder: reading the system's CA bundle costs tens of milliseconds, far more than the
    // handshake it serves, so the system's roots are looked up by hashed name when needed.
    std::mutex trustLock;
    std::map<std::string, X509_STORE*> trustStores;

    // The session of the last connection to each server (by trust, host name and port), so
    // the next connection to it resumes instead of running a full handshake.
    std::mutex sessionLock;
    std::map<std::string, SSL_SESSION*> clientSessions;
};

ProcessState& State() {
    static ProcessState* state = new ProcessState;  // outlives every static object that may use TLS
    return *state;
}

std::shared_ptr<EVP_PKEY> OwnKey(EVP_PKEY* key) {
    return key ? std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free) : nullptr;
}

std::shared_ptr<X509> OwnCertificate(X509* certificate) {
    return certificate ? std::shared_ptr<X509>(certificate, X509_free) : nullptr;
}

// Blowfish is in the legacy provider; loading any provider explicitly stops the default one
// from loading by itself, so both are loaded.
bool InitializeLibrary(ProcessState& state) {
    if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) != 1)
        return false;
    if (!state.legacyProvider) state.legacyProvider = OSSL_PROVIDER_load(nullptr, "legacy");
    if (!state.defaultProvider) state.defaultProvider = OSSL_PROVIDER_load(nullptr, "default");
    return state.legacyProvider && state.defaultProvider;
}

// The library is set up once a process, by whichever object needs it first.
bool EnsureLibrary() {
    ProcessState& state = State();
    std::lock_guard lock(state.initLock);
    if (!state.libraryInitialized) state.libraryInitialized = InitializeLibrary(state);
    return state.libraryInitialized;
}

std::u16string Widen(const char* text) { return win::Utf8ToUtf16(text ? text : ""); }

std::u16string LibraryErrorText(unsigned long code) {
    if (code == 0) return {};
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    return Widen(buffer);
}

std::u16string ProgramFolder() {
    std::u16string path = SystemUtils::GetInstance()->GetModulePath();
    const std::size_t cut = path.find_last_of(u"\\/");
    return cut == std::u16string::npos ? std::u16string() : path.substr(0, cut);
}

std::u16string JoinPath(const std::u16string& folder, const std::u16string& name) {
    if (folder.empty() || folder.back() == u'\\' || folder.back() == u'/') return folder + name;
    return folder + u"\\" + name;
}

bool IsIpAddress(const std::string& host) {
    unsigned char address[16];
    return inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1;
}

// The first CN entry of a subject as UTF-8; false when there is none or it cannot be read.
bool CommonName(X509_NAME* subject, std::string& out) {
    const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (index < 0) return false;
    ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, value);
    if (length < 0) return false;
    out.assign(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
    OPENSSL_free(utf8);
    return true;
}

// On Linux a write to a connection the peer has closed raises SIGPIPE, which ends the program; a
// Winsock program gets an error instead. The connections' sockets are written by send(2) with
// MSG_NOSIGNAL: the library's own socket reads, controls and set-up, and this write.
int SendWithoutSignal(BIO* bio, const char* data, int length) {
    int fd = -1;
    BIO_get_fd(bio, &fd);
    errno = 0;
    const int sent = static_cast<int>(::send(fd, data, static_cast<std::size_t>(length), MSG_NOSIGNAL));
    BIO_clear_retry_flags(bio);
    if (sent <= 0 && BIO_sock_should_retry(sent)) BIO_set_retry_write(bio);
    return sent;
}

const BIO_METHOD* SocketMethod() {
    static const BIO_METHOD* const method = [] {
        const BIO_METHOD* socket = BIO_s_socket();
        BIO_METHOD* m = BIO_meth_new(BIO_TYPE_SOCKET, "socket");
        if (!m) return socket;
        BIO_meth_set_write(m, SendWithoutSignal);
        BIO_meth_set_read(m, BIO_meth_get_read(socket));
        BIO_meth_set_puts(m, BIO_meth_get_puts(socket));
        BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(socket));
        BIO_meth_set_create(m, BIO_meth_get_create(socket));
        BIO_meth_set_destroy(m, BIO_meth_get_destroy(socket));
        return static_cast<const BIO_METHOD*>(m);
    }();
    return method;
}

}  // namespace

bool KesSSL::NewContext() {
    ERR_clear_error();
    SSL_CTX* context = SSL_CTX_new(TLS_method());
    if (!context) {
        SetOpenSslError(u"KesSSL:");
        return false;
    }
    m_context.reset(context, SSL_CTX_free);
    return true;
}

KesSSL::KesSSL(bool server, const std::u16string& certificateFolder, const KesSSLClientTrust& trust)
    : m_certificateFolder(certificateFolder) {
    if (!EnsureLibrary()) return;
    if (!NewContext()) return;
    if (server)
        InitServerContext();
    else if (!ConfigureClientContext(trust))
        m_context.reset();
    else
        KeepClientSessions();
}

namespace {
// The algorithms fetched once from their providers: an implicit fetch on every call takes the
// library's store locks each time.
const EVP_CIPHER* Blowfish() {
    static EVP_CIPHER* const fetched = EVP_CIPHER_fetch(nullptr, "BF-CBC", nullptr);
    return fetched ? fetched : EVP_bf_cbc();
}
const EVP_MD* Sha256() {
    static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched ? fetched : EVP_sha256();
}
}  // namespace

KesSSL::KesSSL(CryptoOnly) { EnsureLibrary(); }

KesSSL::~KesSSL() { FreeConnection(); }

bool KesSSL::IsLibraryInitialized() {
    ProcessState& state = State();
    std::lock_guard lock(state.initLock);
    return state.libraryInitialized;
}

void KesSSL::SetIdentity(const KesSSLIdentity& identity) {
    ProcessState& state = State();
    std::lock_guard lock(state.certificateLock);
    state.identity = identity;
}

KesSSLIdentity KesSSL::GetIdentity() {
    ProcessState& state = State();
    std::lock_guard lock(state.certificateLock);
    return state.identity;
}

namespace {
// A pinned peer: the leaf the server presents must be the pinned certificate itself.
int VerifyPinned(X509_STORE_CTX* store, void* pinned) {
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    if (leaf && pinned && X509_cmp(leaf, static_cast<X509*>(pinned)) == 0) return 1;
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
}
}  // namespace

// Clients refuse protocols below TLS 1.2, verify the server unless told not to, and take a
// server's close without close_notify as the end of the stream.
bool KesSSL::ConfigureClientContext(const KesSSLClientTrust& trust) {
    SSL_CTX* context = m_context.get();
    SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF);
    if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1) {
        SetOpenSslErrorOr2(u"KesSSL:min_proto_version:");
        return false;
    }
    if (!trust.pinnedCertificateFile.empty()) {
        const bool read = ReadPemFile(
            trust.pinnedCertificateFile,
            [this](BIO* bio) {
                X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
                if (!certificate) return false;
                m_pinned.reset(certificate, X509_free);
                return true;
            },
            u"KesSSL:pinned_certificate:");
        if (!read) return false;
        m_verifyServer = true;
        m_pinnedOnly = true;
        // A session made under another pin (the file rewritten) is not resumed under this one.
        const std::string pinFile = win::ToLinuxPath(trust.pinnedCertificateFile);
        std::error_code ec;
        const auto written = std::filesystem::last_write_time(pinFile, ec);
        m_trustKey = "pinned|" + pinFile + "|" + (ec ? std::string("?") : std::to_string(written.time_since_epoch().count()));
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_cert_verify_callback(context, VerifyPinned, m_pinned.get());
        return true;
    }
    m_verifyServer = trust.verifyServer;
    if (!m_verifyServer) {
        m_trustKey = "unverified";
        return true;
    }
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    // The system's roots are read from its folder of hashed names, one file when a chain needs
    // it, never as the whole bundle; the configured file holds the broker's own authority.
    const char* folderVariable = std::getenv(X509_get_default_cert_dir_env());
    const std::string folder = folderVariable && *folderVariable ? folderVariable : X509_get_default_cert_dir();
    std::string file;
    std::string key = "verified|" + folder + "|";
    if (!trust.caFile.empty()) {
        file = win::ToLinuxPath(trust.caFile);
        std::error_code ec;
        const auto written = std::filesystem::last_write_time(file, ec);
        key += file + "|" + (ec ? std::string("?") : std::to_string(written.time_since_epoch().count()));
    }
    ProcessState& state = State();
    std::lock_guard lock(state.trustLock);
    X509_STORE*& shared = state.trustStores[key];
    if (!shared) {
        X509_STORE* store = X509_STORE_new();
        X509_LOOKUP* lookup = store ? X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir()) : nullptr;
        if (!lookup || X509_LOOKUP_add_dir(lookup, folder.c_str(), X509_FILETYPE_PEM) != 1) {
            X509_STORE_free(store);
            state.trustStores.erase(key);
            SetOpenSslErrorOr2(u"KesSSL:default_verify_paths:");
            return false;
        }
        if (!trust.caFile.empty() && (file.empty() || X509_STORE_load_file(store, file.c_str()) != 1)) {
            X509_STORE_free(store);
            state.trustStores.erase(key);
            SetOpenSslErrorOr2(u"KesSSL:verify_locations:");
            return false;
        }
        shared = store;
    }
    SSL_CTX_set1_cert_store(context, shared);  // the context takes its own reference
    m_trustKey = key;
    return true;
}

namespace {
// Which client object a connection belongs to, for the new-session callback.
int ClientIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

constexpr std::size_t kMaxClientSessions = 64;

// The library hands over each session a server grants (TLS 1.3 tickets come after the
// handshake, while the reply is read); the newest one per server is kept.
int KeepClientSession(SSL* connection, SSL_SESSION* session) {
    const auto* key = static_cast<const std::string*>(SSL_get_ex_data(connection, ClientIndex()));
    if (!key || key->empty() || !SSL_SESSION_is_resumable(session)) return 0;
    ProcessState& state = State();
    std::lock_guard lock(state.sessionLock);
    auto found = state.clientSessions.find(*key);
    if (found != state.clientSessions.end()) {
        SSL_SESSION_free(found->second);
        found->second = session;
        return 1;  // the library's reference is ours now
    }
    if (state.clientSessions.size() >= kMaxClientSessions) {
        for (auto& entry : state.clientSessions) SSL_SESSION_free(entry.second);
        state.clientSessions.clear();
    }
    state.clientSessions.emplace(*key, session);
    return 1;
}

// A new reference to the kept session for the key; null when there is none.
SSL_SESSION* KeptClientSession(const std::string& key) {
    ProcessState& state = State();
    std::lock_guard lock(state.sessionLock);
    const auto found = state.clientSessions.find(key);
    if (found == state.clientSessions.end()) return nullptr;
    SSL_SESSION_up_ref(found->second);
    return found->second;
}

void ForgetClientSession(const std::string& key) {
    ProcessState& state = State();
    std::lock_guard lock(state.sessionLock);
    const auto found = state.clientSessions.find(key);
    if (found == state.clientSessions.end()) return;
    SSL_SESSION_free(found->second);
    state.clientSessions.erase(found);
}

// The server's port as the socket reached it; 0 when it cannot be read.
unsigned PeerPort(KesSSL::Socket socket) {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (getpeername(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
    return 0;
}
}  // namespace

// Client contexts keep the sessions servers grant, outside the library's own cache (which a
// client never looks up by itself), so the next object connecting to the same server resumes.
void KesSSL::KeepClientSessions() {
    SSL_CTX* context = m_context.get();
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(context, KeepClientSession);
}

void KesSSL::FreeConnection() {
    if (!m_connection) return;
    SSL_shutdown(m_connection);
    SSL_free(m_connection);
    m_connection = nullptr;
}

// A fresh connection object on the socket in place of any earlier one.
bool KesSSL::NewConnection(Socket socket) {
    FreeConnection();
    ERR_clear_error();
    m_connection = SSL_new(m_context.get());
    if (!m_connection) {
        SetOpenSslError(u"");
        return false;
    }
    BIO* bio = BIO_new(SocketMethod());
    if (!bio) {
        SetSslError(0, u"SSL set fd failed");
        FreeConnection();
        return false;
    }
    BIO_set_fd(bio, static_cast<int>(socket), BIO_NOCLOSE);
    SSL_set_bio(m_connection, bio, bio);
    return true;
}

bool KesSSL::Connect(Socket socket, const std::string& hostName) {
    if (!m_context) {
        // A context that could not be configured left its reason behind; keep it readable.
        std::u16string reason = m_errorText;
        m_errorCode = kErrorGeneral;
        m_errorText = u"Connect error: SSL context uninitialized";
        if (!reason.empty()) m_errorText += u" (" + reason + u")";
        return false;
    }
    if (m_verifyServer && hostName.empty()) {
        m_errorCode = kErrorGeneral;
        m_errorText = u"Connect error: no host name to verify the server against";
        return false;
    }
    if (!NewConnection(socket)) return false;
    if (!hostName.empty()) {
        const bool ip = IsIpAddress(hostName);
        bool named = true;
        if (m_verifyServer && !m_pinnedOnly)
            named = ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(m_connection), hostName.c_str()) == 1
                       : SSL_set1_host(m_connection, hostName.c_str()) == 1;
        // SNI carries DNS names only, never address literals.
        if (named && !ip) named = SSL_set_tlsext_host_name(m_connection, hostName.c_str()) == 1;
        if (!named) {
            SetOpenSslErrorOr2(u"Connect error: cannot use the host name " + Widen(hostName.c_str()));
            FreeConnection();
            return false;
        }
    }
    // A session is resumed only with the server it was made with, under the same trust.
    m_sessionKey.clear();
    if (const unsigned port = PeerPort(socket); port != 0 && !m_trustKey.empty())
        m_sessionKey = m_trustKey + "|" + hostName + "|" + std::to_string(port);
    SSL_set_ex_data(m_connection, ClientIndex(), &m_sessionKey);
    bool resuming = false;
    if (!m_sessionKey.empty()) {
        if (SSL_SESSION* kept = KeptClientSession(m_sessionKey)) {
            resuming = SSL_set_session(m_connection, kept) == 1;
            SSL_SESSION_free(kept);
        }
    }
    SSL_set_connect_state(m_connection);
    const int result = SSL_connect(m_connection);
    if (result >= 1) return true;
    if (resuming) ForgetClientSession(m_sessionKey);
    SetSslError(result, u"SSL connection failed");
    const long verification = SSL_get_verify_result(m_connection);
    if (m_verifyServer && verification != X509_V_OK)
        m_errorText += u": the server's certificate was not accepted (" +
                       Widen(X509_verify_cert_error_string(verification)) + u")";
    FreeConnection();
    return false;
}

bool KesSSL::Accept(Socket socket) {
    if (!m_context) {
        m_errorCode = kErrorGeneral;
        m_errorText = u"Accept error: SSL context uninitialized";
        return false;
    }
    if (!NewConnection(socket)) return false;
    return FinishAccept(SSL_accept(m_connection));
}

bool KesSSL::Accept(Socket socket, win::DWORD timeoutMs) {
    if (!BeginAccept(socket)) return false;
    const auto deadline = std::chrono::steady_clock::now() + win::rt::ScaledDuration(timeoutMs);
    for (;;) {
        const int step = AcceptStep();
        if (step != 0) return step == 1;
        const auto left = deadline - std::chrono::steady_clock::now();
        pollfd fd{static_cast<int>(socket), static_cast<short>(m_wantsRead ? POLLIN : POLLOUT), 0};
        const int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
        if (left <= std::chrono::nanoseconds::zero() || ::poll(&fd, 1, ms) == 0) {
            m_errorCode = kErrorGeneral;
            m_errorText = u"SSL accept failed [handshake timed out]";
            ERR_clear_error();
            return false;
        }
    }
}

bool KesSSL::BeginAccept(Socket socket) {
    m_handshakeLibraryError = 0;
    if (!m_context) {
        m_errorCode = kErrorGeneral;
        m_errorText = u"Accept error: SSL context uninitialized";
        return false;
    }
    return NewConnection(socket);
}

int KesSSL::AcceptStep() {
    if (!m_connection) return -1;
    const int result = SSL_accept(m_connection);
    const int code = result == 1 ? SSL_ERROR_NONE : SSL_get_error(m_connection, result);
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
        m_wantsRead = code == SSL_ERROR_WANT_READ;
        return 0;
    }
    return FinishAccept(result) ? 1 : -1;
}

bool KesSSL::FinishAccept(int result) {
    m_handshakeLibraryError = 0;
    if (result < 1) {
        SetSslError(result, u"SSL accept failed");
        m_handshakeLibraryError = ERR_peek_error();
        for (int i = 0; i < 5; ++i) {
            const unsigned long code = ERR_get_error();
            if (code == 0) break;
            m_errorText += u" [" + LibraryErrorText(code) + u"]";
        }
        ERR_clear_error();
        return false;
    }
    return CheckClientCertificate();
}

// A client certificate, when one was asked for, must be issued to the broker's wildcard name.
// The CN entry itself is compared, never a search in the printed subject, so no other entry
// can pass for it.
bool KesSSL::CheckClientCertificate() {
    X509* peer = SSL_get1_peer_certificate(m_connection);
    if (!peer) return true;
    const std::string domain = GetIdentity().brokerCertificateDomain;
    std::string commonName;
    const bool accepted = CommonName(X509_get_subject_name(peer), commonName) && !domain.empty() &&
                          commonName == "*." + domain;
    X509_free(peer);
    if (accepted) return true;
    m_errorCode = kErrorBadClientCertificate;
    m_errorText = u"KS:SSL routines:SSL3_READ_BYTES:sslv3 alert bad certificate";
    return false;
}

int KesSSL::Read(void* buffer, int size) {
    if (!m_connection) return 0;
    const int result = SSL_read(m_connection, buffer, size);
    if (result < 0) {
        SetSslError(result, u"SSL read failed");
        return -1;
    }
    return result;
}

int KesSSL::Write(const void* bytes, int size) {
    if (!m_connection) return 0;
    const int result = SSL_write(m_connection, bytes, size);
    if (result < 0) {
        SetSslError(result, u"SSL write failed");
        return -1;
    }
    return result;
}

// A non-blocking call's result: the count, 0 while the socket must become ready first, -1 on
// failure (the error kept).
int KesSSL::NonBlockingResult(int result, const char16_t* failure) {
    if (result > 0) return result;
    const int code = SSL_get_error(m_connection, result);
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
        m_wantsRead = code == SSL_ERROR_WANT_READ;
        return 0;
    }
    SetSslError(result, failure);
    ERR_clear_error();
    return -1;
}

int KesSSL::ReadNonBlocking(void* buffer, int size) {
    if (!m_connection) return -1;
    return NonBlockingResult(SSL_read(m_connection, buffer, size), u"SSL read failed");
}

int KesSSL::WriteNonBlocking(const void* bytes, int size) {
    if (!m_connection) return -1;
    return NonBlockingResult(SSL_write(m_connection, bytes, size), u"SSL write failed");
}

bool KesSSL::IsSessionReused() const { return m_connection && SSL_session_reused(m_connection) == 1; }

int KesSSL::PeekNonBlocking() {
    if (!m_connection) return -1;
    if (SSL_pending(m_connection) > 0) return 1;
    char byte = 0;
    const int result = NonBlockingResult(SSL_peek(m_connection, &byte, 1), u"SSL read failed");
    return result > 0 ? 1 : result;
}

int KesSSL::Pending() { return m_connection ? SSL_pending(m_connection) : 0; }

std::string KesSSL::GetCipherName(int index) {
    if (!m_connection) return {};
    const char* name = SSL_get_cipher_list(m_connection, index);
    return name ? name : "";
}

void KesSSL::Shutdown() { FreeConnection(); }

bool KesSSL::SetCipherList(const char* cipherList) {
    if (!m_context) {
        SetOpenSslErrorOr2(u"KesSSL:set_cipher_list:");
        return false;
    }
    ERR_clear_error();
    if (SSL_CTX_set_cipher_list(m_context.get(), cipherList ? cipherList : "") != 1) {
        SetOpenSslError(u"KesSSL:set_cipher_list:");
        return false;
    }
    return true;
}

namespace {
// Armed by each listener start: the warning belongs to the listener, not to every server context
// (the agent's TLS set-up at start makes one before its listener exists).
std::atomic<bool> g_bundleWarningArmed{false};
}  // namespace

void KesSSL::RearmClientBundleWarning() { g_bundleWarningArmed = true; }

namespace {
void WarnOfNoBundle(const std::u16string& bundle) {
    if (g_bundleWarningArmed.exchange(false))
        Log::Wrn(u"No client certificate bundle '{}': client certificates are not requested and "
                 u"clients are not authenticated",
                 bundle);
}

// What a server context is made from; a shared one is used while these stay the same.
struct ServerContextInputs {
    std::string cipherList;
    std::shared_ptr<X509> certificate;  // by identity: the shared context holds it
    std::shared_ptr<EVP_PKEY> key;
    std::u16string bundle;
    bool bundlePresent = false;
    std::uintmax_t bundleSize = 0;
    fs::file_time_type bundleTime{};
    bool operator==(const ServerContextInputs&) const = default;
};

struct SharedServerContext {
    std::mutex lock;
    ServerContextInputs inputs;
    std::shared_ptr<SSL_CTX> context;
};

SharedServerContext& SharedServerState() {
    static SharedServerContext* shared = new SharedServerContext;  // outlives every static that uses TLS
    return *shared;
}

void TakeServerCertificate(ServerContextInputs& inputs) {
    ProcessState& state = State();
    std::lock_guard lock(state.certificateLock);
    inputs.certificate = state.serverCertificate;
    inputs.key = state.serverKey;
}

// Throws, as the server context's set-up does, for a bundle status that cannot be read.
ServerContextInputs CurrentServerInputs(const char* cipherList) {
    ServerContextInputs inputs;
    inputs.cipherList = cipherList ? cipherList : "";
    TakeServerCertificate(inputs);
    inputs.bundle = JoinPath(ProgramFolder(), kBundleName);
    const std::string path = win::ToLinuxPath(inputs.bundle);
    if (!path.empty() && fs::exists(fs::status(path))) {
        inputs.bundlePresent = true;
        std::error_code ignored;  // not a file: the set-up fails on it and nothing is shared
        inputs.bundleSize = fs::file_size(path, ignored);
        inputs.bundleTime = fs::last_write_time(path, ignored);
    }
    return inputs;
}
}  // namespace

KesSSL::KesSSL(SharedServer, const char* cipherList) {
    if (!EnsureLibrary()) return;
    SharedServerContext& shared = SharedServerState();
    std::unique_lock lock(shared.lock);
    ServerContextInputs inputs = CurrentServerInputs(cipherList);
    if (shared.context && inputs == shared.inputs) {
        m_context = shared.context;
        lock.unlock();
        if (!inputs.bundlePresent) WarnOfNoBundle(inputs.bundle);
        return;
    }
    if (!NewContext()) return;
    const bool made = InitServerContext();
    if (!SetCipherList(cipherList)) {
        m_context.reset();
        return;
    }
    if (!made) return;
    TakeServerCertificate(inputs);  // made or loaded just now when there was none
    shared.inputs = std::move(inputs);
    shared.context = m_context;
}

namespace {
// ---- What makes the agent's handshakes cheap: its own key-exchange groups and resumption ----

// X25519 costs a fraction of the NIST curves; P-384 stays for peers that offer nothing else.
constexpr const char* kServerGroups = "X25519:P-256:P-384";
constexpr const char* kCheapGroups = "X25519:P-256";
constexpr std::uint16_t kGroupX25519 = 0x001d, kGroupP256 = 0x0017;
constexpr std::uint16_t kVersionTls13 = 0x0304;
// Every server context of the process shares one cache, so the context wording ties a session
// to this listener rather than to one context.
constexpr unsigned char kSessionContext[] = "KestrovaAgent";
constexpr long kSessionLifetimeSeconds = 7200;
constexpr std::size_t kMaxCachedSessions = 4096;
// A ticket key encrypts for this long (platform ticks, which a suspended machine does not stop)
// and is accepted for as long again.
constexpr win::ULONGLONG kTicketKeyLifetimeMs = 3600 * 1000;

struct TicketKey {
    unsigned char name[16];
    unsigned char aes[32];
    unsigned char hmac[32];
    win::ULONGLONG made = 0;
};

// The ticket keys of the process: made with the first server context, held in memory only,
// replaced after their lifetime; the one before stays readable for tickets it issued.
struct TicketKeys {
    std::mutex lock;
    bool made = false;
    TicketKey current{};
    TicketKey previous{};
    bool havePrevious = false;
};

TicketKeys& Tickets() {
    static TicketKeys* const keys = new TicketKeys;  // used by handshakes until the process ends
    return *keys;
}

bool MakeTicketKey(TicketKey& key) {
    key.made = win::GetTickCount64();
    return RAND_priv_bytes(key.name, sizeof key.name) == 1 && RAND_priv_bytes(key.aes, sizeof key.aes) == 1 &&
           RAND_priv_bytes(key.hmac, sizeof key.hmac) == 1;
}

bool PrepareTicketKeys() {
    TicketKeys& keys = Tickets();
    std::lock_guard lock(keys.lock);
    if (keys.made) return true;
    keys.made = MakeTicketKey(keys.current);
    return keys.made;
}

bool SetTicketMac(EVP_MAC_CTX* mac, unsigned char* key, std::size_t length) {
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, key, length),
                           OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
    return EVP_MAC_CTX_set_params(mac, params) == 1;
}

// OpenSSL's ticket callback: 1 with the keys set, 2 for a ticket to be renewed (made with the
// previous key), 0 for a ticket of no key we hold (a full handshake follows), -1 on failure.
int TicketKeyCallback(SSL*, unsigned char name[16], unsigned char* iv, EVP_CIPHER_CTX* cipher, EVP_MAC_CTX* mac,
                      int encrypt) {
    TicketKeys& keys = Tickets();
    std::lock_guard lock(keys.lock);
    if (!keys.made) return encrypt ? -1 : 0;
    const win::ULONGLONG now = win::GetTickCount64();
    // Looked at when a ticket is read too: a resumed TLS 1.3 session gets a new ticket only when
    // its old one is to be renewed.
    if (now - keys.current.made >= kTicketKeyLifetimeMs) {
        TicketKey next{};
        if (MakeTicketKey(next)) {
            keys.previous = keys.current;
            keys.havePrevious = true;
            keys.current = next;
        }
        OPENSSL_cleanse(&next, sizeof next);
    }
    if (encrypt) {
        TicketKey& key = keys.current;
        if (RAND_bytes(iv, 16) != 1) return -1;
        std::memcpy(name, key.name, sizeof key.name);
        if (EVP_EncryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key.aes, iv) != 1) return -1;
        return SetTicketMac(mac, key.hmac, sizeof key.hmac) ? 1 : -1;
    }
    TicketKey* key = nullptr;
    if (std::memcmp(name, keys.current.name, sizeof keys.current.name) == 0) {
        key = &keys.current;
    } else if (keys.havePrevious && std::memcmp(name, keys.previous.name, sizeof keys.previous.name) == 0 &&
               now - keys.previous.made < 2 * kTicketKeyLifetimeMs) {
        key = &keys.previous;
    }
    if (!key) return 0;
    if (!SetTicketMac(mac, key->hmac, sizeof key->hmac)) return -1;
    if (EVP_DecryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key->aes, iv) != 1) return -1;
    return key == &keys.current ? 1 : 2;
}

// TLS 1.2 sessions by their ID, for every server context of the process (each accepted
// connection has a context of its own), oldest dropped first past the bound.
struct SessionCache {
    std::mutex lock;
    std::list<std::pair<std::string, SSL_SESSION*>> order;  // oldest first
    std::unordered_map<std::string, std::list<std::pair<std::string, SSL_SESSION*>>::iterator> byId;

    void EraseLocked(std::list<std::pair<std::string, SSL_SESSION*>>::iterator at) {
        SSL_SESSION_free(at->second);
        byId.erase(at->first);
        order.erase(at);
    }
};

SessionCache& Sessions() {
    static SessionCache* const cache = new SessionCache;
    return *cache;
}

std::string SessionKey(const unsigned char* id, unsigned int length) {
    return std::string(reinterpret_cast<const char*>(id), length);
}

// Keeps the session (OpenSSL gave us a reference); TLS 1.3 sessions live in their tickets.
int CacheSession(SSL*, SSL_SESSION* session) {
    if (SSL_SESSION_get_protocol_version(session) >= TLS1_3_VERSION) return 0;
    unsigned int length = 0;
    const unsigned char* id = SSL_SESSION_get_id(session, &length);
    if (length == 0) return 0;
    SessionCache& cache = Sessions();
    std::lock_guard lock(cache.lock);
    const std::string key = SessionKey(id, length);
    if (const auto found = cache.byId.find(key); found != cache.byId.end()) cache.EraseLocked(found->second);
    cache.order.emplace_back(key, session);
    cache.byId[key] = std::prev(cache.order.end());
    while (cache.order.size() > kMaxCachedSessions) cache.EraseLocked(cache.order.begin());
    return 1;
}

SSL_SESSION* FindSession(SSL*, const unsigned char* id, int length, int* copy) {
    *copy = 0;
    if (length <= 0) return nullptr;
    SessionCache& cache = Sessions();
    std::lock_guard lock(cache.lock);
    const auto found = cache.byId.find(SessionKey(id, static_cast<unsigned int>(length)));
    if (found == cache.byId.end()) return nullptr;
    SSL_SESSION* session = found->second->second;
    if (std::time(nullptr) >= static_cast<std::time_t>(SSL_SESSION_get_time(session) + SSL_SESSION_get_timeout(session))) {
        cache.EraseLocked(found->second);
        return nullptr;
    }
    *copy = 1;  // the library takes a reference of its own
    return session;
}

void ForgetSession(SSL_CTX*, SSL_SESSION* session) {
    unsigned int length = 0;
    const unsigned char* id = SSL_SESSION_get_id(session, &length);
    SessionCache& cache = Sessions();
    std::lock_guard lock(cache.lock);
    const auto found = cache.byId.find(SessionKey(id, length));
    if (found != cache.byId.end() && found->second->second == session) cache.EraseLocked(found->second);
}

bool ListHas(const unsigned char* data, std::size_t length, std::uint16_t value) {
    for (std::size_t i = 0; i + 1 < length; i += 2)
        if (((data[i] << 8) | data[i + 1]) == value) return true;
    return false;
}

// Looks at what the client offers before anything is chosen: a client without TLS 1.3 resumes
// by session ID (tickets are TLS 1.3's), and a TLS 1.3 client that can do a cheap group but sent
// its key share for P-384 is asked for the cheap one instead.
int ClientHelloCallback(SSL* ssl, int*, void*) {
    const unsigned char* data = nullptr;
    std::size_t length = 0;
    const bool tls13 = SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_supported_versions, &data, &length) == 1 &&
                       length >= 1 && ListHas(data + 1, std::min<std::size_t>(data[0], length - 1), kVersionTls13);
    if (!tls13) {
        SSL_set_options(ssl, SSL_OP_NO_TICKET);
        return SSL_CLIENT_HELLO_SUCCESS;
    }
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_supported_groups, &data, &length) != 1 || length < 2)
        return SSL_CLIENT_HELLO_SUCCESS;
    const std::size_t listLength = std::min<std::size_t>((data[0] << 8) | data[1], length - 2);
    if (!ListHas(data + 2, listLength, kGroupX25519) && !ListHas(data + 2, listLength, kGroupP256))
        return SSL_CLIENT_HELLO_SUCCESS;
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_key_share, &data, &length) != 1 || length < 2)
        return SSL_CLIENT_HELLO_SUCCESS;
    for (std::size_t at = 2; at + 4 <= length;) {
        const std::uint16_t group = static_cast<std::uint16_t>((data[at] << 8) | data[at + 1]);
        if (group == kGroupX25519 || group == kGroupP256) return SSL_CLIENT_HELLO_SUCCESS;
        at += 4 + static_cast<std::size_t>((data[at + 2] << 8) | data[at + 3]);
    }
    SSL_set1_groups_list(ssl, kCheapGroups);
    return SSL_CLIENT_HELLO_SUCCESS;
}

// The handshake settings of a server context: groups, tickets and the session cache.
bool ConfigureServerHandshake(SSL_CTX* context) {
    if (SSL_CTX_set1_groups_list(context, kServerGroups) != 1) return false;
    if (SSL_CTX_set_session_id_context(context, kSessionContext, sizeof kSessionContext - 1) != 1) return false;
    if (!PrepareTicketKeys()) return false;
    SSL_CTX_set_tlsext_ticket_key_evp_cb(context, TicketKeyCallback);
    SSL_CTX_set_num_tickets(context, 1);
    SSL_CTX_set_timeout(context, kSessionLifetimeSeconds);
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_SERVER | SSL_SESS_CACHE_NO_INTERNAL);
    SSL_CTX_sess_set_new_cb(context, CacheSession);
    SSL_CTX_sess_set_get_cb(context, FindSession);
    SSL_CTX_sess_set_remove_cb(context, ForgetSession);
    SSL_CTX_set_client_hello_cb(context, ClientHelloCallback, nullptr);
    return true;
}
}  // namespace

bool KesSSL::InitServerContext() {
    if (!UseServerCertificate()) return false;
    ERR_clear_error();
    if (SSL_CTX_check_private_key(m_context.get()) != 1) {
        SetOpenSslError(u"KesSSL:private_key:");
        return false;
    }
    SSL_CTX_set_options(m_context.get(), SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1);
    ERR_clear_error();
    if (!ConfigureServerHandshake(m_context.get())) {
        SetOpenSslErrorOr2(u"KesSSL:handshake_settings:");
        m_context.reset();  // no half-configured server
        return false;
    }

    const std::u16string folder = ProgramFolder();
    const std::u16string bundle = JoinPath(folder, kBundleName);
    const std::string bundlePath = win::ToLinuxPath(bundle);
    const std::string folderPath = win::ToLinuxPath(folder);
    // Throws for a status that cannot be read; a missing file is not an error.
    if (bundlePath.empty() || !fs::exists(fs::status(bundlePath))) {
        WarnOfNoBundle(bundle);
        return true;
    }
    SSL_CTX_set_verify(m_context.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    if (SSL_CTX_load_verify_locations(m_context.get(), bundlePath.c_str(),
                                      folderPath.empty() ? nullptr : folderPath.c_str()) != 1) {
        SetOpenSslError(u"KesSSL:verify_locations:");
        return false;
    }
    return true;
}

bool KesSSL::UseServerCertificate() {
    ProcessState& state = State();
    std::lock_guard lock(state.certificateLock);
    if (!state.serverCertificate) {
        if (!LoadPemFiles()) {
            if (!GenerateKey()) {
                Log::Err(u"Unable to generate key, '{}': '{}'", m_errorCode, m_errorText);
                return false;
            }
            if (!GenerateCertificate(state.serverKey.get())) {
                Log::Err(u"Unable to generate X509, '{}': '{}'", m_errorCode, m_errorText);
                state.serverKey.reset();
                return false;
            }
            Log::Dig(u"Generated X509 certificate");
        }
    }
    if (!state.serverKey || !m_context) return false;
    ERR_clear_error();
    if (SSL_CTX_use_certificate(m_context.get(), state.serverCertificate.get()) != 1 ||
        SSL_CTX_use_PrivateKey(m_context.get(), state.serverKey.get()) != 1) {
        SetOpenSslErrorOr2(u"KesSSL:use_certificate:");
        return false;
    }
    return true;
}

bool KesSSL::GenerateKeyAndCertificate() {
    ProcessState& state = State();
    std::lock_guard lock(state.certificateLock);
    if (!GenerateKey()) {
        Log::Err(u"Unable to generate key, '{}': '{}'", m_errorCode, m_errorText);
        return false;
    }
    if (!GenerateCertificate(state.serverKey.get())) {
        Log::Err(u"Unable to generate X509, '{}': '{}'", m_errorCode, m_errorText);
        state.serverKey.reset();
        return false;
    }
    Log::Dig(u"Generated X509 certificate");
    return true;
}

bool KesSSL::LoadPemFiles() {
    ProcessState& state = State();
    std::lock_guard lock(state.certificateLock);
    const std::string folder = win::ToLinuxPath(m_certificateFolder);
    if (m_certificateFolder.empty() || folder.empty()) return false;
    // Throws for a status that cannot be read; a missing folder is simply no PEM file.
    if (!fs::is_directory(fs::status(folder))) return false;

    // A folder that cannot be listed holds no usable PEM file.
    std::u16string path;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::error_code ignored;
        if (it->is_regular_file(ignored) && it->path().extension() == ".pem") {
            path = JoinPath(m_certificateFolder, win::Utf8ToUtf16(it->path().filename().string()));
            break;
        }
    }
    if (path.empty()) return false;

    Log::Dig(u"Found PEM file '{}'", path);
    const bool keyRead = ReadPrivateKeyFile(path);
    if (keyRead && ReadCertificateFile(path)) {
        Log::Dig(u"Loaded certificate and key from '{}'", path);
        return true;
    }
    if (keyRead) state.serverKey.reset();  // no key without its certificate
    Log::Err(u"Unable to load key from '{}', '{}': '{}'", path, m_errorCode, m_errorText);
    return false;
}

namespace {
// The whole file as a memory stream; null when the file cannot be read.
std::shared_ptr<BIO> OpenFileStream(const std::u16string& path, std::string& contents) {
    try {
        contents = ReadFileContents(path, true);
    } catch (const std::exception&) {
        return nullptr;
    }
    BIO* bio = BIO_new_mem_buf(contents.data(), static_cast<int>(contents.size()));
    return bio ? std::shared_ptr<BIO>(bio, BIO_free) : nullptr;
}
}  // namespace

// Reads one PEM object of the file under the certificate lock; `read` takes it from the stream
// and keeps it, or answers false. The file's bytes are wiped either way.
bool KesSSL::ReadPemFile(const std::u16string& path, const std::function<bool(BIO*)>& read,
                         const char16_t* failure) {
    ProcessState& state = State();
    std::lock_guard lock(state.certificateLock);
    ERR_clear_error();
    std::string contents;
    std::shared_ptr<BIO> bio = OpenFileStream(path, contents);
    bool done = false;
    if (!bio) {
        SetOpenSslErrorOr2(u"Unable to create BIO");
    } else if (read(bio.get())) {
        done = true;
    } else {
        SetOpenSslErrorOr2(failure);
    }
    OPENSSL_cleanse(contents.data(), contents.size());
    return done;
}

bool KesSSL::ReadPrivateKeyFile(const std::u16string& path) {
    return ReadPemFile(
        path,
        [](BIO* bio) {
            EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
            if (key) State().serverKey = OwnKey(key);
            return key != nullptr;
        },
        u"Unable to read private keyO");
}

bool KesSSL::ReadCertificateFile(const std::u16string& path) {
    return ReadPemFile(
        path,
        [](BIO* bio) {
            X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
            if (certificate) State().serverCertificate = OwnCertificate(certificate);
            return certificate != nullptr;
        },
        u"Unable to read X509 certificate");
}

bool KesSSL::GenerateKey() {
    ProcessState& state = State();
    std::lock_guard lock(state.certificateLock);
    ERR_clear_error();
    state.serverKey = OwnKey(EVP_RSA_gen(2048));  // public exponent 65537
    if (state.serverKey) return true;
    SetOpenSslErrorOr2(u"'RSA_generate_key_ex','EVP_PKEY_assign' failed");
    return false;
}

bool KesSSL::MakeSerial(ASN1_INTEGER* serial) {
    BIGNUM* number = BN_new();
    if (!number) return false;
    const bool made = BN_rand(number, kSerialBits, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
                      BN_to_ASN1_INTEGER(number, serial) != nullptr;
    BN_free(number);
    return made;
}

bool KesSSL::AddExtension(X509* certificate, int extensionId, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, extensionId, value);
    if (!extension) return false;
    const bool added = X509_add_ext(certificate, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return added;
}

bool KesSSL::GenerateCertificate(EVP_PKEY* key) {
    ProcessState& state = State();
    std::lock_guard lock(state.certificateLock);
    ERR_clear_error();
    std::shared_ptr<X509> certificate = OwnCertificate(X509_new());
    if (!certificate) {
        SetOpenSslErrorOr2(u"'X509_new' failed");
        return false;
    }
    X509* x = certificate.get();
    if (X509_set_version(x, 2) != 1) {
        SetOpenSslErrorOr2(u"'X509_set_version' failed");
        return false;
    }
    if (!MakeSerial(X509_get_serialNumber(x))) ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), kCertificateLifetimeSeconds);
    if (!key || X509_set_pubkey(x, key) != 1) {
        SetOpenSslErrorOr2(u"'X509_set_pubkey' failed");
        return false;
    }
    X509_NAME* subject = X509_get_subject_name(x);
    const KesSSLIdentity& identity = state.identity;
    const std::pair<const char*, const std::string*> entries[] = {
        {"ST", &identity.state},
        {"L", &identity.locality},
        {"O", &identity.organisationName},
        {"OU", &identity.organisationalName},
        {"CN", &identity.organisationalName},
    };
    bool named = subject && X509_NAME_add_entry_by_txt(subject, "C", MBSTRING_ASC,
                                                        reinterpret_cast<const unsigned char*>("US"), -1, -1, 0) == 1;
    for (const auto& [field, value] : entries)
        named = named && X509_NAME_add_entry_by_txt(subject, field, MBSTRING_ASC,
                                                    reinterpret_cast<const unsigned char*>(value->c_str()),
                                                    -1, -1, 0) == 1;
    if (!named) {
        SetOpenSslErrorOr2(u"'X509_get_subject_name' failed");
        return false;
    }
    if (X509_set_issuer_name(x, subject) != 1) {
        SetOpenSslErrorOr2(u"'X509_set_issuer_name' failed");
        return false;
    }
    if (!AddExtension(x, NID_basic_constraints, "critical,CA:FALSE")) {
        SetOpenSslErrorOr2(u"'Can't add X509v3 extension");
        return false;
    }
    if (X509_sign(x, key, EVP_sha256()) <= 0) {
        SetOpenSslErrorOr2(u"'X509_sign' failed");
        return false;
    }
    state.serverCertificate = std::move(certificate);
    return true;
}

void KesSSL::SetOpenSslError(const std::u16string& prefix) {
    const unsigned long code = ERR_get_error();
    m_errorCode = static_cast<std::int64_t>(code);
    m_errorText = prefix + u"[" + LibraryErrorText(code) + u"]";
    ERR_clear_error();
}

void KesSSL::SetOpenSslErrorOr2(const std::u16string& prefix) {
    SetOpenSslError(prefix);
    if (m_errorCode == 0) m_errorCode = kErrorNoLibraryError;
}

void KesSSL::SetSslError(int result, const std::u16string& text) {
    // Taken first: later calls may overwrite errno.
    const int socketError = errno;
    const int code = m_connection ? SSL_get_error(m_connection, result) : SSL_ERROR_SSL;
    m_errorCode = code;
    if (code == SSL_ERROR_NONE) return;
    if (code == SSL_ERROR_SYSCALL) {
        // OpenSSL works on the POSIX descriptor itself, so the socket error is errno here.
        m_errorText = text + u" (errno: " + win::Utf8ToUtf16(std::to_string(socketError)) + u")";
        return;
    }
    m_errorText = text;
}

bool KesSSL::Crypt(bool encrypt, std::span<const win::BYTE> input, std::span<const win::BYTE> key,
                   std::span<const win::BYTE> iv, std::vector<win::BYTE>& out) {
    ERR_clear_error();
    // Never read past the caller's key or IV.
    if (key.size() < kBlowfishKeyBytes || iv.size() < kBlowfishIvBytes || input.size() > INT_MAX - 32) {
        SetOpenSslErrorOr2(u"Blowfish needs a 16-byte key, an 8-byte IV and less than 2 GB of data");
        return false;
    }
    // One cipher context per thread and direction, keyed once: Blowfish's key schedule costs far
    // more than a token's few blocks, so a call with the same key only sets the IV again.
    struct KeyedContext {
        std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context{EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free};
        bool keyed = false;
        win::BYTE key[kBlowfishKeyBytes] = {};
        ~KeyedContext() { OPENSSL_cleanse(key, sizeof key); }
    };
    thread_local KeyedContext contexts[2];
    KeyedContext& kept = contexts[encrypt ? 1 : 0];
    EVP_CIPHER_CTX* context = kept.context.get();
    if (!context) {
        SetOpenSslErrorOr2(u"Failed to call EVP_CIPHER_CTX_new()");
        return false;
    }
    const bool sameKey = kept.keyed && CRYPTO_memcmp(kept.key, key.data(), kBlowfishKeyBytes) == 0;
    out.assign(input.size() + 32, 0);
    int produced = 0;
    int last = 0;
    const bool initialised =
        sameKey ? EVP_CipherInit_ex(context, nullptr, nullptr, nullptr, iv.data(), encrypt ? 1 : 0) == 1
                : EVP_CipherInit_ex(context, Blowfish(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0) == 1;
    if (initialised && !sameKey) {
        std::memcpy(kept.key, key.data(), kBlowfishKeyBytes);
        kept.keyed = true;
    }
    const bool done =
        initialised &&
        EVP_CipherUpdate(context, out.data(), &produced, input.data(), static_cast<int>(input.size())) == 1 &&
        EVP_CipherFinal_ex(context, out.data() + produced, &last) == 1;
    if (!done) {
        // Started afresh next time.
        EVP_CIPHER_CTX_reset(context);
        OPENSSL_cleanse(kept.key, sizeof kept.key);
        kept.keyed = false;
    }
    if (!done) {
        // What was decrypted before a bad final block may be secret.
        OPENSSL_cleanse(out.data(), out.size());
        out.clear();
        SetOpenSslError(u"");
        return false;
    }
    out.resize(static_cast<std::size_t>(produced + last));
    return true;
}

bool KesSSL::Encrypt(std::span<const win::BYTE> plaintext, std::span<const win::BYTE> key,
                     std::span<const win::BYTE> iv, std::vector<win::BYTE>& out) {
    return Crypt(true, plaintext, key, iv, out);
}

bool KesSSL::Decrypt(std::span<const win::BYTE> ciphertext, std::span<const win::BYTE> key,
                     std::span<const win::BYTE> iv, std::vector<win::BYTE>& out) {
    return Crypt(false, ciphertext, key, iv, out);
}

std::shared_ptr<EVP_PKEY> KesSSL::ParsePublicKey(const char* publicKeyPem) {
    if (!publicKeyPem) return nullptr;
    std::shared_ptr<BIO> bio(BIO_new_mem_buf(publicKeyPem, -1), [](BIO* b) { BIO_free(b); });
    if (!bio) return nullptr;
    // Only RSA keys are taken, as the broker signs with RSA.
    std::shared_ptr<EVP_PKEY> key = OwnKey(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    if (!key || !EVP_PKEY_is_a(key.get(), "RSA")) return nullptr;
    return key;
}

bool KesSSL::VerifySignature(std::span<const win::BYTE> data, const char* publicKeyPem,
                             std::span<const win::BYTE> signature) {
    ERR_clear_error();
    if (!publicKeyPem) {
        SetOpenSslErrorOr2(u"BIO_new_mem_buf() failed");
        return false;
    }
    const std::shared_ptr<EVP_PKEY> key = ParsePublicKey(publicKeyPem);
    if (!key) {
        SetOpenSslErrorOr2(u"PEM_read_bio_RSA_PUBKEY() failed");
        return false;
    }
    return VerifySignature(data, key.get(), signature);
}

bool KesSSL::VerifySignature(std::span<const win::BYTE> data, EVP_PKEY* publicKey,
                             std::span<const win::BYTE> signature) {
    ERR_clear_error();
    if (!publicKey) {
        SetOpenSslErrorOr2(u"PEM_read_bio_RSA_PUBKEY() failed");
        return false;
    }
    // The digest in one pass, then the key's own check of it. Each thread keeps the check set up
    // for the last key it used (the context holds a reference to that key, so a key at the same
    // address is that key), which spares a set-up per call.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestSize = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &digestSize, Sha256(), nullptr) != 1) {
        SetOpenSslErrorOr2(u"EVP_DigestVerifyUpdate() failed");
        return false;
    }
    thread_local std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> check(nullptr, EVP_PKEY_CTX_free);
    thread_local const EVP_PKEY* checkKey = nullptr;
    if (!check || checkKey != publicKey) {
        check.reset();
        checkKey = nullptr;
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> made(EVP_PKEY_CTX_new(publicKey, nullptr),
                                                                         EVP_PKEY_CTX_free);
        if (!made || EVP_PKEY_verify_init(made.get()) != 1 || EVP_PKEY_CTX_set_signature_md(made.get(), Sha256()) != 1) {
            SetOpenSslErrorOr2(u"EVP_DigestVerifyInit() failed");
            return false;
        }
        check = std::move(made);
        checkKey = publicKey;
    }
    const int result = EVP_PKEY_verify(check.get(), signature.data(), signature.size(), digest, digestSize);
    if (result == 1) return true;
    if (result == 0) {
        ERR_clear_error();
        m_errorCode = kErrorGeneral;
        m_errorText = u"Signature is invalid";
        return false;
    }
    SetOpenSslErrorOr2(u"EVP_DigestVerifyFinal() failed");
    return false;
}

std::string KesSSL::GetServerCertificatePem() {
    ProcessState& state = State();
    std::lock_guard lock(state.certificateLock);
    if (!state.serverCertificate) return {};
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio || PEM_write_bio_X509(bio.get(), state.serverCertificate.get()) != 1) {
        ERR_clear_error();
        return {};
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

namespace test {
void ResetServerCertificate() {
    SharedServerContext& shared = SharedServerState();
    std::lock_guard sharedLock(shared.lock);  // before the certificate's, as server objects take them
    shared.context.reset();
    shared.inputs = ServerContextInputs();
    ProcessState& state = State();
    std::lock_guard lock(state.certificateLock);
    state.serverKey.reset();
    state.serverCertificate.reset();
    state.identity = KesSSLIdentity();
}
}  // namespace test

}  // namespace kes
