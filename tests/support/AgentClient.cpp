/*
 * Calls the agent's RPC service through a Python helper and prepares the files that helper signs
 * with. Call writes one JSON spec to the helper's stdin and parses the JSON object it prints, and
 * Reply picks the first result out of that. The spec carries only the paths of the secrets and the
 * key, so WriteSecrets must have run in the current platform root beforehand, while the key pair
 * is made on first use. A helper that does not start or ends badly shows up as an "error" member
 * in the result.
 */
#include "support/AgentClient.h"

#include "platform/rt/Root.h"
#include "support/PeerProcess.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

namespace kes::test {

namespace {

namespace fs = std::filesystem;

constexpr const char* kSecrets =
    "token_prefix=5E0C3A1B2D4F60718293A4B5C6D7E8F9\n"
    "token_key=Agent-Token-Key!\n"
    "token_iv=AgTokIV8\n"
    "paehzopy_zactpx=9N6N6C0S7C5O91701619L9Z9B5R1P4J3\n"
    "password_key=Agent-Passwd-K16\n"
    "password_iv=AgPwIV-8\n";

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

std::string AgentClient::SecretsPath() { return win::PlatformRoot() + "/secrets/message-secrets"; }

bool AgentClient::WriteSecrets() {
    const std::string path = SecretsPath();
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    // Removing an earlier file makes the stream below create a fresh one instead of writing into
    // what was there. A missing file is no error here.
    fs::remove(path, ec);
    {
        std::ofstream out(path);
        out << kSecrets;
        if (!out) return false;
    }
    return ::chmod(path.c_str(), 0600) == 0;
}

const std::string& AgentClient::BrokerKeyFile() {
    static std::once_flag once;
    static std::string file = std::string(KES_BROKER_STUB_KEY_CACHE) + "/agent-client-broker.key";
    // Threads that arrive during the first call wait here until the key has been looked for or
    // made. The path is returned either way, so a failed openssl run shows only when the key is
    // used.
    std::call_once(once, [] {
        std::error_code ec;
        if (fs::exists(file, ec)) return;
        fs::create_directories(fs::path(file).parent_path(), ec);
        // Made beside and linked into place: the first test program to link wins and nobody's key
        // is ever replaced, so test programs running at once all sign with the one whose public
        // half they store.
        const std::string made = file + "." + std::to_string(::getpid());
        if (RunProgram({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", made}) ==
            0)
            (void)::link(made.c_str(), file.c_str());
        // After a successful link both names lead to the same file, so dropping this one keeps the
        // key. When another program linked first, link fails and this drops the unused key.
        fs::remove(made, ec);
    });
    return file;
}

std::string AgentClient::BrokerPublicKeyPem() {
    const std::string pub = BrokerKeyFile() + ".pub";
    std::error_code ec;
    if (!fs::exists(pub, ec)) {
        const std::string made = pub + "." + std::to_string(::getpid());
        // Derived from the key file that won, not from one made here, so both halves match across
        // programs.
        if (RunProgram({"openssl", "pkey", "-in", BrokerKeyFile(), "-pubout", "-out", made}) == 0)
            (void)::link(made.c_str(), pub.c_str());
        fs::remove(made, ec);
    }
    return ReadFile(pub);
}

Json AgentClient::Call(const AgentCall& call) const {
    // The texts are quoted, but membersJson goes in as it stands and so must already be valid
    // JSON.
    const std::string spec = "{\"url\":" + JsonQuote("https://" + m_host + ":" + std::to_string(m_port) + "/RPC2") +
                             ",\"method\":" + JsonQuote(call.method) + ",\"members\":" + call.membersJson +
                             ",\"secrets_file\":" + JsonQuote(SecretsPath()) + ",\"key_file\":" +
                             JsonQuote(BrokerKeyFile()) + ",\"peer\":" + JsonQuote(call.peer) + ",\"token\":" +
                             JsonQuote(call.token) + ",\"signature\":" + JsonQuote(call.signature) +
                             (call.source.empty() ? std::string() : ",\"source\":" + JsonQuote(call.source)) +
                             ",\"repeat\":" + std::to_string(call.repeat) + "}";
    PeerProcess python({"/usr/bin/python3", std::string(KES_TEST_PEERS_PATH) + "/agent_client.py"});
    Json result;
    if (!python.Started()) {
        Json::Parse("{\"error\":\"agent_client.py did not start\"}", result);
        return result;
    }
    python.Write(spec);
    python.CloseInput();
    const int status = python.WaitForExit(call.bound);
    const std::string& output = python.Output();
    // Parsing starts at the first brace, so text printed ahead of the object is skipped. Without a
    // brace, or with a nonzero status, the whole output goes into the error text.
    const std::size_t start = output.find('{');
    if (status != 0 || start == std::string::npos || !Json::Parse(output.substr(start), result))
        Json::Parse("{\"error\":" + JsonQuote("agent_client.py: status " + std::to_string(status) + ": " + output) + "}",
                    result);
    return result;
}

Json AgentClient::Reply(const AgentCall& call) const {
    Json all = Call(call);
    // A fault or an error has no results array and gives a Null reply here; use Call to see the
    // reason.
    const Json& results = all["results"];
    if (results.IsArray() && results.Size() > 0) return results[0];
    return Json();
}

}  // namespace kes::test
