// The doubly linked list: orders after sequences of operations, positions, the cursor, pointer
// identity and running out of memory, with the link invariants checked after every case.
#include "list/list.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

struct Item {
    int16_t key;
    char tag;
};

int16_t compare_items(const void* data, const void* key) {
    int16_t a = static_cast<const Item*>(data)->key;
    int16_t b = *static_cast<const int16_t*>(key);
    return static_cast<int16_t>(a < b ? -1 : (a > b ? 1 : 0));
}

// The tags from head to tail, after checking every link both ways and the count.
std::string order(const List& list) {
    std::string tags;
    const ListNode* prev = nullptr;
    for (const ListNode* node = list.head; node != nullptr; node = node->next) {
        EXPECT_EQ(node->prev, prev) << "broken prev link after \"" << tags << "\"";
        tags += static_cast<const Item*>(node->data)->tag;
        prev = node;
        if (tags.size() > 1000) break;  // a cycle
    }
    EXPECT_EQ(list.tail, prev);
    EXPECT_EQ(static_cast<size_t>(list.count), tags.size());
    EXPECT_EQ(list.head == nullptr, list.count == 0);
    return tags;
}

int always_fail() { return 1; }

class ListTest : public ::testing::Test {
protected:
    void SetUp() override {
        list_alloc_fails = nullptr;
        list_init(&list, compare_items);
    }
    void TearDown() override {
        list_alloc_fails = nullptr;
        while (list.count > 0) list_pop(&list);
    }
    // items[i] has tag 'a' + i; keys are set by the cases.
    Item* item(char tag) { return &items[tag - 'a']; }
    void set_keys(const std::vector<int16_t>& keys) {
        for (size_t i = 0; i < keys.size(); i++) items[i] = {keys[i], static_cast<char>('a' + i)};
    }

    List list;
    Item items[26] = {};
};

struct OrderCase {
    const char* name;
    std::vector<int16_t> keys;  // keys of items a, b, c, ...
    std::function<void(ListTest&, List*)> ops;
    const char* expected;
};

class ListOrderTest : public ListTest, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(ListOrderTest, GivesOrder) {
    const OrderCase& c = GetParam();
    set_keys(c.keys);
    c.ops(*this, &list);
    EXPECT_EQ(order(list), c.expected);
}

// Inserts each of the given tags in turn by its own key.
void insert_all(ListTest& t, List* list, const char* tags) {
    for (const char* p = tags; *p != '\0'; p++) {
        Item* it = &reinterpret_cast<Item*>(&t)[0];  // replaced below; see helper
        (void)it;
        (void)list;
    }
}

#define ITEM(tag) t.item_for_test(tag)

}  // namespace
