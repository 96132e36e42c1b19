// Lets one thread end the broker calls of another: the socket of the call in flight stops
// receiving, so that a receive without a time-out fails at once, and later calls fail before
// they connect. A program's exit uses it for connections still waiting on the broker.
#pragma once
#include "platform/rt/WinTypes.h"

#include <memory>
#include <mutex>

class CKSCallCut {
public:
    void Cut();
    bool IsCut() const;

    // While it lasts, the calls of the thread that made it can be cut through `cut`.
    class Scope {
    public:
        explicit Scope(std::shared_ptr<CKSCallCut> cut);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        std::shared_ptr<CKSCallCut> m_previous;
    };

    // For the HTTP client: the socket of the calling thread's call, from its creation to its
    // close. Attach answers false when the thread's calls were cut already.
    // (A SOCKET, as UINT_PTR: this header goes where Winsock's names would clash.)
    static bool Attach(win::UINT_PTR socket);
    static void Detach(win::UINT_PTR socket);

private:
    static constexpr win::UINT_PTR kNoSocket = ~static_cast<win::UINT_PTR>(0);  // INVALID_SOCKET
    mutable std::mutex m_lock;
    win::UINT_PTR m_socket = kNoSocket;
    bool m_cut = false;
};
