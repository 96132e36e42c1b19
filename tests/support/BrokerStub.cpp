/*
 * Runs the Python test broker as a child process and lets tests script it, watch what it receives
 * and send calls as it would. Start writes the scenario, spawns the stub and waits for its ready
 * line, which supplies the address, port and key paths the other methods rely on. Requests arrive
 * through a record file, while the stub's stdout pipe serves only as a wake-up after that line.
 * Stop ends the child, reaps it and closes the descriptors, and a failed Start goes through it
 * too. The fixture at the end ties one stub to the life of a test.
 */
#include "support/BrokerStub.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

extern char** environ;

#ifndef KES_BROKER_STUB_PATH
#error "KES_BROKER_STUB_PATH must name tests/peers/broker_stub.py"
#endif

namespace kes::test {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at zero because poll takes a negative timeout as "wait forever". Fractions are cut off,
// so 0.6 ms left counts as 0.
int RemainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool WriteFileAtomically(const std::string& path, const std::string& text) {
    // The temporary file lies beside the target, so the rename stays within one file system and a
    // reader finds either the old text or the new one, never half of it.
    std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
        // Flushed before the rename so that a failed write leaves the current file in place.
        if (!out.flush()) return false;
    }
    return ::rename(tmp.c_str(), path.c_str()) == 0;
}

std::string DefaultDir() {
    // Keeps several stubs in one process apart: the first gets broker-stub-1, the next
    // broker-stub-2. Outside a root the process id does the same between processes.
    static std::atomic<int> counter{0};
    std::string name = "broker-stub-" + std::to_string(++counter);
    if (const char* root = std::getenv("KESTROVA_ROOT"); root && *root)
        return (std::filesystem::path(root) / name).string();
    return (std::filesystem::temp_directory_path() /
            ("kestrova-" + std::to_string(::getpid()) + "-" + name))
        .string();
}

// Starts /usr/bin/python3 with `args`: stdout a pipe whose read end (close on exec) goes to
// `out`, stderr the file `errPath`, stdin /dev/null or, with `in`, a pipe whose write end goes
// there (it ends when this process does, even when killed). Returns the pid, or -1.
pid_t Spawn(std::vector<std::string> args, const std::string& errPath, int& out, int* in,
            std::string* error) {
    // These pointers lead into the strings of `args`, which is taken by value and must stay
    // unchanged until posix_spawn has returned.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    // Close on exec keeps the pipe ends out of other children. A copy of the lifeline's write end
    // held elsewhere would keep the stub's stdin open after this process is gone. The dup2 copies
    // made below do not carry the flag, so the child keeps its stdin and stdout.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        if (error) *error = "pipe2 failed";
        return -1;
    }
    int inFds[2] = {-1, -1};
    if (in && ::pipe2(inFds, O_CLOEXEC) != 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        if (error) *error = "pipe2 failed";
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in)
        posix_spawn_file_actions_adddup2(&actions, inFds[0], 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    // The parent then closes its copies of the child's pipe ends, whether or not the spawn worked.
    // With the write end of stdout still open here, reading would never see the end of the output.
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (in) {
        ::close(inFds[0]);
        *in = inFds[1];
    }
    if (rc != 0) {
        ::close(fds[0]);
        if (in) {
            ::close(*in);
            *in = -1;
        }
        // posix_spawn returns the error number, so the text comes from rc and not from errno.
        if (error) *error = std::string("posix_spawn /usr/bin/python3 failed: ") + std::strerror(rc);
        return -1;
    }
    out = fds[0];
    return pid;
}

}  // namespace

std::string BrokerStubOptions::DefaultKeyCache() { return KES_BROKER_STUB_KEY_CACHE; }

BrokerStub::~BrokerStub() { Stop(); }

