// The system's text type: UTF-16, shared by reference count, copied only before a write.
#pragma once
#include "platform/rt/WinTypes.h"

#include <cstdarg>
#include <cstdint>
#include <string>
#include <vector>

// Header of a string's data block; the text follows it directly.
struct CKSStringData {
    std::int64_t refs;      // 1 private, >1 shared, -1 locked
    std::int64_t length;    // characters, without the terminator
    std::int64_t capacity;  // characters the block holds, without the terminator
    // Adding 1 to this steps over one whole header, three 64-bit fields or 24 bytes, and lands on
    // the first character. A new field here moves the text, and CKSString::GetData follows along
    // because it subtracts the same type.
    win::WCHAR* data() { return reinterpret_cast<win::WCHAR*>(this + 1); }
    const win::WCHAR* data() const { return reinterpret_cast<const win::WCHAR*>(this + 1); }
};

// An object holds just one pointer; length, capacity and count are found by stepping back from the
// text to its header. The inline accessors do this without a null check, so m_pchData has to point
// just behind a header even when the string is empty.
class CKSString {
public:
    CKSString();
    CKSString(const CKSString& other);
    CKSString(const win::WCHAR* text);  // a value below 0x10000 is a string resource id
    CKSString(const std::u16string& text);
    CKSString(const char* text);  // ANSI code page (UTF-8)
    CKSString(const char* text, int length);
    CKSString(const std::string& text);
    ~CKSString();

    CKSString& operator=(const CKSString& other);
    CKSString& operator=(const win::WCHAR* text);
    CKSString& operator=(const char* text);

    // The header keeps 64 bits but callers get an int, so a length above 2147483647 would not
    // survive the cast.
    int GetLength() const { return static_cast<int>(GetData()->length); }
    bool IsEmpty() const { return GetData()->length == 0; }
    // Hands out the block's own text, not a copy. The pointer goes stale once a write or
    // assignment moves the string to another block and the old one is freed.
    operator const win::WCHAR*() const { return m_pchData; }
    win::WCHAR GetAt(int index) const;
    CKSStringData* GetData() const { return reinterpret_cast<CKSStringData*>(m_pchData) - 1; }
    std::string ToStdString() const;

    int Find(const win::WCHAR* text) const;
    int Find(const win::WCHAR* text, int start) const;
    int Find(win::WCHAR ch) const;
    int Find(win::WCHAR ch, int start) const;
    int FindOneOf(const win::WCHAR* set) const;
    int ReverseFind(win::WCHAR ch) const;

    CKSString Left(int count) const;
    CKSString Right(int count) const;
    CKSString Mid(int start, int count) const;
    CKSString Mid(int start) const;

    CKSString& operator+=(const CKSString& other);
    CKSString& operator+=(const win::WCHAR* text);
    CKSString& operator+=(win::WCHAR ch);
    int Insert(int index, win::WCHAR ch);
    int Replace(const win::WCHAR* oldText, const win::WCHAR* newText);
    int Replace(win::WCHAR oldCh, win::WCHAR newCh);
    void SetAt(int index, win::WCHAR ch);
    void MakeLower();
    void MakeUpper();
    void MakeReverse();
    void Trim();
    void TrimLeft();
    void TrimRight();
    void TrimLeft(win::WCHAR ch);
    void TrimRight(win::WCHAR ch);
    void TrimLeft(const win::WCHAR* set);
    void TrimRight(const win::WCHAR* set);
    void Empty();
    void SecureEmpty();
    void FreeExtra();

    // The caller writes through the result, so a shared string gets a block of its own first.
    // ReleaseBuffer then sets the length; with the default -1 it is measured up to the terminator.
    win::WCHAR* GetBuffer(int minLength);
    win::WCHAR* GetBufferSetLength(int length);
    void ReleaseBuffer(int newLength = -1);
    // Marks the block -1, so that copies duplicate the text instead of sharing it, until
    // UnlockBuffer sets the count back to 1.
    win::WCHAR* LockBuffer();
    void UnlockBuffer();

    void Format(const win::WCHAR* format, ...);
    void Format(unsigned int resourceId, ...);
    void FormatV(const win::WCHAR* format, va_list args);
    void FormatMessage(const win::WCHAR* format, ...);
    void FormatMessage(unsigned int resourceId, ...);
    bool LoadString(unsigned int resourceId);

    std::vector<CKSString> Tokenize(win::WCHAR separator) const;
    std::vector<CKSString> Split(win::WCHAR separator) const;
    static CKSString Join(const std::vector<CKSString>& parts, win::WCHAR separator);

    static bool IsValidAddress(const void* p, std::size_t bytes, bool writable = true);
    static bool IsValidString(const char* text, int maxLength = -1);
    static bool IsValidString(const win::WCHAR* text, int maxLength = -1);

    friend CKSString operator+(const CKSString& a, const CKSString& b);
    friend CKSString operator+(const CKSString& a, const win::WCHAR* b);
    friend CKSString operator+(const win::WCHAR* a, const CKSString& b);

private:
    win::WCHAR* m_pchData;  // the text of the block; the header lies just before it
};

bool operator==(const std::vector<CKSString>& a, const std::vector<CKSString>& b);

// Code-unit comparisons (not specified as members; they read the terminated text).
bool operator==(const CKSString& a, const CKSString& b);
// An exact match for raw text. Without it the compiler could not choose between comparing pointers
// and building a temporary CKSString.
bool operator==(const CKSString& a, const win::WCHAR* b);
// Without this overload, the implicit conversion to a pointer would make < compare addresses
// instead of text.
bool operator<(const CKSString& a, const CKSString& b);
