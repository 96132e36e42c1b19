// The message token and the password protection, checked against the test broker's own
// implementation (python3 with the cryptography module) and the openssl tool.
#include "shared/broker/rpc/KSSecurityToken.h"

#include "shared/broker/rpc/KSPublicKeyStore.h"
#include "shared/broker/rpc/KSRpcArgs.h"
#include "shared/broker/rpc/KSSecureRpcArgs.h"

#include "platform/file/Path.h"
#include "platform/rt/Root.h"
#include "shared/broker/transport/KesSSL.h"
#include "support/CapturedLog.h"
#include "support/Json.h"
#include "support/PeerProcess.h"
#include "support/TempRoot.h"

#include <openssl/evp.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using kes::test::Json;
using kes::test::JsonQuote;

// The two prefixes differ, so that mixing up the token and password secrets would show in the
// tests. Both keep the format ParseSecrets demands: 32 upper-case hexadecimal characters.
constexpr const char* kTokenPrefix = "0A1B2C3D4E5F60718293A4B5C6D7E8F9";
constexpr const char* kPasswordPrefix = "F9242C8407C46D3669A84BA728222039";

// Constructing a string from a null pointer is undefined, so null gets a visible text of its own
// that a comparison can report.
std::u16string Text(const win::WCHAR* text) { return text ? std::u16string(text) : std::u16string(u"(null)"); }
std::string Narrow(const CKSString& text) { return text.ToStdString(); }

