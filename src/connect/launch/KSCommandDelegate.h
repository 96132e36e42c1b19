// The common base of the client's page-command delegates: a command known by a fixed name.
#pragma once
#include "shared/gui/IKSHtmlCommandDelegate.h"
#include "shared/foundation/KSString.h"

class CKSCommandDelegate : public IKSHtmlCommandDelegate {
public:
    explicit CKSCommandDelegate(const win::WCHAR* name) : m_name(name) {}
    virtual ~CKSCommandDelegate() = default;
    CKSCommandDelegate(const CKSCommandDelegate&) = delete;
    CKSCommandDelegate& operator=(const CKSCommandDelegate&) = delete;

    CKSString GetName() const override { return m_name; }

private:
    CKSString m_name;
};
