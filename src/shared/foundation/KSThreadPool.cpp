#include "shared/foundation/KSThreadPool.h"

#include "platform/process/Thread.h"
#include "platform/sync/Sync.h"
#include "shared/foundation/KSAutoLock.h"

#include <cxxabi.h>

using namespace win;

namespace {

constexpr DWORD kDefaultSlots = 15;
constexpr DWORD kWorkerPollMs = 1000;
constexpr DWORD kWorkerStopMs = 200;
constexpr DWORD kDispatcherStopMs = 400;

// Job ids of every pool of the process.
std::atomic<int> g_nextJobId{0};

constexpr DWORD kFailed = static_cast<DWORD>(-1);

// A worker is idle when its thread is suspended: suspend and resume it, and it was already
// suspended when the resume answers more than 1.
bool IsSuspended(HANDLE thread) {
    if (!thread || SuspendThread(thread) == kFailed) return false;
    DWORD previous = ResumeThread(thread);
    return previous != kFailed && previous > 1;
}

bool IsIdle(CKSThreadPool::Worker& w, HANDLE thread) {
    return w.state.load() == CKSThreadPool::Worker::kIdle && IsSuspended(thread);
}

void Fill(CKSThreadPool::Worker& w, const CKSThreadPool::Job& job) {
    w.function = job.function;
    w.callback = job.callback;
    w.argument = job.argument;
    w.completionEvent = job.completionEvent;
    w.done.store(0);
    w.state.store(CKSThreadPool::Worker::kAssigned);
}

}  // namespace

CKSThreadPool::Worker::Worker() { InitializeCriticalSection(&lock); }

CKSThreadPool::Worker::~Worker() {
    if (workerSemaphore) CloseHandle(workerSemaphore);
    DeleteCriticalSection(&lock);
}

CKSThreadPool::WorkerTable::WorkerTable() {
    for (DWORD i = 0; i < kDefaultSlots; ++i) slots.push_back(std::make_shared<Worker>());
    semaphore = CreateSemaphoreW(nullptr, 0, 1, nullptr);
}

CKSThreadPool::WorkerTable::~WorkerTable() {
    slots.clear();
    if (semaphore) CloseHandle(semaphore);
}

CKSThreadPool::CKSThreadPool() {
    InitializeCriticalSection(&m_lock);
    m_hJobSemaphore = CreateSemaphoreW(nullptr, 0, 1, nullptr);
}

CKSThreadPool::~CKSThreadPool() {
    // A pool destroyed while its dispatcher still runs (the client never stops its pool): end
    // the dispatcher first, since it uses the pool. It ends promptly once the stop flag is set.
    StopDispatcher(INFINITE);
    {
        CKSAutoLock lock(&m_lock);
        FreeQueue();
    }
    CloseHandle(m_hJobSemaphore);
    if (m_hDispatcher) CloseHandle(m_hDispatcher);
    for (DWORD i = 0; i < m_workers.used; ++i) StopWorker(*m_workers.slots[i]);
    m_workers.used = 0;
    DeleteCriticalSection(&m_lock);
}

int CKSThreadPool::SetMaxThreads(DWORD size) {
    CKSAutoLock lock(&m_lock);
    DWORD current = static_cast<DWORD>(m_workers.slots.size());
    if (size == current) return 0;
    if (size == 0 || size < m_workers.used) return kBadSize;
    if (size > current) {
        for (DWORD i = current; i < size; ++i) m_workers.slots.push_back(std::make_shared<Worker>());
    } else {
        m_workers.slots.resize(size);
    }
    return 0;
}

void CKSThreadPool::Start() {
    CKSAutoLock lock(&m_lock);
    if (m_hDispatcher) return;
    m_hDispatcher = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, DispatcherThread, this, 0, nullptr));
}

int CKSThreadPool::QueueJob(JobFunction function, void* argument, CompletionCallback callback, int* id,
                            bool atFront, HANDLE completionEvent) {
    int jobId;
    {
        CKSAutoLock lock(&m_lock);
        if (m_bRefusing) return kRefusing;
        Job* job = new Job{function, callback, argument, completionEvent, 0, nullptr};
        jobId = job->id = g_nextJobId.fetch_add(1);
        if (atFront) {
            job->next = m_pHead;
            m_pHead = job;
            if (!m_pTail) m_pTail = job;
        } else {
            if (m_pTail) m_pTail->next = job;
            else m_pHead = job;
            m_pTail = job;
        }
        // One wake-up is enough: a release past the maximum of 1 simply fails.
        ReleaseSemaphore(m_hJobSemaphore, 1, nullptr);
    }
    if (id) *id = jobId;
    return 0;
}

void CKSThreadPool::RefuseJobs() {
    CKSAutoLock lock(&m_lock);
    m_bRefusing = 1;
}

