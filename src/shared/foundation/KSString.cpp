/*
 * Implements a UTF-16 string whose only member points at text that sits right behind a header with
 * reference count, length and capacity. Copies share a block and raise its count; an edit first
 * gets a block of its own through MakePrivate, PrepareOverwrite or AppendUnits. A count of -1
 * marks a locked block, which is copied and never shared. Empty strings normally point at one
 * static read-only block, so code must test for it before writing. Formatting, resource loading,
 * splitting and joining are built on these same block helpers.
 */
#include "shared/foundation/KSString.h"

#include "platform/resources/Resources.h"
#include "platform/rt/Memory.h"
#include "platform/rt/Module.h"
#include "platform/text/FormatMessage.h"
#include "platform/text/Printf.h"
#include "platform/text/Text.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string.h>

using win::WCHAR;

namespace {

// The one empty block. Read-only storage: a stray write to it faults at once instead
// of corrupting every empty string of the process.
struct EmptyBlock {
    // The text must follow the header directly, since a block is found by stepping one header back
    // from the text pointer.
    CKSStringData header;
    WCHAR text[4];
};
// The count of -1 would read as locked, so the tests below rule out the empty block first.
constexpr EmptyBlock kEmpty = {{-1, 0, 0}, {0, 0, 0, 0}};

// The const is cast away only to fit the member's type; nothing may be written through this
// pointer.
inline WCHAR* EmptyText() { return const_cast<WCHAR*>(kEmpty.text); }
inline bool IsEmptyBlock(const CKSStringData* d) { return d == &kEmpty.header; }

inline std::int64_t LoadRefs(const CKSStringData* d) {
    // Acquire pairs with the release in ReleaseBlock: an owner that sees the count at 1 also sees
    // what earlier owners did before letting go.
    return __atomic_load_n(&d->refs, __ATOMIC_ACQUIRE);
}
inline bool IsLockedBlock(const CKSStringData* d) { return !IsEmptyBlock(d) && LoadRefs(d) < 0; }
inline bool IsSharedBlock(const CKSStringData* d) { return !IsEmptyBlock(d) && LoadRefs(d) > 1; }

// A block of exactly the capacity asked for; length 0, refs 1.
CKSStringData* AllocBlock(std::int64_t capacity) {
    // One unit more than the capacity, for the terminator. The memory is raw, so the fields are
    // set by hand and it must be freed with ::operator delete.
    auto* d = static_cast<CKSStringData*>(
        ::operator new(sizeof(CKSStringData) + static_cast<std::size_t>(capacity + 1) * sizeof(WCHAR)));
    d->refs = 1;
    d->length = 0;
    d->capacity = capacity;
    d->data()[0] = 0;
    return d;
}

void ReleaseBlock(CKSStringData* d) {
    if (IsEmptyBlock(d)) return;
    // The value before the decrement: 1 (last owner) or -1 (the locked block's one owner).
    if (__atomic_fetch_sub(&d->refs, 1, __ATOMIC_ACQ_REL) <= 1) ::operator delete(d);
}

inline void CopyUnits(WCHAR* to, const WCHAR* from, std::int64_t n) {
    // memmove, because inserting, replacing and trimming shift text within one block. A count of
    // zero or less copies nothing, so a null source is then allowed.
    if (n > 0) std::memmove(to, from, static_cast<std::size_t>(n) * sizeof(WCHAR));
}

std::int64_t TextLength(const WCHAR* text) { return text ? static_cast<std::int64_t>(win::wcslen(text)) : 0; }

bool InSet(const WCHAR* set, WCHAR c) {
    for (; *set; ++set)
        if (*set == c) return true;
    return false;
}

win::HMODULE ProgramModule() {
    static std::once_flag once;
    static win::HMODULE module = nullptr;
    std::call_once(once, [] { module = win::GetModuleHandleW(nullptr); });
    return module;
}

bool IsResourceId(const WCHAR* text) {
    // Resource numbers travel as pointers below 65536: 101 >> 16 is 0, so it is an id, while a
    // real address has higher bits set. Null is no id.
    return text != nullptr && (reinterpret_cast<std::uintptr_t>(text) >> 16) == 0;
}

}  // namespace

// ---- internal block handling -------------------------------------------------------

