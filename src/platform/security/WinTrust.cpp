/*
 * Verifies a signed file: a CMS message near its end must sign the bytes before it, and the
 * signer's certificate must chain to an accepted authority. WinVerifyTrust checks the request and
 * hands the path to VerifyFile, which reads the file, checks the signature, judges the chain and
 * then looks for extra data in the signature block. A verify request leaves its result in a
 * TrustState, registered in a set under a lock, where the WTHelper functions find it until a close
 * request frees it. The chain is stored as reference-counted certificate contexts, which the Cert
 * functions also create, share and free.
 */
#include "platform/security/WinTrust.h"

#include "platform/file/Path.h"
#include "platform/rt/Root.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <vector>

namespace win {
namespace {

// A counted certificate context: the context first, so that its address is the block's.
struct CertBlock {
    // Must stay the first member: the Cert functions cast a context pointer straight back to its
    // block.
    CERT_CONTEXT context;
    std::atomic<int> references;
};

// Copies the encoded bytes, so the caller may free its own. The context starts with one reference,
// which the caller owns and gives up through CertFreeCertificateContext; null means out of memory.
PCCERT_CONTEXT NewContext(const unsigned char* der, std::size_t size) {
    auto* block = new (std::nothrow) CertBlock{};
    if (!block) return nullptr;
    block->context.pbCertEncoded = new (std::nothrow) BYTE[size];
    if (!block->context.pbCertEncoded) {
        delete block;
        return nullptr;
    }
    std::memcpy(block->context.pbCertEncoded, der, size);
    block->context.cbCertEncoded = static_cast<DWORD>(size);
    block->context.dwCertEncodingType = X509_ASN_ENCODING;
    block->references = 1;
    return &block->context;
}

// What WTD_STATEACTION_VERIFY keeps until WTD_STATEACTION_CLOSE.
struct TrustState {
    // data points to signer, and signer points into chain, so the object must not move and the
    // chain must not grow once these pointers are set.
    CRYPT_PROVIDER_DATA data{};
    CRYPT_PROVIDER_SGNR signer{};
    std::vector<CRYPT_PROVIDER_CERT> chain;