// EVP_EncodeBlock adds a terminating null that its result does not count, hence the extra byte and
// the resize. For 16 bytes the buffer is 4 * 6 + 1 = 25 and n is 24.
std::string Base64(const std::vector<win::BYTE>& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Must hold the same values as SecretsFile: this text goes to the test broker, the other to the
// code under test, and the two sides understand each other just as long as they agree.
std::string SecretsJson() {
    return std::string("{\"token_prefix\":\"") + kTokenPrefix +
           "\",\"token_key\":\"Test-Token-Key16\",\"token_iv\":\"TokIV-8c\",\"password_prefix\":\"" +
           kPasswordPrefix + "\",\"password_key\":\"Test-Passwd-K16!\",\"password_iv\":\"PwIV-8ch\"}";
}

// Also exercises the reader: a comment line, an empty line and one line ending in CRLF, whose
// carriage return must not become part of the password key.
std::string SecretsFile() {
    return std::string("# test secrets\ntoken_prefix=") + kTokenPrefix +
           "\ntoken_key=Test-Token-Key16\ntoken_iv=TokIV-8c\n\npassword_prefix=" + kPasswordPrefix +
           "\npassword_key=Test-Passwd-K16!\r\npassword_iv=PwIV-8ch\n";
}

// Runs the test broker's crypto over a list of operations (JSON objects) and returns its results.
Json Python(const std::vector<std::string>& ops) {
    // The operations go in as one JSON array and the results come back in the same order, so
    // result[i] belongs to ops[i]. Batching them saves starting Python again for each one.
    std::string input = "[";
    for (std::size_t i = 0; i < ops.size(); ++i) input += (i ? "," : "") + ops[i];
    input += "]";
    kes::test::PeerProcess python({"/usr/bin/python3", KES_TEST_PEERS_DIR "/message_crypto.py"});
    EXPECT_TRUE(python.Started());
    python.Write(input);
    // Marks the end of the input for a reader that takes all of it before answering; it has to
    // come before the wait.
    python.CloseInput();
    EXPECT_EQ(python.WaitForExit(std::chrono::seconds(60)), 0) << python.Output();
    Json result;
    EXPECT_TRUE(Json::Parse(python.Output(), result)) << python.Output();
    return result;
}

// Each operation carries the secrets along, so the test broker needs no file of its own and keeps
// working in tests that break or remove the secrets file.
std::string Op(const std::string& op, const std::string& field, const std::string& value) {
    return "{\"op\":\"" + op + "\",\"secrets\":" + SecretsJson() + ",\"" + field + "\":" + JsonQuote(value) + "}";
}

// The token as a receiver would see it. Empty when the member is missing or is not base64, so
// callers assert that the result is not empty before relying on it.
std::vector<win::BYTE> TokenBytes(CKSRpcArgs& args) {
    CKSRpcValue token = args.GetMember(u"MEJXA77E479ZP7C6R");
    std::vector<win::BYTE> bytes;
    if (!token.GetValue()) return bytes;
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    size_t length = 0;
    const unsigned char* data = nullptr;
    xmlrpc_read_base64(&env, token.GetValue(), &length, &data);
    if (!env.fault_occurred) bytes.assign(data, data + length);
    std::free(const_cast<unsigned char*>(data));
    xmlrpc_env_clean(&env);
    return bytes;
}

using Members = std::vector<std::pair<std::string, std::string>>;

// A received request's parameter list holding one struct of these members (XML value texts).
struct Request {
    xmlrpc_value* params = nullptr;
    explicit Request(const Members& members) {
        // The list comes from parsing a complete call, so its values have the types a real request
        // gives them. The member texts are inserted without escaping and must be valid XML
        // already.
        std::string xml = "<?xml version=\"1.0\"?><methodCall><methodName>Agent.Do</methodName><params><param>"
                          "<value><struct>";
        for (const auto& [name, value] : members)
            xml += "<member><name>" + name + "</name><value>" + value + "</value></member>";
        xml += "</struct></value></param></params></methodCall>";
        xmlrpc_env env;
        xmlrpc_env_init(&env);
        const char* method = nullptr;
        xmlrpc_parse_call(&env, xml.data(), xml.size(), &method, &params);
        // fault_string is null when no fault occurred, and the message must not stream a null
        // pointer.
        EXPECT_FALSE(env.fault_occurred) << (env.fault_string ? env.fault_string : "");
        std::free(const_cast<char*>(method));
        xmlrpc_env_clean(&env);
    }
    ~Request() { KSReleaseRpcResult(params); }
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;
};

std::string B64Value(const std::string& b64) { return "<base64>" + b64 + "</base64>"; }

// Runs the tests in a temporary platform root with good secrets, an empty key store and the switch
// on. The RSA keys are made once for the suite because generating them is slow. The tests share no
// other files, so each one stores the broker keys it needs.
class SecurityToken : public kes::test::TempRoot {
protected:
    static void SetUpTestSuite() {
        // mkdtemp replaces the six X characters in the string it is given, so the text must be
        // writable and is read back afterwards.
        std::string tmpl = (fs::temp_directory_path() / "kestrova-keys-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        s_keys = tmpl;
        // broker1 and broker2 get stored as broker keys in some tests. The stranger's key just
        // signs and is not put in the store, so its signatures have to be refused.
        for (const char* name : {"broker1", "broker2", "stranger"}) {
            const std::string key = s_keys + "/" + name + ".key";
            ASSERT_EQ(kes::test::RunProgram({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                                             "rsa_keygen_bits:2048", "-out", key}),
                      0);
            ASSERT_EQ(kes::test::RunProgram({"openssl", "pkey", "-in", key, "-pubout", "-out",
                                             s_keys + "/" + name + ".pub"}),
                      0);
        }
    }
    static void TearDownTestSuite() {
        // With an error_code the removal does not throw, so a leftover directory cannot bring down
        // the suite's end.
        std::error_code ec;
        fs::remove_all(s_keys, ec);
    }

    void SetUp() override {
        // The temporary root comes first, because the secrets path and the key store's folder are
        // both resolved under it. The switch comes last, since ResetSecurityTokens turns it off.
        TempRoot::SetUp();
        kes::test::ResetSecurityTokens();
        kes::test::ResetPublicKeyStore();
        WriteSecrets(SecretsFile(), 0600);
        ASSERT_TRUE(KSPublicKeyStore::Instance().Initialize(u"C:\\ProgramData\\Kestrova\\Keys"));
        KSSetSecurityTokenSwitch(true);
    }
    void TearDown() override {
        // The process-wide state is cleared while the temporary root still exists, before the base
        // class takes it away.
        kes::test::ResetSecurityTokens();
        kes::test::ResetPublicKeyStore();
        TempRoot::TearDown();
    }

    static void WriteSecrets(const std::string& content, mode_t mode) {
        const std::string path = KSGetMessageSecretsPath();
        fs::create_directories(fs::path(path).parent_path());
        // Removing first replaces whatever is there: a link is dropped rather than written
        // through, and an earlier file's mode has no effect on opening the new one.
        fs::remove(path);
        std::ofstream(path) << content;
        ::chmod(path.c_str(), mode);
        // Fires the callback that Secrets registers on its first use, which drops the cached
        // secrets; without it the code would go on using the previous file's values.
        win::test::RootChanged();  // read again
    }

    static std::string PublicKey(const std::string& name) {
        std::ifstream in(s_keys + "/" + name + ".pub");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    static void StoreKey(const char16_t* broker, const std::string& name) {
        // In a helper a failed ASSERT ends the helper alone; the calling test runs on, though it
        // is marked as failed.
        ASSERT_TRUE(KSPublicKeyStore::Instance().SetKey({broker, CKSString(PublicKey(name).c_str())}));
    }
    // The data is the token in base64, the form in which the test broker returned it; the
    // signature has to fit the token's bytes, which is what VerifyTokenSignature checks.
    static std::string SignOp(const std::string& name, const std::string& dataB64) {
        return "{\"op\":\"sign\",\"key_file\":" + JsonQuote(s_keys + "/" + name + ".key") + ",\"data\":" +
               JsonQuote(dataB64) + "}";
    }
    // A token from the broker for this identifier, with its signature by the named key.
    static std::pair<std::string, std::string> SignedToken(const std::string& identifier, const std::string& key) {
        // The token has to exist before it can be signed, so this takes two runs of Python. The
        // result is the token and the signature, both in base64. Storing the key that verifies it
        // is left to the test.
        Json token = Python({Op("make_token", "peer", identifier)});
        const std::string b64 = token[0]["token"].Str();
        Json signature = Python({SignOp(key, b64)});
        return {b64, signature[0]["signature"].Str()};
    }

    static std::string s_keys;
};

std::string SecurityToken::s_keys;

TEST_F(SecurityToken, SwitchedOffNothingIsAddedOrChecked) {
    KSSetSecurityTokenSwitch(false);
    // With the file gone and the cache dropped, an attempt to load the secrets would end in error
    // 1000, so the zero codes below show that none was made.
    fs::remove(KSGetMessageSecretsPath());  // not needed while off
    win::test::RootChanged();
    CKSSecureRpcArgs secure;
    EXPECT_EQ(secure.GetErrorCode(), 0);
    EXPECT_FALSE(secure.HasSecurityToken());
    EXPECT_EQ(secure.GetMemberCount(), 0);
    EXPECT_TRUE(secure.AddSecurityToken());

    Request request(Members{{"USER", "<string>u</string>"}});
    // The second argument asks the constructor to check the token. This request has neither token
    // nor signature and still passes while the switch is off.
    CKSRpcArgs args(request.params, true, nullptr, u"10.9.9.9");
    EXPECT_EQ(args.GetErrorCode(), 0);
    EXPECT_TRUE(args.CheckSecurityToken());
    EXPECT_EQ(args.GetMemberCount(), 1);
}

// The broker's key is parsed once, when stored, and again only when its text changes.
TEST_F(SecurityToken, TheParsedKeyIsKeptUntilTheKeyChanges) {
    // Index 0 is enough, because one broker key is stored at a time here. The peer is not that
    // broker's address: a stored key is offered for other peers too.
    auto parsed = [] { return KSPublicKeyStore::Instance().GetKeys(u"10.9.9.9")[0]->parsed; };
    // Returns the constructor's verdict, 0 or the error code, on a token freshly signed by the
    // named key.
    auto check = [](const std::string& signer) {
        auto [token, signature] = SignedToken("ABCDEFGHIJ", signer);
        Request request(Members{{"MEJXA77E479ZP7C6R", B64Value(token)}, {"TOKEN6_SIG", B64Value(signature)}});
        CKSRpcArgs args(request.params, true, nullptr, u"10.9.9.9");
        return args.GetErrorCode();
    };
    StoreKey(u"10.1.2.3", "broker1");
    // Holding this reference keeps the old key alive, so a new key cannot land at the same address
    // and make the comparisons below misleading.
    const std::shared_ptr<EVP_PKEY> first = parsed();
    ASSERT_TRUE(first);
    EXPECT_EQ(check("broker1"), 0);
    EXPECT_EQ(check("broker1"), 0);
    StoreKey(u"10.1.2.3", "broker1");  // the same text
    EXPECT_EQ(parsed(), first);

    StoreKey(u"10.1.2.3", "broker2");
    EXPECT_NE(parsed(), first);
    // 147 rather than 146: a key is stored, it just does not fit the signature.
    EXPECT_EQ(check("broker1"), 147);
    EXPECT_EQ(check("broker2"), 0);

    // Keys read back from their files at start are parsed as well; a text holding no key verifies nothing.
    kes::test::ResetPublicKeyStore();
    ASSERT_TRUE(KSPublicKeyStore::Instance().Initialize(u"C:\\ProgramData\\Kestrova\\Keys"));
    EXPECT_TRUE(parsed());
    EXPECT_EQ(check("broker2"), 0);
    // The text has the right frame but no key inside. Storing it succeeds, `parsed` is null, and
    // verification passes over the entry and ends in 147.
    ASSERT_TRUE(KSPublicKeyStore::Instance().SetKey(
        {u"10.1.2.3", CKSString("-----BEGIN PUBLIC KEY-----\nA\n-----END PUBLIC KEY-----\n")}));
    EXPECT_FALSE(parsed());
    EXPECT_EQ(check("broker2"), 147);
}

// Token and password work is cipher and digest work only: it sets up no TLS server (no
// certificate made or loaded, no word of client-certificate bundles).
TEST_F(SecurityToken, TokenWorkMakesNoTlsContext) {
    // Both resets make the test independent of those before it: a certificate already made, or a
    // warning already given, would otherwise hide that a TLS server is being set up.
    kes::test::ResetServerCertificate();
    kes::KesSSL::RearmClientBundleWarning();
    // The levels reach down to DIG, so even a low-level line about a certificate would be found.
    kes::test::CapturedLog log(kes::Log::kErr | kes::Log::kWrn | kes::Log::kInf | kes::Log::kDig);
    StoreKey(u"10.1.2.3", "broker1");
    CKSSecureRpcArgs secure;
    ASSERT_EQ(secure.GetErrorCode(), 0) << Narrow(secure.GetErrorText());
    auto [token, signature] = SignedToken("ABCDEFGHIJ", "broker1");
    Request request(Members{{"MEJXA77E479ZP7C6R", B64Value(token)}, {"TOKEN6_SIG", B64Value(signature)}});
    CKSRpcArgs args(request.params, true, nullptr, u"10.9.9.9");
    EXPECT_EQ(args.GetErrorCode(), 0) << Narrow(args.GetErrorText());
    std::vector<win::BYTE> encrypted;
    EXPECT_TRUE(KSEncryptPassword(u"secret", encrypted, nullptr, nullptr));
    EXPECT_EQ(log.Text().find("client certificate bundle"), std::string::npos) << log.Text();
    EXPECT_EQ(log.Text().find("generate"), std::string::npos) << log.Text();
}

TEST_F(SecurityToken, TokensWeSendDecryptAtTheBroker) {
    CKSSecureRpcArgs first;
    ASSERT_EQ(first.GetErrorCode(), 0) << Narrow(first.GetErrorText());
    EXPECT_TRUE(first.HasSecurityToken());
    // Added as B then A, so the enumeration below can show that members come in the order of
    // adding and not sorted.
    first.SetString(u"B", u"2");
    first.SetString(u"A", u"1");
    CKSSecureRpcArgs second;
    const std::vector<win::BYTE> firstBytes = TokenBytes(first);
    const std::vector<win::BYTE> secondBytes = TokenBytes(second);
    ASSERT_FALSE(firstBytes.empty());
    EXPECT_NE(firstBytes, secondBytes);  // a new GUID in each

    Json checks = Python({Op("check_token", "data", Base64(firstBytes)), Op("check_token", "data", Base64(secondBytes))});
    for (const Json* check : {&checks[0], &checks[1]}) {
        EXPECT_TRUE((*check)["valid"].Bool()) << (*check)["error"].Str();
        // No identifier received yet: the prefix, then the GUID only.
        const std::string plaintext = (*check)["plaintext"].Str();
        // 32 characters of prefix and 32 of GUID. The search for other characters starts at 32 and
        // must find none in the rest.
        ASSERT_EQ(plaintext.size(), 64u);
        EXPECT_EQ(plaintext.substr(0, 32), kTokenPrefix);
        EXPECT_EQ(plaintext.find_first_not_of("0123456789ABCDEF", 32), std::string::npos) << plaintext;
    }

    // The token is base64 on the wire, and no member of the request for its readers.
    EXPECT_EQ(first.GetMemberCount(), 2);
    std::u16string names;
    for (CKSRpcValue v = first.GetFirstMember(); v.GetValue(); v = first.GetNextMember()) names += Text(v.GetName());
    EXPECT_EQ(names, u"BA");
    // After a pass has run to its end, GetFirstMember is expected to give no value rather than
    // start again.
    EXPECT_EQ(first.GetFirstMember().GetValue(), nullptr);
}

TEST_F(SecurityToken, TokensFromTheBrokerVerifyAndGiveThePeerIdentifier) {
    // Neither stored address is the peer's, and the signature is by the second key, so
    // verification has to go past the first key before it succeeds.
    StoreKey(u"10.1.2.1", "broker1");
    StoreKey(u"10.1.2.3", "broker2");
    struct Case {
        std::string sent;
        std::string kept;
    } cases[] = {
        {std::string(32, 'X') + "12345678", std::string(32, 'X')},
        {"ABCDEFGHIJ", ""},  // followed by the sender's GUID: 22 of its characters count
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sent);
        auto [token, signature] = SignedToken(c.sent, "broker2");
        Request request(Members{{"MEJXA77E479ZP7C6R", B64Value(token)}, {"TOKEN6_SIG", B64Value(signature)},
                         {"ACTION", "<string>restart</string>"}});
        // The constructor decrypts the token and verifies the signature. The identifier is looked
        // up after CheckSecurityToken, the call that stores it.
        CKSRpcArgs args(request.params, true, nullptr, u"10.9.9.9");
        ASSERT_EQ(args.GetErrorCode(), 0) << Narrow(args.GetErrorText());
        EXPECT_TRUE(args.HasSecurityToken());
        ASSERT_TRUE(args.CheckSecurityToken()) << Narrow(args.GetErrorText());
        const std::string identifier = KSGetPeerIdentifier("10.9.9.9");
        EXPECT_EQ(identifier.size(), 32u);
        // Compares as much as both sides have: 32 characters for the first case and 10 for the
        // second, where the remaining 22 come from a random GUID and cannot be predicted.
        EXPECT_EQ(identifier.substr(0, c.sent.size() < 32 ? c.sent.size() : 32), c.sent.substr(0, 32));
        if (!c.kept.empty()) {
            EXPECT_EQ(identifier, c.kept);
        }
        // Members are read without the token; TOKEN6_SIG is an ordinary member.
        EXPECT_EQ(args.GetMemberCount(), 2);
    }
    // The key that verified the peer is tried first from now on.
    EXPECT_EQ(Text(KSPublicKeyStore::Instance().GetKeys(u"10.9.9.9")[0]->brokerAddress), u"10.1.2.3");
    // The order was changed for the verified peer alone; another peer still gets the keys in the
    // store's usual order.
    EXPECT_EQ(Text(KSPublicKeyStore::Instance().GetKeys(u"10.8.8.8")[0]->brokerAddress), u"10.1.2.1");
}

TEST_F(SecurityToken, APlaintextOfTenCharactersAfterThePrefixGivesThoseTen) {
    StoreKey(u"10.1.2.1", "broker1");
    // This operation encrypts the text as given, with no GUID added. The plaintext is 42
    // characters, so 10 remain after the prefix, fewer than the 32 an identifier may have, and
    // they are kept as they are.
    Json token = Python({Op("encrypt_token_text", "text", std::string(kTokenPrefix) + "0123456789")});
    const std::string b64 = token[0]["token"].Str();
    Json signature = Python({SignOp("broker1", b64)});
    Request request(Members{{"MEJXA77E479ZP7C6R", B64Value(b64)}, {"TOKEN6_SIG", B64Value(signature[0]["signature"].Str())}});
    CKSRpcArgs args(request.params, true, nullptr, u"10.9.9.9");
    ASSERT_EQ(args.GetErrorCode(), 0) << Narrow(args.GetErrorText());
    ASSERT_TRUE(args.CheckSecurityToken());
    EXPECT_EQ(KSGetPeerIdentifier("10.9.9.9"), "0123456789");
}

TEST_F(SecurityToken, EveryErrorCodeWithItsText) {
    StoreKey(u"10.1.2.1", "broker1");
    auto [token, signature] = SignedToken("ID", "broker1");
    // The same identifier but a different GUID, hence different token bytes: this signature is
    // genuine and by a stored key, yet must not fit the first token.
    auto [otherToken, otherSignature] = SignedToken("ID", "broker1");
    Json stranger = Python({SignOp("stranger", token)});
    // 40 characters are long enough to hold a prefix, so the refusal comes from comparing the
    // content and not from the length.
    Json noPrefix = Python({Op("encrypt_token_text", "text", std::string(40, 'Z'))});
    Json noPrefixSignature = Python({SignOp("broker1", noPrefix[0]["token"].Str())});

    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> members;
        const char* peer;
        std::int32_t code;
        // The expected beginning of the error text. Where it is empty, the 142 case asserts merely
        // that there is some text, and the 146 case compares the full text separately.
        const char* textStart;
    } cases[] = {
        {"no token", {{"USER", "<string>u</string>"}}, "10.9.9.9", 142, ""},
        {"token as a string", {{"MEJXA77E479ZP7C6R", "<string>abc</string>"}}, "10.9.9.9", 142,
         "Invalid security token, error "},
        {"token that does not decrypt", {{"MEJXA77E479ZP7C6R", B64Value("AAECAwQFBgcICQoLDA0ODw==")}}, "10.9.9.9",
         142, "Invalid security token, error "},
        {"no key for the peer", {{"MEJXA77E479ZP7C6R", B64Value(token)}}, nullptr, 146, ""},
        {"no signature", {{"MEJXA77E479ZP7C6R", B64Value(token)}}, "10.9.9.9", 147,
         "Signature in 'TOKEN6_SIG' is invalid or absent"},
        {"signature by a key not stored",
         {{"MEJXA77E479ZP7C6R", B64Value(token)}, {"TOKEN6_SIG", B64Value(stranger[0]["signature"].Str())}},
         "10.9.9.9", 147, "Signature in 'TOKEN6_SIG' is invalid or absent"},
        {"signature of another token",
         {{"MEJXA77E479ZP7C6R", B64Value(token)}, {"TOKEN6_SIG", B64Value(otherSignature)}}, "10.9.9.9", 147,
         "Signature in 'TOKEN6_SIG' is invalid or absent"},
        {"signature that is no base64 value",
         {{"MEJXA77E479ZP7C6R", B64Value(token)}, {"TOKEN6_SIG", "<string>" + signature + "</string>"}},
         "10.9.9.9", 147, "Signature in 'TOKEN6_SIG' is invalid or absent"},
        {"valid", {{"MEJXA77E479ZP7C6R", B64Value(token)}, {"TOKEN6_SIG", B64Value(signature)}}, "10.9.9.9", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // 146 needs a store without a single key, because a key stored for another broker would be
        // tried and would end in 147.
        if (c.code == 146) kes::test::ResetPublicKeyStore();
        Request request(c.members);
        // A null peer becomes an empty address, which is why the 146 text ends in two quotes with
        // nothing between them.
        CKSRpcArgs args(request.params, true, nullptr, c.peer ? CKSString(c.peer) : CKSString());
        EXPECT_EQ(args.GetErrorCode(), c.code);
        const std::string text = Narrow(args.GetErrorText());
        if (c.code == 146) {
            EXPECT_EQ(text, "There is no public key for ''");
        }
        if (c.code == 142 && !*c.textStart) {
            EXPECT_FALSE(text.empty());  // the lookup's fault
        }
        EXPECT_EQ(text.substr(0, std::strlen(c.textStart)), c.textStart) << text;
        if (c.code == 146) {
            // The later cases expect 147 or 0, so the store has to hold broker1's key again.
            ASSERT_TRUE(KSPublicKeyStore::Instance().Initialize(u"C:\\ProgramData\\Kestrova\\Keys"));
            StoreKey(u"10.1.2.1", "broker1");
        }
    }

    // Decrypts and is signed, but lacks the prefix: the check refuses it.
    Request request(Members{{"MEJXA77E479ZP7C6R", B64Value(noPrefix[0]["token"].Str())},
                     {"TOKEN6_SIG", B64Value(noPrefixSignature[0]["signature"].Str())}});
    CKSRpcArgs args(request.params, true, nullptr, u"10.9.9.9");
    // The constructor accepts this request, since decryption and signature are both right. The
    // prefix is compared in CheckSecurityToken, so a receiver has to call that too.
    ASSERT_EQ(args.GetErrorCode(), 0) << Narrow(args.GetErrorText());
    EXPECT_FALSE(args.CheckSecurityToken());
    EXPECT_EQ(args.GetErrorCode(), 142);
    EXPECT_EQ(Narrow(args.GetErrorText()), "Invalid security token");
    // The refused token left no identifier behind for this peer.
    EXPECT_EQ(KSGetPeerIdentifier("10.9.9.9"), "");
}

TEST_F(SecurityToken, TheLocalExemptionIsTheCallersChoice) {
    // No key is stored in this test, so wherever the signature check runs it ends in 146, and 0
    // means that it was skipped.
    auto [token, signature] = SignedToken("ID", "broker1");
    (void)signature;
    Request request(Members{{"MEJXA77E479ZP7C6R", B64Value(token)}});
    struct Case {
        const char* peer;
        bool allowLocal;
        std::int32_t code;
    } cases[] = {
        {"127.0.0.1", false, 146},
        {"127.0.0.1", true, 0},
        {"127.0.0.2", true, 146},
        {"10.9.9.9", true, 146},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.peer) + (c.allowLocal ? " allowed" : ""));
        CKSRpcArgs args(request.params, true, nullptr, CKSString(c.peer), c.allowLocal);
        EXPECT_EQ(args.GetErrorCode(), c.code) << Narrow(args.GetErrorText());
    }
    // The token itself must still be good.
    Request missing(Members{{"USER", "<string>u</string>"}});
    CKSRpcArgs args(missing.params, true, nullptr, u"127.0.0.1", true);
    EXPECT_EQ(args.GetErrorCode(), 142);
}

