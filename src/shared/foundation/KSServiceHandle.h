// A service-manager or service handle, closed at the end of its scope; the close leaves the
// thread's last error as it was, for a caller that reports it after the handle is gone.
#pragma once
#include "platform/service/Service.h"

class CKSServiceHandle {
public:
    explicit CKSServiceHandle(win::SC_HANDLE handle) : m_handle(handle) {}
    ~CKSServiceHandle() {
        if (!m_handle) return;
        const win::DWORD error = win::GetLastError();
        win::CloseServiceHandle(m_handle);
        win::SetLastError(error);
    }
    CKSServiceHandle(const CKSServiceHandle&) = delete;
    CKSServiceHandle& operator=(const CKSServiceHandle&) = delete;
    win::SC_HANDLE Get() const { return m_handle; }
    explicit operator bool() const { return m_handle != nullptr; }

private:
    win::SC_HANDLE m_handle;
};