    ~TrustState() {
        // Gives up only the state's own reference; a context the caller duplicated lives on after
        // the close.
        for (CRYPT_PROVIDER_CERT& c : chain) CertFreeCertificateContext(c.pCert);
    }
};

// Guards the set of live states. A handle from outside is looked up there by its address before it
// is dereferenced, so an unknown or already closed one is refused.
std::mutex g_statesLock;
std::set<const TrustState*>& States() {
    static std::set<const TrustState*> states;
    return states;
}

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct CmsFree {
    void operator()(CMS_ContentInfo* c) const { CMS_ContentInfo_free(c); }
};
struct StoreFree {
    void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreCtxFree {
    void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
struct CertsFree {
    // Frees the certificates together with the stack, for stacks that hold references of their
    // own.
    void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
struct CrlsFree {
    void operator()(STACK_OF(X509_CRL) * s) const { sk_X509_CRL_pop_free(s, X509_CRL_free); }
};
struct SignersFree {
    void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }  // the certificates stay the message's
};

// Asks for the path of a file inside the folder and cuts the six characters of "/.keep" off again,
// which leaves the folder without a trailing slash.
std::string TrustFolderLinux() {
    const std::string folder = PlatformPath("trust/.keep");
    return folder.substr(0, folder.size() - std::strlen("/.keep"));
}

bool EndsWith(const std::string& text, const char* tail) {
    const std::size_t n = std::strlen(tail);
    return text.size() >= n && text.compare(text.size() - n, n, tail) == 0;
}

// A CRL file may be PEM (read with the authorities' loader) or DER.
void AddCrlFile(X509_STORE* store, const std::string& path) {
    // The loader fails on DER input, and only then is the file opened again and parsed as a DER
    // list.
    if (X509_STORE_load_file(store, path.c_str()) == 1) return;
    std::unique_ptr<BIO, BioFree> in(BIO_new_file(path.c_str(), "rb"));
    if (!in) return;
    if (X509_CRL* crl = d2i_X509_CRL_bio(in.get(), nullptr)) {
        // The store takes its own reference, so the one from parsing is released right after.
        X509_STORE_add_crl(store, crl);
        X509_CRL_free(crl);
    }
}

// Builds the set of authorities for one check: the system's, then the files of the trust folder.
// It is made anew each time, so a file added or removed there counts from the next check on. A
// missing folder adds nothing, and null is returned only when the store itself cannot be made.
std::unique_ptr<X509_STORE, StoreFree> MakeStore() {
    std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
    if (!store) return store;
    // The system's authorities by their hashed names, read when a chain needs one: parsing the
    // whole system bundle costs far more than the check it serves.
    const char* systemVariable = std::getenv(X509_get_default_cert_dir_env());
    // An empty variable counts as unset, so the built-in folder is used then.
    const std::string system = systemVariable && *systemVariable ? systemVariable : X509_get_default_cert_dir();
    if (X509_LOOKUP* lookup = X509_STORE_add_lookup(store.get(), X509_LOOKUP_hash_dir()))
        X509_LOOKUP_add_dir(lookup, system.c_str(), X509_FILETYPE_PEM);
    const std::string folder = TrustFolderLinux();
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            const std::string path = folder + "/" + name;
            struct stat st;
            // Follows links, so a link to a regular file is loaded; folders, among them "." and
            // "..", are passed over.
            if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            if (EndsWith(name, ".pem") || EndsWith(name, ".crt"))
                X509_STORE_load_file(store.get(), path.c_str());
            else if (EndsWith(name, ".crl"))
                AddCrlFile(store.get(), path);
        }
        ::closedir(dir);
    }
    // Files that could not be loaded are skipped, but they leave errors in OpenSSL's queue, where
    // a later step could take them for its own.
    ERR_clear_error();
    return store;
}

// The trust anchor itself is not revocation-checked (no one above it could revoke it), as on
// Windows; every other certificate of the chain needs a current CRL of its issuer.
int VerifyCallback(int ok, X509_STORE_CTX* ctx) {
    // Called for each finding of the chain check; returning 1 lets the check go on. Successes pass
    // through, and so does every failure except a missing CRL.
    if (ok) return ok;
    if (X509_STORE_CTX_get_error(ctx) != X509_V_ERR_UNABLE_TO_GET_CRL) return ok;
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx);
    const int depth = X509_STORE_CTX_get_error_depth(ctx);
    X509* cert = X509_STORE_CTX_get_current_cert(ctx);
    // The anchor is the last certificate and issued by itself. In a chain of signer, intermediate
    // and root, only depth 2 can be excused; a missing CRL at depth 0 or 1 still fails.
    if (chain && cert && depth == sk_X509_num(chain) - 1 && X509_check_issued(cert, cert) == X509_V_OK) {
        // The recorded error has to be cleared too, since the caller reads it after the check.
        X509_STORE_CTX_set_error(ctx, X509_V_OK);
        return 1;
    }
    return ok;
}

// Turns OpenSSL's reason into the matching Windows code. A CRL that is missing, out of date or
// unusable counts as revocation that could not be checked, which is kept apart from a certificate
// known to be revoked. Reasons not listed become the general chaining error, so none of them can
// read as success.
LONG ChainResult(int error) {
    switch (error) {
    case X509_V_OK:
        return ERROR_SUCCESS;
    case X509_V_ERR_CERT_REVOKED:
        return CERT_E_REVOKED;
    case X509_V_ERR_UNABLE_TO_GET_CRL:
    case X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER:
    case X509_V_ERR_CRL_HAS_EXPIRED:
    case X509_V_ERR_CRL_NOT_YET_VALID:
    case X509_V_ERR_CRL_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE:
    case X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD:
    case X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD:
    case X509_V_ERR_DIFFERENT_CRL_SCOPE:
        return CRYPT_E_REVOCATION_OFFLINE;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return CERT_E_EXPIRED;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_CERT_UNTRUSTED:
        return CERT_E_UNTRUSTEDROOT;
    case X509_V_ERR_INVALID_PURPOSE:
        return CERT_E_WRONG_USAGE;
    default:
        return CERT_E_CHAINING;
    }
}

// An extension restricts only when it is present: a certificate without key usages passes, while
// one limited to server authentication does not. Extended usage must name code signing or any
// usage, and plain key usage must include digital signatures.
bool MaySignCode(X509* cert) {
    const uint32_t flags = X509_get_extension_flags(cert);
    if ((flags & EXFLAG_XKUSAGE) && !(X509_get_extended_key_usage(cert) & (XKU_CODE_SIGN | XKU_ANYEKU)))
        return false;
    if ((flags & EXFLAG_KUSAGE) && !(X509_get_key_usage(cert) & KU_DIGITAL_SIGNATURE)) return false;
    return true;
}

// Reads a signed file whole; an unsigned one (no trailer magic) is told apart without reading
// more than its trailer, since the programs checked can be large.
LONG ReadSignedFile(const std::string& path, std::vector<unsigned char>& bytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return CRYPT_E_FILE_ERROR;
    struct stat st;
    LONG result = ERROR_SUCCESS;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        result = CRYPT_E_FILE_ERROR;
    } else if (static_cast<std::uint64_t>(st.st_size) < KS_SIGNATURE_TRAILER_SIZE) {
        result = TRUST_E_NOSIGNATURE;
    } else {
        unsigned char magic[sizeof KS_SIGNATURE_MAGIC];
        // The magic is the last thing in the file, so reading just those bytes is enough to tell
        // an unsigned file.
        if (::pread(fd, magic, sizeof magic, st.st_size - static_cast<off_t>(sizeof magic)) !=
            static_cast<ssize_t>(sizeof magic))
            result = CRYPT_E_FILE_ERROR;
        else if (std::memcmp(magic, KS_SIGNATURE_MAGIC, sizeof magic) != 0)
            result = TRUST_E_NOSIGNATURE;
    }
    if (result == ERROR_SUCCESS) {
        bytes.resize(static_cast<std::size_t>(st.st_size));
        std::size_t done = 0;
        while (result == ERROR_SUCCESS && done < bytes.size()) {
            const ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
            // An interrupted read is repeated. A read of 0 bytes before the expected end means the
            // file got shorter meanwhile, and that is an error.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0)
                result = CRYPT_E_FILE_ERROR;
            else
                done += static_cast<std::size_t>(n);
        }
    }
    ::close(fd);
    return result;
}

