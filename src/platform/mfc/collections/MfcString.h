// The framework's string of wide text, with the formatting, search and case calls its users make.
#pragma once
#include "platform/mfc/app/RuntimeClass.h"

#include <string>

namespace mfc {

class CString {
public:
    CString() = default;
    CString(LPCWSTR text);   // null is empty
    CString(LPCWSTR text, int length);
    CString(WCHAR ch, int repeat = 1);
    CString(const std::u16string& text) : m_text(text) {}

    operator LPCWSTR() const { return m_text.c_str(); }
    LPCWSTR GetString() const { return m_text.c_str(); }
    int GetLength() const { return static_cast<int>(m_text.size()); }
    BOOL IsEmpty() const { return m_text.empty(); }
    void Empty() { m_text.clear(); }
    WCHAR GetAt(int index) const { return m_text.at(static_cast<size_t>(index)); }
    WCHAR operator[](int index) const { return GetAt(index); }
    void SetAt(int index, WCHAR ch) { m_text.at(static_cast<size_t>(index)) = ch; }

    CString& operator=(LPCWSTR text);
    CString& operator+=(const CString& text);
    CString& operator+=(LPCWSTR text);
    CString& operator+=(WCHAR ch);
    friend CString operator+(const CString& a, const CString& b);
    friend CString operator+(const CString& a, LPCWSTR b);
    friend CString operator+(LPCWSTR a, const CString& b);
    friend CString operator+(const CString& a, WCHAR b);
    friend bool operator==(const CString& a, const CString& b) { return a.m_text == b.m_text; }
    friend bool operator==(const CString& a, LPCWSTR b) { return a.Compare(b) == 0; }
    friend bool operator!=(const CString& a, const CString& b) { return !(a == b); }
    friend bool operator!=(const CString& a, LPCWSTR b) { return !(a == b); }
    friend bool operator<(const CString& a, const CString& b) { return a.m_text < b.m_text; }

    // Ordinal comparisons: negative, 0 or positive.
    int Compare(LPCWSTR text) const;
    int CompareNoCase(LPCWSTR text) const;
    // The index of the first match from `start`, -1 when none.
    int Find(WCHAR ch, int start = 0) const;
    int Find(LPCWSTR text, int start = 0) const;
    int ReverseFind(WCHAR ch) const;
    int FindOneOf(LPCWSTR chars) const;
    // Parts; counts and positions past the ends are clamped.
    CString Mid(int first) const;
    CString Mid(int first, int count) const;
    CString Left(int count) const;
    CString Right(int count) const;

    CString& MakeLower();
    CString& MakeUpper();
    CString& Trim();
    CString& Trim(WCHAR target);
    CString& Trim(LPCWSTR targets);
    CString& TrimLeft();
    CString& TrimLeft(LPCWSTR targets);
    CString& TrimRight();
    CString& TrimRight(LPCWSTR targets);
    // The number of replacements.
    int Replace(WCHAR oldChar, WCHAR newChar);
    int Replace(LPCWSTR oldText, LPCWSTR newText);
    int Remove(WCHAR ch);
    int Insert(int index, LPCWSTR text);
    int Delete(int index, int count = 1);

    // The C runtime's wide printf rules (%s is wide text).
    void Format(LPCWSTR format, ...);
    void Format(UINT formatId, ...);   // the format is a string of the resource module
    void AppendFormat(LPCWSTR format, ...);
    // The string from the resource module; FALSE (and empty) when it has none.
    BOOL LoadString(UINT id);
    BOOL LoadString(HINSTANCE instance, UINT id);

    // Direct access: room for at least minLength characters and a terminator; ReleaseBuffer
    // takes the length up to the first terminator (newLength -1) or the one given.
    LPWSTR GetBuffer(int minLength);
    LPWSTR GetBuffer() { return GetBuffer(0); }
    LPWSTR GetBufferSetLength(int length);
    void ReleaseBuffer(int newLength = -1);

    const std::u16string& Text() const { return m_text; }

private:
    std::u16string m_text;
};

using CStringW = CString;

}  // namespace mfc
