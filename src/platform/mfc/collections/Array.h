// The framework's growable array. Every access by index is checked: an index outside the
// array throws CInvalidArgException (through AfxThrowInvalidArgException), as do a negative
// size and an insertion or removal beyond the end.
#pragma once
#include "platform/mfc/app/Exception.h"

#include <algorithm>
#include <vector>

namespace mfc {

template <class TYPE, class ARG_TYPE = const TYPE&>
class CArray : public CObject {
public:
    CArray() = default;

    win::INT_PTR GetSize() const { return static_cast<win::INT_PTR>(m_data.size()); }
    win::INT_PTR GetCount() const { return GetSize(); }
    bool IsEmpty() const { return m_data.empty(); }
    win::INT_PTR GetUpperBound() const { return GetSize() - 1; }
    // New elements are value-initialised; nGrowBy (-1 keeps it) is how many more to make room
    // for at a time when the array grows.
    void SetSize(win::INT_PTR nNewSize, win::INT_PTR nGrowBy = -1) {
        if (nNewSize < 0) AfxThrowInvalidArgException();
        if (nGrowBy >= 0) m_nGrowBy = nGrowBy;
        Reserve(nNewSize);
        m_data.resize(static_cast<std::size_t>(nNewSize));
    }
    void FreeExtra() { m_data.shrink_to_fit(); }
    void RemoveAll() { m_data.clear(); }

    const TYPE& GetAt(win::INT_PTR nIndex) const { return m_data[Checked(nIndex)]; }
    TYPE& GetAt(win::INT_PTR nIndex) { return m_data[Checked(nIndex)]; }
    void SetAt(win::INT_PTR nIndex, ARG_TYPE newElement) { m_data[Checked(nIndex)] = newElement; }
    TYPE& ElementAt(win::INT_PTR nIndex) { return GetAt(nIndex); }
    const TYPE& ElementAt(win::INT_PTR nIndex) const { return GetAt(nIndex); }
    const TYPE& operator[](win::INT_PTR nIndex) const { return GetAt(nIndex); }
    TYPE& operator[](win::INT_PTR nIndex) { return GetAt(nIndex); }
    const TYPE* GetData() const { return m_data.data(); }
    TYPE* GetData() { return m_data.data(); }

    // Grows the array as far as the index needs.
    void SetAtGrow(win::INT_PTR nIndex, ARG_TYPE newElement) {
        if (nIndex < 0) AfxThrowInvalidArgException();
        if (nIndex >= GetSize()) SetSize(nIndex + 1);
        m_data[static_cast<std::size_t>(nIndex)] = newElement;
    }
    win::INT_PTR Add(ARG_TYPE newElement) {
        const win::INT_PTR at = GetSize();
        SetAtGrow(at, newElement);
        return at;
    }
    win::INT_PTR Append(const CArray& src) {
        const win::INT_PTR at = GetSize();
        if (&src == this) AfxThrowInvalidArgException();
        Reserve(at + src.GetSize());
        m_data.insert(m_data.end(), src.m_data.begin(), src.m_data.end());
        return at;
    }
    void Copy(const CArray& src) {
        if (&src != this) m_data = src.m_data;
    }

    // At an index up to the size; an index beyond it grows the array to the index first.
    void InsertAt(win::INT_PTR nIndex, ARG_TYPE newElement, win::INT_PTR nCount = 1) {
        if (nIndex < 0 || nCount <= 0) AfxThrowInvalidArgException();
        const TYPE copy = newElement;   // it may live in this array
        if (nIndex > GetSize()) SetSize(nIndex);
        Reserve(GetSize() + nCount);
        m_data.insert(m_data.begin() + nIndex, static_cast<std::size_t>(nCount), copy);
    }
    void RemoveAt(win::INT_PTR nIndex, win::INT_PTR nCount = 1) {
        if (nIndex < 0 || nCount < 0 || nIndex + nCount > GetSize()) AfxThrowInvalidArgException();
        m_data.erase(m_data.begin() + nIndex, m_data.begin() + nIndex + nCount);
    }

private:
    std::size_t Checked(win::INT_PTR nIndex) const {
        if (nIndex < 0 || nIndex >= GetSize()) AfxThrowInvalidArgException();
        return static_cast<std::size_t>(nIndex);
    }
    void Reserve(win::INT_PTR nSize) {
        const auto wanted = static_cast<std::size_t>(nSize);
        if (wanted <= m_data.capacity()) return;
        // By default the array grows by an eighth of its size, at least 4 and at most 1024.
        const std::size_t step = m_nGrowBy > 0 ? static_cast<std::size_t>(m_nGrowBy)
                                               : std::clamp<std::size_t>(m_data.size() / 8, 4, 1024);
        m_data.reserve(std::max(wanted, m_data.size() + step));
    }

    std::vector<TYPE> m_data;
    win::INT_PTR m_nGrowBy = 0;
};

}  // namespace mfc
