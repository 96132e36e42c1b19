#include "shared/broker/transport/KSCallCut.h"

#include "platform/net/Winsock.h"

#include <type_traits>
#include <utility>

static_assert(std::is_same_v<win::SOCKET, win::UINT_PTR>);

namespace {
thread_local std::shared_ptr<CKSCallCut> t_cut;
}  // namespace

void CKSCallCut::Cut() {
    std::lock_guard<std::mutex> hold(m_lock);
    m_cut = true;
    // Receiving only: the TLS layer may still write its close on the way out, and a socket shut
    // for sending would raise SIGPIPE there. The owner closes the socket, never this thread.
    if (m_socket != kNoSocket) win::shutdown(m_socket, win::SD_RECEIVE);
}

bool CKSCallCut::IsCut() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_cut;
}

CKSCallCut::Scope::Scope(std::shared_ptr<CKSCallCut> cut) : m_previous(std::exchange(t_cut, std::move(cut))) {}

CKSCallCut::Scope::~Scope() { t_cut = std::move(m_previous); }

bool CKSCallCut::Attach(win::UINT_PTR socket) {
    CKSCallCut* cut = t_cut.get();
    if (!cut) return true;
    std::lock_guard<std::mutex> hold(cut->m_lock);
    if (cut->m_cut) return false;
    cut->m_socket = socket;
    return true;
}

void CKSCallCut::Detach(win::UINT_PTR socket) {
    CKSCallCut* cut = t_cut.get();
    if (!cut) return;
    std::lock_guard<std::mutex> hold(cut->m_lock);
    if (cut->m_socket == socket) cut->m_socket = kNoSocket;
}
