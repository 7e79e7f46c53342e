#include "package/cursor_list.h"

#include <cstdlib>
#include <cstring>

CursorList::~CursorList() {
    Clear();
}

void CursorList::Reset() {
    cursor = nullptr;
}

void* CursorList::Current() const {
    return cursor != nullptr ? cursor->record : nullptr;
}

void CursorList::First() {
    while (cursor != nullptr && cursor->previous != nullptr) {
        cursor = cursor->previous;
    }
}

void CursorList::Last() {
    while (cursor != nullptr && cursor->next != nullptr) {
        cursor = cursor->next;
    }
}

int CursorList::Next() {
    if (cursor == nullptr || cursor->next == nullptr) {
        return 1;
    }
    cursor = cursor->next;
    return 0;
}

CursorList::Node* CursorList::NewNode(const void* record, std::size_t size) {
    // Zero-filled allocations, as the list's users expect of spare bytes.
    auto* node = static_cast<Node*>(std::calloc(1, sizeof(Node)));
    if (node == nullptr) {
        return nullptr;
    }
    node->record = std::calloc(1, size == 0 ? 1 : size);
    if (node->record == nullptr) {
        std::free(node);
        return nullptr;
    }
    if (size != 0) {
        std::memcpy(node->record, record, size);
    }
    return node;
}

int CursorList::InsertAfter(const void* record, std::size_t size) {
    Node* node = NewNode(record, size);
    if (node == nullptr) {
        return 1;
    }
    if (cursor != nullptr) {
        node->previous = cursor;
        node->next = cursor->next;
        if (cursor->next != nullptr) {
            cursor->next->previous = node;
        }
        cursor->next = node;
    }
    cursor = node;
    return 0;
}

int CursorList::InsertBefore(const void* record, std::size_t size) {
    Node* node = NewNode(record, size);
    if (node == nullptr) {
        return 1;
    }
    if (cursor != nullptr) {
        node->next = cursor;
        node->previous = cursor->previous;
        if (cursor->previous != nullptr) {
            cursor->previous->next = node;
        }
        cursor->previous = node;
    }
    cursor = node;
    return 0;
}

int CursorList::RemoveCurrent() {
    if (cursor == nullptr) {
        return 1;
    }
    Node* gone = cursor;
    if (gone->previous != nullptr) {
        gone->previous->next = gone->next;
    }
    if (gone->next != nullptr) {
        gone->next->previous = gone->previous;
    }
    cursor = gone->next != nullptr ? gone->next : gone->previous;
    std::free(gone->record);
    std::free(gone);
    return cursor != nullptr ? 0 : 1;
}

int CursorList::Seek(std::size_t n) {
    if (n == 0 || cursor == nullptr) {
        return 1;
    }
    First();
    for (std::size_t i = 1; i < n; ++i) {
        if (Next() != 0) {
            return 1;
        }
    }
    return 0;
}

void CursorList::Clear() {
    First();
    while (cursor != nullptr) {
        Node* next = cursor->next;
        std::free(cursor->record);
        std::free(cursor);
        cursor = next;
    }
}

std::size_t CursorList::Count() {
    First();
    std::size_t n = 0;
    for (Node* node = cursor; node != nullptr; node = node->next) {
        ++n;
    }
    return n;
}
