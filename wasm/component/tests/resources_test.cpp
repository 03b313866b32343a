/*
 * Exercises the two tables behind resources: one stores typed host records under a representation
 * number, the other holds handles that pair a resource type with such a number. Both report misuse
 * through error results, and the tests pin the messages.
 */
#include "wasm/component/resources.h"

#include <gtest/gtest.h>

#include <string>

using namespace wasm::component;

namespace {
struct Stream {
    std::string thread;
};
struct Other {
    int n = 0;
};
}  // namespace

TEST(ResourceTable, PushGetAndDeleteTypedRecords) {
    ResourceTable table;
    auto a = table.push(Stream{"t1"});
    auto b = table.push(Other{3});
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->rep, b->rep);

    // The result points at the stored record, so the change made through it shows in the next get.
    auto got = table.get(*a);
    ASSERT_TRUE(got);
    (*got)->thread = "changed";
    EXPECT_EQ((*table.get(*a))->thread, "changed");

    // The same representation read as another record type.
    auto wrong = table.get(Resource<Other>{a->rep});
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message, "resource is of another type");
    // A refused remove leaves the record in place; the correctly typed remove below still
    // succeeds.
    EXPECT_EQ(table.remove(Resource<Other>{a->rep}).error().message, "resource is of another type");

    auto removed = table.remove(*a);
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->thread, "changed");
    EXPECT_EQ(table.get(*a).error().message, "resource not present");
    EXPECT_EQ(table.remove(*a).error().message, "resource not present");
    EXPECT_EQ(table.get(Resource<Stream>{9999}).error().message, "resource not present");

    // A freed representation is handed out again.
    auto c = table.push(Stream{"t2"});
    ASSERT_TRUE(c);
    // A representation therefore identifies a record only until that record is removed.
    EXPECT_EQ(c->rep, a->rep);
    EXPECT_EQ(table.size(), 2u);
}

TEST(ResourceTable, FailsWhenNoRepresentationIsFree) {
    ResourceTable table;
    table.set_capacity(2);
    ASSERT_TRUE(table.push(Other{}));
    ASSERT_TRUE(table.push(Other{}));
    auto full = table.push(Other{});
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().message, "resource table has no free keys");
}

TEST(HandleTable, OwnAndBorrowHandles) {
    HandleTable handles;
    // Type 7, representation 100, an own handle, no lends.
    auto own = handles.insert({7, 100, true, 0});
    ASSERT_TRUE(own);
    // Index 0 is not handed out, and looking it up fails as not present.
    EXPECT_NE(*own, 0u);
    EXPECT_EQ(handles.get(0, 7).error().message, "resource not present");
    EXPECT_EQ(handles.get(*own, 8).error().message, "resource is of another type");

    // An own handle that is lent out cannot be removed.
    (*handles.get(*own, 7))->lends = 1;
    // The refusal keeps the handle, so it can be removed once lends is back to 0.
    EXPECT_EQ(handles.remove(*own, 7).error().message, "cannot remove owned resource while borrowed");
    (*handles.get(*own, 7))->lends = 0;
    auto h = handles.remove(*own, 7);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->rep, 100u);
    EXPECT_EQ(handles.size(), 0u);
    EXPECT_EQ(handles.remove(*own, 7).error().message, "resource not present");
}
