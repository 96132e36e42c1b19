/*
 * Implements the wide string's operations on one std::u16string member. The formatting calls go
 * through VFormat and the resource calls through LoadFrom, both of which return a finished string
 * that is then assigned or appended. A null text pointer counts as empty text or as no match.
 * Editing calls change the string in place, while Mid, Left and Right return new strings. Between
 * GetBuffer and ReleaseBuffer the length is that of the buffer, not of the text written to it.
 */
#include "platform/mfc/collections/MfcString.h"

#include "platform/mfc/app/AfxState.h"
#include "platform/resources/Resources.h"
#include "platform/text/Printf.h"
#include "platform/text/Text.h"

#include <algorithm>
#include <cstdarg>
#include <vector>

namespace mfc {
namespace {

size_t Length(LPCWSTR text) { return text != nullptr ? wcslen(text) : 0; }

// Formats in two passes: the first measures, the second writes. An empty result and a negative
// length from a failed count both give an empty string.
std::u16string VFormat(LPCWSTR format, va_list args) {
    if (format == nullptr) return {};
    va_list counting;
    // The counting pass uses up its argument list, so it gets a copy and args stays fresh for the
    // writing pass.
    va_copy(counting, args);
    int length = _vscwprintf(format, counting);
    va_end(counting);
    if (length <= 0) return {};
    // The count leaves out the terminator, hence one more.
    std::vector<WCHAR> buffer(static_cast<size_t>(length) + 1);
    _vsnwprintf(buffer.data(), buffer.size(), format, args);
    return std::u16string(buffer.data(), static_cast<size_t>(length));
}

// A null set matches nothing, and neither does a null character, since the set ends at its
// terminator.
bool IsIn(WCHAR c, LPCWSTR set) {
    for (; set != nullptr && *set != 0; ++set)
        if (*set == c) return true;
    return false;
}

std::u16string LoadFrom(HINSTANCE instance, UINT id) {
    LPWSTR text = nullptr;
    // With a buffer size of 0, LoadStringW stores a pointer to the resource's own text in place of
    // copying it, which is why the address of text is passed as the buffer.
    int length = LoadStringW(instance, id, reinterpret_cast<LPWSTR>(&text), 0);
    if (length <= 0 || text == nullptr) return {};
    // Built from the length, because resource strings need not end in a terminator.
    return std::u16string(text, static_cast<size_t>(length));
}

}  // namespace

CString::CString(LPCWSTR text) : m_text(text != nullptr ? text : u"") {}
// Takes exactly length characters, embedded nulls included, so text must have that many. A length
// of 0 or less gives an empty string.
CString::CString(LPCWSTR text, int length)
    : m_text(text != nullptr && length > 0 ? std::u16string(text, static_cast<size_t>(length)) : std::u16string()) {}
CString::CString(WCHAR ch, int repeat) : m_text(static_cast<size_t>(std::max(repeat, 0)), ch) {}

CString& CString::operator=(LPCWSTR text) {
    m_text = text != nullptr ? text : u"";
    return *this;
}
CString& CString::operator+=(const CString& text) {
    m_text += text.m_text;
    return *this;
}
CString& CString::operator+=(LPCWSTR text) {
    if (text != nullptr) m_text += text;
    return *this;
}
CString& CString::operator+=(WCHAR ch) {
    m_text += ch;
    return *this;
}
CString operator+(const CString& a, const CString& b) { return CString(a.m_text + b.m_text); }
CString operator+(const CString& a, LPCWSTR b) { return CString(a) += b; }
CString operator+(LPCWSTR a, const CString& b) { return CString(a) += b; }
CString operator+(const CString& a, WCHAR b) { return CString(a) += b; }

// Compares up to the first null character, whereas comparing two CStrings with == covers the whole
// stored text.
int CString::Compare(LPCWSTR text) const { return wcscmp(m_text.c_str(), text != nullptr ? text : u""); }
int CString::CompareNoCase(LPCWSTR text) const { return _wcsicmp(m_text.c_str(), text != nullptr ? text : u""); }

int CString::Find(WCHAR ch, int start) const {
    // A start equal to the length is allowed: a character isn't found there, but the text overload
    // finds an empty string at that index.
    if (start < 0 || start > GetLength()) return -1;
    size_t at = m_text.find(ch, static_cast<size_t>(start));
    return at == std::u16string::npos ? -1 : static_cast<int>(at);
}
int CString::Find(LPCWSTR text, int start) const {
    if (text == nullptr || start < 0 || start > GetLength()) return -1;
    size_t at = m_text.find(text, static_cast<size_t>(start));
    return at == std::u16string::npos ? -1 : static_cast<int>(at);
}
int CString::ReverseFind(WCHAR ch) const {
    size_t at = m_text.rfind(ch);
    return at == std::u16string::npos ? -1 : static_cast<int>(at);
}
int CString::FindOneOf(LPCWSTR chars) const {
    if (chars == nullptr) return -1;
    size_t at = m_text.find_first_of(chars);
    return at == std::u16string::npos ? -1 : static_cast<int>(at);
}

CString CString::Mid(int first) const { return Mid(first, GetLength()); }
CString CString::Mid(int first, int count) const {
    // The order matters: count is limited by what is left after the clamped first, which can't be
    // negative. For 14 characters, Mid(20) becomes first 14 and count 0, and Mid(-3, 2) becomes
    // first 0 and count 2.
    first = std::clamp(first, 0, GetLength());
    count = std::clamp(count, 0, GetLength() - first);
    return CString(m_text.substr(static_cast<size_t>(first), static_cast<size_t>(count)));
}
CString CString::Left(int count) const { return Mid(0, count); }
CString CString::Right(int count) const {
    // Clamped before the subtraction, so that a count of 99 starts at 0 and takes the whole
    // string, and -1 gives an empty one.
    count = std::clamp(count, 0, GetLength());
    return Mid(GetLength() - count, count);
}

CString& CString::MakeLower() {
    // Works one UTF-16 unit at a time, so the length doesn't change.
    for (WCHAR& c : m_text) c = towlower(c);
    return *this;
}
CString& CString::MakeUpper() {
    for (WCHAR& c : m_text) c = towupper(c);
    return *this;
}

CString& CString::TrimLeft() {
    // Counts first and erases once, so the rest of the text is shifted a single time.
    size_t n = 0;
    while (n < m_text.size() && iswspace(m_text[n])) ++n;
    m_text.erase(0, n);
    return *this;
}
CString& CString::TrimRight() {
    while (!m_text.empty() && iswspace(m_text.back())) m_text.pop_back();
    return *this;
}
CString& CString::TrimLeft(LPCWSTR targets) {
    size_t n = 0;
    while (n < m_text.size() && IsIn(m_text[n], targets)) ++n;
    m_text.erase(0, n);
    return *this;
}
CString& CString::TrimRight(LPCWSTR targets) {
    while (!m_text.empty() && IsIn(m_text.back(), targets)) m_text.pop_back();
    return *this;
}
CString& CString::Trim() { return TrimRight().TrimLeft(); }
CString& CString::Trim(WCHAR target) {
    // The text overload needs a terminated set.
    const WCHAR set[2] = {target, 0};
    return Trim(set);
}
CString& CString::Trim(LPCWSTR targets) { return TrimRight(targets).TrimLeft(targets); }

int CString::Replace(WCHAR oldChar, WCHAR newChar) {
    int count = 0;
    for (WCHAR& c : m_text)
        if (c == oldChar) {
            c = newChar;
            ++count;
        }
    return count;
}
// Copies the stretches between matches and the replacements into a new string. With "." replaced
// by "::", "a.b.c" gives "a" and "::", then "b" and "::", then the tail "c", and returns 2.
int CString::Replace(LPCWSTR oldText, LPCWSTR newText) {
    size_t oldLength = Length(oldText);
    // Empty text would match at every index without moving the search on.
    if (oldLength == 0) return 0;
    std::u16string replacement = newText != nullptr ? newText : u"";
    int count = 0;
    std::u16string result;
    size_t from = 0;
    // The search goes on after the match in the old text, so a replacement that contains oldText
    // isn't replaced again.
    for (size_t at; (at = m_text.find(oldText, from, oldLength)) != std::u16string::npos; from = at + oldLength) {
        result.append(m_text, from, at - from);
        result += replacement;
        ++count;
    }
    result.append(m_text, from, std::u16string::npos);
    m_text = std::move(result);
    return count;
}
int CString::Remove(WCHAR ch) {
    size_t before = m_text.size();
    // std::remove only moves the kept characters forward; erase then cuts off the leftover end.
    m_text.erase(std::remove(m_text.begin(), m_text.end(), ch), m_text.end());
    return static_cast<int>(before - m_text.size());
}
int CString::Insert(int index, LPCWSTR text) {
    // An index out of range inserts at the nearer end, unlike Delete, which then does nothing.
    // Both return the resulting length.
    index = std::clamp(index, 0, GetLength());
    if (text != nullptr) m_text.insert(static_cast<size_t>(index), text);
    return GetLength();
}
int CString::Delete(int index, int count) {
    if (index >= 0 && index < GetLength() && count > 0)
        m_text.erase(static_cast<size_t>(index), static_cast<size_t>(count));
    return GetLength();
}

void CString::Format(LPCWSTR format, ...) {
    va_list args;
    va_start(args, format);
    // The result is complete before the assignment, so an argument may point into this string's
    // own text.
    m_text = VFormat(format, args);
    va_end(args);
}
void CString::Format(UINT formatId, ...) {
    // Held in a local so the format outlives the call. An id without a string gives an empty
    // format and so an empty result.
    std::u16string format = LoadFrom(AfxGetResourceHandle(), formatId);
    va_list args;
    va_start(args, formatId);
    m_text = VFormat(format.c_str(), args);
    va_end(args);
}
void CString::AppendFormat(LPCWSTR format, ...) {
    va_list args;
    va_start(args, format);
    m_text += VFormat(format, args);
    va_end(args);
}

BOOL CString::LoadString(UINT id) { return LoadString(AfxGetResourceHandle(), id); }
BOOL CString::LoadString(HINSTANCE instance, UINT id) {
    m_text = LoadFrom(instance, id);
    // A resource string that is itself empty also gives FALSE.
    return !m_text.empty();
}

LPWSTR CString::GetBuffer(int minLength) {
    // Only grows, padding with nulls and keeping the present text. GetLength reports the padded
    // size until ReleaseBuffer.
    if (minLength > GetLength()) m_text.resize(static_cast<size_t>(minLength));
    return m_text.data();
}
LPWSTR CString::GetBufferSetLength(int length) {
    m_text.resize(static_cast<size_t>(std::max(length, 0)));
    return m_text.data();
}
void CString::ReleaseBuffer(int newLength) {
    // The search for the terminator stops at the string's size, so a completely filled buffer
    // keeps its full length.
    if (newLength < 0) newLength = static_cast<int>(wcsnlen(m_text.c_str(), m_text.size()));
    // Can shorten the string but not lengthen it.
    m_text.resize(static_cast<size_t>(std::min(newLength, GetLength())));
}

}  // namespace mfc
