// The block chain the maps take their entries from, and the position type of the containers.
#pragma once
#include <cstddef>
#include <cstdint>

// A place in a list or map: a node or entry address; (POSITION)-1 means "before the first".
struct KSPositionTag;
using POSITION = KSPositionTag*;
inline POSITION BeforeStartPosition() { return reinterpret_cast<POSITION>(static_cast<std::intptr_t>(-1)); }

// One block: the link to the next block, then room for a map's entries. Aligned for any
// entry type, so the entries that follow the header are too.
struct alignas(std::max_align_t) CKSPlex {
    CKSPlex* pNext;

    void* data() { return this + 1; }

    // Allocates a block of count entries of entrySize bytes and puts it at the front of the chain.
    static CKSPlex* Create(CKSPlex*& head, std::size_t count, std::size_t entrySize);
    // Frees this block and every block after it.
    void FreeDataChain();
};

namespace kes::detail {

// The first free entry of a map, after filling an empty free list from a new block. A block's
// entries are pushed from the last to the first, so its first entry is taken first.
template <class Assoc>
Assoc* FirstFreeAssoc(Assoc*& freeList, CKSPlex*& blocks, int blockSize) {
    if (!freeList) {
        CKSPlex* block = CKSPlex::Create(blocks, static_cast<std::size_t>(blockSize), sizeof(Assoc));
        Assoc* entries = static_cast<Assoc*>(block->data());
        for (int i = blockSize - 1; i >= 0; --i) {
            entries[i].pNext = freeList;
            freeList = &entries[i];
        }
    }
    return freeList;
}

// One step of a map walk: the entry at the position (for "before the first", the first entry of
// the first non-empty bucket); the position moves to the next entry of the chain, else the first
// entry of the next non-empty bucket, else null.
template <class Assoc>
const Assoc* StepAssoc(Assoc* const* table, unsigned tableSize, POSITION& position) {
    const Assoc* a = reinterpret_cast<const Assoc*>(position);
    if (position == BeforeStartPosition()) {
        a = nullptr;
        for (unsigned i = 0; i < tableSize && !a; ++i) a = table[i];
    }
    const Assoc* next = a->pNext;
    for (unsigned i = a->nHashValue + 1; !next && i < tableSize; ++i) next = table[i];
    position = reinterpret_cast<POSITION>(const_cast<Assoc*>(next));
    return a;
}

}  // namespace kes::detail