bool BrokerStub::Start(const BrokerStubOptions& options, std::string* error) {
    // Goes through Stop so that a stub that was spawned but never became ready is ended and its
    // descriptors are closed.
    auto fail = [&](const std::string& what) {
        if (error) *error = what;
        Stop();
        return false;
    };
    if (Running()) return fail("the stub is already running");

    m_dir = options.dir.empty() ? DefaultDir() : options.dir;
    std::error_code ec;
    std::filesystem::create_directories(m_dir, ec);
    if (ec) return fail("cannot make " + m_dir + ": " + ec.message());
    m_scenarioPath = m_dir + "/scenario.json";
    m_recordPath = m_dir + "/requests.jsonl";
    m_logPath = m_dir + "/stub.log";
    m_tls = options.tls;
    if (!WriteFileAtomically(m_scenarioPath, options.scenario))
        return fail("cannot write " + m_scenarioPath);

    std::vector<std::string> args = {"/usr/bin/python3", KES_BROKER_STUB_PATH,
                                     "--dir", m_dir,
                                     "--address", options.address,
                                     "--port", std::to_string(options.port),
                                     "--scenario", m_scenarioPath, "--watch-stdin"};
    if (!options.tls) args.push_back("--plain");
    if (!options.caDir.empty()) args.insert(args.end(), {"--ca-dir", options.caDir});
    // A certificate without a key file means that one PEM file holds both.
    if (!options.certFile.empty())
        args.insert(args.end(), {"--cert", options.certFile, "--key",
                                 options.keyFile.empty() ? options.certFile : options.keyFile});
    // Kept because RunCall hands the same secrets to its own helper process.
    m_secretsFile = options.secretsFile;
    if (!options.secretsFile.empty()) args.insert(args.end(), {"--secrets", options.secretsFile});
    if (!options.keyCache.empty()) args.insert(args.end(), {"--key-cache", options.keyCache});
    int out = -1;
    pid_t pid = Spawn(args, m_logPath, out, &m_lifeline, error);
    if (pid < 0) return fail(error ? *error : "spawn failed");
    m_pid = pid;
    m_notify = out;
    ::fcntl(m_notify, F_SETFL, ::fcntl(m_notify, F_GETFL) | O_NONBLOCK);
    // A pidfd becomes readable when the process ends, which lets Stop wait for the exit with a
    // time limit. If it cannot be opened it is -1, and Stop goes straight on to waitpid.
    m_pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));

    std::string line;
    if (!ReadReady(options.startBound, line)) return fail(line + "; stub log:\n" + Log());
    std::string parseError;
    // The line is "READY " and a JSON object. From `READY {"port":4711}` the six leading
    // characters are cut and `{"port":4711}` is parsed.
    if (line.rfind("READY ", 0) != 0 || !Json::Parse(line.substr(6), m_info, &parseError))
        return fail("unexpected ready line '" + line + "' " + parseError);
    m_address = m_info["address"].Str();
    m_port = static_cast<std::uint16_t>(m_info["port"].Int());
    m_caFile = m_info["ca"].Str();
    m_publicKey = m_info["public_key"].Str();
    return true;
}

// Collects output until the first newline, as the ready line may arrive in several reads. On
// failure `line` holds the reason instead. Bytes after the newline are dropped, which loses no
// record because WaitUntil looks at the record file before it waits.
bool BrokerStub::ReadReady(std::chrono::milliseconds bound, std::string& line) {
    auto deadline = Clock::now() + bound;
    std::string data;
    for (;;) {
        if (auto nl = data.find('\n'); nl != std::string::npos) {
            line = data.substr(0, nl);
            return true;
        }
        pollfd p{m_notify, POLLIN, 0};
        // The deadline is fixed, so an interrupted wait resumes with the time left and does not
        // start the bound anew.
        int n = ::poll(&p, 1, RemainingMs(deadline));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            line = "the stub was not ready within " + std::to_string(bound.count()) + " ms";
            return false;
        }
        char buf[4096];
        ssize_t got = ::read(m_notify, buf, sizeof buf);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        // End of file means that the child closed its stdout, normally by exiting, so waiting out
        // the bound would gain nothing.
        if (got <= 0) {
            line = "the stub ended before it was ready";
            return false;
        }
        data.append(buf, static_cast<std::size_t>(got));
    }
}

