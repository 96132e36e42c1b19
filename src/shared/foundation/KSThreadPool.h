// Runs short tasks on reusable worker threads: a job queue, one dispatcher thread that hands the
// jobs out in queue order, and a table of worker slots whose threads sleep suspended between jobs.
#pragma once
#include "platform/rt/WinTypes.h"
#include "platform/sync/CriticalSection.h"

#include <atomic>
#include <memory>
#include <vector>

class CKSThreadPool {
public:
    using JobFunction = win::DWORD (*)(void* argument);          // its result is ignored
    using CompletionCallback = void (*)(void* argument);

    // Result codes of the pool's operations and of handing one job to the workers.
    static constexpr int kNewWorker = 0;           // a new worker thread took the job
    static constexpr int kNotIdle = -1;            // the job met a pool that was stopping
    static constexpr int kQueueEmpty = -3;
    static constexpr int kRefusing = -4;
    static constexpr int kThreadNotStarted = -5;   // the job stays queued
    static constexpr int kBadSize = -6;
    static constexpr int kNoSuchJob = -7;

    CKSThreadPool();
    ~CKSThreadPool();
    CKSThreadPool(const CKSThreadPool&) = delete;
    CKSThreadPool& operator=(const CKSThreadPool&) = delete;

    // 0 when resized or already that size; -6 for 0 or fewer slots than are in use.
    int SetMaxThreads(win::DWORD size);
    void Start();
    // 0 when queued (and the id stored when asked for); -4 while the pool refuses jobs.
    int QueueJob(JobFunction function, void* argument, CompletionCallback callback = nullptr,
                 int* id = nullptr, bool atFront = false, win::HANDLE completionEvent = nullptr);
    void RefuseJobs();
    void AcceptJobs();
    int RemoveJob(int id);   // 0 when removed, -7 when no queued job has the id
    int RunNextJob();        // the dispatch result, -3 on an empty queue
    void Stop();

    struct Job {
        JobFunction function;
        CompletionCallback callback;
        void* argument;
        win::HANDLE completionEvent;
        int id;
        Job* next;
    };

    // One worker slot. It is shared with its thread, so a worker that a stop had to abandon
    // still finds its slot when its job at last returns.
    struct Worker {
        Worker();
        ~Worker();
        Worker(const Worker&) = delete;
        Worker& operator=(const Worker&) = delete;

        enum : win::LONG { kIdle = 0, kAssigned = 1, kRunning = 2, kFinished = 3, kStopRequested = 4 };

        std::atomic<win::HANDLE> thread{nullptr};
        void* argument = nullptr;
        std::atomic<win::LONG> state{kIdle};
        std::atomic<win::BYTE> done{0};
        win::HANDLE workerSemaphore = nullptr;   // the table's semaphore, duplicated for the slot
        win::HANDLE completionEvent = nullptr;
        win::CRITICAL_SECTION lock;              // held while the completion signals are given
        JobFunction function = nullptr;
        CompletionCallback callback = nullptr;
    };

private:
    // The worker table: slots in use (counted from slot 0), the slots and the worker semaphore.
    struct WorkerTable {
        WorkerTable();
        ~WorkerTable();
        win::DWORD used = 0;
        std::vector<std::shared_ptr<Worker>> slots;   // the table size is slots.size()
        win::HANDLE semaphore = nullptr;
    };

    static unsigned DispatcherThread(void* pool);
    static unsigned WorkerThread(void* slot);
    int Dispatch(Job* job);
    int TakeAndDispatch(bool& empty);
    void Requeue(Job* job);
    void StopWorker(Worker& worker);
    void StopDispatcher(win::DWORD milliseconds);
    void FreeQueue();

    Job* m_pHead = nullptr;
    Job* m_pTail = nullptr;
    WorkerTable m_workers;
    win::CRITICAL_SECTION m_lock;
    win::HANDLE m_hJobSemaphore = nullptr;
    std::atomic<win::BYTE> m_bStop{0};
    win::BYTE m_bRefusing = 0;
    win::HANDLE m_hDispatcher = nullptr;
};