std::uint64_t ReadLittleEndian64(const unsigned char* p) {
    std::uint64_t v = 0;
    // Starts with the highest byte: for 2C 01 followed by six zeros the value becomes 1 and then 1
    // * 256 + 44 = 300.
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// Whether the signature block holds the one verified signature and nothing more: the message
// fills the block exactly, carries no CRLs, its one signer has no unsigned attributes, and every
// certificate it carries is one of the verified chain.
bool OnlyTheSignature(CMS_ContentInfo* cms, std::size_t parsed, std::uint64_t blockSize, STACK_OF(X509) * carried,
                      STACK_OF(X509) * chain) {
    // The parser stops at the end of the message, so fewer parsed bytes than the block holds means
    // that something follows it.
    if (parsed != blockSize) return false;
    STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms);
    // Unsigned attributes lie outside the signature and could be changed without breaking it.
    if (sk_CMS_SignerInfo_num(signers) != 1 || CMS_unsigned_get_attr_count(sk_CMS_SignerInfo_value(signers, 0)) > 0)
        return false;
    std::unique_ptr<STACK_OF(X509_CRL), CrlsFree> crls(CMS_get1_crls(cms));
    if (crls && sk_X509_CRL_num(crls.get()) > 0) return false;
    // A message may carry no certificates, which passes. Without a chain to compare with, any
    // carried certificate is refused.
    for (int i = 0; carried && i < sk_X509_num(carried); ++i) {
        bool inChain = false;
        for (int j = 0; chain && j < sk_X509_num(chain) && !inChain; ++j)
            inChain = X509_cmp(sk_X509_value(carried, i), sk_X509_value(chain, j)) == 0;
        if (!inChain) return false;
    }
    return true;
}