namespace {

// Gives the string (by its text pointer) a private block before a write: a shared block
// is copied into one of exactly its length. Private, locked and empty blocks stay.
void MakePrivate(WCHAR*& text) {
    // Finds the block from the text pointer. After this call the caller must fetch the header
    // again, as the text may have moved.
    CKSStringData* d = reinterpret_cast<CKSStringData*>(text) - 1;
    if (!IsSharedBlock(d)) return;
    CKSStringData* n = AllocBlock(d->length);
    // One unit more than the length, to take the terminator along.
    CopyUnits(n->data(), d->data(), d->length + 1);
    n->length = d->length;
    ReleaseBlock(d);
    text = n->data();
}

// Prepares to overwrite with n characters: a shared or too small block is let go; a
// private (or locked) block large enough is reused. Length becomes n.
void PrepareOverwrite(WCHAR*& text, std::int64_t n) {
    CKSStringData* d = reinterpret_cast<CKSStringData*>(text) - 1;
    // The text in the block is given up here, so the caller must not read its source from it
    // afterwards and must fill all n units. With n = 0 a private block is kept at length 0, while
    // a shared one is swapped for the empty block.
    if (IsEmptyBlock(d) || IsSharedBlock(d) || d->capacity < n) {
        ReleaseBlock(d);
        if (n == 0) {
            text = EmptyText();
            return;
        }
        d = AllocBlock(n);
        text = d->data();
    }
    d->length = n;
    text[n] = 0;
}

bool PointsInto(const WCHAR* text, const void* p) {
    const CKSStringData* d = reinterpret_cast<const CKSStringData*>(text) - 1;
    if (IsEmptyBlock(d)) return false;
    auto* b = reinterpret_cast<const char*>(d);
    auto* q = static_cast<const char*>(p);
    // The range runs from the header to the terminator's slot. std::less and std::greater_equal
    // order even unrelated pointers, which the plain operators do not promise.
    return std::greater_equal<const char*>()(q, b) &&
           std::less<const char*>()(q, b + sizeof(CKSStringData) + (d->capacity + 1) * sizeof(WCHAR));
}

// Copies n units into the string, as assignment does.
void AssignUnits(WCHAR*& text, const WCHAR* from, std::int64_t n) {
    if (n > 0 && PointsInto(text, from)) {
        // The source lives in our own block, which may be let go below.
        std::u16string keep(from, static_cast<std::size_t>(n));
        // Goes one level deep only: the copy lies outside the block, so the second call takes the
        // normal way.
        AssignUnits(text, keep.data(), n);
        return;
    }
    PrepareOverwrite(text, n);
    if (n > 0) CopyUnits(text, from, n);
}

// Appends k units: exact growth, never spare room.
void AppendUnits(WCHAR*& text, const WCHAR* from, std::int64_t k) {
    if (k <= 0) return;
    CKSStringData* d = reinterpret_cast<CKSStringData*>(text) - 1;
    const std::int64_t len = d->length;
    // A string grows to exactly len + k, so a loop of single appends allocates each time unless
    // GetBuffer has reserved room before.
    if (IsEmptyBlock(d) || IsSharedBlock(d) || d->capacity < len + k) {
        CKSStringData* n = AllocBlock(len + k);
        CopyUnits(n->data(), d->data(), len);
        CopyUnits(n->data() + len, from, k);  // from may lie in the old block: copy before release
        ReleaseBlock(d);
        d = n;
        text = n->data();
    } else {
        // Room enough: `from` may be this very text, as in s += s, since the source ends where the
        // new part begins.
        CopyUnits(text + len, from, k);
    }
    d->length = len + k;
    text[len + k] = 0;
}

}  // namespace

// ---- construction, assignment, destruction -------------------------------------------

CKSString::CKSString() : m_pchData(EmptyText()) {}

CKSString::CKSString(const CKSString& other) : m_pchData(EmptyText()) {
    CKSStringData* d = other.GetData();
    if (IsEmptyBlock(d)) return;
    if (LoadRefs(d) < 0) {
        AssignUnits(m_pchData, other.m_pchData, d->length);  // a locked block is never shared
        return;
    }
    // Relaxed is enough to add an owner: `other` holds the block alive meanwhile.
    __atomic_add_fetch(&d->refs, 1, __ATOMIC_RELAXED);
    m_pchData = other.m_pchData;
}

CKSString::CKSString(const WCHAR* text) : m_pchData(EmptyText()) {
    if (!text) return;
    // A small pointer value is a string resource id and is loaded, not read as text. When the
    // resource is missing the string stays empty.
    if (IsResourceId(text)) {
        LoadString(static_cast<unsigned int>(reinterpret_cast<std::uintptr_t>(text)));
        return;
    }
    AssignUnits(m_pchData, text, TextLength(text));
}

CKSString::CKSString(const std::u16string& text) : m_pchData(EmptyText()) {
    AssignUnits(m_pchData, text.data(), static_cast<std::int64_t>(text.size()));
}

CKSString::CKSString(const char* text) : m_pchData(EmptyText()) {
    if (!text || !*text) return;
    std::u16string w = win::Utf8ToUtf16(text);
    AssignUnits(m_pchData, w.data(), static_cast<std::int64_t>(w.size()));
}

CKSString::CKSString(const char* text, int length) : m_pchData(EmptyText()) {
    if (!text || length == 0) return;
    // A negative length means up to the terminator; a given length is taken as it is, with any 0
    // bytes inside.
    std::size_t bytes = length < 0 ? std::strlen(text) : static_cast<std::size_t>(length);
    if (bytes == 0) return;
    std::u16string w = win::Utf8ToUtf16(std::string_view(text, bytes));
    // A block of as many characters as bytes were given; the length is that converted.
    CKSStringData* d = AllocBlock(static_cast<std::int64_t>(bytes));
    CopyUnits(d->data(), w.data(), static_cast<std::int64_t>(w.size()));
    d->length = static_cast<std::int64_t>(w.size());
    d->data()[d->length] = 0;
    m_pchData = d->data();
}

CKSString::CKSString(const std::string& text) : m_pchData(EmptyText()) {
    if (text.empty()) return;
    std::u16string w = win::Utf8ToUtf16(text);
    AssignUnits(m_pchData, w.data(), static_cast<std::int64_t>(w.size()));
}

CKSString::~CKSString() { ReleaseBlock(GetData()); }

