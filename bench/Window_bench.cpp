// Window messages between two threads: SendMessageW round trips and PostMessageW-to-GetMessageW
// throughput, each beside a bare mutex-and-condition-variable form of the same exchange.
#include "platform/process/Process.h"
#include "platform/sync/Sync.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Window.h"
#include "support/TempRoot.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace {

using namespace win;

// Messages per pass, so the cost of one event wait is spread over 1000 of them.
constexpr long kBatch = 1000;
constexpr UINT kCount = WM_USER + 1;

// A window class is found by its name and instance together, so registering, creating and
// unregistering must all use this same value.
HINSTANCE Module() { return reinterpret_cast<HINSTANCE>(0x400000); }

// The event resets itself when a wait succeeds, which leaves it ready for the next batch.
struct Receiver {
    std::atomic<long> left{0};
    HANDLE batchDone = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ~Receiver() { CloseHandle(batchDone); }
};

LRESULT Proc(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m == WM_USER) return 1;
    if (m == kCount) {
        auto* r = reinterpret_cast<Receiver*>(GetWindowLongPtrW(h, GWLP_USERDATA));
        // fetch_sub returns the value before the subtraction, so the message that sees 1 is the
        // last of its batch and alone sets the event.
        if (r->left.fetch_sub(1) == 1) SetEvent(r->batchDone);
        return 0;
    }
    return DefWindowProcW(h, m, w, l);
}

// A thread with one window and a GetMessageW loop.
class WindowThread {
public:
    // Returns only after the new thread has stored its window and thread id, so hwnd() and the
    // destructor can read them without a lock.
    WindowThread() {
        HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        m_thread = std::thread([this, ready] {
            WNDCLASSEXW wc{};
            wc.cbSize = sizeof wc;
            wc.lpfnWndProc = Proc;
            wc.hInstance = Module();
            wc.lpszClassName = u"KesBench";
            RegisterClassExW(&wc);
            // Created on the thread that runs the loop, because a window's messages go to the
            // thread that made it.
            m_hwnd = CreateWindowExW(0, u"KesBench", u"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, Module(), nullptr);
            // Set before the ready event, so Proc finds the receiver when the first counted
            // message arrives.
            SetWindowLongPtrW(m_hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&receiver));
            m_tid = GetCurrentThreadId();
            SetEvent(ready);
            MSG msg;
            while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
            // Only the owning thread may destroy a window, and a class cannot be unregistered
            // while a window of it exists.
            DestroyWindow(m_hwnd);
            UnregisterClassW(u"KesBench", Module());
        });
        WaitForSingleObject(ready, INFINITE);
        CloseHandle(ready);
    }
    ~WindowThread() {
        // WM_QUIT makes GetMessageW return 0 and ends the loop. The join comes before the members
        // are destroyed, so Proc cannot touch a closed event.
        PostThreadMessageW(m_tid, WM_QUIT, 0, 0);
        m_thread.join();
    }
    HWND hwnd() const { return m_hwnd; }
    Receiver receiver;

private:
    HWND m_hwnd = nullptr;
    DWORD m_tid = 0;
    std::thread m_thread;
};

void BM_SendMessageAcrossThreads(benchmark::State& state) {
    kes::test::ScopedTempRoot root;
    WindowThread target;
    for (auto _ : state) benchmark::DoNotOptimize(SendMessageW(target.hwnd(), WM_USER, 0, 0));
    state.SetItemsProcessed(state.iterations());
}
// The work is shared with another thread, so wall time is what counts here, not this thread's CPU
// time.
BENCHMARK(BM_SendMessageAcrossThreads)->UseRealTime();

void BM_PostToGetMessage(benchmark::State& state) {
    kes::test::ScopedTempRoot root;
    WindowThread target;
    for (auto _ : state) {
        // Set before the first post, since the receiver may start counting down at once; the
        // previous batch has ended by then.
        target.receiver.left = kBatch;
        for (long i = 0; i < kBatch; ++i) PostMessageW(target.hwnd(), kCount, 0, 0);
        WaitForSingleObject(target.receiver.batchDone, INFINITE);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_PostToGetMessage)->UseRealTime();

// The same exchanges with a mutex and condition variables only.
struct PingPong {
    std::mutex lock;
    std::condition_variable cv;
    long request = 0;
    long answer = 0;
    bool stop = false;
};

void BM_CondVarPingPong(benchmark::State& state) {
    PingPong p;
    std::thread peer([&] {
        std::unique_lock<std::mutex> lk(p.lock);
        for (;;) {
            p.cv.wait(lk, [&] { return p.stop || p.request != p.answer; });
            if (p.stop) return;
            p.answer = p.request;
            p.cv.notify_all();
        }
    });
    for (auto _ : state) {
        std::unique_lock<std::mutex> lk(p.lock);
        ++p.request;
        p.cv.notify_all();
        p.cv.wait(lk, [&] { return p.answer == p.request; });
    }
    {
        // Changed under the lock, so the peer cannot test the old value and then sleep through the
        // notification.
        std::lock_guard<std::mutex> g(p.lock);
        p.stop = true;
    }
    p.cv.notify_all();
    peer.join();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CondVarPingPong)->UseRealTime();

void BM_CondVarQueue(benchmark::State& state) {
    std::mutex lock;
    std::condition_variable filled, drained;
    std::deque<long> queue;
    long left = 0;
    bool stop = false;
    std::thread consumer([&] {
        std::unique_lock<std::mutex> lk(lock);
        for (;;) {
            filled.wait(lk, [&] { return stop || !queue.empty(); });
            // Stop is set only after the last batch has drained, so no queued item is dropped
            // here.
            if (stop) return;
            queue.pop_front();
            if (--left == 0) drained.notify_all();
        }
    });
    for (auto _ : state) {
        {
            std::lock_guard<std::mutex> g(lock);
            left = kBatch;
        }
        for (long i = 0; i < kBatch; ++i) {
            // Locked once per item, as each PostMessageW is a separate call, so the consumer can
            // run between two pushes.
            std::lock_guard<std::mutex> g(lock);
            queue.push_back(i);
            filled.notify_one();
        }
        std::unique_lock<std::mutex> lk(lock);
        // The condition is tested before sleeping, so a batch that has already drained does not
        // block.
        drained.wait(lk, [&] { return left == 0; });
    }
    {
        std::lock_guard<std::mutex> g(lock);
        stop = true;
    }
    filled.notify_all();
    consumer.join();
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_CondVarQueue)->UseRealTime();

}  // namespace