void CKSThreadPool::AcceptJobs() {
    CKSAutoLock lock(&m_lock);
    m_bRefusing = 0;
}

int CKSThreadPool::RemoveJob(int id) {
    CKSAutoLock lock(&m_lock);
    Job* previous = nullptr;
    for (Job* job = m_pHead; job; previous = job, job = job->next) {
        if (job->id != id) continue;
        if (previous) previous->next = job->next;
        else m_pHead = job->next;
        if (m_pTail == job) m_pTail = previous;
        delete job;
        return 0;
    }
    return kNoSuchJob;
}

int CKSThreadPool::RunNextJob() {
    bool empty = false;
    int result = TakeAndDispatch(empty);
    return empty ? kQueueEmpty : result;
}

void CKSThreadPool::Stop() {
    {
        CKSAutoLock lock(&m_lock);
        m_bStop.store(1);
        for (DWORD i = 0; i < m_workers.used; ++i) StopWorker(*m_workers.slots[i]);
        m_workers.used = 0;
        FreeQueue();
    }
    StopDispatcher(kDispatcherStopMs);
}

// Takes the head job and hands it to a worker; a job whose worker thread could not start goes
// back to the head of the queue.
int CKSThreadPool::TakeAndDispatch(bool& empty) {
    Job* job;
    {
        CKSAutoLock lock(&m_lock);
        job = m_pHead;
        if (job) {
            m_pHead = job->next;
            if (!m_pHead) m_pTail = nullptr;
        }
    }
    empty = job == nullptr;
    if (!job) return kQueueEmpty;
    int result = Dispatch(job);
    if (result == kThreadNotStarted) {
        Requeue(job);
    } else {
        delete job;
    }
    return result;
}

void CKSThreadPool::Requeue(Job* job) {
    CKSAutoLock lock(&m_lock);
    if (m_bStop.load()) {
        delete job;
        return;
    }
    job->next = m_pHead;
    m_pHead = job;
    if (!m_pTail) m_pTail = job;
}

int CKSThreadPool::Dispatch(Job* job) {
    for (;;) {
        if (m_bStop.load()) return kNotIdle;
        std::vector<std::shared_ptr<Worker>> inUse;
        DWORD size;
        {
            CKSAutoLock lock(&m_lock);
            inUse.assign(m_workers.slots.begin(), m_workers.slots.begin() + m_workers.used);
            size = static_cast<DWORD>(m_workers.slots.size());
        }
        for (auto& slot : inUse) {
            Worker& w = *slot;
            // A worker that stopped being idle since the first look is passed over, and the
            // scan goes on: the job is never dropped for it.
            HANDLE thread = w.thread.load();
            if (!IsIdle(w, thread) || !IsIdle(w, thread)) continue;
            w.function = job->function;
            w.callback = job->callback;
            w.argument = job->argument;
            w.completionEvent = job->completionEvent;
            w.done.store(0);
            // A stop request that came after the second look wins over the assignment.
            LONG idle = Worker::kIdle;
            if (!w.state.compare_exchange_strong(idle, Worker::kAssigned)) continue;
            DWORD previous = ResumeThread(thread);
            if (previous == 1) return 1;
            // Someone else holds a suspension too: resume until our own is undone.
            SuspendThread(thread);
            DWORD calls = 0;
            do {
                ++calls;
                previous = ResumeThread(thread);
            } while (previous != kFailed && previous >= calls);
            return static_cast<int>(previous);
        }
        std::shared_ptr<Worker> fresh;
        {
            CKSAutoLock lock(&m_lock);
            // Checked under the lock that Stop holds: once stopped, no slot is handed out, not
            // even one that the stop has just given back while its job still runs.
            if (m_bStop.load()) return kNotIdle;
            if (m_workers.used < m_workers.slots.size() && m_workers.used == inUse.size()) {
                fresh = m_workers.slots[m_workers.used];
                ++m_workers.used;
            }
            size = static_cast<DWORD>(m_workers.slots.size());
        }
        if (fresh) {
            Worker& w = *fresh;
            if (!w.workerSemaphore)
                DuplicateHandle(GetCurrentProcess(), m_workers.semaphore, GetCurrentProcess(),
                                &w.workerSemaphore, 0, FALSE, DUPLICATE_SAME_ACCESS);
            Fill(w, *job);
            auto* ref = new std::shared_ptr<Worker>(fresh);
            auto thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, WorkerThread, ref, 0, nullptr));
            if (!thread) {
                delete ref;
                w.state.store(Worker::kIdle);
                w.function = nullptr;
                w.callback = nullptr;
                w.argument = nullptr;
                w.completionEvent = nullptr;
                // Give the slot back so that a later dispatch can try it again.
                CKSAutoLock lock(&m_lock);
                if (m_workers.used > 0 && m_workers.slots[m_workers.used - 1] == fresh) --m_workers.used;
                return kThreadNotStarted;
            }
            w.thread.store(thread);
            // A stop that ran while the thread was being made did not see it: end it here.
            if (m_bStop.load()) StopWorker(w);
            return kNewWorker;
        }
        if (inUse.size() < size) continue;   // the table grew meanwhile
        // Every worker is busy: wait until one finishes, or look again after a second.
        WaitForSingleObject(m_workers.semaphore, kWorkerPollMs);
    }
}

