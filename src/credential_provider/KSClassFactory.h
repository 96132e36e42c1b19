// The class object of the credential provider's class: makes the provider and filter objects
// LogonUI asks for.
#pragma once
#include "platform/com/Com.h"

#include <atomic>

class CKSClassFactory : public win::IClassFactory {
public:
    CKSClassFactory() = default;

    win::HRESULT QueryInterface(win::REFIID riid, void** object) override;
    win::ULONG AddRef() override;
    win::ULONG Release() override;
    win::HRESULT CreateInstance(win::IUnknown* outer, win::REFIID riid, void** object) override;
    win::HRESULT LockServer(win::BOOL lock) override;

private:
    virtual ~CKSClassFactory() = default;  // freed by the last Release

    std::atomic<win::LONG> m_refCount{1};
};