bool BrokerStub::Stop() {
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        bool ended = true;
        if (m_pidfd >= 0) {
            pollfd p{m_pidfd, POLLIN, 0};
            int n;
            do n = ::poll(&p, 1, 10000);
            while (n < 0 && errno == EINTR);
            ended = n > 0;
        }
        if (!ended) ::kill(m_pid, SIGKILL);
        int status = 0;
        // Reaps the child so that no zombie stays behind. Until this returns the pid cannot be
        // reused, so the signals above reach the right process.
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
        // A stub that dies from the signal itself has no exit status and counts as unclean; it has
        // to handle SIGTERM and exit with 0.
        m_stoppedCleanly = ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        m_pid = -1;
    }
    if (m_pidfd >= 0) ::close(m_pidfd);
    if (m_notify >= 0) ::close(m_notify);
    if (m_lifeline >= 0) ::close(m_lifeline);
    // Lets a second Stop, such as the destructor's, do nothing but return the stored result. It
    // also tells WaitUntil that no more wake-ups will come.
    m_pidfd = m_notify = m_lifeline = -1;
    return m_stoppedCleanly;
}

bool BrokerStub::SetScenario(const std::string& json) {
    return WriteFileAtomically(m_scenarioPath, json);
}

// Reads the whole file anew on each call, so the result also works after Stop. A missing file
// gives an empty list, and lines that do not parse are left out.
std::vector<Json> BrokerStub::Records() const {
    std::vector<Json> records;
    std::ifstream in(m_recordPath, std::ios::binary);
    std::string line;
    // A line without its newline is still being written; it counts next time.
    while (std::getline(in, line) && !in.eof()) {
        Json record;
        if (Json::Parse(line, record)) records.push_back(std::move(record));
    }
    return records;
}

std::vector<Json> BrokerStub::Requests() const {
    std::vector<Json> requests;
    for (auto& record : Records())
        if (record["kind"].Str() == "request") requests.push_back(record);
    return requests;
}

void BrokerStub::DrainNotify() {
    char buf[4096];
    // Ends only because Start made the descriptor non-blocking: an empty pipe gives EAGAIN instead
    // of a wait. The bytes themselves carry no meaning.
    while (::read(m_notify, buf, sizeof buf) > 0) {
    }
}

bool BrokerStub::WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    auto deadline = Clock::now() + bound;
    for (;;) {
        // The stub appends a record before it signals it, so a check made after a wake-up
        // (or with wake-ups pending) never misses one.
        if (done()) return true;
        if (m_notify < 0) return false;
        int left = RemainingMs(deadline);
        if (left == 0) return false;
        pollfd p{m_notify, POLLIN, 0};
        int n = ::poll(&p, 1, left);
        if (n < 0 && errno == EINTR) continue;
        // On a timeout, an error or a closed pipe the condition is checked one last time, since a
        // record may have landed just before. A hang-up with data still pending is drained first
        // and seen on the next round.
        if (n <= 0 || ((p.revents & POLLHUP) && !(p.revents & POLLIN))) return done();
        DrainNotify();
    }
}

// Counts everything in the record file, not just what arrives from now on. After two requests have
// been seen, waiting for the next one takes a count of 3.
bool BrokerStub::WaitForRequests(std::size_t count, std::chrono::milliseconds bound) {
    return WaitUntil([&] { return Requests().size() >= count; }, bound);
}

bool BrokerStub::WaitForRecords(std::size_t count, std::chrono::milliseconds bound) {
    return WaitUntil([&] { return Records().size() >= count; }, bound);
}

std::string BrokerStub::Url() const {
    return std::string(m_tls ? "https://" : "http://") + m_address + ":" + std::to_string(m_port) +
           "/RPC2";
}

std::string BrokerStub::Log() const { return ReadFile(m_logPath); }

Json BrokerStub::Call(const std::string& url, const std::string& method,
                      const std::string& membersJson, const std::string& caFile,
                      std::chrono::milliseconds bound) const {
    return RunCall({"--method", method, "--members", membersJson}, url, caFile, bound);
}

