/*
 * A chained hash table whose keys are private copies and whose entries are taken from a free list
 * over blocks. Lookup, insertion and removal all hash the key to a bucket and compare texts along
 * its chain. The first insertion makes the table if there is none, and removing the last entry
 * gives back table and blocks. A bucket index depends on the table size, so a change of size has
 * to place each entry anew. Keys must be non-null and terminated.
 */
#include "shared/foundation/KSMapStringToPtr.h"

#include "platform/text/Text.h"

#include <algorithm>

CKSMapStringToPtr::CKSMapStringToPtr(int nBlockSize) : m_nBlockSize(nBlockSize > 0 ? nBlockSize : 1) {}

CKSMapStringToPtr::~CKSMapStringToPtr() { RemoveAll(); }

win::UINT CKSMapStringToPtr::HashKey(const win::WCHAR* key) {
    // Unsigned, so long keys simply wrap. For "ab": 97, then 97 * 33 + 98 = 3299, which is bucket
    // 1 of 17.
    win::UINT h = 0;
    while (*key) h = h * 33 + static_cast<win::UINT>(*key++);
    return h;
}

CKSMapStringToPtr::CAssoc* CKSMapStringToPtr::GetAssocAt(const win::WCHAR* key, win::UINT& bucket) const {
    // Set before the table is checked, because operator[] needs the bucket for its insertion even
    // when there is no table yet.
    bucket = HashKey(key) % m_nHashTableSize;
    if (!m_pHashTable) return nullptr;
    for (CAssoc* a = m_pHashTable[bucket]; a; a = a->pNext)
        if (win::wcscmp(a->key, key) == 0) return a;
    return nullptr;
}

void*& CKSMapStringToPtr::operator[](const win::WCHAR* key) {
    win::UINT bucket;
    if (CAssoc* a = GetAssocAt(key, bucket)) return a->value;
    // Made with the size the bucket was computed from, so that index still holds.
    if (!m_pHashTable) InitHashTable(m_nHashTableSize, true);
    const std::size_t length = win::wcslen(key);
    // Copied before an entry is taken, so a failed allocation here leaves the count and the chains
    // as they were.
    win::WCHAR* copy = new win::WCHAR[length + 1];
    std::copy_n(key, length + 1, copy);
    CAssoc* a = NewAssoc();
    a->value = nullptr;
    a->nHashValue = bucket;
    a->key = copy;
    a->pNext = m_pHashTable[bucket];
    m_pHashTable[bucket] = a;
    return a->value;
}

bool CKSMapStringToPtr::Lookup(const win::WCHAR* key, void*& value) const {
    win::UINT bucket;
    const CAssoc* a = GetAssocAt(key, bucket);
    if (!a) return false;
    value = a->value;
    return true;
}

bool CKSMapStringToPtr::LookupKey(const win::WCHAR* key, const win::WCHAR*& storedKey) const {
    win::UINT bucket;
    const CAssoc* a = GetAssocAt(key, bucket);
    if (!a) return false;
    storedKey = a->key;
    return true;
}

bool CKSMapStringToPtr::RemoveKey(const win::WCHAR* key) {
    if (!m_pHashTable) return false;
    const win::UINT bucket = HashKey(key) % m_nHashTableSize;
    // link is the pointer that leads to the entry, so the first of a chain is unlinked like the
    // others.
    for (CAssoc** link = &m_pHashTable[bucket]; *link; link = &(*link)->pNext) {
        if (win::wcscmp((*link)->key, key) == 0) {
            CAssoc* a = *link;
            *link = a->pNext;
            // Must come after the unlinking: it reuses pNext for the free list and, with the last
            // entry, frees the table that link may point into.
            FreeAssoc(a);
            return true;
        }
    }
    return false;
}

void CKSMapStringToPtr::RemoveAll() {
    if (m_pHashTable) {
        // The chains run through the blocks, so the keys are freed before the blocks go.
        for (win::UINT i = 0; i < m_nHashTableSize; ++i)
            for (CAssoc* a = m_pHashTable[i]; a; a = a->pNext) delete[] a->key;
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

POSITION CKSMapStringToPtr::GetStartPosition() const { return m_nCount == 0 ? nullptr : BeforeStartPosition(); }

const CKSMapStringToPtr::CAssoc* CKSMapStringToPtr::Step(POSITION& position) const {
    return kes::detail::StepAssoc(m_pHashTable, m_nHashTableSize, position);
}

void CKSMapStringToPtr::GetNextAssoc(POSITION& position, CKSString& key, void*& value) const {
    const CAssoc* a = Step(position);
    key = a->key;
    value = a->value;
}

void CKSMapStringToPtr::GetNextAssoc(POSITION& position, const win::WCHAR*& key, void*& value) const {
    const CAssoc* a = Step(position);
    // Points at the map's own copy, which lasts only until the entry is removed.
    key = a->key;
    value = a->value;
}

void CKSMapStringToPtr::InitHashTable(win::UINT size, bool allocNow) {
    // The size is a divisor, so zero is not allowed.
    if (size == 0) size = 1;
    CAssoc** old = m_pHashTable;
    const win::UINT oldSize = m_nHashTableSize;
    m_pHashTable = nullptr;
    m_nHashTableSize = size;
    // Existing entries need a table at once, even when allocNow is false.
    if (allocNow || (old && m_nCount > 0)) {
        m_pHashTable = new CAssoc*[size];
        std::fill_n(m_pHashTable, size, nullptr);
    }
    if (old) {
        // Entries keep their place in the map; without this they would be unreachable.
        for (win::UINT i = 0; i < oldSize; ++i) {
            for (CAssoc* a = old[i]; a;) {
                // Saved first, as pNext is about to be rewritten for the new chain.
                CAssoc* next = a->pNext;
                a->nHashValue = HashKey(a->key) % size;
                a->pNext = m_pHashTable[a->nHashValue];
                m_pHashTable[a->nHashValue] = a;
                a = next;
            }
        }
        delete[] old;
    }
}

// Only takes and counts an entry; the caller fills in key, value and bucket and links it.
CKSMapStringToPtr::CAssoc* CKSMapStringToPtr::NewAssoc() {
    CAssoc* a = kes::detail::FirstFreeAssoc(m_pFreeList, m_pBlocks, m_nBlockSize);
    m_pFreeList = a->pNext;
    ++m_nCount;
    return a;
}

void CKSMapStringToPtr::FreeAssoc(CAssoc* assoc) {
    delete[] assoc->key;
    assoc->key = nullptr;
    assoc->pNext = m_pFreeList;
    m_pFreeList = assoc;
    // At zero the blocks go too, so assoc must not be touched after this.
    if (--m_nCount == 0) RemoveAll();
}