CKSString& CKSString::operator=(const CKSString& other) {
    // Covers self-assignment and two strings that already share a block.
    if (m_pchData == other.m_pchData) return *this;
    CKSStringData* mine = GetData();
    CKSStringData* theirs = other.GetData();
    // If either side is locked the characters are copied: a locked block must keep its single
    // owner.
    if (IsLockedBlock(mine) || IsLockedBlock(theirs)) {
        AssignUnits(m_pchData, other.m_pchData, theirs->length);
        return *this;
    }
    if (!IsEmptyBlock(theirs)) __atomic_add_fetch(&theirs->refs, 1, __ATOMIC_RELAXED);
    ReleaseBlock(mine);
    m_pchData = other.m_pchData;
    return *this;
}

CKSString& CKSString::operator=(const WCHAR* text) {
    // Null gives an empty string. Unlike the constructor, this does not take a small pointer value
    // for a resource id.
    AssignUnits(m_pchData, text, TextLength(text));
    return *this;
}

CKSString& CKSString::operator=(const char* text) {
    if (!text) {
        Empty();
        return *this;
    }
    std::u16string w = win::Utf8ToUtf16(text);
    AssignUnits(m_pchData, w.data(), static_cast<std::int64_t>(w.size()));
    return *this;
}

// ---- reading ---------------------------------------------------------------------------

WCHAR CKSString::GetAt(int index) const {
    // Out of range reads as 0, so callers can look one past the end without a test of their own.
    if (index < 0 || index >= GetLength()) return 0;
    return m_pchData[index];
}

std::string CKSString::ToStdString() const {
    if (IsEmpty()) return std::string();
    // Stops at the first 0 character even when the stored length goes on: "ab", 0, "cd" gives
    // "ab".
    return win::Utf16ToUtf8(std::u16string_view(m_pchData, win::wcslen(m_pchData)));
}

// ---- searching ---------------------------------------------------------------------------

int CKSString::Find(const WCHAR* text) const { return Find(text, 0); }

int CKSString::Find(const WCHAR* text, int start) const {
    const int len = GetLength();
    if (!text) return -1;
    if (start < 0) start = 0;
    // A start equal to the length is allowed, where only an empty text is found. The result counts
    // from the beginning of the string, not from `start`.
    if (start > len) return -1;
    const std::u16string_view hay(m_pchData, static_cast<std::size_t>(len));
    const std::size_t at = hay.find(std::u16string_view(text, win::wcslen(text)), static_cast<std::size_t>(start));
    return at == std::u16string_view::npos ? -1 : static_cast<int>(at);
}

int CKSString::Find(WCHAR ch) const { return Find(ch, 0); }

int CKSString::Find(WCHAR ch, int start) const {
    const int len = GetLength();
    if (start < 0) start = 0;
    // The terminator is outside the range, so searching for 0 finds only a 0 stored within the
    // text.
    for (int i = start; i < len; ++i)
        if (m_pchData[i] == ch) return i;
    return -1;
}

int CKSString::FindOneOf(const WCHAR* set) const {
    if (!set) return -1;
    const int len = GetLength();
    for (int i = 0; i < len; ++i)
        if (m_pchData[i] && InSet(set, m_pchData[i])) return i;
    return -1;
}

int CKSString::ReverseFind(WCHAR ch) const {
    for (int i = GetLength() - 1; i >= 0; --i)
        if (m_pchData[i] == ch) return i;
    return -1;
}

// ---- sub-strings ---------------------------------------------------------------------------

CKSString CKSString::Left(int count) const {
    const int len = GetLength();
    // Asking for everything returns a copy that shares the block, unless it is locked.
    if (count >= len) return *this;
    CKSString r;
    if (count > 0) AssignUnits(r.m_pchData, m_pchData, count);
    return r;
}

CKSString CKSString::Right(int count) const {
    const int len = GetLength();
    if (count >= len) return *this;
    CKSString r;
    // For "abcde" and 2 this copies from offset 3, giving "de".
    if (count > 0) AssignUnits(r.m_pchData, m_pchData + (len - count), count);
    return r;
}

CKSString CKSString::Mid(int start, int count) const {
    const int len = GetLength();
    if (start < 0) start = 0;
    if (count < 0) count = 0;
    if (start >= len) return CKSString();
    // Compared with what is left, because start + count could overflow: with length 5, start 2 and
    // count 2147483647 the count becomes 3.
    if (count > len - start) count = len - start;
    if (start == 0 && count == len) return *this;
    CKSString r;
    AssignUnits(r.m_pchData, m_pchData + start, count);
    return r;
}

CKSString CKSString::Mid(int start) const {
    if (start < 0) start = 0;
    // A start past the end makes the count negative, which the other Mid answers with an empty
    // string.
    return Mid(start, GetLength() - start);
}

// ---- editing ---------------------------------------------------------------------------

CKSString& CKSString::operator+=(const CKSString& other) {
    AppendUnits(m_pchData, other.m_pchData, other.GetData()->length);
    return *this;
}

CKSString& CKSString::operator+=(const WCHAR* text) {
    AppendUnits(m_pchData, text, TextLength(text));
    return *this;
}

CKSString& CKSString::operator+=(WCHAR ch) {
    AppendUnits(m_pchData, &ch, 1);
    return *this;
}

