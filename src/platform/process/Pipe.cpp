/*
 * Wraps the two ends of a Linux pipe in waitable objects and puts them into the handle table.
 * Reads and writes go straight to the descriptor and translate its errors, while waiting works by
 * two means: a poll tells whether the read end is ready now, and the descriptor watch wakes those
 * already waiting. That watch reports once, so a read arms it again.
 */
#include "platform/process/Pipe.h"

#include "platform/process/FdWatcher.h"
#include "platform/rt/WinError.h"
#include "platform/sync/Stream.h"
#include "platform/sync/Wait.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace win {
namespace {

class PipeEnd : public WaitableObject, public StreamObject {
public:
    PipeEnd(int fd, bool reading) : m_fd(fd), m_reading(reading) {}
    ~PipeEnd() override {
        // The watch goes first: once closed, the number could belong to another descriptor while
        // the watch still refers to it.
        process_detail::RemoveDescriptor(m_watch);
        ::close(m_fd);
    }

    // The read end wakes its waiters from the watcher thread when data or the end arrives.
    static void Watch(const std::shared_ptr<PipeEnd>& self) {
        // The callback holds a weak reference; a strong one would keep the object alive, and the
        // destructor that ends the watch would not run.
        std::weak_ptr<PipeEnd> weak = self;
        self->m_watch = process_detail::WatchDescriptor(self->m_fd, EPOLLIN, [weak] {
            if (auto end = weak.lock()) {
                // Declared inside the block so that it is released before end, which may be the
                // last reference and then runs the destructor on this thread.
                std::lock_guard<std::mutex> g(SyncLock());
                end->WakeWaiters();
            }
        });
    }

    const char* TypeName() const override { return "Pipe"; }

    bool IsSignaled(DWORD) override {
        if (!m_reading) return true;
        pollfd p{m_fd, POLLIN, 0};
        // A closed write side shows up as POLLHUP, which poll reports unasked, so any bit in
        // revents counts.
        return ::poll(&p, 1, 0) > 0 && p.revents != 0;
    }

    BOOL Read(void* buffer, DWORD size, DWORD* done) override {
        *done = 0;
        if (!m_reading) return Fail(ERROR_ACCESS_DENIED);
        // A read of 0 bytes returns 0, which below would pass for the closed end.
        if (size == 0) return TRUE;
        for (;;) {
            const ssize_t n = ::read(m_fd, buffer, size);
            if (n < 0 && errno == EINTR) continue;
            // Arming again checks the descriptor anew: if 10 bytes came and 4 were read, the
            // remaining 6 wake the waiters once more.
            process_detail::RearmDescriptor(m_watch);
            if (n < 0) return Fail(ERROR_INVALID_HANDLE);
            if (n == 0) return Fail(ERROR_BROKEN_PIPE);
            *done = static_cast<DWORD>(n);
            SetLastError(ERROR_SUCCESS);
            return TRUE;
        }
    }

    BOOL Write(const void* buffer, DWORD size, DWORD* done) override {
        *done = 0;
        if (m_reading) return Fail(ERROR_ACCESS_DENIED);
        // A closed read end must give ERROR_NO_DATA, not a SIGPIPE that ends the process: block
        // the signal for this thread and take back the one the failed write raised.
        sigset_t pipeSignal, previous;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
        const char* data = static_cast<const char*>(buffer);
        DWORD error = ERROR_SUCCESS;
        while (*done < size) {
            const ssize_t n = ::write(m_fd, data + *done, size - *done);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EPIPE) {
                    // The zero timeout takes a pending signal and never waits for one.
                    const timespec zero{0, 0};
                    ::sigtimedwait(&pipeSignal, nullptr, &zero);
                    error = ERROR_NO_DATA;
                } else {
                    error = ERROR_INVALID_HANDLE;
                }
                break;
            }
            *done += static_cast<DWORD>(n);
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        if (error != ERROR_SUCCESS) return Fail(error);
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }

    int Descriptor() const override { return m_fd; }

private:
    static BOOL Fail(DWORD error) {
        SetLastError(error);
        return FALSE;
    }

    int m_fd;
    bool m_reading;
    std::uint64_t m_watch = 0;
};

}  // namespace

BOOL CreatePipe(PHANDLE readPipe, PHANDLE writePipe, LPSECURITY_ATTRIBUTES attributes, DWORD /*size*/) {
    if (!readPipe || !writePipe) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    auto reader = std::make_shared<PipeEnd>(fds[0], true);
    auto writer = std::make_shared<PipeEnd>(fds[1], false);
    // Needs a shared pointer to the object, so it cannot happen in the constructor.
    PipeEnd::Watch(reader);
    const DWORD flags = attributes && attributes->bInheritHandle ? HANDLE_FLAG_INHERIT : 0;
    HANDLE r = InsertHandle(reader, flags);
    if (!r) return FALSE;
    HANDLE w = InsertHandle(writer, flags);
    if (!w) {
        CloseHandle(r);
        return FALSE;
    }
    *readPipe = r;
    *writePipe = w;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

}  // namespace win