TEST_F(SecurityToken, IdentifiersAreKeptPerPeer) {
    // Sends an unsigned token, so it works for the local peer alone. A failed ASSERT in here
    // leaves the lambda and not the test.
    auto check = [&](const char* peer, const std::string& identifier) {
        Json token = Python({Op("make_token", "peer", identifier)});
        Request request(Members{{"MEJXA77E479ZP7C6R", B64Value(token[0]["token"].Str())}});
        CKSRpcArgs args(request.params, true, nullptr, CKSString(peer), true);
        ASSERT_EQ(args.GetErrorCode(), 0) << Narrow(args.GetErrorText());
        ASSERT_TRUE(args.CheckSecurityToken());
    };
    const std::string first(32, 'A');
    const std::string second(32, 'B');
    check("127.0.0.1", first);
    // Only the local peer is exempt, so the second token comes signed.
    StoreKey(u"10.1.2.1", "broker1");
    auto [token, signature] = SignedToken(second, "broker1");
    Request request(Members{{"MEJXA77E479ZP7C6R", B64Value(token)}, {"TOKEN6_SIG", B64Value(signature)}});
    CKSRpcArgs args(request.params, true, nullptr, u"10.9.9.9");
    ASSERT_EQ(args.GetErrorCode(), 0) << Narrow(args.GetErrorText());
    ASSERT_TRUE(args.CheckSecurityToken());

    EXPECT_EQ(KSGetPeerIdentifier("127.0.0.1"), first);
    EXPECT_EQ(KSGetPeerIdentifier("10.9.9.9"), second);
    // A null peer gives the identifier stored last, which is the second one because its check ran
    // later.
    EXPECT_EQ(KSGetPeerIdentifier(nullptr), second);
    EXPECT_EQ(KSGetPeerIdentifier("10.7.7.7"), "");

    CKSSecureRpcArgs toLocal("127.0.0.1");
    CKSSecureRpcArgs toBroker("10.9.9.9");
    // Built without a token, which is then added with no peer named, so it must carry the most
    // recent identifier.
    CKSRpcArgs toLast;
    ASSERT_TRUE(toLast.AddSecurityToken());
    Json checks = Python({Op("check_token", "data", Base64(TokenBytes(toLocal))),
                          Op("check_token", "data", Base64(TokenBytes(toBroker))),
                          Op("check_token", "data", Base64(TokenBytes(toLast)))});
    // The test broker decrypts the three tokens and reports the identifier it finds in each, which
    // shows that the value reached the wire and not merely the process's own table.
    EXPECT_EQ(checks[0]["peer_id"].Str(), first);
    EXPECT_EQ(checks[1]["peer_id"].Str(), second);
    EXPECT_EQ(checks[2]["peer_id"].Str(), second);
}