int CKSString::Insert(int index, WCHAR ch) {
    const std::int64_t len = GetData()->length;
    // Any index is accepted: a negative one inserts in front, one past the end appends.
    if (index < 0) index = 0;
    if (index > len) index = static_cast<int>(len);
    MakePrivate(m_pchData);
    CKSStringData* d = GetData();
    if (IsEmptyBlock(d) || d->capacity < len + 1) {
        CKSStringData* n = AllocBlock(len + 1);
        // Also right for the empty block, where only its terminator is copied.
        CopyUnits(n->data(), d->data(), len + 1);
        n->length = len;
        ReleaseBlock(d);
        m_pchData = n->data();
        d = n;
    }
    // Moves the tail with its terminator one to the right. Putting "c" at 2 into "abd" moves two
    // units, the "d" and the 0. Returns the new length.
    CopyUnits(m_pchData + index + 1, m_pchData + index, len - index + 1);
    m_pchData[index] = ch;
    d->length = len + 1;
    return static_cast<int>(d->length);
}

int CKSString::Replace(const WCHAR* oldText, const WCHAR* newText) {
    // Null or empty text to look for changes nothing; a null replacement deletes the matches.
    const std::int64_t oldLen = TextLength(oldText);
    if (oldLen == 0) return 0;
    // Our own text may be an argument; work from copies.
    const std::u16string from(oldText, static_cast<std::size_t>(oldLen));
    const std::u16string to = newText ? std::u16string(newText) : std::u16string();
    const std::int64_t newLen = static_cast<std::int64_t>(to.size());

    // Count over the whole stored length, past any 0 characters; matches do not overlap.
    const std::int64_t len = GetData()->length;
    auto matchAt = [&](const WCHAR* s, std::int64_t i, std::int64_t end) {
        return i + oldLen <= end && std::memcmp(s + i, from.data(), from.size() * sizeof(WCHAR)) == 0;
    };
    int count = 0;
    // The first pass only counts, so that a string without a match keeps sharing its block and the
    // final size is known before anything is written.
    for (std::int64_t i = 0; i < len;) {
        if (matchAt(m_pchData, i, len)) {
            ++count;
            i += oldLen;
        } else {
            ++i;
        }
    }
    if (count == 0) return 0;

    MakePrivate(m_pchData);
    // For "a--b--c" with "--" turned into "+": 7 + (1 - 2) * 2 = 5.
    const std::int64_t finalLen = len + (newLen - oldLen) * count;
    CKSStringData* d = GetData();
    // Room for the final length is made up front, so the moves below never outgrow the block.
    if (d->capacity < finalLen) {
        CKSStringData* n = AllocBlock(finalLen);
        CopyUnits(n->data(), d->data(), len + 1);
        n->length = len;
        ReleaseBlock(d);
        m_pchData = n->data();
        d = n;
    }
    std::int64_t cur = len;
    for (std::int64_t i = 0; i < cur;) {
        if (matchAt(m_pchData, i, cur)) {
            // The tail, terminator included, moves first; writing a longer replacement before that
            // would destroy text not yet looked at.
            CopyUnits(m_pchData + i + newLen, m_pchData + i + oldLen, cur - i - oldLen + 1);
            CopyUnits(m_pchData + i, to.data(), newLen);
            cur += newLen - oldLen;
            // Steps over the new text, so it is not searched again: "a" to "aa" ends, with the
            // same matches as were counted.
            i += newLen;
        } else {
            ++i;
        }
    }
    d->length = finalLen;
    m_pchData[finalLen] = 0;
    return count;
}

int CKSString::Replace(WCHAR oldCh, WCHAR newCh) {
    if (oldCh == newCh) return 0;
    const int len = GetLength();
    int count = 0;
    for (int i = 0; i < len; ++i)
        if (m_pchData[i] == oldCh) {
            // Only the first hit asks for a private block; m_pchData may change here, while the
            // index stays good.
            if (count == 0) MakePrivate(m_pchData);
            m_pchData[i] = newCh;
            ++count;
        }
    return count;
}

void CKSString::SetAt(int index, WCHAR ch) {
    MakePrivate(m_pchData);
    // The index is not checked, unlike in GetAt, and must lie within the text. An empty string has
    // nothing that may be set, as its block is read-only.
    m_pchData[index] = ch;
}

void CKSString::MakeLower() {
    if (IsEmpty()) return;
    MakePrivate(m_pchData);
    // Works unit by unit, so the length never changes.
    for (int i = 0, n = GetLength(); i < n; ++i) m_pchData[i] = win::towlower(m_pchData[i]);
}

void CKSString::MakeUpper() {
    if (IsEmpty()) return;
    MakePrivate(m_pchData);
    for (int i = 0, n = GetLength(); i < n; ++i) m_pchData[i] = win::towupper(m_pchData[i]);
}

void CKSString::MakeReverse() {
    if (GetLength() < 2) return;
    MakePrivate(m_pchData);
    std::reverse(m_pchData, m_pchData + GetLength());
}

void CKSString::Trim() {
    // The right end goes first, so the left trim has less text to move.
    TrimRight();
    TrimLeft();
}