unsigned CKSThreadPool::DispatcherThread(void* pool) {
    auto* self = static_cast<CKSThreadPool*>(pool);
    if (!self) return 1;
    try {
        while (!self->m_bStop.load()) {
            bool empty = false;
            int result = self->TakeAndDispatch(empty);
            if (result == kThreadNotStarted) {
                // No thread could be made: the job waits at the head until a worker finishes
                // or a second has passed.
                WaitForSingleObject(self->m_workers.semaphore, kWorkerPollMs);
                continue;
            }
            {
                CKSAutoLock lock(&self->m_lock);
                empty = self->m_pHead == nullptr;
            }
            if (empty && !self->m_bStop.load()) WaitForSingleObject(self->m_hJobSemaphore, INFINITE);
        }
    } catch (...) {
        // Nothing crosses the thread entry.
    }
    return 1;
}

unsigned CKSThreadPool::WorkerThread(void* slot) {
    if (!slot) return 0;
    std::shared_ptr<Worker> keep = std::move(*static_cast<std::shared_ptr<Worker>*>(slot));
    delete static_cast<std::shared_ptr<Worker>*>(slot);
    Worker& w = *keep;
    try {
        for (;;) {
            try {
                LONG state = w.state.load();
                if (state == Worker::kAssigned) {
                    w.done.store(0);
                    if (!w.state.compare_exchange_strong(state, Worker::kRunning)) continue;
                    w.function(w.argument);
                    LONG running = Worker::kRunning;
                    w.state.compare_exchange_strong(running, Worker::kFinished);   // unless stopping
                    {
                        CKSAutoLock lock(&w.lock);
                        if (w.completionEvent) {
                            SetEvent(w.completionEvent);
                            w.completionEvent = nullptr;
                        }
                        if (w.callback) {
                            w.callback(w.argument);
                            w.callback = nullptr;
                        }
                        w.done.store(1);
                    }
                    ReleaseSemaphore(w.workerSemaphore, 1, nullptr);
                } else if (state == Worker::kStopRequested) {
                    return 1;
                } else if (w.state.compare_exchange_strong(state, Worker::kIdle)) {
                    SuspendThread(GetCurrentThread());
                }
            } catch (abi::__forced_unwind&) {
                throw;
            } catch (...) {
                // The job failed: no completion signals, and the worker stays usable.
                LONG state = w.state.load();
                while (state != Worker::kStopRequested &&
                       !w.state.compare_exchange_weak(state, Worker::kFinished)) {
                }
                w.done.store(0);
                ReleaseSemaphore(w.workerSemaphore, 1, nullptr);
            }
        }
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
    }
    return 0;
}

void CKSThreadPool::StopWorker(Worker& w) {
    HANDLE thread = w.thread.exchange(nullptr);
    if (!thread) return;
    DWORD code = 0;
    if (GetExitCodeThread(thread, &code) && code == STILL_ACTIVE) {
        w.state.store(Worker::kStopRequested);
        ResumeThread(thread);
        DWORD waited = WaitForSingleObject(thread, kWorkerStopMs);
        // The resume can come just before the worker suspends itself: then it sleeps with the
        // stop request set, and one more resume ends it.
        if (waited == WAIT_TIMEOUT && IsSuspended(thread)) {
            ResumeThread(thread);
            WaitForSingleObject(thread, kWorkerStopMs);
        }
        // A worker still running its job cannot be ended safely: it is left to finish, and gives
        // its job's completion signals itself when the job returns.
    }
    CloseHandle(thread);
}

void CKSThreadPool::StopDispatcher(DWORD milliseconds) {
    m_bStop.store(1);
    ReleaseSemaphore(m_hJobSemaphore, 1, nullptr);
    ReleaseSemaphore(m_workers.semaphore, 1, nullptr);
    if (m_hDispatcher) WaitForSingleObject(m_hDispatcher, milliseconds);
}

void CKSThreadPool::FreeQueue() {
    while (m_pHead) {
        Job* next = m_pHead->next;
        delete m_pHead;
        m_pHead = next;
    }
    m_pTail = nullptr;
}