// The check itself; on success `state` (when given) gets the signer's chain.
LONG VerifyFile(const std::string& path, DWORD revocation, TrustState* state) {
    // The order matters: the signature is checked over the content before the signer is judged,
    // and the state is filled only after everything has passed. The first failure ends the check
    // with its own code.
    std::vector<unsigned char> file;
    if (const LONG status = ReadSignedFile(path, file); status != ERROR_SUCCESS) return status;
    const unsigned char* trailer = file.data() + file.size() - KS_SIGNATURE_TRAILER_SIZE;
    // Checked again on the bytes actually read, because the file may have changed since its
    // trailer was looked at.
    if (std::memcmp(trailer + 8, KS_SIGNATURE_MAGIC, sizeof KS_SIGNATURE_MAGIC) != 0) return TRUST_E_NOSIGNATURE;
    const std::uint64_t derSize = ReadLittleEndian64(trailer);
    const std::uint64_t before = file.size() - KS_SIGNATURE_TRAILER_SIZE;
    // The size comes from the file, so it is bounded before use; otherwise the subtraction below
    // could wrap around. A size of 0 would leave no message to parse.
    if (derSize == 0 || derSize > before || derSize > INT32_MAX) return TRUST_E_NOSIGNATURE;
    // With 1000 bytes before the trailer and a message of 300, the content is bytes 0 to 699 and
    // the message starts at 700.
    const std::size_t contentSize = static_cast<std::size_t>(before - derSize);

    const unsigned char* derStart = file.data() + contentSize;
    // Parsing moves this pointer past the message; its distance from derStart is later compared
    // with the size in the trailer.
    const unsigned char* derEnd = derStart;
    std::unique_ptr<CMS_ContentInfo, CmsFree> cms(d2i_CMS_ContentInfo(nullptr, &derEnd, static_cast<long>(derSize)));
    // CMS has other kinds of message, such as encrypted ones; anything but signed data counts as
    // no signature.
    if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) {
        ERR_clear_error();
        return TRUST_E_NOSIGNATURE;
    }
    if (sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(cms.get())) < 1) return TRUST_E_NOSIGNATURE;

    // A zero-length content still needs a readable BIO.
    static const unsigned char kNothing = 0;
    std::unique_ptr<BIO, BioFree> content(
        BIO_new_mem_buf(contentSize ? file.data() : &kNothing, static_cast<int>(contentSize)));
    if (!content) return TRUST_E_SYSTEM_ERROR;
    // The signature over the content first; the signer's chain is judged below, with our codes.
    if (CMS_verify(cms.get(), nullptr, nullptr, content.get(), nullptr, CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) !=
        1) {
        // The reason has to be read before the queue is cleared. It separates a message without
        // its signer's certificate from a signature that does not match the content.
        const unsigned long e = ERR_peek_last_error();
        ERR_clear_error();
        const int reason = ERR_GET_REASON(e);
        if (ERR_GET_LIB(e) == ERR_LIB_CMS &&
            (reason == CMS_R_SIGNER_CERTIFICATE_NOT_FOUND || reason == CMS_R_NO_SIGNERS))
            return TRUST_E_NO_SIGNER_CERT;
        return TRUST_E_BAD_DIGEST;
    }
    // The signers are known only after CMS_verify has succeeded, so this cannot move up.
    std::unique_ptr<STACK_OF(X509), SignersFree> signers(CMS_get0_signers(cms.get()));
    if (!signers || sk_X509_num(signers.get()) < 1) return TRUST_E_NO_SIGNER_CERT;
    X509* signer = sk_X509_value(signers.get(), 0);

    std::unique_ptr<X509_STORE, StoreFree> store = MakeStore();
    std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
    // These certificates only help to build the chain and are not trusted for being in the file;
    // the anchor has to come from the store.
    std::unique_ptr<STACK_OF(X509), CertsFree> carried(CMS_get1_certs(cms.get()));
    if (!store || !ctx || X509_STORE_CTX_init(ctx.get(), store.get(), signer, carried.get()) != 1) {
        ERR_clear_error();
        return TRUST_E_SYSTEM_ERROR;
    }
    // The second flag extends the CRL check from the signer to the whole chain. Other revocation
    // values leave CRLs unchecked.
    if (revocation == WTD_REVOKE_WHOLECHAIN)
        X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
    X509_STORE_CTX_set_verify_cb(ctx.get(), VerifyCallback);
    const int verified = X509_verify_cert(ctx.get());
    const int error = X509_STORE_CTX_get_error(ctx.get());
    ERR_clear_error();
    if (verified != 1) {
        const LONG result = ChainResult(error);
        // A failed check with no recorded error must not come out as success.
        return result == ERROR_SUCCESS ? CERT_E_CHAINING : result;
    }
    if (!MaySignCode(signer)) return CERT_E_WRONG_USAGE;
    // The file is started whole, signature block included, and nothing in that block but the
    // signature itself is covered by it: bytes after the message, certificates outside the
    // signer's chain, CRLs or unsigned attributes could carry anything (lines a shell would run).
    if (!OnlyTheSignature(cms.get(), static_cast<std::size_t>(derEnd - derStart), derSize, carried.get(),
                          X509_STORE_CTX_get0_chain(ctx.get())))
        return TRUST_E_BAD_DIGEST;

    if (state) {
        // The chain belongs to ctx, so it is encoded and copied here while ctx still exists.
        STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get());
        for (int i = 0; chain && i < sk_X509_num(chain); ++i) {
            unsigned char* bytes = nullptr;
            const int size = i2d_X509(sk_X509_value(chain, i), &bytes);
            // On an early return, the contexts already added are freed with the state.
            if (size <= 0) return TRUST_E_SYSTEM_ERROR;
            PCCERT_CONTEXT context = NewContext(bytes, static_cast<std::size_t>(size));
            OPENSSL_free(bytes);
            if (!context) return TRUST_E_SYSTEM_ERROR;
            state->chain.push_back({sizeof(CRYPT_PROVIDER_CERT), context});
        }
    }
    return ERROR_SUCCESS;
}

}  // namespace

