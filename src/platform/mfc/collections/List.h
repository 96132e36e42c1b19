// The framework's doubly linked list, walked by POSITION. Nodes are allocated in blocks of the
// block size and reused; the blocks go when the list becomes empty. Reading or removing the
// head or tail of an empty list, or using a null position, throws CInvalidArgException.
#pragma once
#include "platform/mfc/app/Exception.h"

#include <memory>
#include <new>
#include <vector>

namespace mfc {

// An empty tag type. A POSITION is really the address of a list node cast to this type, so callers
// can hold it but not look inside.
struct POSITION__ {};
using POSITION = POSITION__*;

// The elements form a chain from m_pNodeHead to m_pNodeTail; spare nodes form a second chain
// through pNext from m_pNodeFree. Nodes don't move, so a position holds until its element is
// removed. A non-null position is used as it stands and must belong to this list.
template <class TYPE, class ARG_TYPE = const TYPE&>
class CList : public CObject {
public:
    // A block size of 0 or less falls back to 10, so a new block has at least one node to give.
    explicit CList(win::INT_PTR nBlockSize = 10) : m_nBlockSize(nBlockSize > 0 ? nBlockSize : 10) {}
    CList(const CList&) = delete;
    CList& operator=(const CList&) = delete;
    ~CList() override { RemoveAll(); }

    win::INT_PTR GetCount() const { return m_nCount; }
    win::INT_PTR GetSize() const { return m_nCount; }
    bool IsEmpty() const { return m_nCount == 0; }

    TYPE& GetHead() { return Value(Ensure(m_pNodeHead)); }
    const TYPE& GetHead() const { return Value(Ensure(m_pNodeHead)); }
    TYPE& GetTail() { return Value(Ensure(m_pNodeTail)); }
    const TYPE& GetTail() const { return Value(Ensure(m_pNodeTail)); }

    TYPE RemoveHead() {
        Node* node = Ensure(m_pNodeHead);
        // Copied out first, because Unlink destroys the element and may free its node.
        TYPE value = Value(node);
        Unlink(node);
        return value;
    }
    TYPE RemoveTail() {
        Node* node = Ensure(m_pNodeTail);
        TYPE value = Value(node);
        Unlink(node);
        return value;
    }
    POSITION AddHead(ARG_TYPE newElement) { return InsertBetween(nullptr, m_pNodeHead, newElement); }
    POSITION AddTail(ARG_TYPE newElement) { return InsertBetween(m_pNodeTail, nullptr, newElement); }
    void RemoveAll() {
        // The blocks hold raw bytes, so destructors are run by hand, and only along the used
        // chain: spare nodes hold no live element.
        for (Node* node = m_pNodeHead; node; node = node->pNext) std::launder(reinterpret_cast<TYPE*>(node->data))->~TYPE();
        m_pNodeHead = m_pNodeTail = m_pNodeFree = nullptr;
        m_nCount = 0;
        m_blocks.clear();
    }

