#include "shared/foundation/KSThreadPool.h"

#include "platform/process/Process.h"
#include "platform/process/Thread.h"
#include "platform/sync/Sync.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <stdexcept>
#include <vector>

namespace {

using namespace win;

constexpr DWORD kBound = 10000;

class ThreadPoolTest : public kes::test::TempRoot {};

// What the jobs of one test record: start order, threads, concurrency.
struct Record {
    std::mutex lock;
    std::vector<int> started;
    std::set<DWORD> threads;
    int running = 0;
    int maxRunning = 0;
    HANDLE progress = CreateEventW(nullptr, FALSE, FALSE, nullptr);   // set at every start
    ~Record() { CloseHandle(progress); }

    // Waits until n jobs have started.
    bool WaitStarted(std::size_t n) {
        for (;;) {
            {
                std::lock_guard<std::mutex> g(lock);
                if (started.size() >= n) return true;
            }
            if (WaitForSingleObject(progress, kBound) != WAIT_OBJECT_0) return false;
        }
    }
    std::vector<int> Started() {
        std::lock_guard<std::mutex> g(lock);
        return started;
    }
};

struct JobArg {
    Record* record;
    int index;
    HANDLE release = nullptr;   // the job runs until this is set (null: returns at once)
    bool fail = false;
};

DWORD RecordingJob(void* p) {
    auto* a = static_cast<JobArg*>(p);
    {
        std::lock_guard<std::mutex> g(a->record->lock);
        a->record->started.push_back(a->index);
        a->record->threads.insert(GetCurrentThreadId());
        a->record->maxRunning = std::max(a->record->maxRunning, ++a->record->running);
    }
    SetEvent(a->record->progress);
    if (a->release) WaitForSingleObject(a->release, kBound);
    {
        std::lock_guard<std::mutex> g(a->record->lock);
        --a->record->running;
    }
    if (a->fail) throw std::runtime_error("job failed");
    return 0;
}

void CountCallback(void* p) {
    auto* a = static_cast<JobArg*>(p);
    {
        std::lock_guard<std::mutex> g(a->record->lock);
        a->record->started.push_back(1000 + a->index);
    }
    SetEvent(a->record->progress);
}

TEST_F(ThreadPoolTest, FifteenWorkersAtMostAndTheRestInQueueOrder) {
    Record r;
    std::vector<JobArg> args(20);
    CKSThreadPool pool;
    pool.Start();
    for (int i = 0; i < 20; ++i) {
        args[i] = JobArg{&r, i, CreateEventW(nullptr, TRUE, FALSE, nullptr)};
        ASSERT_EQ(pool.QueueJob(RecordingJob, &args[i]), 0);
    }
    ASSERT_TRUE(r.WaitStarted(15));
    std::vector<int> first = r.Started();
    std::sort(first.begin(), first.end());
    EXPECT_EQ(first, std::vector<int>({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}));
    // Each finished job lets exactly the next waiting one start.
    for (int i = 0; i < 5; ++i) {
        SetEvent(args[i].release);
        ASSERT_TRUE(r.WaitStarted(16 + i));
        EXPECT_EQ(r.Started().back(), 15 + i);
    }
    for (auto& a : args) SetEvent(a.release);
    pool.Stop();
    EXPECT_EQ(r.maxRunning, 15);
    EXPECT_EQ(r.threads.size(), 15u);   // the last five reused finished workers
    for (auto& a : args) CloseHandle(a.release);
}

TEST_F(ThreadPoolTest, AtFrontJobRunsBeforeTheWaitingOnes) {
    Record r;
    CKSThreadPool pool;
    ASSERT_EQ(pool.SetMaxThreads(1), 0);
    HANDLE lastDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    JobArg a{&r, 0}, b{&r, 1}, front{&r, 2};
    // Queued before the start, so that all three wait in the queue.
    int idA = -1, idB = -1;
    pool.QueueJob(RecordingJob, &a, nullptr, &idA);
    pool.QueueJob(RecordingJob, &b, nullptr, &idB, false, lastDone);
    pool.QueueJob(RecordingJob, &front, nullptr, nullptr, true);
    EXPECT_EQ(idB, idA + 1);   // ids are consecutive
    pool.Start();
    ASSERT_EQ(WaitForSingleObject(lastDone, kBound), WAIT_OBJECT_0);
    EXPECT_EQ(r.Started(), std::vector<int>({2, 0, 1}));
    EXPECT_EQ(r.maxRunning, 1);
    pool.Stop();
    CloseHandle(lastDone);
}

TEST_F(ThreadPoolTest, ResultCodes) {
    Record r;
    CKSThreadPool pool;   // not started: jobs wait in the queue
    EXPECT_EQ(pool.RemoveJob(-12345), CKSThreadPool::kNoSuchJob);
    EXPECT_EQ(pool.RunNextJob(), CKSThreadPool::kQueueEmpty);
    EXPECT_EQ(pool.SetMaxThreads(15), 0);
    EXPECT_EQ(pool.SetMaxThreads(0), CKSThreadPool::kBadSize);

    JobArg removed{&r, 1}, run{&r, 2};
    int id = -1;
    ASSERT_EQ(pool.QueueJob(RecordingJob, &removed, nullptr, &id), 0);
    EXPECT_EQ(pool.RemoveJob(id), 0);
    EXPECT_EQ(pool.RemoveJob(id), CKSThreadPool::kNoSuchJob);

    pool.RefuseJobs();
    EXPECT_EQ(pool.QueueJob(RecordingJob, &run), CKSThreadPool::kRefusing);
    pool.AcceptJobs();
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_EQ(pool.QueueJob(RecordingJob, &run, CountCallback, nullptr, false, done), 0);
    EXPECT_EQ(pool.RunNextJob(), CKSThreadPool::kNewWorker);   // on this thread, without dispatcher
    ASSERT_EQ(WaitForSingleObject(done, kBound), WAIT_OBJECT_0);
    EXPECT_EQ(pool.RunNextJob(), CKSThreadPool::kQueueEmpty);
    // The callback ran with the job's argument, after it.
    ASSERT_TRUE(r.WaitStarted(2));
    EXPECT_EQ(r.Started(), std::vector<int>({2, 1002}));
    // One slot is in use now: the table cannot shrink below it.
    EXPECT_EQ(pool.SetMaxThreads(1), 0);
    EXPECT_EQ(pool.SetMaxThreads(0), CKSThreadPool::kBadSize);
    CloseHandle(done);
    pool.Stop();
}

// A job that gives the test a handle to the worker thread it runs on.
DWORD HandOverThread(void* p) {
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), static_cast<HANDLE*>(p), 0,
                    FALSE, DUPLICATE_SAME_ACCESS);
    return 0;
}