// Closing is handled before the file fields are looked at, since it needs only the state handle.
// Any other state action runs a check, but only WTD_STATEACTION_VERIFY keeps its result for the
// WTHelper functions and so obliges the caller to close.
LONG WinVerifyTrust(HWND, GUID* action, LPVOID data) {
    auto* trust = static_cast<WINTRUST_DATA*>(data);
    if (!action || !trust || trust->cbStruct < sizeof(WINTRUST_DATA)) return E_INVALIDARG;
    if (std::memcmp(action, &WINTRUST_ACTION_GENERIC_VERIFY_V2, sizeof(GUID)) != 0) return TRUST_E_ACTION_UNKNOWN;
    if (trust->dwStateAction == WTD_STATEACTION_CLOSE) {
        auto* state = static_cast<TrustState*>(trust->hWVTStateData);
        {
            std::lock_guard<std::mutex> hold(g_statesLock);
            // Taking the state out of the set under the lock decides who may delete it: of two
            // closes with the same handle, one succeeds and the other gets E_INVALIDARG.
            if (!state || States().erase(state) == 0) return E_INVALIDARG;
        }
        delete state;
        trust->hWVTStateData = nullptr;
        return ERROR_SUCCESS;
    }
    if (trust->dwUnionChoice != WTD_CHOICE_FILE) return TRUST_E_SUBJECT_FORM_UNKNOWN;
    if (!trust->pFile || !trust->pFile->pcwszFilePath) return E_INVALIDARG;
    const std::string path = ToLinuxPath(trust->pFile->pcwszFilePath);
    if (path.empty()) return CRYPT_E_FILE_ERROR;

    const bool keep = trust->dwStateAction == WTD_STATEACTION_VERIFY;
    std::unique_ptr<TrustState> state(keep ? new (std::nothrow) TrustState : nullptr);
    if (keep && !state) return TRUST_E_SYSTEM_ERROR;
    const LONG result = VerifyFile(path, trust->fdwRevocationChecks, state.get());
    if (keep) {
        // As on Windows the state is kept whatever the result, and closed by the caller.
        state->data.cbStruct = sizeof(CRYPT_PROVIDER_DATA);
        state->data.dwError = static_cast<DWORD>(result);
        state->signer.cbStruct = sizeof(CRYPT_PROVIDER_SGNR);
        state->signer.dwError = static_cast<DWORD>(result);
        // Set only after VerifyFile has returned, because the vector may move its elements while
        // it grows.
        state->signer.csCertChain = static_cast<DWORD>(state->chain.size());
        state->signer.pasCertChain = state->chain.empty() ? nullptr : state->chain.data();
        // Without a chain no signer is reported, so a caller that walks from data to signer to
        // certificate gets null at the first step.
        state->data.csSigners = state->chain.empty() ? 0 : 1;
        state->data.pasSigners = state->chain.empty() ? nullptr : &state->signer;
        std::lock_guard<std::mutex> hold(g_statesLock);
        // Registered before ownership is released, so a failing insert still leaves the state to
        // the unique_ptr.
        States().insert(state.get());
        trust->hWVTStateData = state.release();
    }
    return result;
}

