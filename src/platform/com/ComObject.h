// The IUnknown part of a built-in class that answers one interface: reference counting and
// QueryInterface for IUnknown and that interface. Made with one reference; gone with the last.
#pragma once
#include "platform/com/Com.h"

#include <atomic>

namespace win::detail {

template <typename Interface, const IID& Iid>
class ComObject : public Interface {
public:
    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, Iid)) {
            *object = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override {
        const ULONG left = --m_refs;
        if (left == 0) delete this;
        return left;
    }

protected:
    ComObject() = default;
    virtual ~ComObject() = default;

private:
    std::atomic<ULONG> m_refs{1};
};

}  // namespace win::detail
