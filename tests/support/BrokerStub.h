// The test broker (tests/peers/broker_stub.py) as a scope object and as a GoogleTest fixture.
#pragma once
#include "support/Json.h"
#include "support/TempRoot.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kes::test {

struct BrokerStubOptions {
    static std::string DefaultKeyCache();   // a folder in the build tree

    std::string address = "127.0.0.1";  // "auto": a free one of 127.0.200.1 to 127.0.253.254
    std::uint16_t port = 0;             // 0: a free port, reported by Port()
    bool tls = true;
    std::string scenario = "{}";        // JSON text, see broker_stub.py
    std::string dir;                    // state folder; empty: "broker-stub-N" under the root
    std::string caDir;                  // CA shared by several stubs; empty: the state folder
    std::string certFile, keyFile;      // a given server certificate instead of a made one
    std::string secretsFile;            // JSON with the token and password secrets
    std::string keyCache = DefaultKeyCache();  // made RSA keys kept for later starts; "" = none
    std::chrono::milliseconds startBound{30000};
};

// One running stub. Start() returns once it listens (or fails within the bound); the destructor
// stops it.
class BrokerStub {
public:
    BrokerStub() = default;
    ~BrokerStub();
    BrokerStub(const BrokerStub&) = delete;
    BrokerStub& operator=(const BrokerStub&) = delete;

    bool Start(const BrokerStubOptions& options, std::string* error = nullptr);
    // SIGTERM, a bounded wait, SIGKILL when it did not end; true when it ended with status 0
    // (again on later calls).
    bool Stop();
    bool Running() const { return m_pid > 0; }

    // Replaces the scenario (atomically); the stub starts its reply lists again.
    bool SetScenario(const std::string& json);

    // Records of kind "request" in arrival order (all kinds with Records()).
    std::vector<Json> Requests() const;
    std::vector<Json> Records() const;
    // Wait, without polling, until at least `count` requests (records of any kind) are there.
    bool WaitForRequests(std::size_t count, std::chrono::milliseconds bound);
    bool WaitForRecords(std::size_t count, std::chrono::milliseconds bound);

    const std::string& Address() const { return m_address; }
    std::uint16_t Port() const { return m_port; }
    std::string Url() const;                 // https://127.0.0.x:port/RPC2
    const std::string& CaFile() const { return m_caFile; }
    const std::string& Dir() const { return m_dir; }
    const std::string& PublicKeyFile() const { return m_publicKey; }
    const Json& Info() const { return m_info; }   // the stub's ready line
    // A secret of the stub ("token_prefix", "token_key", ...), as the scenario's base.
    std::string Secret(const char* name) const { return m_info["secrets"][name].Str(); }
    std::string Log() const;                 // the stub's stderr

    // The broker as a caller: posts `method` with the struct `membersJson` (the scenario's
    // value forms, so {"$token": {"peer": ID}} and {"$token_signature": null} sign as this stub
    // does) to `url`, verifying with `caFile` when given. Returns the stub's JSON account:
    // status, headers, result or fault (typed values as in the records), reply_b64, error.
    Json Call(const std::string& url, const std::string& method, const std::string& membersJson,
              const std::string& caFile = "",
              std::chrono::milliseconds bound = std::chrono::seconds(30)) const;

    // The same with the bytes of `bodyFile` as the request body, as they stand.
    Json CallWithBody(const std::string& url, const std::string& bodyFile, const std::string& caFile = "",
                      std::chrono::milliseconds bound = std::chrono::seconds(30)) const;

private:
    Json RunCall(const std::vector<std::string>& request, const std::string& url, const std::string& caFile,
                 std::chrono::milliseconds bound) const;
    bool ReadReady(std::chrono::milliseconds bound, std::string& line);
    void DrainNotify();
    bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds bound);

    pid_t m_pid = -1;
    int m_pidfd = -1;
    int m_notify = -1;   // read end of the stub's stdout
    int m_lifeline = -1; // write end of the stub's stdin; the stub stops when it closes
    bool m_stoppedCleanly = true;
    std::string m_dir, m_scenarioPath, m_recordPath, m_logPath, m_secretsFile;
    std::string m_address, m_caFile, m_publicKey;
    std::uint16_t m_port = 0;
    bool m_tls = true;
    Json m_info;
};

// A test in its own platform root with one HTTPS stub on 127.0.0.1 and a free port, started
// before the test. Override StubOptions() for another address, port or scenario.
class BrokerStubTest : public TempRoot {
protected:
    void SetUp() override;
    void TearDown() override;
    virtual BrokerStubOptions StubOptions() const { return {}; }
    BrokerStub& Stub() { return *m_stub; }

private:
    std::unique_ptr<BrokerStub> m_stub;
};

// Record helpers: the first member of that name in a request's struct (Null when absent), and
// the bytes the stub received.
const Json& RequestMember(const Json& request, const std::string& name);
// The names of a request's struct members, in wire order.
std::vector<std::string> RequestMemberNames(const Json& request);
std::string RequestRaw(const Json& request);
std::string Base64Decode(const std::string& text);

}  // namespace kes::test
