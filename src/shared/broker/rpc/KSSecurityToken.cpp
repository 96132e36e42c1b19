/*
 * Loads the shared message secrets and uses them to make and check request tokens and to encrypt
 * passwords. An outgoing token is the prefix, the identifier last received from the peer and a new
 * GUID, encrypted. For an incoming one, DecryptSecurityToken yields the raw token bytes, which
 * VerifyTokenSignature checks against the stored keys, and the plaintext. CheckSecurityToken
 * decrypts once more, compares the prefix and stores the identifier that the next token to that
 * peer will carry; it looks at no signature. The switch, identifiers and cached secrets live in
 * one TokenState, whose mutex is not recursive, so code holding it must not call Secrets or
 * KSGetPeerIdentifier.
 */
#include "shared/broker/rpc/KSSecurityToken.h"

#include "platform/rt/Root.h"
#include "platform/rt/WinError.h"
#include "platform/text/Text.h"
#include "shared/broker/rpc/KSPublicKeyStore.h"
#include "shared/broker/rpc/KSRpcArgs.h"
#include "shared/broker/rpc/KSRpcText.h"
#include "shared/broker/transport/KesSSL.h"
#include "shared/foundation/KSIdentifiers.h"
#include "shared/logging/Log.h"

#include <openssl/crypto.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace {

constexpr std::size_t kPrefixLength = 32;
constexpr std::size_t kKeyLength = 16;
// One Blowfish block, the cipher the tests use to decrypt the result with the openssl tool.
constexpr std::size_t kIvLength = 8;
// The upper bound on what is kept from a received token after its prefix; a shorter rest is kept
// as it is.
constexpr std::size_t kIdentifierLength = 32;
constexpr std::size_t kMaxSecretsBytes = 64 * 1024;
// Includes the terminating null, so up to 1023 bytes of UTF-8 fit; a longer password takes the
// code page path in KSEncryptPassword.
constexpr int kPasswordBufferBytes = 1024;

