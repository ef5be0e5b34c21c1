// Doubly linked list of untyped data pointers: nodes are the list's own, the data never is.
#include "list/list.h"

#include <cstdlib>

// Keeps untyped pointers in a chain of malloc'd nodes linked both ways, with the count, both ends
// and one cursor held in the List. Adding allocates the node before changing any link, so a failed
// allocation returns 0 and leaves the list as it was. Removal by end, key or pointer goes through
// list_unlink, which frees the node and hands the data pointer back. Key searches call the
// function given to list_init as compare(data, key), and positions count from 1.
int (*list_alloc_fails)(void) = nullptr;

// Frees nothing: a list that still has nodes must be emptied first, or they are lost.
void list_init(List* list, ListCompare compare) {
    list->count = 0;
    list->head = nullptr;
    list->tail = nullptr;
    list->cursor = nullptr;
    list->compare = compare;
}

// A non-zero answer from list_alloc_fails takes the same path as a failed malloc.
ListNode* list_node_new(void* data) {
    if (list_alloc_fails != nullptr && list_alloc_fails() != 0) return nullptr;
    ListNode* node = static_cast<ListNode*>(std::malloc(sizeof(ListNode)));
    if (node == nullptr) return nullptr;
    node->data = data;
    node->next = nullptr;
    node->prev = nullptr;
    return node;
}

// Makes `node` the only node of an empty list.
static void list_link_first(List* list, ListNode* node) {
    list->head = node;
    list->tail = node;
    list->count = 1;
}

// The old successor is linked back to the new node before at->next is overwritten, since
// afterwards it could no longer be reached from `at`.
static void list_link_after(List* list, ListNode* at, ListNode* node) {
    node->prev = at;
    node->next = at->next;
    if (at->next != nullptr) at->next->prev = node;
    else list->tail = node;
    at->next = node;
    list->count++;
}

static void list_link_before(List* list, ListNode* at, ListNode* node) {
    node->next = at;
    node->prev = at->prev;
    if (at->prev != nullptr) at->prev->next = node;
    else list->head = node;
    at->prev = node;
    list->count++;
}

int16_t list_append(List* list, void* data) {
    ListNode* node = list_node_new(data);
    if (node == nullptr) return 0;
    if (list->count == 0) list_link_first(list, node);
    else list_link_after(list, list->tail, node);
    return 1;
}

int16_t list_push(List* list, void* data) {
    return list_append(list, data);
}

int16_t list_prepend(List* list, void* data) {
    ListNode* node = list_node_new(data);
    if (node == nullptr) return 0;
    if (list->count == 0) list_link_first(list, node);
    else list_link_before(list, list->head, node);
    return 1;
}

// Relies on the list already being in ascending order and on `key` matching `data`. With 10, 20,
// 30 and key 20, the walk stops at 20 and the new node goes before it, so equal keys end up newest
// first.
int16_t list_insert_sorted(List* list, void* data, const void* key) {
    if (list->count == 0) {
        ListNode* node = list_node_new(data);
        if (node == nullptr) return 0;
        list_link_first(list, node);
        return 1;
    }
    // The first node at or above the key; the tail when every node sorts below it.
    ListNode* at = list->head;
    while (at->next != nullptr && list->compare(at->data, key) < 0) at = at->next;
    ListNode* node = list_node_new(data);
    if (node == nullptr) return 0;
    // The walk can stop at the tail without comparing it, so the side is decided here: key 40 goes
    // after 30, key 25 before it.
    if (list->compare(at->data, key) < 0) list_link_after(list, at, node);
    else list_link_before(list, at, node);
    return 1;
}

// `node` must belong to this list, as this is not checked.
void* list_unlink(List* list, ListNode* node) {
    if (list->count == 0 || node == nullptr) return nullptr;
    void* data = node->data;
    // A cursor on the freed node would dangle; it is cleared, not moved, so a walk must seek
    // again.
    if (list->cursor == node) list->cursor = nullptr;
    if (list->count == 1) {
        list->head = nullptr;
        list->tail = nullptr;
        list->count = 0;
    } else {
        if (node->prev != nullptr) node->prev->next = node->next;
        else list->head = node->next;
        if (node->next != nullptr) node->next->prev = node->prev;
        else list->tail = node->prev;
        list->count--;
    }
    std::free(node);
    return data;
}

void* list_pop(List* list) {
    return list_unlink(list, list->tail);
}

void* list_pop_front(List* list) {
    return list_unlink(list, list->head);
}

ListNode* list_find_node(List* list, const void* key) {
    for (ListNode* node = list->head; node != nullptr; node = node->next)
        if (list->compare(node->data, key) == 0) return node;
    return nullptr;
}

void* list_find(List* list, const void* key) {
    ListNode* node = list_find_node(list, key);
    return node != nullptr ? node->data : nullptr;
}

void* list_remove(List* list, const void* key) {
    ListNode* node = list_find_node(list, key);
    return node != nullptr ? list_unlink(list, node) : nullptr;
}

// Matches the pointer itself, without compare, and removes only the first occurrence.
void* list_remove_data(List* list, const void* data) {
    for (ListNode* node = list->head; node != nullptr; node = node->next)
        if (node->data == data) return list_unlink(list, node);
    return nullptr;
}

ListNode* list_node_at(List* list, int16_t position) {
    if (position < 1 || position > list->count) return nullptr;
    ListNode* node;
    // Walks from the nearer end: with 5 nodes, positions 1 and 2 start at the head, 3 to 5 at the
    // tail.
    if (position <= list->count / 2) {
        node = list->head;
        for (int16_t i = 1; i < position; i++) node = node->next;
    } else {
        node = list->tail;
        for (int16_t i = list->count; i > position; i--) node = node->prev;
    }
    return node;
}

void* list_at(List* list, int16_t position) {
    ListNode* node = list_node_at(list, position);
    return node != nullptr ? node->data : nullptr;
}

int16_t list_index_of(List* list, const void* data) {
    int16_t position = 1;
    for (ListNode* node = list->head; node != nullptr; node = node->next, position++)
        if (node->data == data) return position;
    return 0;
}

void list_seek(List* list, int16_t position) {
    list->cursor = list_node_at(list, position);
}

// Stepping past the tail clears the cursor, and list_prev cannot bring it back; only list_seek
// can.
void list_next(List* list) {
    if (list->cursor != nullptr) list->cursor = list->cursor->next;
}

void list_prev(List* list) {
    if (list->cursor != nullptr) list->cursor = list->cursor->prev;
}

void* list_current(List* list) {
    return list->cursor != nullptr ? list->cursor->data : nullptr;
}
