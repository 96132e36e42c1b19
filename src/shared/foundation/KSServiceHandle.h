// A service-manager or service handle, closed at the end of its scope.
#pragma once
#include "platform/service/Service.h"

class CKSServiceHandle {
public:
    explicit CKSServiceHandle(win::SC_HANDLE handle) : m_handle(handle) {}
    ~CKSServiceHandle() {
        if (m_handle) win::CloseServiceHandle(m_handle);
    }
    CKSServiceHandle(const CKSServiceHandle&) = delete;
    CKSServiceHandle& operator=(const CKSServiceHandle&) = delete;
    win::SC_HANDLE Get() const { return m_handle; }
    explicit operator bool() const { return m_handle != nullptr; }

private:
    win::SC_HANDLE m_handle;
};
