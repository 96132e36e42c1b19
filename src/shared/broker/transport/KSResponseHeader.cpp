/*
 * Finds the known values in an HTTP reply's header text and hands them out as strings. SetText
 * stores the text and forgets all earlier results, Parse scans it once, and the getters then cut
 * values out of the stored text by position and length. Those positions mean something only for
 * the text they were found in, so text, slots and cookies have to change together. Before Parse,
 * or after a failed one, the getters simply return what has been located so far.
 */
#include "shared/broker/transport/KSResponseHeader.h"

#include <cstring>

namespace {

// Names of slots 1 to 10, matched without regard to case.
constexpr const char* kSlotNames[CKSResponseHeader::kSlotCount] = {
    nullptr,  "age",    "location",           "proxy-authenticate", "public",          "retry-after",
    "server", "KestrovaController", "vary", "warning", "www-authenticate",
};

// Both sides are folded, because the name table holds mixed-case text in slot 7 while ParseText
// passes names already in lower case. Only ASCII letters fold, whatever the locale.
bool SameNameIgnoringCase(const std::string& a, const char* b) {
    const std::size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

// Copies `value` with a terminating zero when the buffer holds it; reports length + 1.
bool CopyOut(const std::string& value, char* buffer, std::size_t bufferSize, std::size_t* outSize) {
    // The size is reported before any check, so a null buffer serves to ask for it and a failed
    // copy still tells how much is needed: "ctl" reports 4.
    if (outSize) *outSize = value.size() + 1;
    if (!buffer) return true;
    if (value.size() >= bufferSize) return false;
    std::memcpy(buffer, value.data(), value.size());
    buffer[value.size()] = '\0';
    return true;
}

}  // namespace

CKSResponseHeader::CKSResponseHeader(const CKSResponseHeader& other)
    : m_text(other.m_text), m_hasText(other.m_hasText), m_parsed(other.m_parsed), m_complete(other.m_complete) {
    for (int i = 0; i < kSlotCount; ++i) m_slots[i] = other.m_slots[i];
}

CKSResponseHeader& CKSResponseHeader::operator=(const CKSResponseHeader& other) {
    if (this == &other) return *this;
    m_text = other.m_text;
    m_hasText = other.m_hasText;
    m_parsed = other.m_parsed;
    m_complete = other.m_complete;
    for (int i = 0; i < kSlotCount; ++i) m_slots[i] = other.m_slots[i];
    // Cookies located in the old text have to go, since their positions would now point into the
    // new text.
    m_cookies.clear();
    return *this;
}

void CKSResponseHeader::ResetSlots() {
    for (CKSResponseHeaderInfo& slot : m_slots) slot.Reset();
    m_cookies.clear();
}

bool CKSResponseHeader::SetText(const char* headerBlock) {
    m_parsed = false;
    m_complete = false;
    ResetSlots();
    m_hasText = headerBlock != nullptr;
    m_text = headerBlock ? headerBlock : "";
    return true;
}

bool CKSResponseHeader::Parse() {
    // A failed scan is remembered like a good one; only SetText makes a new scan possible.
    if (m_parsed) return m_complete;
    m_parsed = true;
    m_complete = ParseText();
    return m_complete;
}

// On false, the slots and cookies found before the fault stay filled and readable, so completeness
// has to be taken from the result.
bool CKSResponseHeader::ParseText() {
    const std::string& t = m_text;
    const std::size_t end = t.size();
    const std::size_t statusEnd = t.find("\r\n");
    if (statusEnd == std::string::npos) return false;
    // "HTTP/1.0 200 OK" fills slot 0 with position 0 and length 15; the first header name then
    // starts at 17.
    m_slots[kStatusLine].Set(0, static_cast<std::int32_t>(statusEnd));

    std::size_t pos = statusEnd + 2;
    for (;;) {
        if (pos == end) return true;                        // ended right after a header line
        if (t.compare(pos, 2, "\r\n") == 0) return true;    // the blank line closing the block
        std::string name;
        // A line end does not stop the search for the colon, so a line without one runs on into
        // the next and swallows its name.
        while (pos < end && t[pos] != ':') {
            // Tested before a character is added: 256 characters followed by the colon pass, a
            // 257th ends the parse.
            if (static_cast<int>(name.size()) == kMaxNameLength) return false;
            char c = t[pos++];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
            name.push_back(c);
        }
        if (pos == end) return false;  // the text ended inside a name
        ++pos;                          // the colon
        while (pos < end && t[pos] == ' ') ++pos;
        const std::size_t valueEnd = t.find("\r\n", pos);
        if (valueEnd == std::string::npos) return false;
        const CKSResponseHeaderInfo value(static_cast<std::int32_t>(pos), static_cast<std::int32_t>(valueEnd - pos));
        if (name == "set-cookie") {
            m_cookies.push_back(value);
        } else {
            // Starts at 1 because slot 0 has no name, and strlen must not be given its null entry.
            for (int slot = 1; slot < kSlotCount; ++slot) {
                if (SameNameIgnoringCase(name, kSlotNames[slot])) {
                    m_slots[slot] = value;
                    break;
                }
            }
        }
        pos = valueEnd + 2;
    }
}

std::string CKSResponseHeader::ValueOf(const CKSResponseHeaderInfo& info) const {
    // A header that was sent with an empty value gives the same empty string as one not seen;
    // GetSlot(slot).IsSeen() tells them apart.
    if (!info.IsSeen() || info.GetLength() <= 0) return {};
    const std::size_t position = static_cast<std::size_t>(info.GetPosition());
    if (position >= m_text.size()) return {};
    return m_text.substr(position, static_cast<std::size_t>(info.GetLength()));
}

std::string CKSResponseHeader::GetValue(int slot) const {
    if (slot < 0 || slot >= kSlotCount) return {};
    return ValueOf(m_slots[slot]);
}

bool CKSResponseHeader::GetLocationHost(char* buffer, std::size_t bufferSize, std::size_t* outSize) const {
    const std::string location = ValueOf(m_slots[kLocation]);
    if (location.empty()) return false;
    const std::size_t scheme = location.find("http://");
    if (scheme == std::string::npos) return false;
    const std::size_t hostStart = scheme + 7;
    const std::size_t slash = location.find('/', hostStart);
    if (slash == std::string::npos) return false;
    const std::string host = location.substr(hostStart, slash - hostStart);
    // Set before the buffer is judged, so the size is known even on false. A null buffer gives
    // false here, unlike in CopyOut.
    if (outSize) *outSize = host.size() + 1;
    if (!buffer || host.size() >= bufferSize) return false;
    std::memcpy(buffer, host.data(), host.size());
    buffer[host.size()] = '\0';
    return true;
}

std::vector<std::string> CKSResponseHeader::GetCookies() const {
    std::vector<std::string> cookies;
    cookies.reserve(m_cookies.size());
    for (const CKSResponseHeaderInfo& cookie : m_cookies) cookies.push_back(ValueOf(cookie));
    return cookies;
}

bool CKSResponseHeader::GetControllerValue(char* buffer, std::size_t bufferSize, std::size_t* outSize) const {
    if (!m_slots[kController].IsSeen()) return false;
    return CopyOut(ValueOf(m_slots[kController]), buffer, bufferSize, outSize);
}
