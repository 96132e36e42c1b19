// Window messages to another process's window (the window peer program): SendMessageW round
// trips and PostMessageW throughput, beside the same exchanges between two threads of one
// process in Window_bench.cpp (BM_SendMessageAcrossThreads, BM_PostToGetMessage).
#include "platform/process/Process.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Window.h"
#include "support/PeerProcess.h"
#include "support/TempRoot.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <sstream>
#include <string>

namespace {

using namespace win;

constexpr long kBatch = 1000;
constexpr UINT kAdd = WM_USER + 1;
constexpr UINT kCount = WM_USER + 2;
constexpr UINT kCounted = WM_USER + 3;

// The peer's window; null when it did not come up.
HWND StartPeer(kes::test::PeerProcess& peer) {
    if (!peer.WaitForOutput("\n", std::chrono::seconds(30))) return nullptr;
    std::istringstream in(peer.Output());
    std::string word;
    unsigned long h = 0;
    in >> word >> std::hex >> h;
    return word == "ready" ? HwndFromValue(static_cast<LONG_PTR>(h)) : nullptr;
}

void BM_SendMessageAcrossProcesses(benchmark::State& state) {
    kes::test::ScopedTempRoot root;
    kes::test::PeerProcess peer({KES_WINDOW_PEER, "Bench Peer"});
    HWND target = StartPeer(peer);
    if (!target) {
        state.SkipWithError("the window peer did not start");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(SendMessageW(target, kAdd, 0, 0));
    state.SetItemsProcessed(state.iterations());
    peer.Write("quit\n");
    peer.WaitForExit(std::chrono::seconds(30));
}
BENCHMARK(BM_SendMessageAcrossProcesses)->UseRealTime();

void BM_PostAcrossProcesses(benchmark::State& state) {
    kes::test::ScopedTempRoot root;
    kes::test::PeerProcess peer({KES_WINDOW_PEER, "Bench Peer"});
    HWND target = StartPeer(peer);
    if (!target) {
        state.SkipWithError("the window peer did not start");
        return;
    }
    // The peer answers the batch's last message by posting to this window.
    HWND mine = CreateWindowExW(0, u"STATIC", u"Bench Receiver", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
    for (auto _ : state) {
        for (long i = 1; i < kBatch; ++i) PostMessageW(target, kCount, 0, 0);
        PostMessageW(target, kCount, 0, static_cast<LPARAM>(reinterpret_cast<std::uintptr_t>(mine)));
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0 && msg.message != kCounted) DispatchMessageW(&msg);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    DestroyWindow(mine);
    peer.Write("quit\n");
    peer.WaitForExit(std::chrono::seconds(30));
}
BENCHMARK(BM_PostAcrossProcesses)->UseRealTime();

}  // namespace