// The bytes are overwritten before clear(), which by itself just resets the length and leaves them
// in memory. OPENSSL_cleanse is used because the compiler may drop a plain memset on data that is
// not read again.
void Wipe(std::string& text) {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

void Wipe(std::vector<win::BYTE>& bytes) {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
    bytes.clear();
}

// The process-wide token state. Request threads check tokens while others add them, so the
// identifiers are read and replaced under the lock, one per peer address.
struct TokenState {
    // Atomic, so that the switch can be tested at the head of the token functions without taking
    // the lock.
    std::atomic<bool> on{false};
    std::mutex lock;
    std::map<std::string, std::string> identifiers;  // peer address -> identifier
    std::string lastIdentifier;                       // from whichever peer came last
    // Shared, so that a caller can go on using the secrets after a root change has reset this
    // pointer. They are wiped when the last holder lets go.
    std::shared_ptr<const KSMessageSecrets> secrets;  // loaded once per platform root
};

// A function-local static is built on first use, and the language makes that safe when several
// threads arrive at once.
TokenState& State() {
    static TokenState state;
    return state;
}

std::string NewGuidText() {
    std::string text;
    KSCreateGuidStringA(text);
    return text;
}

// True for an empty text as well; the length test in ParseSecrets is what refuses a missing value.
bool IsUpperHex(const std::string& text) {
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

// Accepts 0x20 to 0x7E. Bytes from 0x80 up are refused whether char is signed (they are negative,
// below 0x20) or unsigned (above 0x7E).
bool IsAscii(const std::string& text) {
    for (char c : text)
        if (c < 0x20 || c > 0x7E) return false;
    return true;
}

// The setting as callers and the log's readers know it; the file's path stays in the log at DIG,
// never in a text a caller of the agent gets.
constexpr const char* kSecretsSetting = "message-secrets";

// Builds the text callers get and logs the path separately. With "cannot open" and the detail "No
// such file or directory" it reads: Message secrets are not available: cannot open the setting
// 'message-secrets': No such file or directory. A null detail leaves out the colon too.
CKSString Reason(const char* what, const std::string& path, const char* detail = nullptr) {
    kes::Log::Dig(u"Message secrets: the setting '{}' is the file '{}'", kSecretsSetting, path.c_str());
    CKSString text;
    text.Format(u"Message secrets are not available: %hs the setting '%hs'%hs%hs", what, kSecretsSetting,
                detail ? ": " : "", detail ? detail : "");
    return text;
}

// Fills `out` line by line and validates at the end, so after a false return `out` may be partly
// filled and must be discarded. A name given twice keeps its last value.
bool ParseSecrets(const std::string& content, KSMessageSecrets& out, std::string& problem) {
    std::map<std::string, std::string*> fields = {
        {"token_prefix", &out.tokenPrefix},       {"token_key", &out.tokenKey},
        {"token_iv", &out.tokenIv},               {"password_prefix", &out.passwordPrefix},
        {"password_key", &out.passwordKey},       {"password_iv", &out.passwordIv},
    };
    std::size_t start = 0;
    while (start < content.size()) {
        std::size_t end = content.find('\n', start);
        // The last line may lack its newline; `start` then moves past the end and the loop stops.
        if (end == std::string::npos) end = content.size();
        std::string line = content.substr(start, end - start);
        start = end + 1;
        // Accepts files with CRLF line ends; a carriage return left in place would make the value
        // one character too long.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') {
            Wipe(line);
            continue;
        }
        // Splits at the first '=', so a value may contain further ones. Nothing is trimmed: a
        // space before the '=' makes the name unknown, and one after it belongs to the value.
        const std::size_t equals = line.find('=');
        const std::string name = equals == std::string::npos ? line : line.substr(0, equals);
        auto field = fields.find(name);
        if (equals == std::string::npos || field == fields.end()) {
            // `name` is a copy of its own, so it can still be quoted after the line has been
            // wiped.
            Wipe(line);
            problem = "unknown line '" + name.substr(0, 40) + "'";
            return false;
        }
        *field->second = line.substr(equals + 1);
        Wipe(line);
    }
    // The rules refer to the fields of `out`, so they see what the loop has just stored. A field
    // with no line in the file is still empty, assuming a fresh `out`, and fails on its length.
    struct Rule {
        const char* name;
        const std::string& value;
        std::size_t length;
        bool hex;
    } rules[] = {
        {"token_prefix", out.tokenPrefix, kPrefixLength, true}, {"token_key", out.tokenKey, kKeyLength, false},
        {"token_iv", out.tokenIv, kIvLength, false},            {"password_prefix", out.passwordPrefix, kPrefixLength, true},
        {"password_key", out.passwordKey, kKeyLength, false},   {"password_iv", out.passwordIv, kIvLength, false},
    };
    for (const Rule& rule : rules) {
        const bool ok = rule.value.size() == rule.length && (rule.hex ? IsUpperHex(rule.value) : IsAscii(rule.value));
        if (!ok) {
            // The hexadecimal message spells out 32, so it has to change together with
            // kPrefixLength.
            problem = std::string(rule.name) + (rule.hex ? " must be 32 upper-case hexadecimal characters"
                                                         : " must be " + std::to_string(rule.length) +
                                                               " ASCII characters");
            return false;
        }
    }
    return true;
}

// Reads the protected file; refuses one that others could read, that anyone but its owner could
// write, or a link. Its group may read it: every session's program needs the secrets as its user.
bool ReadSecretsFile(KSMessageSecrets& out, CKSString& errorText) {
    const std::string path = KSGetMessageSecretsPath();
    // O_NOFOLLOW makes the open fail when the last part of the path is a link, and O_CLOEXEC keeps
    // the descriptor out of programs started later.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        errorText = Reason("cannot open", path, std::strerror(errno));
        return false;
    }
    struct stat info {};
    // The open descriptor is examined rather than the path, so the file checked is the file read.
    // The mask 037 covers group write and execute and all rights of others: 0640 & 037 is 0 and
    // passes, 0644 leaves 04 and 0660 leaves 020, so both are refused.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || (info.st_mode & 037) != 0) {
        ::close(fd);
        errorText = Reason("refusing", path, "it must be a file readable by its owner and group only (mode 0600 or 0640)");
        return false;
    }
    std::string content;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal interrupted the read before it delivered data; the read is repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
        // Stops a huge file from being taken in whole. The excess of at most one buffer stays in
        // `content`, and the size test below recognises it.
        if (content.size() > kMaxSecretsBytes) break;
    }
    OPENSSL_cleanse(buffer, sizeof buffer);
    ::close(fd);
    std::string problem;
    // An oversized file skips the parser, which leaves `problem` empty; that is how the message
    // below comes to say "too large".
    const bool parsed = content.size() <= kMaxSecretsBytes && ParseSecrets(content, out, problem);
    Wipe(content);
    if (!parsed) {
        errorText = Reason("invalid value in", path, problem.empty() ? "too large" : problem.c_str());
        return false;
    }
    return true;
}

