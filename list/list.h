// Doubly linked list of untyped data pointers with a cursor and an optional compare function.
// The list owns its nodes, never the data they carry. Positions are 1-based.
#pragma once
#include <cstdint>

typedef int16_t (*ListCompare)(const void* data, const void* key);

struct ListNode {
    void* data;
    ListNode* next;
    ListNode* prev;
};

struct List {
    int16_t count;
    ListNode* head;
    ListNode* tail;
    ListNode* cursor;
    ListCompare compare;
};

void list_init(List* list, ListCompare compare);
ListNode* list_node_new(void* data);

int16_t list_append(List* list, void* data);
int16_t list_push(List* list, void* data);
int16_t list_prepend(List* list, void* data);
int16_t list_insert_sorted(List* list, void* data, const void* key);

void* list_pop(List* list);
void* list_pop_front(List* list);
void* list_unlink(List* list, ListNode* node);
void* list_remove(List* list, const void* key);
void* list_remove_data(List* list, const void* data);

ListNode* list_find_node(List* list, const void* key);
void* list_find(List* list, const void* key);
ListNode* list_node_at(List* list, int16_t position);
void* list_at(List* list, int16_t position);
int16_t list_index_of(List* list, const void* data);

void list_seek(List* list, int16_t position);
void list_next(List* list);
void list_prev(List* list);
void* list_current(List* list);

// Test hook: when set, node allocation fails (memory exhausted) while it returns nonzero.
extern int (*list_alloc_fails)(void);
