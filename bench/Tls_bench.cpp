// The TLS wrapper's costs: Blowfish-CBC of token-sized and larger buffers, an RSA SHA-256
// signature check (of a parsed key, beside the library's one-call check, and of PEM text), and a
// whole handshake between a client and a server object on a socket pair.
#include "shared/broker/transport/KesSSL.h"
#include "support/TempRoot.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace {

using Bytes = std::vector<win::BYTE>;

const Bytes kKey(16, 0x42);
const Bytes kIv(8, 0x17);

void BM_BlowfishEncrypt(benchmark::State& state) {
    kes::KesSSL ssl(false, u"");
    const Bytes plaintext(static_cast<std::size_t>(state.range(0)), 0x5a);
    Bytes out;
    for (auto _ : state) benchmark::DoNotOptimize(ssl.Encrypt(plaintext, kKey, kIv, out));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BlowfishEncrypt)->Arg(64)->Arg(4096);

void BM_BlowfishDecrypt(benchmark::State& state) {
    kes::KesSSL ssl(false, u"");
    const Bytes plaintext(static_cast<std::size_t>(state.range(0)), 0x5a);
    Bytes ciphertext;
    ssl.Encrypt(plaintext, kKey, kIv, ciphertext);
    Bytes out;
    for (auto _ : state) benchmark::DoNotOptimize(ssl.Decrypt(ciphertext, kKey, kIv, out));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BlowfishDecrypt)->Arg(64)->Arg(4096);

// A token-sized text signed with a new RSA 2048 key.
struct Signed {
    Signed() : key(EVP_RSA_gen(2048)), data(72, 0x33), signature(256) {
        std::size_t length = signature.size();
        EVP_MD_CTX* sign = EVP_MD_CTX_new();
        EVP_DigestSignInit(sign, nullptr, EVP_sha256(), nullptr, key);
        EVP_DigestSign(sign, signature.data(), &length, data.data(), data.size());
        EVP_MD_CTX_free(sign);
        signature.resize(length);
    }
    ~Signed() { EVP_PKEY_free(key); }
    EVP_PKEY* key;
    Bytes data;
    Bytes signature;
};

// The check of a key the caller has parsed already (the agent's key store keeps its keys parsed),
// beside the library's own one-call check with the same key.
void BM_VerifySignatureOfAParsedKey(benchmark::State& state) {
    kes::KesSSL ssl(false, u"");
    const Signed s;
    for (auto _ : state) benchmark::DoNotOptimize(ssl.VerifySignature(s.data, s.key, s.signature));
}
BENCHMARK(BM_VerifySignatureOfAParsedKey);

void BM_VerifySignatureOfAParsedKey_LibraryOneCall(benchmark::State& state) {
    const Signed s;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    for (auto _ : state) {
        EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, s.key);
        benchmark::DoNotOptimize(EVP_DigestVerify(context, s.signature.data(), s.signature.size(), s.data.data(), s.data.size()));
        EVP_MD_CTX_reset(context);
    }
    EVP_MD_CTX_free(context);
}
BENCHMARK(BM_VerifySignatureOfAParsedKey_LibraryOneCall);

void BM_VerifySignature(benchmark::State& state) {
    kes::KesSSL ssl(false, u"");
    const Signed s;
    const Bytes& data = s.data;
    const Bytes& signature = s.signature;
    EVP_PKEY* key = s.key;
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key);
    char* pem = nullptr;
    const long pemLength = BIO_get_mem_data(bio, &pem);
    const std::string publicKey(pem, static_cast<std::size_t>(pemLength));
    BIO_free(bio);
    for (auto _ : state) benchmark::DoNotOptimize(ssl.VerifySignature(data, publicKey.c_str(), signature));
}
BENCHMARK(BM_VerifySignature);

void BM_Handshake(benchmark::State& state) {
    kes::test::ScopedTempRoot root;
    kes::KesSSL server(true, u"");  // the generated certificate, made once
    kes::KesSSL client(false, u"", {false, u""});
    for (auto _ : state) {
        int pair[2];
        socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
        bool accepted = false;
        std::thread side([&] { accepted = server.Accept(static_cast<kes::KesSSL::Socket>(pair[0])); });
        const bool connected = client.Connect(static_cast<kes::KesSSL::Socket>(pair[1]));
        side.join();
        if (!connected || !accepted) state.SkipWithError("handshake failed");
        client.Shutdown();
        server.Shutdown();
        close(pair[0]);
        close(pair[1]);
    }
}
BENCHMARK(BM_Handshake)->Unit(benchmark::kMillisecond);

}  // namespace
