// The doubly linked list: orders after sequences of operations, positions, the cursor, pointer
// identity and running out of memory, with the link invariants checked after every case.
#include "list/list.h"

#include <gtest/gtest.h>

#include <cstdlib>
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
    for (const ListNode* node = list.head; node != nullptr && tags.size() <= 100; node = node->next) {
        EXPECT_EQ(node->prev, prev) << "broken prev link after \"" << tags << "\"";
        tags += static_cast<const Item*>(node->data)->tag;
        prev = node;
    }
    EXPECT_EQ(list.tail, prev);
    EXPECT_EQ(static_cast<size_t>(list.count), tags.size());
    EXPECT_EQ(list.head == nullptr, list.count == 0);
    return tags;
}

std::string tag_of(const void* data) {
    return data != nullptr ? std::string(1, static_cast<const Item*>(data)->tag) : std::string("-");
}

int fail_always() { return 1; }

class ListTest : public ::testing::Test {
protected:
    void SetUp() override {
        list_alloc_fails = nullptr;
        list_init(&list, compare_items);
        for (int i = 0; i < 26; i++) items[i] = {static_cast<int16_t>(i), static_cast<char>('a' + i)};
    }
    void TearDown() override {
        list_alloc_fails = nullptr;
        while (list.count > 0) list_pop(&list);
    }
    Item* item(char tag) { return &items[tag - 'a']; }
    void append(const char* tags) {
        for (; *tags != '\0'; tags++) ASSERT_EQ(list_append(&list, item(*tags)), 1);
    }

    // Runs a script of space-separated steps and returns the data the removals gave, in turn
    // ("-" for null). Steps: A<t> append, U<t> push, P<t> prepend, S<t> insert sorted by the
    // item's key, o pop, f pop front, R<k> remove by key k (0-9), D<t> remove data, X<p> unlink
    // the node at position p (0 for a null node).
    std::string run(const std::string& script) {
        std::string removed;
        for (size_t i = 0; i < script.size(); i++) {
            char op = script[i];
            char arg = i + 1 < script.size() ? script[i + 1] : '\0';
            switch (op) {
            case ' ': continue;
            case 'A': EXPECT_EQ(list_append(&list, item(arg)), 1); i++; break;
            case 'U': EXPECT_EQ(list_push(&list, item(arg)), 1); i++; break;
            case 'P': EXPECT_EQ(list_prepend(&list, item(arg)), 1); i++; break;
            case 'S': EXPECT_EQ(list_insert_sorted(&list, item(arg), &item(arg)->key), 1); i++; break;
            case 'o': removed += tag_of(list_pop(&list)); break;
            case 'f': removed += tag_of(list_pop_front(&list)); break;
            case 'R': {
                int16_t key = static_cast<int16_t>(arg - '0');
                removed += tag_of(list_remove(&list, &key));
                i++;
                break;
            }
            case 'D': removed += tag_of(list_remove_data(&list, item(arg))); i++; break;
            case 'X':
                removed += tag_of(list_unlink(&list, list_node_at(&list, static_cast<int16_t>(arg - '0'))));
                i++;
                break;
            default: ADD_FAILURE() << "bad step " << op;
            }
        }
        return removed;
    }

    List list;
    Item items[26];
};

struct ScriptCase {
    const char* script;
    std::vector<int16_t> keys;  // keys of a, b, c, ... (the rest keep their index as key)
    const char* order;
    const char* removed;
};

void PrintTo(const ScriptCase& c, std::ostream* os) { *os << '"' << c.script << '"'; }

class ListScriptTest : public ListTest, public ::testing::WithParamInterface<ScriptCase> {};

TEST_P(ListScriptTest, GivesOrderAndRemovedData) {
    const ScriptCase& c = GetParam();
    for (size_t i = 0; i < c.keys.size(); i++) items[i].key = c.keys[i];
    EXPECT_EQ(run(c.script), c.removed);
    EXPECT_EQ(order(list), c.order);
}

