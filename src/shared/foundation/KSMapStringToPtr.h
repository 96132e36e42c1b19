// A map from wide-text keys (case matters) to untyped pointers it does not own; no lock.
#pragma once
#include "platform/rt/WinTypes.h"
#include "shared/foundation/KSPlex.h"
#include "shared/foundation/KSString.h"

class CKSMapStringToPtr {
protected:
    struct CAssoc {
        CAssoc* pNext;
        win::UINT nHashValue;  // the bucket index
        win::WCHAR* key;       // the map's own terminated copy
        void* value;
    };

public:
    explicit CKSMapStringToPtr(int nBlockSize = 10);
    CKSMapStringToPtr(const CKSMapStringToPtr&) = delete;
    CKSMapStringToPtr& operator=(const CKSMapStringToPtr&) = delete;
    virtual ~CKSMapStringToPtr();

    int GetCount() const { return m_nCount; }
    int GetSize() const { return m_nCount; }
    bool IsEmpty() const { return m_nCount == 0; }
    win::UINT GetHashTableSize() const { return m_nHashTableSize; }

    // The value of the key; an absent key is inserted first with a null value.
    void*& operator[](const win::WCHAR* key);
    bool Lookup(const win::WCHAR* key, void*& value) const;
    // The map's own copy of the key.
    bool LookupKey(const win::WCHAR* key, const win::WCHAR*& storedKey) const;
    // True when an entry was removed; removing the last one frees the table and the blocks.
    bool RemoveKey(const win::WCHAR* key);
    void RemoveAll();

    // Null for an empty map, else "before the first entry".
    POSITION GetStartPosition() const;
    // The entry at the position (the first one for the start position); the position moves to
    // the next entry of the chain, else the first of the next non-empty bucket, else null.
    // Removing the entry just returned leaves the position valid.
    void GetNextAssoc(POSITION& position, CKSString& key, void*& value) const;
    void GetNextAssoc(POSITION& position, const win::WCHAR*& key, void*& value) const;

    // Replaces the bucket table with one of the given size (allocated now when asked). Entries
    // already in the map are put into the new table rather than lost.
    void InitHashTable(win::UINT size, bool allocNow = true);

    // h = h * 33 + c over the UTF-16 code units, modulo 2^32.
    static win::UINT HashKey(const win::WCHAR* key);

protected:
    CAssoc* GetAssocAt(const win::WCHAR* key, win::UINT& bucket) const;
    const CAssoc* Step(POSITION& position) const;
    CAssoc* NewAssoc();
    void FreeAssoc(CAssoc* assoc);

    CAssoc** m_pHashTable = nullptr;
    win::UINT m_nHashTableSize = 17;
    int m_nCount = 0;
    CAssoc* m_pFreeList = nullptr;
    CKSPlex* m_pBlocks = nullptr;
    int m_nBlockSize;
};