// Compares only the address, so a handle that is not registered gives null without being read. The
// pointer returned stays valid until the state is closed.
CRYPT_PROVIDER_DATA* WTHelperProvDataFromStateData(HANDLE stateData) {
    auto* state = static_cast<TrustState*>(stateData);
    std::lock_guard<std::mutex> hold(g_statesLock);
    return state && States().count(state) ? &state->data : nullptr;
}

CRYPT_PROVIDER_SGNR* WTHelperGetProvSignerFromChain(CRYPT_PROVIDER_DATA* provData, DWORD signerIndex,
                                                    BOOL counterSigner, DWORD) {
    // At most one signer is kept, so only index 0 can succeed, and counter signers are not
    // offered.
    if (!provData || counterSigner || signerIndex >= provData->csSigners) return nullptr;
    return &provData->pasSigners[signerIndex];
}

CRYPT_PROVIDER_CERT* WTHelperGetProvCertFromChain(CRYPT_PROVIDER_SGNR* signer, DWORD certIndex) {
    if (!signer || certIndex >= signer->csCertChain) return nullptr;
    return &signer->pasCertChain[certIndex];
}

PCCERT_CONTEXT CertCreateCertificateContext(DWORD encodingType, const BYTE* encoded, DWORD encodedSize) {
    if ((encodingType & X509_ASN_ENCODING) == 0 || !encoded) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return nullptr;
    }
    const unsigned char* p = encoded;
    // Parsed only to check the input; the context keeps the caller's bytes, not a new encoding.
    // Parsing moves p to the end of the certificate, so trailing bytes show up as a difference.
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(encodedSize));
    // The whole input must be the one certificate.
    const bool whole = cert && p == encoded + encodedSize;
    X509_free(cert);
    ERR_clear_error();
    if (!whole) {
        SetLastError(CRYPT_E_ASN1_BADTAG);
        return nullptr;
    }
    PCCERT_CONTEXT context = NewContext(encoded, encodedSize);
    if (!context) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return context;
}

PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT context) {
    // Returns the same address with one more reference, and each duplicate needs its own free.
    // Null passes through.
    if (context) reinterpret_cast<CertBlock*>(const_cast<CERT_CONTEXT*>(context))->references.fetch_add(1);
    return context;
}

BOOL CertFreeCertificateContext(PCCERT_CONTEXT context) {
    if (!context) return TRUE;
    auto* block = reinterpret_cast<CertBlock*>(const_cast<CERT_CONTEXT*>(context));
    // fetch_sub gives the count before the decrement, so 1 marks the last owner, and only that
    // caller frees the block.
    if (block->references.fetch_sub(1) == 1) {
        delete[] block->context.pbCertEncoded;
        delete block;
    }
    return TRUE;
}

std::u16string KSGetTrustFolder() {
    const std::string folder = TrustFolderLinux();
    struct stat st;
    // Takes write access from group and others, since whoever can write here can add an authority:
    // 0775 becomes 0755, while 0700 is left alone. lstat does not follow a link, so a linked
    // folder keeps its mode.
    if (::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 022))
        ::chmod(folder.c_str(), st.st_mode & 0755);
    return ToWindowsPath(folder) + u"\\";
}

}  // namespace win
