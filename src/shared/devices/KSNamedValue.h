// A name and a value, such as one attribute of a certificate's subject.
#pragma once
#include "shared/foundation/KSString.h"

class CKSNamedValue {
public:
    CKSNamedValue() = default;
    CKSNamedValue(const CKSString& name, const CKSString& value) : m_name(name), m_value(value) {}
    CKSNamedValue(const CKSNamedValue&) = default;
    CKSNamedValue& operator=(const CKSNamedValue&) = default;
    virtual ~CKSNamedValue() = default;

    CKSString m_name;
    CKSString m_value;
};
