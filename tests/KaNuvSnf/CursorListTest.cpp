/*
 * Tests the cursor lists UIntList, StringList and CharArrayList. A new list sits at its end. The
 * first Add puts the cursor on its value and later Adds leave it there. Next moves the cursor on
 * and stays at the end, and Reset goes back to the first value. The tests also check that Add and
 * copies keep values of their own, that AppendAll adds values in order even onto the same list,
 * and that a million-entry list is freed without running the stack out.
 */
#include <gtest/gtest.h>
#include <string>
#include "KaNuvSnf/CharArrayList.h"
#include "KaNuvSnf/StringList.h"
#include "KaNuvSnf/UIntList.h"
#include "support/MessageNumber.h"

namespace {

using KaNuvSnf::CharArrayList;
using KaNuvSnf::StringList;
using KaNuvSnf::UIntList;

// Expects GetCurrent at the end to throw catalog message 149 as a warning whose formatted text
// starts with `where` and a colon; FAIL marks the test failed when nothing is thrown.
template <class List>
void ExpectAtEndThrows149(const List& list, const char* where) {
    try {
        list.GetCurrent();
        FAIL() << where;
    } catch (const KaPaxMsg::Exception_t& e) {
        EXPECT_EQ(KaNuvTest::MessageNumber(e), 149);
        EXPECT_EQ(e.GetMessageList().Get(0).GetSeverity(), KaPaxMsg::Severity_t::Warning);
        // rfind with start 0 can only match at position 0, so comparing to 0 is a prefix test.
        EXPECT_EQ(e.GetMessageList().Format().Std().rfind(std::string(where) + ":", 0), 0u)
            << e.GetMessageList().Format().Std();
    }
}

TEST(CursorListTest, ANewListIsAtItsEnd) {
    UIntList u;
    StringList s;
    CharArrayList c;
    EXPECT_TRUE(u.IsAtEnd());
    EXPECT_EQ(u.GetCount(), 0);
    EXPECT_FALSE(u.Next());
    ExpectAtEndThrows149(u, "UIntList::GetCurrent(void)");
    ExpectAtEndThrows149(s, "StringList::GetCurrent(void)");
    ExpectAtEndThrows149(c, "CharArrayList::GetCurrent(void)");
}

TEST(CursorListTest, TheFirstAddPutsTheCursorOnItAndLaterAddsLeaveIt) {
    StringList list;
    list.Add(KaPaxStr::String_t("a"));
    EXPECT_FALSE(list.IsAtEnd());
    EXPECT_EQ(list.GetCurrent().Std(), "a");
    list.Add(KaPaxStr::String_t("b"));
    list.Add(KaPaxStr::String_t("c"));
    EXPECT_EQ(list.GetCurrent().Std(), "a");
    EXPECT_EQ(list.GetCount(), 3);
    EXPECT_TRUE(list.Next());
    EXPECT_EQ(list.GetCurrent().Std(), "b");
    // The cursor moves to "c", the last value, so Next still answers true; the following call is
    // what leaves the list.
    EXPECT_TRUE(list.Next());
    EXPECT_FALSE(list.Next());  // off the last value
    EXPECT_TRUE(list.IsAtEnd());
    EXPECT_FALSE(list.Next());  // stays at the end
    EXPECT_TRUE(list.IsAtEnd());
    list.Reset();
    EXPECT_EQ(list.GetCurrent().Std(), "a");
}

TEST(CursorListTest, AddCopiesTheValue) {
    CharArrayList list;
    KaPaxArray::CharArray_t key("k1");
    list.Add(key);
    key = KaPaxArray::CharArray_t("zz");
    EXPECT_STREQ(list.GetCurrent().GetData(), "k1");
}

TEST(CursorListTest, AppendAllAddsTheOtherValuesInOrderAfterItsOwn) {
    UIntList two;
    two.Add(1);
    two.Add(2);
    UIntList three;
    three.Add(3);
    three.Add(4);
    three.Add(5);
    two.AppendAll(three);
    EXPECT_EQ(two.GetCount(), 5);
    two.Reset();
    // The for's increment calls Next after each check, so after checking 5 the cursor is past the
    // end.
    for (unsigned int want = 1; want <= 5; ++want, two.Next()) EXPECT_EQ(two.GetCurrent(), want);
    EXPECT_TRUE(two.IsAtEnd());
    EXPECT_EQ(three.GetCount(), 3);
    // The count goes from 3 to 6, so only the three values held when the call began are appended.
    three.AppendAll(three);
    EXPECT_EQ(three.GetCount(), 6);
}

TEST(CursorListTest, ACopyHasTheSameValuesAndAListOfItsOwn) {
    UIntList list;
    for (unsigned int i = 0; i < 4; ++i) list.Add(i * 10);
    UIntList copy(list);
    list.Add(99);
    EXPECT_EQ(copy.GetCount(), 4);
    copy.Reset();
    for (unsigned int i = 0; i < 4; ++i, copy.Next()) EXPECT_EQ(copy.GetCurrent(), i * 10);
    UIntList assigned;
    assigned.Add(7);
    // Assignment replaces the single 7 with list's five values (0, 10, 20, 30, 99).
    assigned = list;
    EXPECT_EQ(assigned.GetCount(), 5);
}

TEST(CursorListTest, ALongListIsFreedWithoutRunningTheStackOut) {
    UIntList list;
    for (unsigned int i = 0; i < 1000000; ++i) list.Add(i);
    EXPECT_EQ(list.GetCount(), 1000000);
}

}  // namespace
