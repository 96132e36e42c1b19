// Broker calls against the test broker over TLS on loopback: calls per second from 1 and 8
// threads on one communicator, and the median time of one call.
#include "shared/broker/calls/KSBrokerCommunicator.h"

#include "platform/file/Path.h"
#include "support/BrokerStub.h"
#include "support/TempRoot.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// One stub and one communicator for the whole run.
struct Broker {
    // The order matters at the end of the run: the communicator is destroyed before the stub, and
    // the stub before the temporary root.
    kes::test::ScopedTempRoot root;
    kes::test::BrokerStub stub;
    std::unique_ptr<CKSBrokerCommunicator> communicator;
    bool ready = false;

    Broker() {
        kes::test::BrokerStubOptions options;
        options.scenario = R"({"methods": {"Quillane.get_policy": [{"result": {"ERROR": 0, "POLICY": "p"}}]}})";
        if (!stub.Start(options)) return;
        communicator = std::make_unique<CKSBrokerCommunicator>(nullptr, false, false);
        // The stub's own CA file is set as the trust before the first call, since the calls go
        // over TLS.
        kes::KesSSLClientTrust trust;
        trust.caFile = win::ToZPath(stub.CaFile());
        communicator->SetTrust(trust);
        communicator->SetAddress(CKSString(stub.Address()), stub.Port(), 0, 0, false);
        ready = true;
    }
};

// The first caller builds the broker, and C++ makes other threads that arrive meanwhile wait for
// it, so the eight threads share one stub. Both benchmarks use the same object.
Broker& TheBroker() {
    static Broker broker;
    return broker;
}

// The call object and its request live on the caller's stack, so threads share only the
// communicator.
bool OneCall(CKSBrokerCommunicator& communicator) {
    CKSBrokerCall call(communicator, u" Quillane.get_policy");
    call.Request().SetString(u"CLIENT_UUID", u"0123456789ABCDEF0123456789ABCDEF");
    call.Request().SetString(u"USER", u"bench");
    return call.Invoke("Quillane.get_policy", nullptr, nullptr);
}

void BM_BrokerCall(benchmark::State& state) {
    Broker& broker = TheBroker();
    if (!broker.ready) {
        state.SkipWithError("the broker stub did not start");
        return;
    }
    for (auto _ : state) {
        if (!OneCall(*broker.communicator)) {
            state.SkipWithError("the call failed");
            break;
        }
    }
    // Each thread reports its own iterations and the library adds them up: 8 threads of 100 calls
    // count as 800, divided by wall-clock time because of UseRealTime.
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BrokerCall)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BrokerCallMedian(benchmark::State& state) {
    Broker& broker = TheBroker();
    if (!broker.ready) {
        state.SkipWithError("the broker stub did not start");
        return;
    }
    std::vector<double> micros;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (!OneCall(*broker.communicator)) {
            state.SkipWithError("the call failed");
            break;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    // When the very first call fails there is no sample, and the median below would index an empty
    // vector.
    if (micros.empty()) return;
    // Only the middle element has to be in its sorted place, so a full sort is not needed. With 5
    // samples it is index 2, and with 4 also index 2, the upper of the two middle ones.
    std::nth_element(micros.begin(), micros.begin() + micros.size() / 2, micros.end());
    state.counters["median_us"] = micros[micros.size() / 2];
}
BENCHMARK(BM_BrokerCallMedian)->Unit(benchmark::kMillisecond);

}  // namespace
