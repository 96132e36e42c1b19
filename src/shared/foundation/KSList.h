// A doubly linked list that owns copies of its elements; no lock of its own.
#pragma once
#include "shared/foundation/KSPlex.h"

// TYPE is the element, ARG_TYPE how elements are handed in (usually const TYPE&).
template <class TYPE, class ARG_TYPE = const TYPE&>
class CKSList {
protected:
    // Nodes are built with brace lists in AddTail, AddHead and CopyFrom, so the order next,
    // previous, data must stay as it is.
    struct CNode {
        CNode* pNext;
        CNode* pPrev;
        TYPE data;
    };

public:
    CKSList() = default;
    CKSList(const CKSList& other) { CopyFrom(other); }
    CKSList& operator=(const CKSList& other) {
        if (this != &other) {  // removing first would otherwise empty the source too
            RemoveAll();
            CopyFrom(other);
        }
        return *this;
    }
    virtual ~CKSList() { RemoveAll(); }

    int GetCount() const { return m_nCount; }
    int GetSize() const { return m_nCount; }
    bool IsEmpty() const { return m_nCount == 0; }

    // The node takes the present tail as its predecessor before LinkTail moves the tail. The
    // position returned is the node's address, so it stays valid until this very element is
    // removed.
    POSITION AddTail(ARG_TYPE element) { return LinkTail(new CNode{nullptr, m_pNodeTail, TYPE(element)}); }

    POSITION AddHead(ARG_TYPE element) {
        CNode* node = new CNode{m_pNodeHead, nullptr, TYPE(element)};
        // In an empty list the new node becomes the tail as well.
        if (m_pNodeHead)
            m_pNodeHead->pPrev = node;
        else
            m_pNodeTail = node;
        m_pNodeHead = node;
        ++m_nCount;
        return ToPosition(node);
    }

    // The position must be a non-null one of this list. Each side is mended on its own: for a sole
    // node both end branches run, and head and tail both become null.
    void RemoveAt(POSITION position) {
        CNode* node = ToNode(position);
        if (node == m_pNodeHead)
            m_pNodeHead = node->pNext;
        else
            node->pPrev->pNext = node->pNext;
        if (node == m_pNodeTail)
            m_pNodeTail = node->pPrev;
        else
            node->pNext->pPrev = node->pPrev;
        delete node;
        --m_nCount;
    }

    void RemoveAll() {
        CNode* node = m_pNodeHead;
        while (node) {
            // Read before the delete, as the node's links are gone afterwards.
            CNode* next = node->pNext;
            delete node;
            node = next;
        }
        m_pNodeHead = m_pNodeTail = nullptr;
        m_nCount = 0;
    }

    POSITION GetHeadPosition() const { return ToPosition(m_pNodeHead); }
    POSITION GetTailPosition() const { return ToPosition(m_pNodeTail); }

    // The element at the position; the position moves to the next (or previous) node, null at the end.
    TYPE& GetNext(POSITION& position) {
        CNode* node = ToNode(position);
        // The position moves on before the caller sees the element, so the element just returned
        // can be removed without ending the walk.
        position = ToPosition(node->pNext);
        return node->data;
    }
    const TYPE& GetNext(POSITION& position) const {
        const CNode* node = ToNode(position);
        position = ToPosition(node->pNext);
        return node->data;
    }
    TYPE& GetPrev(POSITION& position) {
        CNode* node = ToNode(position);
        position = ToPosition(node->pPrev);
        return node->data;
    }
    const TYPE& GetPrev(POSITION& position) const {
        const CNode* node = ToNode(position);
        position = ToPosition(node->pPrev);
        return node->data;
    }

    TYPE& GetAt(POSITION position) { return ToNode(position)->data; }
    const TYPE& GetAt(POSITION position) const { return ToNode(position)->data; }
    // The head and tail getters need a non-empty list; they follow the end pointer without a
    // check.
    TYPE& GetHead() { return m_pNodeHead->data; }
    const TYPE& GetHead() const { return m_pNodeHead->data; }
    TYPE& GetTail() { return m_pNodeTail->data; }
    const TYPE& GetTail() const { return m_pNodeTail->data; }

private:
    // A null node gives a null position, which is what ends a walking loop.
    static POSITION ToPosition(const CNode* node) { return reinterpret_cast<POSITION>(const_cast<CNode*>(node)); }
    static CNode* ToNode(POSITION position) { return reinterpret_cast<CNode*>(position); }

    // The caller has already set the node's pPrev to the old tail and its pNext to null; only the
    // forward link, the tail and the count are set here.
    POSITION LinkTail(CNode* node) {
        if (m_pNodeTail)
            m_pNodeTail->pNext = node;
        else
            m_pNodeHead = node;
        m_pNodeTail = node;
        ++m_nCount;
        return ToPosition(node);
    }

    // Copies through TYPE's copy constructor, whatever ARG_TYPE is.
    void CopyFrom(const CKSList& other) {
        // Appends to what is there, so operator= empties the list first.
        for (const CNode* node = other.m_pNodeHead; node; node = node->pNext)
            LinkTail(new CNode{nullptr, m_pNodeTail, node->data});
    }

    CNode* m_pNodeHead = nullptr;
    CNode* m_pNodeTail = nullptr;
    // Zero exactly when both end pointers are null.
    int m_nCount = 0;
};
