// A doubly linked list with one cursor that owns byte copies of fixed-size records. The list
// object is nothing but the pointer to the current node; the empty list is a null cursor.
// Navigation and insertion return 0 for success and 1 for failure.
#pragma once

#include <cstddef>

class CursorList {
  public:
    CursorList() = default;
    ~CursorList();
    CursorList(const CursorList&) = delete;
    CursorList& operator=(const CursorList&) = delete;

    // Makes the list empty without freeing anything (for a fresh list).
    void Reset();
    // The record copy of the current node; null when the list is empty.
    void* Current() const;
    void First();
    void Last();
    // 0 when moved; 1 at the last node (cursor unchanged) or when empty.
    int Next();
    // A new node after (before) the cursor, or as the only node; the cursor moves onto it.
    // 1 when an allocation fails (list unchanged).
    int InsertAfter(const void* record, std::size_t size);
    int InsertBefore(const void* record, std::size_t size);
    // Frees the current node; the cursor moves to the following node, or the preceding one
    // when there is none. 0 while nodes remain; 1 when the list is (now) empty.
    int RemoveCurrent();
    // Cursor to the n-th node, counting from 1. 1 when n is 0, the list is empty or shorter
    // than n (the cursor is then on the last node).
    int Seek(std::size_t n);
    // Frees every node and record copy.
    void Clear();
    // Moves the cursor to the first node and returns the number of nodes.
    std::size_t Count();

  private:
    struct Node {
        Node* previous;
        Node* next;
        void* record;
    };
    static Node* NewNode(const void* record, std::size_t size);

    Node* cursor = nullptr;
};
