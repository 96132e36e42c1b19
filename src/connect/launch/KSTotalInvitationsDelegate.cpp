#include "connect/launch/KSTotalInvitationsDelegate.h"

#include "connect/app/KSUserContext.h"
#include "shared/foundation/KSAutoLock.h"
#include "shared/logging/Log.h"

#include <cstdint>

using namespace win;

namespace {

// Leading blanks, an optional sign, then digits; 0 when there are none. Saturates at the int32
// range rather than overflowing on a long run of digits.
std::int32_t LeadingNumber(const CKSString& text) {
    const WCHAR* at = text;
    while (*at == u' ' || *at == u'\t') ++at;
    bool negative = false;
    if (*at == u'+' || *at == u'-') negative = *at++ == u'-';
    std::int64_t value = 0;
    for (; *at >= u'0' && *at <= u'9'; ++at) {
        value = value * 10 + (*at - u'0');
        if (value > INT32_MAX) {
            value = negative ? -static_cast<std::int64_t>(INT32_MIN) : INT32_MAX;
            break;
        }
    }
    return static_cast<std::int32_t>(negative ? -value : value);
}

}  // namespace

CKSTotalInvitationsDelegate::CKSTotalInvitationsDelegate(CKSUserContext* context)
    : CKSCommandDelegate(u"total_invites"), m_context(context) {}

bool CKSTotalInvitationsDelegate::Execute(const CKSString& value) {
    kes::Log::Trc(u"Total invitation count({})", value);
    if (!m_context) return true;
    CKSAutoLock lock(m_context->GetLock());
    m_context->m_invitationCount = LeadingNumber(value);
    return true;
}
