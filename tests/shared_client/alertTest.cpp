/*
 * Checks the text form of date patterns and the basic handling of alerts. A pattern part is parsed
 * from text into a linked list of items, where a null list stands for "*", and printing it gives a
 * canonical text that can be compared. Refused texts also end up as null, so the tests read stderr
 * to tell which refusals are logged.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "shared_client/src/alert.h"

namespace {

// The printed form of what the text parses to; an absent part prints "*".
std::string roundTrip(const char* text) {
  // A null part is passed on to the printer on purpose, which turns it into "*". Both the part and
  // the printed text are owned here and freed after the copy.
  DateCriteriaPart* part = makeDateCriteriaPart(text);
  char* printed = dateCriteriaPartToText(part);
  std::string result = printed;
  free(printed);
  freeDateCriteriaPart(part);
  return result;
}

std::string itemsFrom(int first, int last) {
  std::string text;
  for (int v = first; v <= last; v++) text += (v == first ? "" : ",") + std::to_string(v);
  return text;
}

}  // namespace

// One bad item refuses the whole text, as in "1,x", while empty items between commas are skipped.
// A leading blank is accepted but a trailing one is not, and a range of one value such as "1-1"
// prints as the single value.
TEST(AlertTest, PartTextsParseToTheirCanonicalForm) {
  static const struct {
    const char* text;
    const char* printed;
    const char* log;  // the message on stderr, "" for none
  } cases[] = {
      {"*", "*", ""},
      {"", "*", ""},
      {",", "*", ""},
      {"  ", "*", ""},
      {"5-3", "*", ""},
      {"3-", "*", ""},
      {"1,x", "*", ""},
      {"2--1", "*", ""},
      {"7 ", "*", ""},
      {"-", "*", "makeDateCriteriaPart argument was invalid relative part: -\r\n"},
      {"--1", "*", "makeDateCriteriaPart argument was invalid relative part: --1\r\n"},
      {"-0", "-0", ""},
      {"-12", "-12", ""},
      {" 7", "7", ""},
      {"1-1,3", "1,3", ""},
      {",1,,2,", "1,2", ""},
      {"9-12,14,18-23", "9-12,14,18-23", ""},
      {"0,6", "0,6", ""},
      {"13", "13", ""},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.printed, roundTrip(c.text)) << c.text;
    EXPECT_EQ(c.log, testing::internal::GetCapturedStderr()) << c.text;
  }
}

// A relative item keeps its count as a positive start with end 0. An absolute item has both ends
// set, so a single 14 is stored as 14 to 14.
TEST(AlertTest, RelativeItemsHoldTheirCount) {
  DateCriteriaPart* part = makeDateCriteriaPart("-12");
  ASSERT_NE(nullptr, part);
  EXPECT_EQ(1, part->relative);
  EXPECT_EQ(12, part->start);
  EXPECT_EQ(0, part->end);
  EXPECT_EQ(nullptr, part->next);
  freeDateCriteriaPart(part);

  part = makeDateCriteriaPart("9-12,14");
  ASSERT_NE(nullptr, part);
  EXPECT_EQ(0, part->relative);
  EXPECT_EQ(9, part->start);
  EXPECT_EQ(12, part->end);
  ASSERT_NE(nullptr, part->next);
  EXPECT_EQ(14, part->next->start);
  EXPECT_EQ(14, part->next->end);
  freeDateCriteriaPart(part);
}

TEST(AlertTest, TextsAboveTwoHundredFiftySixCharactersAreRefused) {
  // 255 blanks and one digit make 256 characters, the longest text accepted; one more blank makes
  // 257.
  std::string longest = std::string(255, ' ') + "7";
  EXPECT_EQ("7", roundTrip(longest.c_str()));

  std::string tooLong = std::string(256, ' ') + "7";
  testing::internal::CaptureStderr();
  EXPECT_EQ("*", roundTrip(tooLong.c_str()));
  EXPECT_EQ("makeDateCriteriaPart argument length was too big at 257 chars: " + tooLong + "\r\n",
            testing::internal::GetCapturedStderr());

  testing::internal::CaptureStderr();
  EXPECT_EQ(nullptr, makeDateCriteriaPart(nullptr));
  EXPECT_EQ("makeDateCriteriaPart argument was NULL\r\n", testing::internal::GetCapturedStderr());
}

TEST(AlertTest, PrintingStopsOnceTheTextReachesTwoHundredTwentyFourCharacters) {
  // 45 items of four digits fill 224 characters; a 46th is not printed.
  std::string kept = itemsFrom(1000, 1044);
  ASSERT_EQ(224u, kept.size());
  EXPECT_EQ(kept, roundTrip(kept.c_str()));
  testing::internal::CaptureStderr();
  // All 46 items take 229 characters, which is within the parser's limit, so the last item is lost
  // in printing and not in parsing.
  EXPECT_EQ(kept, roundTrip(itemsFrom(1000, 1045).c_str()));
  EXPECT_EQ("DateCriteriaPart contents too large for text buffer of 256 chars, text so far is " +
                kept + "\r\n",
            testing::internal::GetCapturedStderr());
}

TEST(AlertTest, PatternsParseTheirFivePartsInOrder) {
  DateCriteria* c = makeDateCriteria("2025", "1-3", "*", "0,6", "-2");
  ASSERT_NE(nullptr, c->yr);
  EXPECT_EQ(2025, c->yr->start);
  ASSERT_NE(nullptr, c->mn);
  EXPECT_EQ(3, c->mn->end);
  EXPECT_EQ(nullptr, c->dy);
  ASSERT_NE(nullptr, c->wk->next);
  EXPECT_EQ(6, c->wk->next->start);
  EXPECT_EQ(1, c->hr->relative);
  EXPECT_EQ(nullptr, c->next);
  // A pattern of five "*" is still an element of the list, though all its parts are null.
  appendDateCriteria(&c, makeDateCriteria("*", "*", "*", "*", "*"));
  ASSERT_NE(nullptr, c->next);
  EXPECT_EQ(nullptr, c->next->yr);
  freeDateCriteria(c);
}

TEST(AlertTest, NamesAreStoredTrimmed) {
  Alert* list = nullptr;
  Alert* alert = allocAlert();
  EXPECT_EQ(0, alert->id);
  EXPECT_EQ(nullptr, alert->name);
  EXPECT_EQ(0u, alert->amount);
  setAlertName(alert, "  Monthly cap \t");
  EXPECT_STREQ("Monthly cap", alert->name);
  setAlertName(alert, nullptr);
  EXPECT_EQ(nullptr, alert->name);
  // Appending to an empty list makes the alert its head, which is why the address of the list
  // pointer is passed.
  appendAlert(&list, alert);
  Alert* second = allocAlert();
  second->bound = makeDateCriteria("*", "*", "1", "*", "0");
  appendAlert(&list, second);
  EXPECT_EQ(alert, list);
  EXPECT_EQ(second, list->next);
  freeAlert(list);
}