// Returns the cached secrets or loads them, and null with a reason on failure. A failure is not
// cached, so a corrected file is picked up by the next call. The lock is held while reading, so
// threads arriving together wait for one load.
std::shared_ptr<const KSMessageSecrets> Secrets(CKSString& errorText) {
    TokenState& state = State();
    // Registered outside the state lock: the root's own lock is taken around the reset.
    static std::once_flag registered;
    std::call_once(registered, [] {
        win::test::OnRootChanged([] {
            std::lock_guard inner(State().lock);
            State().secrets.reset();
        });
    });
    std::lock_guard lock(state.lock);
    if (state.secrets) return state.secrets;
    auto loaded = std::make_shared<KSMessageSecrets>();
    if (!ReadSecretsFile(*loaded, errorText)) return nullptr;
    state.secrets = loaded;
    return loaded;
}

// A view without a copy: the text must outlive the span and stay unchanged while it is in use.
std::span<const win::BYTE> Bytes(const std::string& text) {
    return {reinterpret_cast<const win::BYTE*>(text.data()), text.size()};
}

CKSString SslText(const kes::KesSSL& ssl) { return CKSString(ssl.GetErrorText()); }

}  // namespace

// Also covers a load that failed halfway, since the partly filled object is destroyed when Secrets
// returns null.
KSMessageSecrets::~KSMessageSecrets() {
    for (std::string* text : {&tokenPrefix, &tokenKey, &tokenIv, &passwordPrefix, &passwordKey, &passwordIv})
        Wipe(*text);
}

void KSSetSecurityTokenSwitch(bool on) { State().on.store(on); }

bool KSGetSecurityTokenSwitch() { return State().on.load(); }

// Returns a copy made under the lock, because another thread may replace the entry right after. A
// peer not heard from gives an empty string, and a token built with it goes from the prefix
// straight to the GUID.
std::string KSGetPeerIdentifier(const char* peerAddress) {
    TokenState& state = State();
    std::lock_guard lock(state.lock);
    if (!peerAddress) return state.lastIdentifier;
    auto found = state.identifiers.find(peerAddress);
    return found == state.identifiers.end() ? std::string() : found->second;
}

// Built anew on each call, so it follows a change of the platform root.
std::string KSGetMessageSecretsPath() { return win::PlatformRoot() + "/secrets/message-secrets"; }

// Copies the fields out of the shared object; on failure `secrets` is left as it was. The caller's
// copy is wiped by its own destructor.
bool KSLoadMessageSecrets(KSMessageSecrets& secrets, CKSString& errorText) {
    std::shared_ptr<const KSMessageSecrets> loaded = Secrets(errorText);
    if (!loaded) return false;
    secrets.tokenPrefix = loaded->tokenPrefix;
    secrets.tokenKey = loaded->tokenKey;
    secrets.tokenIv = loaded->tokenIv;
    secrets.passwordPrefix = loaded->passwordPrefix;
    secrets.passwordKey = loaded->passwordKey;
    secrets.passwordIv = loaded->passwordIv;
    return true;
}

