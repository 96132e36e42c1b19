/*
 * Judges a UTF-16 name in one pass: the first control or forbidden character refuses it, and at
 * least one character other than a dot or blank must be present. The domain check builds on the
 * account check.
 */
#include "agent/rpc/AccountNames.h"

namespace {

// Both control ranges count: 0x1F and 0x85 are refused, 0x20 and 0xA0 are not.
bool IsControl(char16_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool IsForbidden(char16_t c) {
    constexpr std::u16string_view forbidden = u"\"/\\[]:;|=,+*?<>";
    return forbidden.find(c) != std::u16string_view::npos;
}

}  // namespace

bool IsValidAccountName(std::u16string_view name) {
    bool onlyDotsAndBlanks = true;
    for (char16_t c : name) {
        if (IsControl(c) || IsForbidden(c)) {
            return false;
        }
        if (c != u'.' && c != u' ') {
            onlyDotsAndBlanks = false;
        }
    }
    // An empty name is "only dots and blanks" as well.
    return !onlyDotsAndBlanks;
}

bool IsValidDomainName(std::u16string_view name) {
    return IsValidAccountName(name) && name.find(u' ') == std::u16string_view::npos;
}
