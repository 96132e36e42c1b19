// The cloud identity's cost at an agent start where both metadata endpoints accept connections
// and never answer: each provider's first request waits out its one-second receive limit.
#include "agent/core/CloudMetadata.h"
#include "support/TempRoot.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Listens on port 80 of the address and never accepts: the kernel completes the connection
// and the request sits unread.
class MuteEndpoint {
public:
    explicit MuteEndpoint(const char* address) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(80);
        ::inet_pton(AF_INET, address, &a.sin_addr);
        m_ok = ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(m_fd, 64) == 0;
    }
    ~MuteEndpoint() { ::close(m_fd); }
    bool Ok() const { return m_ok; }

private:
    int m_fd = -1;
    bool m_ok = false;
};

void BM_RetrieveBothProvidersSilent(benchmark::State& state) {
    kes::test::ScopedTempRoot root;
    MuteEndpoint aws("127.0.0.183"), google("127.0.0.184");
    if (!aws.Ok() || !google.Ok()) {
        state.SkipWithError("binding port 80 needs root");
        return;
    }
    for (auto _ : state) {
        CloudMetadata metadata(u"127.0.0.183", u"127.0.0.184");
        metadata.Retrieve();
        benchmark::DoNotOptimize(metadata.GetResult().size());
    }
}
BENCHMARK(BM_RetrieveBothProvidersSilent)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