bool CKSRpcArgs::AddSecurityToken(const char* peerAddress) {
    if (!KSGetSecurityTokenSwitch()) return true;
    CKSString reason;
    std::shared_ptr<const KSMessageSecrets> secrets = Secrets(reason);
    if (!secrets) {
        SetError(KS_TOKEN_ERROR_CRYPTO, reason);
        return false;
    }
    // 96 characters when a full identifier is known (32 prefix, 32 identifier, 32 GUID) and 64
    // when none is. The GUID makes two tokens for the same peer differ.
    std::string plaintext = secrets->tokenPrefix + KSGetPeerIdentifier(peerAddress) + NewGuidText();
    kes::KesSSL ssl(kes::KesSSL::kCryptoOnly);
    if (!kes::KesSSL::IsLibraryInitialized()) {
        Wipe(plaintext);
        CKSString text;
        text.Format(u"Failed to initialize SSL, error %d, %ls", static_cast<int>(ssl.GetErrorCode()),
                    static_cast<const win::WCHAR*>(SslText(ssl)));
        SetError(KS_TOKEN_ERROR_CRYPTO, text);
        return false;
    }
    std::vector<win::BYTE> ciphertext;
    const bool encrypted = ssl.Encrypt(Bytes(plaintext), Bytes(secrets->tokenKey), Bytes(secrets->tokenIv), ciphertext);
    // Wiped before the result is looked at, so success and failure both leave no plaintext in this
    // string.
    Wipe(plaintext);
    if (!encrypted || ciphertext.empty()) {
        CKSString text;
        text.Format(u"Failed to encrypt the token, error%d, %ls", static_cast<int>(ssl.GetErrorCode()),
                    static_cast<const win::WCHAR*>(SslText(ssl)));
        SetError(KS_TOKEN_ERROR_CRYPTO, text);
        return false;
    }
    kes::rpc::Env env;
    SetMember(CKSString(KS_SECURITY_TOKEN_MEMBER), &env, xmlrpc_base64_new(&env, ciphertext.size(), ciphertext.data()));
    if (env.Failed()) return false;
    // Set once the member is in the struct, so a request whose token could not be made does not
    // claim to have one.
    m_hasToken = true;
    return true;
}

// Both outs are emptied first, so they are also empty when the switch is off and the result is
// true. `tokenBytes` receives the ciphertext as sent, which is what the signature covers.
bool CKSRpcArgs::DecryptSecurityToken(std::vector<win::BYTE>& tokenBytes, std::vector<win::BYTE>& plaintext) {
    tokenBytes.clear();
    plaintext.clear();
    if (!KSGetSecurityTokenSwitch()) return true;
    CKSRpcValue token = GetMember(CKSString(KS_SECURITY_TOKEN_MEMBER));
    if (token.GetErrorCode() != 0 || !token.GetValue()) {
        // A text left by the member lookup is more precise and is kept; the code becomes
        // KS_TOKEN_ERROR_INVALID in either case.
        if (m_errorText.IsEmpty()) m_errorText = u"Invalid security token";
        m_errorCode = KS_TOKEN_ERROR_INVALID;
        return false;
    }
    // Records that the member is present, not that it is good: it stays true when the decryption
    // below fails.
    m_hasToken = true;
    CKSString reason;
    std::shared_ptr<const KSMessageSecrets> secrets = Secrets(reason);
    if (!secrets) {
        SetError(KS_TOKEN_ERROR_CRYPTO, reason);
        return false;
    }
    kes::KesSSL ssl(kes::KesSSL::kCryptoOnly);
    if (!kes::KesSSL::IsLibraryInitialized()) {
        CKSString text;
        text.Format(u"Failed to initialize SSL, error %d, %ls", static_cast<int>(ssl.GetErrorCode()),
                    static_cast<const win::WCHAR*>(SslText(ssl)));
        SetError(KS_TOKEN_ERROR_CRYPTO, text);
        return false;
    }
    {
        kes::rpc::Env env;
        size_t length = 0;
        const unsigned char* bytes = nullptr;
        // If the member is no base64 value, `tokenBytes` stays empty and the decryption below is
        // what reports the invalid token. `bytes` is malloc'd by the library and freed here, and
        // free() accepts the null left by a failure.
        xmlrpc_read_base64(&env, token.GetValue(), &length, &bytes);
        if (env.Failed())
            token.SetError(&env.env);
        else
            tokenBytes.assign(bytes, bytes + length);
        std::free(const_cast<unsigned char*>(bytes));
    }
    if (!ssl.Decrypt(tokenBytes, Bytes(secrets->tokenKey), Bytes(secrets->tokenIv), plaintext)) {
        CKSString text;
        text.Format(u"Invalid security token, error %d, %ls", static_cast<int>(ssl.GetErrorCode()),
                    static_cast<const win::WCHAR*>(SslText(ssl)));
        SetError(KS_TOKEN_ERROR_INVALID, text);
        return false;
    }
    return true;
}

