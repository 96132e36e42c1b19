#include "shared/logging/TraceScope.h"

#include "shared/logging/Log.h"

namespace kes {

// The name is the pattern itself, so "{{" and "}}" in it print single braces.
TraceScope::TraceScope(FormatPattern name, bool dig) : m_name(name.Text()), m_dig(dig) {
    if (!Log::Ref().IsOn(m_dig ? Log::kDig : Log::kTrc)) return;
    try {
        std::u16string text = m_name + u": enter";
        if (m_dig)
            Log::Dig(text);
        else
            Log::Trc(text);
    } catch (...) {
    }
}

TraceScope::~TraceScope() {
    if (!Log::Ref().IsOn(m_dig ? Log::kDig : Log::kTrc)) return;
    try {
        std::u16string text = m_name + u": exit";
        if (m_dig)
            Log::Dig(text);
        else
            Log::Trc(text);
    } catch (...) {
    }
}

}  // namespace kes