INSTANTIATE_TEST_SUITE_P(Orders, ListScriptTest, ::testing::Values(
    ScriptCase{"Aa Ab Ac", {}, "abc", ""},
    ScriptCase{"Ua Ub", {}, "ab", ""},
    ScriptCase{"Pa", {}, "a", ""},
    ScriptCase{"Aa Pb Pc Ad", {}, "cbad", ""},
    // Removing from either end, down to empty and past it.
    ScriptCase{"o f", {}, "", "--"},
    ScriptCase{"Aa o", {}, "", "a"},
    ScriptCase{"Aa f", {}, "", "a"},
    ScriptCase{"Aa Ab Ac o f", {}, "b", "ca"},
    ScriptCase{"Aa Ab o o o Ac", {}, "c", "ba-"},
    // Unlinking the head, the tail, a middle node, a null node.
    ScriptCase{"Aa Ab Ac Ad X1 X3 X0", {}, "bc", "ad-"},
    ScriptCase{"Aa Ab Ac X2", {}, "ac", "b"},
    ScriptCase{"X0", {}, "", "-"},
    // Removal by key takes the first match from the head; no match or empty list gives null.
    ScriptCase{"R1", {}, "", "-"},
    ScriptCase{"Aa Ab Ac R1 R7", {1, 1, 1}, "bc", "a-"},
    ScriptCase{"Aa Ab Ac R3", {1, 3, 3}, "ac", "b"},
    ScriptCase{"Aa Ab Ac Db Db", {}, "ac", "b-"},
    // Sorted insertion: into empty, below all, above all, equal to the head, the middle and
    // the tail (always in front of the equal ones: the newest of equal elements comes first).
    ScriptCase{"Sa", {5}, "a", ""},
    ScriptCase{"Sa Sb Sc Sd", {5, 3, 7, 1}, "dbac", ""},
    ScriptCase{"Sa Sb Sc Sd", {1, 2, 3, 4}, "abcd", ""},
    ScriptCase{"Sa Sb Sc Sd", {4, 3, 2, 1}, "dcba", ""},
    ScriptCase{"Sa Sb Sc", {1, 5, 1}, "cab", ""},
    ScriptCase{"Sa Sb Sc Sd", {1, 5, 9, 5}, "adbc", ""},
    ScriptCase{"Sa Sb Sc", {1, 5, 5}, "acb", ""},
    ScriptCase{"Sa Sb Sc Sd", {2, 2, 2, 2}, "dcba", ""},
    ScriptCase{"Sa Sb Sc Sd R2", {2, 2, 1, 2}, "cba", "d"}));

TEST_F(ListTest, NodeAtCountsFromOneAndRefusesOutOfRange) {
    EXPECT_EQ(list_node_at(&list, 1), nullptr);
    append("a");
    EXPECT_EQ(list_node_at(&list, 1), list.tail);
    append("bcde");
    for (int16_t p = 1; p <= 5; p++) {
        EXPECT_EQ(tag_of(list_at(&list, p)), std::string(1, static_cast<char>('a' + p - 1))) << p;
    }
    for (int16_t p : {int16_t{0}, int16_t{-1}, int16_t{-32768}, int16_t{6}, int16_t{32767}}) {
        EXPECT_EQ(list_node_at(&list, p), nullptr) << p;
        EXPECT_EQ(list_at(&list, p), nullptr) << p;
        list_seek(&list, 3);
        list_seek(&list, p);
        EXPECT_EQ(list.cursor, nullptr) << p;
        EXPECT_EQ(list_current(&list), nullptr) << p;
    }
}