// Waits until a worker sleeps suspended between jobs, probing as the pool does.
bool WaitSuspended(HANDLE thread) {
    for (int i = 0; i < 1000000; ++i) {
        SuspendThread(thread);
        if (ResumeThread(thread) > 1) return true;
        Sleep(0);
    }
    return false;
}

TEST_F(ThreadPoolTest, GrowingKeepsTheStartedWorkers) {
    CKSThreadPool pool;
    pool.Start();
    HANDLE done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE first = nullptr, second = nullptr;
    pool.QueueJob(HandOverThread, &first, nullptr, nullptr, false, done);
    ASSERT_EQ(WaitForSingleObject(done, kBound), WAIT_OBJECT_0);
    ASSERT_TRUE(WaitSuspended(first));
    EXPECT_EQ(pool.SetMaxThreads(40), 0);
    pool.QueueJob(HandOverThread, &second, nullptr, nullptr, false, done);
    ASSERT_EQ(WaitForSingleObject(done, kBound), WAIT_OBJECT_0);
    // The idle worker of before took the job: the same thread object behind both handles.
    EXPECT_EQ(ReferenceHandle(first), ReferenceHandle(second));
    pool.Stop();
    CloseHandle(first);
    CloseHandle(second);
    CloseHandle(done);
}

TEST_F(ThreadPoolTest, AThrowingJobGivesNoSignalsAndTheWorkerGoesOn) {
    Record r;
    CKSThreadPool pool;
    pool.SetMaxThreads(1);
    pool.Start();
    HANDLE failedDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE nextDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    JobArg failing{&r, 0, nullptr, true}, next{&r, 1};
    pool.QueueJob(RecordingJob, &failing, CountCallback, nullptr, false, failedDone);
    pool.QueueJob(RecordingJob, &next, nullptr, nullptr, false, nextDone);
    ASSERT_EQ(WaitForSingleObject(nextDone, kBound), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(failedDone, 0), WAIT_TIMEOUT);
    EXPECT_EQ(r.Started(), std::vector<int>({0, 1}));   // no callback for the failed job
    EXPECT_EQ(r.threads.size(), 1u);
    pool.Stop();
    CloseHandle(failedDone);
    CloseHandle(nextDone);
}

