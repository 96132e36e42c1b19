// Traces a function's entry and exit: "<name>: enter" when made, "<name>: exit" when left, also
// when left by an exception. TRC lines, or DIG lines when `dig` is set.
//
//   kes::TraceScope trace(u"CKSHttp::SendRequest");
#pragma once
#include "shared/logging/Format.h"

#include <string>

namespace kes {

class TraceScope {
public:
    explicit TraceScope(FormatPattern name, bool dig = false);
    ~TraceScope();
    TraceScope(const TraceScope&) = delete;
    TraceScope& operator=(const TraceScope&) = delete;

private:
    std::u16string m_name;
    bool m_dig;
};

}  // namespace kes