TEST_F(ListTest, CursorWalksBothWaysAndStopsAtTheEnds) {
    append("abcd");
    std::string forward, backward;
    list_seek(&list, 1);
    for (int i = 0; i < 4; i++, list_next(&list)) forward += tag_of(list_current(&list));
    EXPECT_EQ(forward, "abcd");
    EXPECT_EQ(list.cursor, nullptr);
    list_next(&list);
    list_prev(&list);
    EXPECT_EQ(list.cursor, nullptr);  // a null cursor stays null

    list_seek(&list, list.count);
    for (int i = 0; i < 4; i++, list_prev(&list)) backward += tag_of(list_current(&list));
    EXPECT_EQ(backward, "dcba");
    EXPECT_EQ(list.cursor, nullptr);
}

TEST_F(ListTest, AddingKeepsTheCursorAndRemovingItsNodeClearsIt) {
    append("abc");
    list_seek(&list, 2);
    list_prepend(&list, item('x'));
    list_append(&list, item('y'));
    list_insert_sorted(&list, item('d'), &item('d')->key);
    EXPECT_EQ(tag_of(list_current(&list)), "b");

    list_pop_front(&list);  // another node: the cursor stays on b
    EXPECT_EQ(tag_of(list_current(&list)), "b");
    list_remove_data(&list, item('b'));
    EXPECT_EQ(list.cursor, nullptr);

    list_seek(&list, list.count);
    list_pop(&list);
    EXPECT_EQ(list.cursor, nullptr);
}

TEST_F(ListTest, IdentityNotContentsFindsData) {
    append("abc");
    Item twin = *item('b');  // equal contents, another pointer
    EXPECT_EQ(list_index_of(&list, &twin), 0);
    EXPECT_EQ(list_remove_data(&list, &twin), nullptr);
    EXPECT_EQ(order(list), "abc");
    EXPECT_EQ(list_index_of(&list, item('a')), 1);
    EXPECT_EQ(list_index_of(&list, item('c')), 3);
    EXPECT_EQ(list_index_of(&list, nullptr), 0);

    // By key, the contents are what counts.
    EXPECT_EQ(list_find(&list, &twin.key), item('b'));
    EXPECT_EQ(list_find_node(&list, &twin.key), list_node_at(&list, 2));
    int16_t missing = 99;
    EXPECT_EQ(list_find(&list, &missing), nullptr);
    EXPECT_EQ(list_find_node(&list, &missing), nullptr);
    EXPECT_EQ(list_remove(&list, &missing), nullptr);
    EXPECT_EQ(order(list), "abc");
}

TEST_F(ListTest, FindOnEmptyListGivesNull) {
    int16_t key = 0;
    EXPECT_EQ(list_find(&list, &key), nullptr);
    EXPECT_EQ(list_find_node(&list, &key), nullptr);
    EXPECT_EQ(list_remove(&list, &key), nullptr);
    EXPECT_EQ(list_index_of(&list, item('a')), 0);
    EXPECT_EQ(list_remove_data(&list, item('a')), nullptr);
    EXPECT_EQ(order(list), "");
}

TEST_F(ListTest, OutOfMemoryLeavesTheListAsItWas) {
    list_alloc_fails = fail_always;
    EXPECT_EQ(list_node_new(item('a')), nullptr);
    for (const char* before : {"", "bd"}) {
        while (list.count > 0) list_pop(&list);
        list_alloc_fails = nullptr;
        append(before);
        list_seek(&list, 1);
        ListNode* cursor = list.cursor;
        list_alloc_fails = fail_always;
        EXPECT_EQ(list_append(&list, item('c')), 0);
        EXPECT_EQ(list_push(&list, item('c')), 0);
        EXPECT_EQ(list_prepend(&list, item('c')), 0);
        EXPECT_EQ(list_insert_sorted(&list, item('c'), &item('c')->key), 0);
        EXPECT_EQ(order(list), before);
        EXPECT_EQ(list.cursor, cursor);
    }
}

TEST_F(ListTest, NewNodeIsUnlinked) {
    ListNode* node = list_node_new(item('a'));
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->data, item('a'));
    EXPECT_EQ(node->next, nullptr);
    EXPECT_EQ(node->prev, nullptr);
    std::free(node);  // nodes come from the C heap
}

}  // namespace
