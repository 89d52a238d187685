/*
 * Tests for KeyList: a default list is empty, not null and already at its end, a list built from a
 * UIntList yields its keys in order through a cursor, and copies share one list and cursor.
 */
#include "KaNuvSnf/KeyList.h"
#include <gtest/gtest.h>
#include "KaNuvSnf/KeyListImpl.h"
#include "KaNuvSnf/UIntList.h"

using KaNuvSnf::KeyList;
using KaNuvSnf::UIntList;

TEST(KeyListTest, NewListIsEmptyAtItsEndAndItsCurrentKeyIsZero) {
    KeyList keys;
    EXPECT_FALSE(keys.IsNull());
    EXPECT_EQ(keys.GetSize(), 0);
    EXPECT_TRUE(keys.IsAtEnd());
    EXPECT_EQ(keys.GetCurrentKey(), 0u);
    EXPECT_FALSE(keys.Next());
    // Reset reports success even when there is no key to rewind to.
    EXPECT_TRUE(keys.Reset());
}

TEST(KeyListTest, KeysComeInOrderAndTheCursorStopsAtTheEnd) {
    UIntList ids;
    ids.Add(3);
    ids.Add(8);
    ids.Add(21);
    KeyList keys(ids);
    EXPECT_EQ(keys.GetSize(), 3);
    EXPECT_EQ(keys.GetCurrentKey(), 3u);
    EXPECT_TRUE(keys.Next());
    EXPECT_EQ(keys.GetCurrentKey(), 8u);
    EXPECT_TRUE(keys.Next());
    // The cursor is on 21, the last key, so this step leaves the list and reports false.
    EXPECT_FALSE(keys.Next());
    EXPECT_TRUE(keys.IsAtEnd());
    EXPECT_EQ(keys.GetCurrentKey(), 0u);
    EXPECT_FALSE(keys.Next());
    EXPECT_TRUE(keys.Reset());
    EXPECT_EQ(keys.GetCurrentKey(), 3u);
}

TEST(KeyListTest, AddKeyPutsTheCursorOnTheFirstKeyOnlyAndCopiesShareTheList) {
    KeyList keys;
    keys->AddKey(5);
    keys->AddKey(6);
    EXPECT_EQ(keys.GetCurrentKey(), 5u);
    KeyList copy = keys;
    copy.Next();
    // Advancing the copy moved the original's cursor from 5 to 6, which shows the cursor is
    // shared.
    EXPECT_EQ(keys.GetCurrentKey(), 6u);
}