// Decrypts the token itself instead of relying on an earlier call, then stores the peer's
// identifier. A failure before that point leaves the stored identifiers untouched.
bool CKSRpcArgs::CheckSecurityToken() {
    if (!KSGetSecurityTokenSwitch()) return true;
    std::vector<win::BYTE> tokenBytes;
    std::vector<win::BYTE> plaintext;
    if (!DecryptSecurityToken(tokenBytes, plaintext)) return false;
    CKSString reason;
    std::shared_ptr<const KSMessageSecrets> secrets = Secrets(reason);
    if (!secrets) {  // the platform root changed since the decryption
        Wipe(plaintext);
        SetError(KS_TOKEN_ERROR_CRYPTO, reason);
        return false;
    }
    const std::string& prefix = secrets->tokenPrefix;
    // The size comes first, so that memcmp does not read past the end of a short plaintext.
    const bool prefixed = plaintext.size() >= prefix.size() &&
                          std::memcmp(plaintext.data(), prefix.data(), prefix.size()) == 0;
    if (!prefixed) {
        Wipe(plaintext);
        SetError(KS_TOKEN_ERROR_INVALID, CKSString(u"Invalid security token"));
        return false;
    }
    // With a 32-character prefix, a plaintext of 42 leaves 10 and the identifier is those 10. One
    // of 74 (prefix, a 10-character identifier, a 32-character GUID) leaves 42, cut to 32: the
    // identifier and the first 22 characters of the GUID.
    const std::size_t rest = plaintext.size() - prefix.size();
    std::string identifier(reinterpret_cast<const char*>(plaintext.data()) + prefix.size(),
                           rest < kIdentifierLength ? rest : kIdentifierLength);
    Wipe(plaintext);
    TokenState& state = State();
    // Taken this late because DecryptSecurityToken and Secrets lock the same mutex on their own.
    std::lock_guard lock(state.lock);
    state.identifiers[m_peerAddress] = identifier;
    state.lastIdentifier = identifier;
    return true;
}

bool CKSRpcArgs::VerifyTokenSignature(const std::vector<win::BYTE>& tokenBytes, const char* peerAddress) {
    // The local exemption is not made here: the caller chooses it for the methods it covers.
    if (!KSGetSecurityTokenSwitch()) return true;
    // A null address becomes an empty text, so the lookup and the %hs below get a valid string.
    const char* peer = peerAddress ? peerAddress : "";
    const CKSString peerText(peer);
    KSPublicKeyList keys = KSPublicKeyStore::Instance().GetKeys(peerText);
    if (keys.empty()) {
        CKSString text;
        text.Format(u"There is no public key for '%hs'", peer);
        SetError(KS_TOKEN_ERROR_NO_PUBLIC_KEY, text);
        return false;
    }
    CKSRpcValue signatureValue = GetMember(CKSString(KS_TOKEN_SIGNATURE_MEMBER));
    std::vector<win::BYTE> signature;
    // Tells a signature that could be read from one that is missing or of the wrong type; both of
    // the latter end in the common error at the bottom.
    bool present = false;
    if (signatureValue.GetErrorCode() == 0 && signatureValue.GetValue()) {
        kes::rpc::Env env;
        size_t length = 0;
        const unsigned char* bytes = nullptr;
        xmlrpc_read_base64(&env, signatureValue.GetValue(), &length, &bytes);
        if (!env.Failed()) {
            signature.assign(bytes, bytes + length);
            present = true;
        }
        std::free(const_cast<unsigned char*>(bytes));
    }
    if (present) {
        kes::KesSSL ssl(kes::KesSSL::kCryptoOnly);
        if (kes::KesSSL::IsLibraryInitialized()) {
            for (const auto& key : keys) {
                // The keys are tried in the order the store gives them. A stored text that held no
                // usable key has a null `parsed` and is passed over. The key that fits is recorded
                // for the peer, so that GetKeys lists it first next time.
                if (key->parsed && ssl.VerifySignature(tokenBytes, key->parsed.get(), signature)) {
                    KSPublicKeyStore::Instance().SetPeerBroker(peerText, key->brokerAddress);
                    return true;
                }
            }
        }
    }
    CKSString text;
    text.Format(u"Signature in '%s' is invalid or absent", u"TOKEN6_SIG");
    SetError(KS_TOKEN_ERROR_SIGNATURE, text);
    return false;
}