namespace {

// `keep` answers true for the characters to be removed. The scan runs on the block as it is, and
// only a string that really gets shorter is made private.
template <typename Pred>
void TrimRightWhile(WCHAR*& text, Pred keep) {
    CKSStringData* d = reinterpret_cast<CKSStringData*>(text) - 1;
    std::int64_t n = d->length;
    while (n > 0 && keep(text[n - 1])) --n;
    if (n == d->length) return;
    MakePrivate(text);
    // Read again, since MakePrivate may have moved the text.
    d = reinterpret_cast<CKSStringData*>(text) - 1;
    d->length = n;
    text[n] = 0;
}

// Mirrors the right trim, but has to move text: "  ab" has n = 2, so three units, "ab" and the 0,
// move to the front and the length becomes 2.
template <typename Pred>
void TrimLeftWhile(WCHAR*& text, Pred keep) {
    CKSStringData* d = reinterpret_cast<CKSStringData*>(text) - 1;
    const std::int64_t len = d->length;
    std::int64_t n = 0;
    while (n < len && keep(text[n])) ++n;
    if (n == 0) return;
    MakePrivate(text);
    d = reinterpret_cast<CKSStringData*>(text) - 1;
    CopyUnits(text, text + n, len - n + 1);
    d->length = len - n;
}

}  // namespace

void CKSString::TrimLeft() { TrimLeftWhile(m_pchData, [](WCHAR c) { return win::iswspace(c); }); }
void CKSString::TrimRight() { TrimRightWhile(m_pchData, [](WCHAR c) { return win::iswspace(c); }); }
void CKSString::TrimLeft(WCHAR ch) { TrimLeftWhile(m_pchData, [ch](WCHAR c) { return c == ch; }); }
void CKSString::TrimRight(WCHAR ch) { TrimRightWhile(m_pchData, [ch](WCHAR c) { return c == ch; }); }

void CKSString::TrimLeft(const WCHAR* set) {
    // An empty set would match nothing, so it returns early.
    if (!set || !*set) return;
    TrimLeftWhile(m_pchData, [set](WCHAR c) { return c != 0 && InSet(set, c); });
}

void CKSString::TrimRight(const WCHAR* set) {
    if (!set || !*set) return;
    TrimRightWhile(m_pchData, [set](WCHAR c) { return c != 0 && InSet(set, c); });
}

void CKSString::Empty() {
    CKSStringData* d = GetData();
    if (d->length == 0) return;
    // A locked block is kept and only marked empty, so a pointer from LockBuffer stays usable.
    if (IsLockedBlock(d)) {
        d->length = 0;
        m_pchData[0] = 0;
        return;
    }
    ReleaseBlock(d);
    m_pchData = EmptyText();
}

void CKSString::SecureEmpty() {
    CKSStringData* d = GetData();
    // In place, shared or not: every holder of this secret sees it gone.
    if (d->length > 0) explicit_bzero(m_pchData, static_cast<std::size_t>(d->length) * sizeof(WCHAR));
    // The wipe comes before this, because the block may be freed here. Other holders keep their
    // length, with zeros for text.
    Empty();
}

void CKSString::FreeExtra() {
    CKSStringData* d = GetData();
    if (IsEmptyBlock(d) || d->capacity <= d->length) return;
    const bool locked = IsLockedBlock(d);
    // An unlocked empty string gives its block back and returns to the static one.
    if (d->length == 0 && !locked) {
        ReleaseBlock(d);
        m_pchData = EmptyText();
        return;
    }
    CKSStringData* n = AllocBlock(d->length);
    CopyUnits(n->data(), d->data(), d->length + 1);
    n->length = d->length;
    // The lock moves over to the new block. The address changes all the same, so earlier buffer
    // pointers are no longer good.
    if (locked) n->refs = -1;
    ReleaseBlock(d);
    m_pchData = n->data();
}

// ---- direct buffer access -----------------------------------------------------------------

WCHAR* CKSString::GetBuffer(int minLength) {
    CKSStringData* d = GetData();
    // Counted without the terminator, for which AllocBlock adds the room.
    const std::int64_t want = minLength < 0 ? 0 : minLength;
    if (IsSharedBlock(d) || d->capacity < want) {
        // Never smaller than the present text, which is kept. An empty string asked for 0
        // characters still returns the read-only block, so a caller that means to write must ask
        // for at least 1.
        CKSStringData* n = AllocBlock(std::max<std::int64_t>(want, d->length));
        CopyUnits(n->data(), d->data(), d->length + 1);
        n->length = d->length;
        ReleaseBlock(d);
        m_pchData = n->data();
    }
    return m_pchData;
}

WCHAR* CKSString::GetBufferSetLength(int length) {
    if (length < 0) length = 0;
    GetBuffer(length);
    CKSStringData* d = GetData();
    // Still the empty block only when length 0 was asked of an empty string. Otherwise characters
    // beyond the old text hold no defined value until the caller writes them.
    if (!IsEmptyBlock(d)) {
        d->length = length;
        m_pchData[length] = 0;
    }
    return m_pchData;
}

void CKSString::ReleaseBuffer(int newLength) {
    MakePrivate(m_pchData);
    CKSStringData* d = GetData();
    if (IsEmptyBlock(d)) return;
    // A negative length looks for the terminator but not past the capacity. After GetBuffer(10) on
    // an empty string, "abc" written and -1 given makes 3, while 50 is cut to 10.
    std::int64_t n = newLength < 0 ? static_cast<std::int64_t>(win::wcsnlen(m_pchData, static_cast<std::size_t>(d->capacity)))
                                   : std::min<std::int64_t>(newLength, d->capacity);
    d->length = n;
    m_pchData[n] = 0;
}