TEST_F(SecurityToken, ConcurrentChecksKeepEachPeersIdentifier) {
    StoreKey(u"10.1.2.1", "broker1");
    const char* peers[] = {"10.9.0.1", "10.9.0.2", "10.9.0.3", "10.9.0.4"};
    // A different letter for each index, so an identifier stored under the wrong peer is
    // recognised at once.
    auto identifier = [](std::size_t i) { return std::string(32, static_cast<char>('A' + i)); };
    // Tokens and signatures are prepared before the threads start, in two batches because signing
    // needs the finished tokens. The threads then spend their time in the code under test.
    std::vector<std::string> ops;
    for (std::size_t i = 0; i < 4; ++i) ops.push_back(Op("make_token", "peer", identifier(i)));
    Json tokens = Python(ops);
    ops.clear();
    for (std::size_t i = 0; i < 4; ++i) ops.push_back(SignOp("broker1", tokens[i]["token"].Str()));
    Json signatures = Python(ops);

    // Held by pointer because a Request can be neither copied nor moved, which a growing vector
    // would require.
    std::vector<std::unique_ptr<Request>> requests;
    for (std::size_t i = 0; i < 4; ++i)
        requests.push_back(std::make_unique<Request>(Members{{"MEJXA77E479ZP7C6R", B64Value(tokens[i]["token"].Str())},
                                                             {"TOKEN6_SIG", B64Value(signatures[i]["signature"].Str())}}));
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < 4; ++i) {
        // `i` is captured by value: the loop changes it while the threads are already running.
        threads.emplace_back([&, i] {
            const std::string expected = identifier(i);
            for (int n = 0; n < 100; ++n) {
                CKSRpcArgs args(requests[i]->params, true, nullptr, CKSString(peers[i]));
                // Each round goes through the shared state in both directions: checking stores
                // this peer's identifier, and building the reply reads it. One peer's value
                // showing up under another counts as a failure.
                if (args.GetErrorCode() != 0 || !args.CheckSecurityToken()) ++failures;
                CKSSecureRpcArgs reply(peers[i]);
                if (reply.GetErrorCode() != 0 || KSGetPeerIdentifier(peers[i]) != expected) ++failures;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST_F(SecurityToken, PasswordsDecryptAtTheBroker) {
    std::vector<win::BYTE> empty;
    std::vector<win::BYTE> password;
    std::vector<win::BYTE> again;
    // Starts at a value that is not a success code of the call; the outs are passed here and left
    // null in the next two calls, so both forms are used.
    std::int32_t code = -1;
    CKSString text;
    ASSERT_TRUE(KSEncryptPassword(u"", empty, &code, &text));
    ASSERT_TRUE(KSEncryptPassword(u"Pässwörd€ 1", password, nullptr, nullptr));
    ASSERT_TRUE(KSEncryptPassword(u"Pässwörd€ 1", again, nullptr, nullptr));
    EXPECT_FALSE(empty.empty());
    // The same password twice must give different ciphertexts, which the GUID brings about.
    EXPECT_NE(password, again);
    Json checks = Python({Op("check_password", "data", Base64(empty)), Op("check_password", "data", Base64(password)),
                          Op("check_password", "data", Base64(again))});
    EXPECT_TRUE(checks[0]["valid"].Bool());
    EXPECT_EQ(checks[0]["text"].Str(), "");
    // An empty password leaves the prefix and the GUID: 32 + 32 = 64.
    EXPECT_EQ(checks[0]["plaintext_length"].Int(), 64);
    EXPECT_EQ(checks[1]["text"].Str(), "P\xC3\xA4ssw\xC3\xB6rd\xE2\x82\xAC 1");
    EXPECT_EQ(checks[2]["text"].Str(), checks[1]["text"].Str());
    EXPECT_NE(checks[1]["guid"].Str(), checks[2]["guid"].Str());

    // Text that does not fit the 1024-byte UTF-8 buffer, or is no valid UTF-16, still goes in
    // whole, converted as the ANSI code page does it.
    std::vector<win::BYTE> longer;
    std::vector<win::BYTE> broken;
    // 1100 characters and the terminating null need 1101 bytes, more than the 1024 of the buffer,
    // so this takes the fallback and must arrive uncut.
    ASSERT_TRUE(KSEncryptPassword(std::u16string(1100, u'a').c_str(), longer, nullptr, nullptr));
    // 0xD800 has to be followed by a low surrogate and 'y' is none, so the strict UTF-8 conversion
    // fails.
    const win::WCHAR loneSurrogate[] = {u'x', 0xD800, u'y', 0};
    ASSERT_TRUE(KSEncryptPassword(loneSurrogate, broken, nullptr, nullptr));
    Json fallbacks = Python({Op("check_password", "data", Base64(longer)), Op("check_password", "data", Base64(broken))});
    EXPECT_EQ(fallbacks[0]["text"].Str(), std::string(1100, 'a'));
    EXPECT_TRUE(fallbacks[1]["valid"].Bool());
    // What the lone surrogate turns into is the code page conversion's affair, so just the
    // character before it is compared.
    EXPECT_EQ(fallbacks[1]["text"].Str().substr(0, 1), "x");

    // The openssl tool agrees: Blowfish-CBC with the password key and IV.
    const std::string in = RootPath() + "/password.bin";
    // Written in binary mode and with an explicit length, since the ciphertext can contain zero
    // bytes.
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(password.data()),
                                              static_cast<std::streamsize>(password.size()));
    std::string plain;
    // OpenSSL 3 keeps Blowfish in its legacy provider, which has to be named, and naming it means
    // the default one must be named as well. -K and -iv take hexadecimal, so these two must be
    // changed along with the password key and IV in SecretsFile.
    ASSERT_EQ(kes::test::RunProgram({"openssl", "enc", "-d", "-bf-cbc", "-provider", "legacy", "-provider", "default",
                                     "-K", "546573742d5061737377642d4b313621", "-iv", "507749562d386368", "-in", in},
                                    &plain),
              0)
        << plain;
    EXPECT_EQ(plain.substr(0, 32), kPasswordPrefix);
    // The 15 bytes are the password in UTF-8: its 11 characters include two of two bytes and one
    // of three. The total is 79, the length after openssl has removed the padding.
    EXPECT_EQ(plain.size(), 32u + 15u + 32u);  // the prefix, the UTF-8 text, the GUID
}

TEST_F(SecurityToken, WithoutUsableSecretsTokenCallsFailWith1000) {
    struct Case {
        const char* what;
        std::string content;
        // A mode of 0 marks the case with no file at all; the other cases write one with this
        // mode.
        mode_t mode;
        const char* reason;
    } cases[] = {
        {"missing", "", 0, "cannot open"},
        {"readable by others", SecretsFile(), 0644, "refusing"},
        {"readable by others alone", SecretsFile(), 0604, "refusing"},
        {"writable by its group", SecretsFile(), 0660, "refusing"},
        {"short key", "token_prefix=0A1B2C3D4E5F60718293A4B5C6D7E8F9\ntoken_key=short\n", 0600, "invalid value in"},
        {"lower-case prefix", "token_prefix=0a1b2c3d4e5f60718293a4b5c6d7e8f9\n", 0600, "invalid value in"},
        {"unknown line", "token_secret=x\n", 0600, "invalid value in"},
    };
    kes::test::CapturedLog log(kes::Log::kErr | kes::Log::kWrn | kes::Log::kInf | kes::Log::kDig);
    // Made before the loop; the test broker gets its secrets with the request, so the state of the
    // file does not matter to it.
    auto [token, signature] = SignedToken("ID", "broker1");
    (void)signature;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.mode == 0) {
            fs::remove(KSGetMessageSecretsPath());
            win::test::RootChanged();
        } else {
            WriteSecrets(c.content, c.mode);
        }
        // The texts name the setting; its path is only in the agent's own log, at DIG.
        const std::string expected =
            std::string("Message secrets are not available: ") + c.reason + " the setting 'message-secrets'";
        // Empties what the previous case logged, so the line searched for below has to come from
        // this one.
        log.Take();
        CKSSecureRpcArgs secure;
        EXPECT_EQ(secure.GetErrorCode(), 1000);
        EXPECT_EQ(Narrow(secure.GetErrorText()).substr(0, expected.size()), expected);
        // The temporary root is part of the file's path, so finding it in the text would mean the
        // path had reached the caller.
        EXPECT_EQ(Narrow(secure.GetErrorText()).find(RootPath()), std::string::npos) << Narrow(secure.GetErrorText());
        EXPECT_FALSE(secure.HasSecurityToken());
        EXPECT_FALSE(log.Containing("DIG: Message secrets: the setting 'message-secrets' is the file '" +
                                    KSGetMessageSecretsPath() + "'").empty()) << log.Text();

        Request request(Members{{"MEJXA77E479ZP7C6R", B64Value(token)}});
        // The local exemption lifts the signature check alone. The token must still be decrypted,
        // which needs the secrets, so this request fails with 1000 as well.
        CKSRpcArgs args(request.params, true, nullptr, u"127.0.0.1", true);
        EXPECT_EQ(args.GetErrorCode(), 1000);
        EXPECT_EQ(Narrow(args.GetErrorText()).find(RootPath()), std::string::npos) << Narrow(args.GetErrorText());

        std::vector<win::BYTE> bytes;
        // Starts at 0 so that the 1000 below is shown to come from the call.
        std::int32_t code = 0;
        CKSString text;
        EXPECT_FALSE(KSEncryptPassword(u"pw", bytes, &code, &text));
        EXPECT_EQ(code, 1000);
        EXPECT_EQ(Narrow(text).substr(0, expected.size()), expected);
        EXPECT_TRUE(bytes.empty());
    }
    // A link to a good file is refused as well.
    const std::string real = RootPath() + "/elsewhere";
    // The link's target is a well-formed file with mode 0600, so being a link is the sole reason
    // left for refusing it.
    std::ofstream(real) << SecretsFile();
    ::chmod(real.c_str(), 0600);
    fs::remove(KSGetMessageSecretsPath());
    fs::create_symlink(real, KSGetMessageSecretsPath());
    win::test::RootChanged();
    CKSSecureRpcArgs linked;
    EXPECT_EQ(linked.GetErrorCode(), 1000);
    // Once the file is right, tokens work again; its group may read it.
    WriteSecrets(SecretsFile(), 0640);
    // Works in the same process after the failures above, because a failed load is not cached.
    // WriteSecrets has also replaced the link with a regular file.
    CKSSecureRpcArgs good;
    EXPECT_EQ(good.GetErrorCode(), 0) << Narrow(good.GetErrorText());
}

}  // namespace
