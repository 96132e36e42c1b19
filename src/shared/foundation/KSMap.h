// A hash map over integer or handle keys, 17 buckets, entries drawn from blocks; no lock.
#pragma once
#include "platform/rt/WinTypes.h"
#include "shared/foundation/KSPlex.h"

#include <cstdint>
#include <new>
#include <type_traits>

template <class KEY, class VALUE>
class CKSMap {
public:
    struct CAssoc {
        CAssoc* pNext;
        win::UINT nHashValue;  // the bucket index
        KEY key;
        VALUE value;
    };

    explicit CKSMap(int nBlockSize = 10) : m_nBlockSize(nBlockSize > 0 ? nBlockSize : 1) {}
    CKSMap(const CKSMap& other) : m_nBlockSize(other.m_nBlockSize) { CopyFrom(other); }
    CKSMap& operator=(const CKSMap& other) {
        if (this != &other) {
            RemoveAll();
            CopyFrom(other);
        }
        return *this;
    }
    ~CKSMap() { RemoveAll(); }

    int GetCount() const { return m_nCount; }
    int GetSize() const { return m_nCount; }
    bool IsEmpty() const { return m_nCount == 0; }
    win::UINT GetHashTableSize() const { return m_nHashTableSize; }

    // The key as an unsigned 64-bit number (signed keys sign-extended), shifted right by 4.
    static std::uint64_t HashKey(KEY key) {
        if constexpr (std::is_pointer_v<KEY>)
            return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(key)) >> 4;
        else if constexpr (std::is_signed_v<KEY>)
            return static_cast<std::uint64_t>(static_cast<std::int64_t>(key)) >> 4;
        else
            return static_cast<std::uint64_t>(key) >> 4;
    }

    // The entry of a key, or null; bucket receives the key's bucket index either way.
    CAssoc* GetAssocAt(KEY key, win::UINT& bucket) const {
        bucket = static_cast<win::UINT>(HashKey(key) % m_nHashTableSize);
        if (!m_pHashTable) return nullptr;
        for (CAssoc* a = m_pHashTable[bucket]; a; a = a->pNext)
            if (a->key == key) return a;
        return nullptr;
    }

    bool Lookup(KEY key, VALUE& value) const {
        win::UINT bucket;
        const CAssoc* a = GetAssocAt(key, bucket);
        if (!a) return false;
        value = a->value;
        return true;
    }

    // The value of the key; an absent key is inserted first with a default value.
    VALUE& operator[](KEY key) {
        win::UINT bucket;
        if (CAssoc* a = GetAssocAt(key, bucket)) return a->value;
        if (!m_pHashTable) {
            m_pHashTable = new CAssoc*[m_nHashTableSize];
            for (win::UINT i = 0; i < m_nHashTableSize; ++i) m_pHashTable[i] = nullptr;
        }
        CAssoc* a = NewAssoc();
        a->nHashValue = bucket;
        a->key = key;
        a->pNext = m_pHashTable[bucket];
        m_pHashTable[bucket] = a;
        return a->value;
    }

    // True when an entry was removed; removing the last entry frees the table and the blocks.
    bool RemoveKey(KEY key) {
        if (!m_pHashTable) return false;
        const win::UINT bucket = static_cast<win::UINT>(HashKey(key) % m_nHashTableSize);
        for (CAssoc** link = &m_pHashTable[bucket]; *link; link = &(*link)->pNext) {
            if ((*link)->key == key) {
                CAssoc* a = *link;
                *link = a->pNext;
                FreeAssoc(a);
                return true;
            }
        }
        return false;
    }

    void RemoveAll() {
        if (m_pHashTable) {
            for (win::UINT i = 0; i < m_nHashTableSize; ++i)
                for (CAssoc* a = m_pHashTable[i]; a; a = a->pNext) a->value.~VALUE();
            delete[] m_pHashTable;
            m_pHashTable = nullptr;
        }
        m_nCount = 0;
        m_pFreeList = nullptr;
        if (m_pBlocks) {
            m_pBlocks->FreeDataChain();
            m_pBlocks = nullptr;
        }
    }

    // Null for an empty map, else "before the first entry".
    POSITION GetStartPosition() const { return m_nCount == 0 ? nullptr : BeforeStartPosition(); }

    // The entry at the position (the first one for the start position); the position moves to
    // the next entry of the chain, else the first of the next non-empty bucket, else null.
    void GetNextAssoc(POSITION& position, KEY& key, VALUE& value) const {
        const CAssoc* a = Step(position);
        key = a->key;
        value = a->value;
    }

private:
    CAssoc* NewAssoc() {
        CAssoc* a = kes::detail::FirstFreeAssoc(m_pFreeList, m_pBlocks, m_nBlockSize);
        CAssoc* rest = a->pNext;
        ::new (static_cast<void*>(&a->value)) VALUE();  // may throw: the entry stays free
        m_pFreeList = rest;
        ++m_nCount;
        return a;
    }

    void FreeAssoc(CAssoc* a) {
        a->value.~VALUE();
        a->pNext = m_pFreeList;
        m_pFreeList = a;
        if (--m_nCount == 0) RemoveAll();
    }

    const CAssoc* Step(POSITION& position) const {
        return kes::detail::StepAssoc(m_pHashTable, m_nHashTableSize, position);
    }

    void CopyFrom(const CKSMap& other) {
        for (POSITION p = other.GetStartPosition(); p;) {
            const CAssoc* a = other.Step(p);
            (*this)[a->key] = a->value;
        }
    }

    CAssoc** m_pHashTable = nullptr;
    win::UINT m_nHashTableSize = 17;
    int m_nCount = 0;
    CAssoc* m_pFreeList = nullptr;
    CKSPlex* m_pBlocks = nullptr;
    int m_nBlockSize;
};