WCHAR* CKSString::LockBuffer() {
    // Gives the string a block of its own first, since -1 replaces the count and would lose other
    // owners.
    WCHAR* p = GetBuffer(0);
    CKSStringData* d = GetData();
    // The empty block cannot be marked, so an empty string stays unlocked.
    if (!IsEmptyBlock(d)) __atomic_store_n(&d->refs, -1, __ATOMIC_RELEASE);
    return p;
}

void CKSString::UnlockBuffer() {
    CKSStringData* d = GetData();
    // Meant to follow LockBuffer: a locked block has one owner, so the count can simply be set to
    // 1.
    if (!IsEmptyBlock(d)) __atomic_store_n(&d->refs, 1, __ATOMIC_RELEASE);
}

// ---- formatting ---------------------------------------------------------------------------

namespace {

int ReadInt(const WCHAR*& p) {
    int v = 0;
    while (*p >= u'0' && *p <= u'9') {
        // Stops adding before the int can overflow: the largest result is 999999999. Further
        // digits are still skipped, so the walk stays in step.
        if (v < 100000000) v = v * 10 + (*p - u'0');
        ++p;
    }
    return v;
}

// The length "%*.*f" gives for the value, as measured in a scratch buffer of
// max(width, precision + 318) characters.
std::int64_t MeasureFixed(double v, int width, int precision) {
    const int scratch = std::max(width, precision + 318);
    // Six decimals are added, which covers the default when none are given. For 1.5 with precision
    // 2 this measures "1.50000000", 10 characters, where the print needs 4.
    const int n = std::snprintf(nullptr, 0, "%*.*f", width, precision + 6, v);
    return n < 0 ? 0 : std::min(n, scratch - 1);
}

// The output estimate: one walk over the format, each argument read with its own type.
std::int64_t EstimateLength(const WCHAR* format, va_list args) {
    // Uses up `args`, so the caller passes a copy. Too high an estimate costs memory; one too low
    // is made good by the second print in FormatV.
    std::int64_t total = 0;
    const std::int64_t formatLen = TextLength(format);
    for (const WCHAR* p = format; *p; ++p) {
        if (*p != u'%' || *++p == u'%') {
            // A literal reserves what remains of the format from it on.
            total += formatLen - (p - format);
            continue;
        }
        std::int64_t item = 0;
        int width = 0;
        for (; *p; ++p) {
            if (*p == u'#') {
                total += 2;
            } else if (*p == u'*') {
                width = va_arg(args, int);
            } else if (*p == u'-' || *p == u'+' || *p == u'0' || *p == u' ') {
            } else {
                break;
            }
        }
        if (width == 0) width = ReadInt(p);
        // A negative width from "*" means left-aligned, so its size counts. INT32_MIN has no
        // positive int and is taken as 0.
        if (width < 0) width = width == INT32_MIN ? 0 : -width;
        int precision = 0;
        if (*p == u'.') {
            ++p;
            if (*p == u'*') {
                precision = va_arg(args, int);
                ++p;
            } else {
                precision = ReadInt(p);
            }
            if (precision < 0) precision = 0;
        }
        // Size prefixes. Beyond those the estimate knows (I64, h, l, F, L, N), the other
        // prefixes the printer takes are skipped too, so that the walk stays in step.
        enum { kNone, kNarrow, kWide, kInt64 } size = kNone;
        if (p[0] == u'I' && p[1] == u'6' && p[2] == u'4') {
            size = kInt64;
            p += 3;
        } else if (p[0] == u'I' && p[1] == u'3' && p[2] == u'2') {
            p += 3;
        } else {
            switch (*p) {
            case u'h':
                size = kNarrow;
                ++p;
                if (*p == u'h') ++p;
                break;
            case u'l':
                size = kWide;
                ++p;
                if (*p == u'l') {
                    size = kInt64;
                    ++p;
                }
                break;
            case u'w':
                size = kWide;
                ++p;
                break;
            case u'I':
            case u'z':
            case u'j':
            case u't':
                size = kInt64;
                ++p;
                break;
            case u'F':
            case u'L':
            case u'N':
                // Skipped without effect, unless it is itself the conversion ("%F").
                if (win::detail::IsConversion(p[1])) ++p;
                break;
            default:
                break;
            }
        }
        const WCHAR conv = *p;
        switch (conv) {
        case u'c':
        case u'C':
            item = 2;
            (void)va_arg(args, int);
            if (precision != 0 && item > precision) item = precision;
            item = std::max<std::int64_t>(item, width);
            break;
        case u's':
        case u'S': {
            // "%s" reads wide text and "%S" narrow; an h or l prefix overrides either. Taking the
            // wrong one here would misread the argument's memory.
            const bool narrow = size == kNarrow || (conv == u'S' && size != kWide);
            if (narrow) {
                const char* s = va_arg(args, const char*);
                // Null counts as the six characters of "(null)".
                item = s ? static_cast<std::int64_t>(std::strlen(s)) : 6;
            } else {
                const WCHAR* s = va_arg(args, const WCHAR*);
                item = s ? TextLength(s) : 6;
            }
            if (item == 0) item = 1;
            if (precision != 0 && item > precision) item = precision;
            item = std::max<std::int64_t>(item, width);
            break;
        }
        case u'd':
        case u'i':
        case u'o':
        case u'u':
        case u'x':
        case u'X':
        case u'p':
            // The type read must match what the caller passed, or every later argument would be
            // read from the wrong place.
            if (conv == u'p' || size == kInt64)
                (void)va_arg(args, std::int64_t);
            else
                (void)va_arg(args, int);
            // 32 holds any 64-bit number, even in octal with 22 digits; "%40d" counts 40.
            item = std::max<std::int64_t>(32, static_cast<std::int64_t>(width) + precision);
            break;
        case u'e':
        case u'g':
        case u'G':
            (void)va_arg(args, double);
            item = std::max<std::int64_t>(128, static_cast<std::int64_t>(width) + precision);
            break;
        case u'f':
            item = MeasureFixed(va_arg(args, double), width, precision);
            break;
        case u'E':
        case u'a':
        case u'A':
        case u'F':
            (void)va_arg(args, double);  // counts 0; the print grows the buffer
            break;
        case u'n':
            (void)va_arg(args, void*);
            break;
        default:
            break;
        }
        total += item;
        // A format that ends inside a conversion stops here, before the loop would step past its
        // terminator.
        if (!*p) break;
    }
    return total;
}

}  // namespace

