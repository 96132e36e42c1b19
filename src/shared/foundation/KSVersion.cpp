#include "shared/foundation/KSVersion.h"

#include "platform/text/Text.h"

#include <cstdio>

CKSVersion::CKSVersion(const win::WCHAR* text) {
    if (!text) return;
    std::string narrow = win::Utf16ToUtf8(text);
    int parts[4] = {0, 0, 0, 0};
    // Parsing stops at the first part that is not a number; the rest stay 0.
    std::sscanf(narrow.c_str(), "%d.%d.%d.%d", &parts[0], &parts[1], &parts[2], &parts[3]);
    m_major = parts[0];
    m_minor = parts[1];
    m_build = parts[2];
    m_revision = parts[3];
}

int CKSVersion::Compare(const CKSVersion& other) const {
    const std::int32_t mine[4] = {m_major, m_minor, m_build, m_revision};
    const std::int32_t theirs[4] = {other.m_major, other.m_minor, other.m_build, other.m_revision};
    for (int i = 0; i < 4; ++i) {
        if (mine[i] > theirs[i]) return 1;
        if (mine[i] < theirs[i]) return -1;
    }
    return 0;
}

int CKSVersion::CompareText(const CKSVersion& version, const win::WCHAR* text) {
    return version.Compare(CKSVersion(text));
}

bool CKSVersion::IsBetween(const win::WCHAR* first, const win::WCHAR* second) const {
    CKSVersion a(first);
    CKSVersion b(second);
    if (a.Compare(*this) <= 0 && Compare(b) <= 0) return true;
    if (Compare(b) < 0) return false;
    return Compare(a) <= 0;  // a range given high to low
}

CKSString CKSVersion::ToString() const {
    char text[64];
    std::snprintf(text, sizeof(text), "%d.%d.%d.%d", m_major, m_minor, m_build, m_revision);
    std::string out(text);
    while (out.size() >= 3 && out.compare(out.size() - 2, 2, ".0") == 0) out.resize(out.size() - 2);
    return CKSString(out);
}