    POSITION GetHeadPosition() const { return Pos(m_pNodeHead); }
    POSITION GetTailPosition() const { return Pos(m_pNodeTail); }
    // The element at the position, which moves on to the next (null after the tail).
    TYPE& GetNext(POSITION& rPosition) {
        Node* node = Ensure(NodeOf(rPosition));
        // Moved on before returning, so a caller that kept the old position may remove that
        // element and go on from rPosition.
        rPosition = Pos(node->pNext);
        return Value(node);
    }
    const TYPE& GetNext(POSITION& rPosition) const { return const_cast<CList*>(this)->GetNext(rPosition); }
    TYPE& GetPrev(POSITION& rPosition) {
        Node* node = Ensure(NodeOf(rPosition));
        rPosition = Pos(node->pPrev);
        return Value(node);
    }
    const TYPE& GetPrev(POSITION& rPosition) const { return const_cast<CList*>(this)->GetPrev(rPosition); }
    TYPE& GetAt(POSITION position) { return Value(Ensure(NodeOf(position))); }
    const TYPE& GetAt(POSITION position) const { return Value(Ensure(NodeOf(position))); }
    void SetAt(POSITION position, ARG_TYPE newElement) { Value(Ensure(NodeOf(position))) = newElement; }
    void RemoveAt(POSITION position) { Unlink(Ensure(NodeOf(position))); }
    POSITION InsertBefore(POSITION position, ARG_TYPE newElement) {
        // Null means the head here and the tail in InsertAfter; it doesn't throw as it does in
        // GetAt or RemoveAt.
        if (!position) return AddHead(newElement);
        Node* node = NodeOf(position);
        return InsertBetween(node->pPrev, node, newElement);
    }
    POSITION InsertAfter(POSITION position, ARG_TYPE newElement) {
        if (!position) return AddTail(newElement);
        Node* node = NodeOf(position);
        return InsertBetween(node, node->pNext, newElement);
    }
    // The first position after startAfter (from the head when null) holding an equal value.
    POSITION Find(ARG_TYPE searchValue, POSITION startAfter = nullptr) const {
        // Starting after the given position lets a caller pass the last match back in to reach the
        // next one.
        Node* node = startAfter ? NodeOf(startAfter)->pNext : m_pNodeHead;
        for (; node; node = node->pNext)
            if (Value(node) == searchValue) return Pos(node);
        return nullptr;
    }
    POSITION FindIndex(win::INT_PTR nIndex) const {
        // An index out of range gives a null position instead of an exception.
        if (nIndex < 0 || nIndex >= m_nCount) return nullptr;
        Node* node = m_pNodeHead;
        while (nIndex-- > 0) node = node->pNext;
        return Pos(node);
    }

private:
    struct Node {
        Node* pNext;
        Node* pPrev;
        // Raw storage with TYPE's size and alignment, so a block can be allocated without
        // constructing elements. InsertBetween constructs one in place; Unlink or RemoveAll
        // destroys it.
        alignas(TYPE) unsigned char data[sizeof(TYPE)];
    };

    static TYPE& Value(Node* node) { return *std::launder(reinterpret_cast<TYPE*>(node->data)); }
    static POSITION Pos(Node* node) { return reinterpret_cast<POSITION>(node); }
    static Node* NodeOf(POSITION position) { return reinterpret_cast<Node*>(position); }
    static Node* Ensure(Node* node) {
        if (!node) AfxThrowInvalidArgException();
        return node;
    }

    // Takes a node from the free chain, adding a block when there is none, and links it between
    // two neighbours. A null before makes it the new head and a null after the new tail; in an
    // empty list it becomes both.
    POSITION InsertBetween(Node* before, Node* after, ARG_TYPE newElement) {
        if (!m_pNodeFree) {
            m_blocks.push_back(std::make_unique<Node[]>(static_cast<std::size_t>(m_nBlockSize)));
            Node* block = m_blocks.back().get();
            for (win::INT_PTR i = m_nBlockSize - 1; i >= 0; --i) {   // the free list runs in block order
                block[i].pNext = m_pNodeFree;
                m_pNodeFree = &block[i];
            }
        }
        Node* node = m_pNodeFree;
        ::new (static_cast<void*>(node->data)) TYPE(newElement);   // before any link changes: it may throw
        // Must come before pNext is overwritten below, while it still leads to the next spare
        // node.
        m_pNodeFree = node->pNext;
        node->pPrev = before;
        node->pNext = after;
        (before ? before->pNext : m_pNodeHead) = node;
        (after ? after->pPrev : m_pNodeTail) = node;
        ++m_nCount;
        return Pos(node);
    }
    // Joins the neighbours, or moves the head or tail where there is no neighbour, then destroys
    // the element and puts the node first on the free chain.
    void Unlink(Node* node) {
        (node->pPrev ? node->pPrev->pNext : m_pNodeHead) = node->pNext;
        (node->pNext ? node->pNext->pPrev : m_pNodeTail) = node->pPrev;
        Value(node).~TYPE();
        node->pNext = m_pNodeFree;
        m_pNodeFree = node;
        // The last removal frees the blocks, this node's included, so node can't be touched
        // afterwards. The head is already null here, so RemoveAll destroys nothing twice.
        if (--m_nCount == 0) RemoveAll();
    }

    Node* m_pNodeHead = nullptr;
    Node* m_pNodeTail = nullptr;
    Node* m_pNodeFree = nullptr;
    win::INT_PTR m_nCount = 0;
    win::INT_PTR m_nBlockSize;
    // Owns the nodes. When the vector grows, only the pointers to the blocks move, which keeps
    // positions valid.
    std::vector<std::unique_ptr<Node[]>> m_blocks;
};

}  // namespace mfc
