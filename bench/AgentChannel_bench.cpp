// What the agent's listener pays per accepted connection before the handshake: a channel with
// a TLS context of its own (the server key and certificate are made once per process).
#include "agent/rpc/SSLAbyssSocket.h"
#include "support/TempRoot.h"

#include <benchmark/benchmark.h>

namespace {

void BM_MakeChannelWithItsOwnContext(benchmark::State& state) {
    kes::test::ScopedTempRoot root;
    SSLAbyssSocket first(SSLAbyssSocket::kCipherList);  // makes the process's key and certificate
    for (auto _ : state) {
        SSLAbyssSocket channel(SSLAbyssSocket::kCipherList);
        benchmark::DoNotOptimize(channel.GetErrorCode());
    }
}
BENCHMARK(BM_MakeChannelWithItsOwnContext)->Unit(benchmark::kMicrosecond);

}  // namespace