TEST_F(ThreadPoolTest, StopLeavesALongJobToFinishAndDropsTheQueue) {
    Record r;
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE longDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    JobArg longJob{&r, 0, release};
    std::vector<JobArg> queued(3, JobArg{&r, 7});
    {
        CKSThreadPool pool;
        pool.SetMaxThreads(1);
        pool.Start();
        pool.QueueJob(RecordingJob, &longJob, CountCallback, nullptr, false, longDone);
        ASSERT_TRUE(r.WaitStarted(1));
        for (auto& q : queued) pool.QueueJob(RecordingJob, &q);
        pool.Stop();
        // The running job is not cut off: its completion comes only when it really returns.
        EXPECT_EQ(WaitForSingleObject(longDone, 0), WAIT_TIMEOUT);
    }
    SetEvent(release);
    ASSERT_EQ(WaitForSingleObject(longDone, kBound), WAIT_OBJECT_0);
    ASSERT_TRUE(r.WaitStarted(2));
    EXPECT_EQ(r.Started(), std::vector<int>({0, 1000}));   // the queued jobs never ran
    CloseHandle(release);
    CloseHandle(longDone);
}

// The threads of this process, by id.
std::set<std::string> ThreadsOfThisProcess() {
    std::set<std::string> ids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ids.insert(entry.path().filename().string());
    return ids;
}

TEST_F(ThreadPoolTest, DestroyingARunningPoolEndsItsThreads) {
    Record r;
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    JobArg job{&r, 0};
    // A runtime may start a helper thread of its own with the first thread (the thread
    // sanitizer does): one thread first, so that the count before holds it.
    std::thread([] {}).join();
    const std::set<std::string> before = ThreadsOfThisProcess();
    {
        CKSThreadPool pool;
        pool.Start();
        pool.QueueJob(RecordingJob, &job, nullptr, nullptr, false, done);
        ASSERT_EQ(WaitForSingleObject(done, kBound), WAIT_OBJECT_0);
        ASSERT_EQ(r.threads.size(), 1u);
        ASSERT_GT(ThreadsOfThisProcess().size(), before.size());   // the dispatcher and a worker
    }   // never stopped, as the client leaves it
    CloseHandle(done);
    // A thread's task stays listed until the thread has fully gone, which may be just after
    // the pool stops waiting for it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBound);
    std::set<std::string> after = ThreadsOfThisProcess();
    for (; after != before && std::chrono::steady_clock::now() < until; after = ThreadsOfThisProcess()) Sleep(0);
    EXPECT_EQ(after, before) << "threads of the pool still run";
    EXPECT_EQ(after.count(std::to_string(*r.threads.begin())), 0u);
}

}  // namespace