// Null and empty passwords are encrypted too, as the prefix and the GUID alone. `encrypted` is
// emptied before anything can fail.
bool KSEncryptPassword(const win::WCHAR* text, std::vector<win::BYTE>& encrypted, std::int32_t* errorCode,
                       CKSString* errorText) {
    encrypted.clear();
    // Fills whichever outs the caller supplied and returns false, so an error path can end in a
    // single return.
    auto fail = [&](std::int32_t code, const CKSString& reason) {
        if (errorCode) *errorCode = code;
        if (errorText) *errorText = reason;
        return false;
    };
    CKSString reason;
    std::shared_ptr<const KSMessageSecrets> secrets = Secrets(reason);
    if (!secrets) {
        kes::Log::Err(u"{}", reason);
        return fail(KS_TOKEN_ERROR_CRYPTO, reason);
    }
    std::string plaintext = secrets->passwordPrefix;
    if (text && *text) {
        char utf8[kPasswordBufferBytes];
        // The length -1 makes the call convert the terminating null as well and count it in n,
        // hence n - 1 below. With WC_ERR_INVALID_CHARS a lone surrogate makes the call fail
        // instead of being replaced silently.
        const int n = win::WideCharToMultiByte(win::CP_UTF8, win::WC_ERR_INVALID_CHARS, text, -1, utf8,
                                               kPasswordBufferBytes, nullptr, nullptr);
        if (n > 0) {
            plaintext.append(utf8, static_cast<std::size_t>(n - 1));
        } else {
            kes::Log::Wrn(u"Unable to convert to UTF8, code '{}'", win::GetLastError());
            // Reached for text too long for the buffer or not valid UTF-16. Going through the code
            // page keeps the password in the message rather than failing the call.
            std::string ansi = kes::rpc::ToCodePage(win::CP_THREAD_ACP, text);
            plaintext += ansi;
            Wipe(ansi);
        }
        // Cleansed after a failed conversion too, which may already have written part of the
        // password.
        OPENSSL_cleanse(utf8, sizeof utf8);
    }
    plaintext += NewGuidText();

    kes::KesSSL ssl(kes::KesSSL::kCryptoOnly);
    if (!kes::KesSSL::IsLibraryInitialized()) {
        Wipe(plaintext);
        kes::Log::Err(u"SSL is not initialized, error {}, {}", ssl.GetErrorCode(), ssl.GetErrorText());
        // From here on the code is the TLS library's own, unlike KS_TOKEN_ERROR_CRYPTO for missing
        // secrets.
        return fail(static_cast<std::int32_t>(ssl.GetErrorCode()), SslText(ssl));
    }
    const bool done = ssl.Encrypt(Bytes(plaintext), Bytes(secrets->passwordKey), Bytes(secrets->passwordIv), encrypted);
    Wipe(plaintext);
    if (!done || encrypted.empty()) {
        kes::Log::Err(u"Failed to encrypt parameter, error {}, {}", ssl.GetErrorCode(), ssl.GetErrorText());
        return fail(static_cast<std::int32_t>(ssl.GetErrorCode()), SslText(ssl));
    }
    return true;
}

namespace kes::test {
// The root-change callback stays registered, since its once_flag cannot be rearmed; it goes on
// acting on the same state.
void ResetSecurityTokens() {
    TokenState& state = State();
    state.on.store(false);
    std::lock_guard lock(state.lock);
    state.identifiers.clear();
    state.lastIdentifier.clear();
    state.secrets.reset();
}
}  // namespace kes::test
