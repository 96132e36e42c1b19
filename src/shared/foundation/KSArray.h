// A growable array of elements kept in one block, copied element by element.
#pragma once
#include <cstdint>
#include <new>
#include <stdexcept>
#include <utility>

// Only the first m_nSize slots of the block hold constructed objects; the rest, up to m_nMaxSize,
// is raw memory. Growth therefore uses placement new, and shrinking calls destructors by hand. T
// must be default-constructible, copyable and assignable.
template <typename T>
class CKSArray {
public:
    CKSArray() = default;
    CKSArray(const CKSArray& other) { Copy(other); }
    CKSArray& operator=(const CKSArray& other) {
        if (this != &other) Copy(other);
        return *this;
    }
    ~CKSArray() { RemoveAll(); }

    std::int32_t GetSize() const { return m_nSize; }
    std::int32_t GetCount() const { return m_nSize; }
    bool IsEmpty() const { return m_nSize == 0; }
    // Gives -1 for an empty array, so a loop up to and including it runs zero times.
    std::int32_t GetUpperBound() const { return m_nSize - 1; }

    // A step of -1 keeps the current one. Above the capacity the block grows by the step (or
    // to exactly the new size when that is larger); without a step the step is count / 8,
    // at least 4 and at most 1024. New elements are default-made; size 0 frees the block.
    void SetSize(std::int32_t newSize, std::int32_t growBy = -1) {
        if (newSize < 0) throw std::invalid_argument("CKSArray::SetSize: negative size");
        if (growBy >= 0) m_nGrowBy = growBy;
        if (newSize == 0) {
            RemoveAll();
            return;
        }
        // Within the capacity the block stays where it is, so at most one of these loops runs and
        // pointers to surviving elements remain valid.
        if (newSize <= m_nMaxSize) {
            for (std::int32_t i = m_nSize; i < newSize; ++i) new (&m_pData[i]) T();
            for (std::int32_t i = newSize; i < m_nSize; ++i) m_pData[i].~T();
            m_nSize = newSize;
            return;
        }
        std::int32_t step = m_nGrowBy;
        // The first Add to an empty array gives capacity 4. A full array of 80 gets a step of 10
        // and capacity 90, but SetSize(200) on it allocates exactly 200.
        if (step == 0) step = m_nSize / 8 < 4 ? 4 : (m_nSize / 8 > 1024 ? 1024 : m_nSize / 8);
        const std::int32_t capacity = newSize > m_nMaxSize + step ? newSize : m_nMaxSize + step;
        T* block = static_cast<T*>(::operator new(sizeof(T) * static_cast<std::size_t>(capacity)));
        std::int32_t made = 0;
        try {
            // The counter runs on through both loops, so the handler destroys exactly the objects
            // built so far.
            for (; made < m_nSize; ++made) new (&block[made]) T(std::move(m_pData[made]));
            for (; made < newSize; ++made) new (&block[made]) T();
        } catch (...) {
            for (std::int32_t i = 0; i < made; ++i) block[i].~T();
            ::operator delete(block);
            throw;
        }
        // Moved-from elements are still live objects and need their destructors before the old
        // block is freed.
        for (std::int32_t i = 0; i < m_nSize; ++i) m_pData[i].~T();
        ::operator delete(m_pData);
        m_pData = block;
        m_nSize = newSize;
        m_nMaxSize = capacity;
    }

    std::int32_t Add(const T& element) {
        const std::int32_t index = m_nSize;
        SetAtGrow(index, element);
        return index;
    }

    // Writing past the end fills the gap with default-made elements: index 5 in an array of 2
    // gives size 6, with slots 2 to 4 default-made.
    void SetAtGrow(std::int32_t index, const T& element) {
        if (index < 0) throw std::invalid_argument("CKSArray::SetAtGrow: negative index");
        if (index >= m_nSize) {
            T copy(element);  // the element may live in this array's block
            SetSize(index + 1);
            m_pData[index] = std::move(copy);
            return;
        }
        m_pData[index] = element;
    }

    T& GetAt(std::int32_t index) { return m_pData[Check(index)]; }
    const T& GetAt(std::int32_t index) const { return m_pData[Check(index)]; }
    void SetAt(std::int32_t index, const T& element) { m_pData[Check(index)] = element; }
    T& operator[](std::int32_t index) { return GetAt(index); }
    const T& operator[](std::int32_t index) const { return GetAt(index); }
    // Null until the first growth and after RemoveAll; a call that grows the block invalidates the
    // pointer.
    T* GetData() { return m_pData; }
    const T* GetData() const { return m_pData; }

    // Shifts the tail down by one, then destroys the last slot. Removing index 1 of 4 moves slots
    // 2 and 3 to 1 and 2 and destroys slot 3; the capacity is kept.
    void RemoveAt(std::int32_t index) {
        Check(index);
        for (std::int32_t i = index; i + 1 < m_nSize; ++i) m_pData[i] = std::move(m_pData[i + 1]);
        m_pData[--m_nSize].~T();
    }

    void RemoveAll() {
        for (std::int32_t i = 0; i < m_nSize; ++i) m_pData[i].~T();
        ::operator delete(m_pData);
        m_pData = nullptr;
        m_nSize = 0;
        m_nMaxSize = 0;
    }

    // Fills a separate array first and swaps it in only when complete, so an exception while
    // copying leaves this one unchanged. The old block is freed by the destructor of fresh. The
    // target keeps its own growth step.
    void Copy(const CKSArray& source) {
        if (this == &source) return;
        CKSArray fresh;
        fresh.m_nGrowBy = m_nGrowBy;
        fresh.SetSize(source.m_nSize);
        for (std::int32_t i = 0; i < source.m_nSize; ++i) fresh.m_pData[i] = source.m_pData[i];
        std::swap(m_pData, fresh.m_pData);
        std::swap(m_nSize, fresh.m_nSize);
        std::swap(m_nMaxSize, fresh.m_nMaxSize);
    }

    // Returns the index of the first appended element, which is the old size even when the source
    // is empty.
    std::int32_t Append(const CKSArray& source) {
        const std::int32_t start = m_nSize;
        CKSArray copy(source);  // the source may be this array
        SetSize(m_nSize + copy.m_nSize);
        for (std::int32_t i = 0; i < copy.m_nSize; ++i) m_pData[start + i] = copy.m_pData[i];
        return start;
    }

private:
    // An empty array rejects every index, including 0.
    std::int32_t Check(std::int32_t index) const {
        if (index < 0 || index >= m_nSize) throw std::invalid_argument("CKSArray: index out of range");
        return index;
    }

    T* m_pData = nullptr;
    std::int32_t m_nSize = 0;     // count
    std::int32_t m_nMaxSize = 0;  // capacity
    std::int32_t m_nGrowBy = 0;   // 0 = automatic
};