Json BrokerStub::CallWithBody(const std::string& url, const std::string& bodyFile, const std::string& caFile,
                              std::chrono::milliseconds bound) const {
    return RunCall({"--method", "-", "--body-file", bodyFile}, url, caFile, bound);
}

Json BrokerStub::RunCall(const std::vector<std::string>& request, const std::string& url, const std::string& caFile,
                         std::chrono::milliseconds bound) const {
    std::vector<std::string> args = {"/usr/bin/python3", KES_BROKER_STUB_PATH, "call", "--url", url,
                                     "--signing-key", m_info["signing_key"].Str(),
                                     "--timeout", std::to_string(bound.count() / 1000.0)};
    args.insert(args.end(), request.begin(), request.end());
    if (!caFile.empty()) args.insert(args.end(), {"--ca", caFile});
    if (!m_secretsFile.empty()) args.insert(args.end(), {"--secrets", m_secretsFile});
    static std::atomic<int> counter{0};
    std::string errPath = m_dir + "/call-" + std::to_string(++counter) + ".log";
    int out = -1;
    std::string error;
    pid_t pid = Spawn(args, errPath, out, nullptr, &error);
    Json result;
    if (pid < 0) return result;
    // Ten seconds more than the helper's own timeout, so that it can still report a timed-out call
    // as JSON before it is killed here.
    auto deadline = Clock::now() + bound + std::chrono::seconds(10);
    std::string text;
    // Output is read to its end before waitpid. The other way round, a reply larger than the pipe
    // buffer would leave the helper blocked in its write and this process waiting for it.
    for (;;) {
        pollfd p{out, POLLIN, 0};
        int n = ::poll(&p, 1, RemainingMs(deadline));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::kill(pid, SIGKILL);
            break;
        }
        char buf[16384];
        ssize_t got = ::read(out, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(buf, static_cast<std::size_t>(got));
    }
    ::close(out);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // The exit status is not looked at; only the printed text decides the result.
    Json::Parse(text, result);
    return result;
}

void BrokerStubTest::SetUp() {
    // The root has to exist before the stub picks its default state folder.
    TempRoot::SetUp();
    m_stub = std::make_unique<BrokerStub>();
    std::string error;
    ASSERT_TRUE(m_stub->Start(StubOptions(), &error)) << error;
}

void BrokerStubTest::TearDown() {
    // GoogleTest runs TearDown even after a failed assertion in SetUp, so the stub may have been
    // stopped already. The log is read before the base class takes down the root.
    if (m_stub) {
        bool clean = m_stub->Stop();
        EXPECT_TRUE(clean) << "the broker stub did not end cleanly:\n" << m_stub->Log();
        m_stub.reset();
    }
    TempRoot::TearDown();
}

const Json& RequestMember(const Json& request, const std::string& name) {
    for (const auto& member : request["members"].Items())
        if (member["name"].Str() == name) return member;
    // Static so that the returned reference stays valid after the call. For a member that was
    // found, the caller must keep `request` alive while using it.
    static const Json null;
    return null;
}

std::vector<std::string> RequestMemberNames(const Json& request) {
    std::vector<std::string> names;
    for (const auto& member : request["members"].Items()) names.push_back(member["name"].Str());
    return names;
}

// Each character adds six bits, and a byte is taken out once eight are there. For "TWE=", 19 and
// 22 give 1238 with 12 bits, and shifting right by 4 leaves 77, 'M'. Adding 4 makes 10 bits and
// yields 97, 'a'. The padding then ends the loop and the two spare bits are dropped.
std::string Base64Decode(const std::string& text) {
    std::string out;
    unsigned value = 0;
    int bits = 0;
    for (unsigned char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '+') v = 62;
        else if (c == '/') v = 63;
        else if (c == '=') break;
        else continue;  // line breaks and blanks
        // Old bits are never cleared and may run off the top, which is well defined for an
        // unsigned value. At most the lowest 12 bits are still needed.
        value = (value << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((value >> bits) & 0xFF);
        }
    }
    return out;
}

std::string RequestRaw(const Json& request) { return Base64Decode(request["raw_b64"].Str()); }

}  // namespace kes::test