void CKSString::Format(const WCHAR* format, ...) {
    va_list args;
    va_start(args, format);
    FormatV(format, args);
    va_end(args);
}

void CKSString::Format(unsigned int resourceId, ...) {
    CKSString format;
    // If the resource is missing the format is empty, and so is the result.
    format.LoadString(resourceId);
    va_list args;
    va_start(args, resourceId);
    FormatV(format, args);
    va_end(args);
}

void CKSString::FormatV(const WCHAR* format, va_list args) {
    if (!format) format = u"";
    // The format or an argument may be our own text: print into a fresh block and only
    // then let the old one go.
    va_list walk;
    // Each pass walks its own copy, because a va_list that has been read cannot be read again.
    va_copy(walk, args);
    std::int64_t capacity = EstimateLength(format, walk);
    va_end(walk);
    // Lengths are handed out as int, so the capacity stays within it.
    if (capacity > INT32_MAX) capacity = INT32_MAX;

    CKSStringData* n = AllocBlock(capacity);
    va_list print;
    va_copy(print, args);
    int written = win::_vsnwprintf(n->data(), static_cast<std::size_t>(capacity) + 1, format, print);
    va_end(print);
    // The count given includes the terminator's slot, so capacity + 1 can come back with no
    // terminator written; that counts as too short as well.
    if (written < 0 || written > capacity) {
        // The estimate fell short (a conversion it counts as 0): measure and print again.
        va_copy(print, args);
        const int need = win::_vscwprintf(format, print);
        va_end(print);
        ::operator delete(n);
        // If measuring fails too, the room is 0 and the result is an empty string.
        capacity = std::max<std::int64_t>(need, 0);
        n = AllocBlock(capacity);
        va_copy(print, args);
        win::_vsnwprintf(n->data(), static_cast<std::size_t>(capacity) + 1, format, print);
        va_end(print);
    }
    n->data()[capacity] = 0;
    // The length ends at the first 0, so a "%c" given 0 cuts the text there.
    n->length = static_cast<std::int64_t>(win::wcsnlen(n->data(), static_cast<std::size_t>(capacity)));
    if (IsLockedBlock(GetData())) n->refs = -1;  // a locked string stays locked
    ReleaseBlock(GetData());
    m_pchData = n->data();
}

namespace {

// The system message formatter over a format string, allocating its output.
win::DWORD RunFormatter(const WCHAR* format, va_list* args, WCHAR** out) {
    *out = nullptr;
    // With ALLOCATE_BUFFER the output argument is really the address of a pointer, hence the cast;
    // the buffer must go back through LocalFree.
    return win::FormatMessageW(win::FORMAT_MESSAGE_FROM_STRING | win::FORMAT_MESSAGE_ALLOCATE_BUFFER, format, 0, 0,
                               reinterpret_cast<WCHAR*>(out), 0, args);
}

// Takes the formatter's text and frees its buffer; no text raises -1.
CKSString TakeFormatterText(WCHAR* out, win::DWORD length) {
    if (length == 0 || !out) {
        // Freed before the throw, which would otherwise leak it. The callers assign only
        // afterwards, so their string keeps its old text when this throws.
        if (out) win::LocalFree(out);
        throw -1;
    }
    CKSString text(std::u16string(out, length));
    win::LocalFree(out);
    return text;
}

}  // namespace

void CKSString::FormatMessage(const WCHAR* format, ...) {
    va_list args;
    va_start(args, format);
    WCHAR* out;
    const win::DWORD n = RunFormatter(format, &args, &out);
    // Ended before the text is taken, since that may throw.
    va_end(args);
    *this = TakeFormatterText(out, n);
}

void CKSString::FormatMessage(unsigned int resourceId, ...) {
    CKSString format;
    format.LoadString(resourceId);
    va_list args;
    va_start(args, resourceId);
    WCHAR* out;
    const win::DWORD n = RunFormatter(format, &args, &out);
    va_end(args);
    *this = TakeFormatterText(out, n);
}

