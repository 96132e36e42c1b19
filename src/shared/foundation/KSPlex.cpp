/*
 * Allocates and frees the chained memory blocks of the maps.
 */
#include "shared/foundation/KSPlex.h"

#include <limits>
#include <new>

CKSPlex* CKSPlex::Create(CKSPlex*& head, std::size_t count, std::size_t entrySize) {
    // Rearranged as a division, so the check itself cannot overflow.
    if (entrySize != 0 && count > (std::numeric_limits<std::size_t>::max() - sizeof(CKSPlex)) / entrySize)
        throw std::bad_alloc();
    auto* block = static_cast<CKSPlex*>(::operator new(sizeof(CKSPlex) + count * entrySize));
    block->pNext = head;
    head = block;
    return block;
}

void CKSPlex::FreeDataChain() {
    CKSPlex* block = this;
    while (block) {
        // The link lies inside the block and must be read before the block is freed.
        CKSPlex* next = block->pNext;
        ::operator delete(block);
        block = next;
    }
}
