/*
 * Builds message text from a format with numbered inserts, which the caller passes directly or
 * which is looked up in a module's or the system's message table. The format is walked twice: the
 * first pass finds out which type each insert has, so that the arguments can be laid out as 64-bit
 * words, and the second writes the output and prints the inserts from those words through
 * detail::FormatWide. ParseInsert serves both passes, and WordArgs hands the words to the printer.
 * The finished text then goes into the caller's buffer or a LocalAlloc block.
 */
#include "platform/text/FormatMessage.h"

#include "platform/resources/Resources.h"
#include "platform/rt/WinError.h"
#include "platform/text/Printf.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace win {
namespace {

constexpr int kMaxInsert = 99;

// One insert sequence: %n or %n!printf-format!.
struct Insert {
    int index = 0;
    std::u16string spec = u"s";  // without the leading %
    int stars = 0;               // each * takes an insert of its own before the value
    bool isDouble = false;
    bool isInt64 = false;
    bool isPointer = false;
};

// Reads an insert at p (just behind the %, on its first digit); false for a broken one.
bool ParseInsert(const WCHAR*& p, Insert& ins) {
    // The caller has seen a digit from 1 to 9 here, so the index is at least 1. One more digit is
    // taken at most: "%12" gives 1 * 10 + 2 = 12, and in "%123" the 3 stays ordinary text.
    ins.index = *p++ - u'0';
    if (*p >= u'0' && *p <= u'9') ins.index = ins.index * 10 + (*p++ - u'0');
    if (*p == u'!') {
        const WCHAR* end = p + 1;
        while (*end && *end != u'!') ++end;
        // Fails on a missing closing mark, on an empty "!!" and on more than 31 characters between
        // the marks. Past this check spec is not empty, which back() below relies on.
        if (*end != u'!' || end == p + 1 || end - p > 32) return false;
        ins.spec.assign(p + 1, end);
        p = end + 1;
    }
    for (WCHAR c : ins.spec) {
        const bool ok = (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') ||
                        c == u'-' || c == u'+' || c == u' ' || c == u'#' || c == u'.' || c == u'*';
        if (!ok) return false;
        if (c == u'*') ++ins.stars;
    }
    // The last character decides the argument's type, and the flags set from it must agree with
    // what FormatWide will ask WordArgs for.
    const WCHAR conv = ins.spec.back();
    ins.isDouble = std::u16string_view(u"eEfFgGaA").find(conv) != std::u16string_view::npos;
    ins.isPointer = std::u16string_view(u"sSpn").find(conv) != std::u16string_view::npos;
    // These are the spellings FormatWide reads through Int64(): "I64d", "lld", "Id" and "zd". A
    // plain "ld" stays 32-bit.
    ins.isInt64 = ins.spec.find(u"I64") != std::u16string::npos || ins.spec.find(u"ll") != std::u16string::npos ||
                  (ins.spec.size() >= 2 && ins.spec[ins.spec.size() - 2] == u'I') ||
                  (ins.spec.size() >= 2 && ins.spec[ins.spec.size() - 2] == u'z');
    return std::u16string_view(u"cCdiouxXeEfFgGaAsSpn").find(conv) != std::u16string_view::npos;
}

// Inserts held as machine words, as Windows keeps them; doubles by their bits.
class WordArgs final : public detail::PrintArgs {
public:
    // first is the zero-based slot of the insert being printed. Stars and value are then taken
    // from there on, so "%2!*d!" starts at slot 1, reads the width there and the value from slot
    // 2.
    WordArgs(const std::uint64_t* words, std::size_t count, std::size_t first)
        : m_words(words), m_count(count), m_next(first) {}
    int Int() override { return static_cast<int>(Next()); }
    long long Int64() override { return static_cast<long long>(Next()); }
    double Double() override { return std::bit_cast<double>(Next()); }
    const void* Pointer() override { return reinterpret_cast<const void*>(static_cast<std::uintptr_t>(Next())); }

private:
    // Reading past the last word yields 0 and does not move on.
    std::uint64_t Next() { return m_next < m_count ? m_words[m_next++] : 0; }
    const std::uint64_t* m_words;
    std::size_t m_count;
    std::size_t m_next;
};

// How a slot is read off a va_list. Word marks a slot that no insert in the format names.
enum class Kind { Word, Int32, Int64, Pointer, Double };

}  // namespace

// The text is assembled in out before the caller's own buffer is touched, so a result that does
// not fit leaves that buffer unwritten.
DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPWSTR buffer, DWORD size,
                     va_list* arguments) {
    (void)languageId;
    if (!buffer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Cleared before anything else can fail, so that the caller finds a null pointer after a
    // failure and not an old value.
    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) *reinterpret_cast<LPWSTR*>(buffer) = nullptr;
    std::u16string tableText;
    const WCHAR* format = nullptr;
    if (flags & FORMAT_MESSAGE_FROM_STRING) {
        format = static_cast<const WCHAR*>(source);
    } else {
        bool found = false;
        if (flags & FORMAT_MESSAGE_FROM_HMODULE)
            found = detail::FindMessage(static_cast<HMODULE>(const_cast<void*>(source)), messageId, tableText);
        if (!found && (flags & FORMAT_MESSAGE_FROM_SYSTEM)) found = detail::FindSystemMessage(messageId, tableText);
        if (!found) {
            SetLastError(ERROR_MR_MID_NOT_FOUND);
            return 0;
        }
        // format points into tableText from here on, so tableText must stay unchanged until the
        // second pass is over.
        format = tableText.c_str();
    }
    if (!format) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const bool ignoreInserts = (flags & FORMAT_MESSAGE_IGNORE_INSERTS) != 0;

    // First pass: which inserts are used, and with which types.
    std::vector<Kind> kinds;
    // With inserts ignored, kinds stays empty, and arguments may then be null.
    if (!ignoreInserts) {
        for (const WCHAR* p = format; *p;) {
            if (*p++ != u'%') continue;
            if (*p >= u'1' && *p <= u'9') {
                Insert ins;
                if (!ParseInsert(p, ins)) {
                    SetLastError(ERROR_INVALID_PARAMETER);
                    return 0;
                }
                const std::size_t last = static_cast<std::size_t>(ins.index + ins.stars);
                // Slots skipped by the format are filled with Word. "%3" alone gives three slots,
                // of which the first two are Word and the third is Pointer.
                if (kinds.size() < last) kinds.resize(last, Kind::Word);
                // The stars come first and the value last: "%1!*.*s!" has index 1 and two stars,
                // so slots 0 and 1 become Int32 and slot 2 becomes Pointer.
                for (int s = 0; s < ins.stars; ++s) kinds[ins.index - 1 + s] = Kind::Int32;
                kinds[last - 1] = ins.isDouble ? Kind::Double : ins.isPointer ? Kind::Pointer
                                                  : ins.isInt64           ? Kind::Int64
                                                                          : Kind::Int32;
            } else if (*p) {
                // Steps over the escaped character, so that "%%1" is a percent sign followed by
                // the text 1 and not an insert.
                ++p;
            }
        }
        if (!kinds.empty() && !arguments) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
    }
    // The inserts as words: from the array, or read off the va_list in order, each with its
    // own type (on this platform a double does not travel as a machine word).
    std::vector<std::uint64_t> words(kinds.size());
    if (!kinds.empty()) {
        if (flags & FORMAT_MESSAGE_ARGUMENT_ARRAY) {
            const auto* array = reinterpret_cast<const DWORD_PTR*>(arguments);
            // The array is read up to the highest slot in use, so it must have at least
            // kinds.size() elements.
            for (std::size_t i = 0; i < kinds.size(); ++i) words[i] = array[i];
        } else {
            // A va_list can only be read front to back, so the unnamed slots are fetched too, each
            // as a long long.
            for (std::size_t i = 0; i < kinds.size(); ++i) {
                switch (kinds[i]) {
                case Kind::Int32:
                    words[i] = static_cast<std::uint64_t>(static_cast<std::int64_t>(va_arg(*arguments, int)));
                    break;
                case Kind::Double:
                    words[i] = std::bit_cast<std::uint64_t>(va_arg(*arguments, double));
                    break;
                case Kind::Pointer:
                    words[i] = reinterpret_cast<std::uintptr_t>(va_arg(*arguments, void*));
                    break;
                case Kind::Int64:
                case Kind::Word:
                    words[i] = static_cast<std::uint64_t>(va_arg(*arguments, long long));
                    break;
                }
            }
        }
    }

    std::u16string out;
    for (const WCHAR* p = format; *p;) {
        if (*p != u'%') {
            out += *p++;
            continue;
        }
        const WCHAR* start = p++;
        const WCHAR c = *p;
        if (c >= u'1' && c <= u'9') {
            Insert ins;
            ParseInsert(p, ins);  // checked in the first pass (or inserts are ignored)
            if (ignoreInserts) {
                // Copies the insert back as written, percent sign included. The other escapes,
                // such as %n, are still replaced when inserts are ignored.
                out.append(start, p);
                continue;
            }
            const std::u16string spec = u"%" + ins.spec;
            WordArgs args(words.data(), words.size(), static_cast<std::size_t>(ins.index - 1));
            // This call only measures: for 42 with "%d" it returns 2, and out then grows by
            // exactly that, as FormatWide adds no terminator.
            const long long n = detail::FormatWide(nullptr, 0, spec.c_str(), args);
            if (n < 0) {
                SetLastError(ERROR_NOT_ENOUGH_MEMORY);
                return 0;
            }
            const std::size_t at = out.size();
            out.resize(at + static_cast<std::size_t>(n));
            // The measuring call has used up args, so the writing call needs a fresh reader that
            // starts at the same slot.
            WordArgs again(words.data(), words.size(), static_cast<std::size_t>(ins.index - 1));
            detail::FormatWide(out.data() + at, static_cast<std::size_t>(n), spec.c_str(), again);
            continue;
        }
        // A lone percent sign at the very end is dropped.
        if (c == 0) break;
        ++p;
        switch (c) {
        case u'0':
            p = u"";  // the output ends here, without a line break
            break;
        case u'n':
            out += u"\r\n";
            break;
        case u'r':
            out += u'\r';
            break;
        case u't':
            out += u'\t';
            break;
        default:
            out += c;  // "%%", "%.", "%!", "% " and any other: the character itself
            break;
        }
    }
    if (out.size() > 0x7FFFFFFEu) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    const DWORD length = static_cast<DWORD>(out.size());
    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        // With an allocated buffer, size is the minimum to allocate, in characters and not bytes.
        const std::size_t chars = std::max<std::size_t>(size, out.size() + 1);
        auto* p = static_cast<WCHAR*>(LocalAlloc(LMEM_FIXED, chars * sizeof(WCHAR)));
        if (!p) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        std::memcpy(p, out.c_str(), (out.size() + 1) * sizeof(WCHAR));
        *reinterpret_cast<LPWSTR*>(buffer) = p;
        return length;
    }
    // The terminator must fit too: a text of 9 characters needs a size of 10.
    if (size < out.size() + 1) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(buffer, out.c_str(), (out.size() + 1) * sizeof(WCHAR));
    return length;
}

}  // namespace win