bool CKSString::LoadString(unsigned int resourceId) {
    const win::HMODULE module = ProgramModule();
    WCHAR first[256];
    int n = win::LoadStringW(module, resourceId, first, 256);
    if (n <= 0) {
        Empty();
        return false;
    }
    // A buffer of 256 holds 255 characters, so 255 may mean the text was cut; anything shorter is
    // complete.
    if (n < 255) {
        AssignUnits(m_pchData, first, n);
        return true;
    }
    // Possibly cut: load again into our own buffer, 256 characters larger each time.
    for (int size = 512;; size += 256) {
        WCHAR* buf = GetBuffer(size - 1);
        n = win::LoadStringW(module, resourceId, buf, size);
        // A text of 600 characters fills 511 at size 512 and is tried again; at 768 it returns
        // 600, below 767, so it is whole.
        if (n < size - 1) break;
    }
    ReleaseBuffer(n);
    return n > 0;
}

// ---- splitting and joining ---------------------------------------------------------------

std::vector<CKSString> CKSString::Tokenize(WCHAR separator) const {
    std::vector<CKSString> pieces;
    const int len = GetLength();
    int pos = 0;
    // "a, b,," gives "a", "b" and "": the last separator ends the text and adds no further piece.
    // An empty string gives none, and a leading separator gives an empty first piece.
    while (pos < len) {
        int sep = Find(separator, pos);
        if (sep < 0) sep = len;
        CKSString piece = Mid(pos, sep - pos);
        piece.Trim();
        pieces.push_back(piece);
        pos = sep + 1;
    }
    return pieces;
}

std::vector<CKSString> CKSString::Split(WCHAR separator) const { return Tokenize(separator); }

CKSString CKSString::Join(const std::vector<CKSString>& parts, WCHAR separator) {
    CKSString r;
    if (parts.empty()) return r;
    // One separator between parts: "a", "" and "bc" need 2 + 3 = 5 for "a,,bc". Empty parts are
    // kept, though Split does not return one at the end.
    std::int64_t total = static_cast<std::int64_t>(parts.size()) - 1;
    for (const auto& s : parts) total += s.GetLength();
    if (total == 0) return r;
    CKSStringData* d = AllocBlock(total);
    WCHAR* out = d->data();
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) *out++ = separator;
        CopyUnits(out, parts[i].m_pchData, parts[i].GetLength());
        out += parts[i].GetLength();
    }
    *out = 0;
    d->length = total;
    // `r` still held the static empty block, so there is nothing to release.
    r.m_pchData = d->data();
    return r;
}

// ---- probes ---------------------------------------------------------------------------

bool CKSString::IsValidAddress(const void* p, std::size_t bytes, bool writable) {
    if (!p) return false;
    if (win::IsBadReadPtr(p, bytes)) return false;
    return !writable || !win::IsBadWritePtr(const_cast<void*>(p), bytes);
}

bool CKSString::IsValidString(const char* text, int maxLength) {
    if (!text) return false;
    // The probe answers true for a bad pointer, hence the negation. A negative maximum means no
    // limit.
    return !win::IsBadStringPtrA(text, maxLength < 0 ? SIZE_MAX : static_cast<std::size_t>(maxLength));
}

bool CKSString::IsValidString(const WCHAR* text, int maxLength) {
    if (!text) return false;
    return !win::IsBadStringPtrW(text, maxLength < 0 ? SIZE_MAX : static_cast<std::size_t>(maxLength));
}

// ---- operators ---------------------------------------------------------------------------

namespace {

CKSString Concat(const WCHAR* a, std::int64_t na, const WCHAR* b, std::int64_t nb) {
    CKSString r;
    if (na + nb == 0) return r;
    // The result has its own new block, so both sources may be the same string. The terminator is
    // already set by this call.
    WCHAR* out = r.GetBufferSetLength(static_cast<int>(na + nb));
    CopyUnits(out, a, na);
    CopyUnits(out + na, b, nb);
    return r;
}

}  // namespace

CKSString operator+(const CKSString& a, const CKSString& b) {
    return Concat(a, a.GetLength(), b, b.GetLength());
}

CKSString operator+(const CKSString& a, const WCHAR* b) { return Concat(a, a.GetLength(), b, TextLength(b)); }

CKSString operator+(const WCHAR* a, const CKSString& b) { return Concat(a, TextLength(a), b, b.GetLength()); }

bool operator==(const std::vector<CKSString>& a, const std::vector<CKSString>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const int n = a[i].GetLength();
        if (n != b[i].GetLength()) return false;
        // Compares the whole stored length, past any 0 characters. The operators for single
        // strings stop at the first 0, so "a", 0, "b" and "a", 0, "c" are equal there but differ
        // here.
        if (n && std::memcmp(static_cast<const WCHAR*>(a[i]), static_cast<const WCHAR*>(b[i]),
                             static_cast<std::size_t>(n) * sizeof(WCHAR)) != 0)
            return false;
    }
    return true;
}

bool operator==(const CKSString& a, const CKSString& b) {
    // Strings that share a block are equal without reading the text.
    return static_cast<const WCHAR*>(a) == static_cast<const WCHAR*>(b) || win::wcscmp(a, b) == 0;
}

// Null compares like an empty string.
bool operator==(const CKSString& a, const WCHAR* b) { return win::wcscmp(a, b ? b : u"") == 0; }

bool operator<(const CKSString& a, const CKSString& b) { return win::wcscmp(a, b) < 0; }
