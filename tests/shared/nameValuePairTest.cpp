/*
 * Builds small linked lists of name and value texts and checks how they are searched and how their
 * values are read as one number or as a list of ids. NameValuePairList owns a whole chain, while
 * appendNameValuePair works on a bare head pointer, so chains are built bare and then handed to an
 * owner. Null names, null values and empty texts are distinct cases with their own results.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "shared/src/log.h"
#include "shared/src/nameValuePair.h"

namespace {

NameValuePairList pairs(std::initializer_list<std::pair<const char*, const char*>> items) {
  NameValuePair* head = nullptr;
  // The address of head is passed because the first append, to an empty list, has to set it.
  for (const auto& item : items)
    appendNameValuePair(&head, makeNameValuePair(item.first, item.second));
  return NameValuePairList(head);
}

TEST(NameValuePairTest, MakeCopiesTextsAndAppendKeepsOrder) {
  char name[] = "fl";
  NameValuePairList list(makeNameValuePair(name, nullptr));
  // Changing the caller's buffer afterwards shows that the pair holds its own copy.
  name[0] = 'x';
  EXPECT_STREQ("fl", list->name);
  EXPECT_EQ(nullptr, list->value);
  // The owner gives up the chain while it is extended through the bare pointer, and takes it back
  // with reset.
  NameValuePair* head = list.release();
  appendNameValuePair(&head, makeNameValuePair("a", "1"));
  appendNameValuePair(&head, makeNameValuePair(nullptr, "2"));
  list.reset(head);
  EXPECT_STREQ("a", list->next->name);
  EXPECT_EQ(nullptr, list->next->next->name);
  EXPECT_STREQ("2", list->next->next->value);
  EXPECT_EQ(nullptr, list->next->next->next);
}

TEST(NameValuePairTest, LookupsMatchNamesExactlyAndReturnTheListsText) {
  // "Fl" stands before "fl" to catch a search that ignores case, and the second "fl" shows that
  // the first match wins.
  auto list = pairs({{"ts", "5"}, {"Fl", "1"}, {"fl", "2"}, {"fl", "3"}, {"empty", nullptr}});
  EXPECT_EQ(list->next->next, getPairForName("fl", list.get()));
  EXPECT_EQ(nullptr, getPairForName("f", list.get()));
  EXPECT_EQ(nullptr, getPairForName("fl", nullptr));
  char fallback[] = "none";
  EXPECT_EQ(list->next->next->value, getValueForName("fl", list.get(), fallback));
  EXPECT_EQ(fallback, getValueForName("missing", list.get(), fallback));
  // A name that is present with a null value gives null; the fallback is for missing names.
  EXPECT_EQ(nullptr, getValueForName("empty", list.get(), fallback));
}

TEST(NameValuePairTest, GetValueNumForNameGivesTheDefaultUnlessWhollyANumber) {
  // "huge" is all digits but does not fit an int, so it gets the default like "12x" and the empty
  // text.
  auto list = pairs({{"good", "42"},
                     {"neg", "-7"},
                     {"trail", "12x"},
                     {"blank", ""},
                     {"null", nullptr},
                     {"huge", "99999999999"}});
  static const struct {
    const char* name;
    int expected;
  } cases[] = {{"good", 42},  {"neg", -7},  {"missing", -1}, {"trail", -1},
               {"blank", -1}, {"null", -1}, {"huge", -1}};
  for (const auto& c : cases)
    EXPECT_EQ(c.expected, getValueNumForName(c.name, list.get(), -1)) << c.name;
}

// A closing 0 ends the returned array, so 0 cannot be an id and is dropped as bad, like -2. Empty
// items are skipped without a message. In " 4,5 " the leading space is accepted, but the trailing
// one spoils the 5.
TEST(NameValuePairTest, GetNumListForNameKeepsTheGoodIdsInOrder) {
  static const struct {
    const char* value;
    std::vector<int> expected;  // without the closing 0
    bool logged;
  } cases[] = {
      {"1,2,3", {1, 2, 3}, false},
      {"7", {7}, false},
      {"1,x,3", {1, 3}, true},
      {"0,-2,5", {5}, true},
      {"1,,2,", {1, 2}, false},
      {",", {}, false},
      {"", {}, false},
      {"abc", {}, true},
      {" 4,5 ", {4}, true},
      {"99999999999,6", {6}, true},
  };
  setLogToFile(0);
  for (const auto& c : cases) {
    auto list = pairs({{"fl", c.value}});
    testing::internal::CaptureStderr();
    int* ids = getNumListForName("fl", list.get());
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(nullptr, ids) << c.value;
    std::vector<int> got;
    for (int i = 0; ids[i] != 0; i++) got.push_back(ids[i]);
    // The array belongs to the caller, who releases it with free.
    free(ids);
    EXPECT_EQ(c.expected, got) << c.value;
    std::string message =
        std::string("Bad value found by getNumListForName in fl param: ") + c.value;
    EXPECT_EQ(c.logged, err.find(message) != std::string::npos) << c.value << ": " << err;
  }
  auto list = pairs({{"fl", nullptr}});
  // A null value or a missing name gives no array at all, unlike the empty text above, which gives
  // one holding just the closing 0.
  EXPECT_EQ(nullptr, getNumListForName("fl", list.get()));
  EXPECT_EQ(nullptr, getNumListForName("other", list.get()));
}

TEST(NameValuePairTest, CountChars) {
  EXPECT_EQ(2, countChars("1,2,3", ','));
  EXPECT_EQ(0, countChars("", ','));
  EXPECT_EQ(3, countChars(",,,", ','));
  EXPECT_EQ(0, countChars("abc", 'x'));
}

}  // namespace
