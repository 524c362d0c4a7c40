#include <gtest/gtest.h>

#include <string>

#include "shared/src/filter.h"
#include "shared/src/log.h"

namespace {

// The four stock filters of this computer and two of a synchronised host.
class FilterListTest : public testing::Test {
 protected:
  void SetUp() override {
    Filter* head = nullptr;
    appendFilter(&head, allocFilter(1, "Internet Download", "dl", "dst host {adapter}", nullptr));
    appendFilter(&head, allocFilter(2, "Internet Upload", "ul", "src host {adapter}", nullptr));
    appendFilter(&head, allocFilter(3, "Download", "idl",
                                    "dst host {adapter} and not src net {lan}", nullptr));
    appendFilter(&head, allocFilter(4, "Upload", "iul", nullptr, nullptr));
    appendFilter(&head, allocFilter(5, "Remote Download", "dl", "x", "laptop"));
    appendFilter(&head, allocFilter(6, nullptr, nullptr, nullptr, "laptop"));
    list.reset(head);
  }
  FilterList list;
};

TEST(FilterTest, AllocCopiesEveryText) {
  char desc[] = "desc", name[] = "dl", expr[] = "ip", host[] = "pc";
  FilterList f(allocFilter(9, desc, name, expr, host));
  desc[0] = name[0] = expr[0] = host[0] = 'X';
  EXPECT_EQ(9, f->id);
  EXPECT_STREQ("desc", f->desc);
  EXPECT_STREQ("dl", f->name);
  EXPECT_STREQ("ip", f->expr);
  EXPECT_STREQ("pc", f->host);
  EXPECT_EQ(nullptr, f->next);

  FilterList empty(allocFilter(0, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(nullptr, empty->desc);
  EXPECT_EQ(nullptr, empty->name);
  EXPECT_EQ(nullptr, empty->expr);
  EXPECT_EQ(nullptr, empty->host);
}

TEST_F(FilterListTest, CopyFilterCopiesOneRecordOnly) {
  FilterList copy(copyFilter(list.get()));
  EXPECT_EQ(nullptr, copy->next);
  EXPECT_EQ(1, copy->id);
  EXPECT_STREQ("Internet Download", copy->desc);
  EXPECT_NE(list->desc, copy->desc);
  EXPECT_EQ(nullptr, copy->host);
}

TEST_F(FilterListTest, GetFilterFromIdFindsTheFirstMatch) {
  EXPECT_EQ(list->next->next, getFilterFromId(list.get(), 3));
  EXPECT_EQ(nullptr, getFilterFromId(list.get(), 7));
  EXPECT_EQ(nullptr, getFilterFromId(nullptr, 1));
}

TEST(FilterTest, HasNameAndHostMatchNullOnlyToNull) {
  FilterList named(allocFilter(1, nullptr, "dl", nullptr, "pc"));
  FilterList unnamed(allocFilter(2, nullptr, nullptr, nullptr, nullptr));
  static const struct {
    const char* text;
    int named;
    int unnamed;
  } nameCases[] = {{"dl", 1, 0}, {"DL", 0, 0}, {"d", 0, 0}, {"dlx", 0, 0}, {"", 0, 0}};
  for (const auto& c : nameCases) {
    EXPECT_EQ(c.named, filterHasName(named.get(), c.text)) << c.text;
    EXPECT_EQ(c.unnamed, filterHasName(unnamed.get(), c.text)) << c.text;
  }
  EXPECT_EQ(0, filterHasName(named.get(), nullptr));
  EXPECT_EQ(1, filterHasName(unnamed.get(), nullptr));
  EXPECT_EQ(1, filterHasHost(named.get(), "pc"));
  EXPECT_EQ(0, filterHasHost(named.get(), "PC"));
  EXPECT_EQ(0, filterHasHost(named.get(), nullptr));
  EXPECT_EQ(1, filterHasHost(unnamed.get(), nullptr));
  EXPECT_EQ(0, filterHasHost(unnamed.get(), "pc"));
}

TEST_F(FilterListTest, GetFilterFromNameNeedsMatchingHost) {
  Filter* remote = list->next->next->next->next;
  static const struct {
    const char* name;
    const char* host;
    int expectedId;  // 0: not found
  } cases[] = {
      {"dl", nullptr, 1},  {"dl", "laptop", 5},    {"DL", nullptr, 0},    {"dl", "desktop", 0},
      {"ul", "laptop", 0}, {nullptr, "laptop", 6}, {nullptr, nullptr, 0},
  };
  for (const auto& c : cases) {
    Filter* found = getFilterFromName(list.get(), c.name, c.host);
    EXPECT_EQ(c.expectedId, found ? found->id : 0)
        << (c.name ? c.name : "null") << "@" << (c.host ? c.host : "null");
  }
  EXPECT_EQ(remote, getFilterFromName(list.get(), "dl", "laptop"));
}

TEST_F(FilterListTest, FailedLookupsLogAtDebugLevel) {
  setLogToFile(0);
  int oldLevel = getLogLevel();
  setLogLevel(LOG_DEBUG);
  testing::internal::CaptureStdout();
  getFilterFromName(list.get(), "xx", nullptr);
  getFilterFromId(list.get(), 42);
  std::string out = testing::internal::GetCapturedStdout();
  setLogLevel(oldLevel);
  EXPECT_NE(
      std::string::npos,
      out.find(
          "getFilterFromName() called with name=xx, host=(null) but this filter does not exist"))
      << out;
  EXPECT_NE(std::string::npos,
            out.find("getFilterFromId() called with id=42, but this filter does not exist"))
      << out;
}

TEST_F(FilterListTest, MaxWidthsSkipNullTexts) {
  EXPECT_EQ(3, getMaxFilterNameWidth(list.get()));
  EXPECT_EQ(17, getMaxFilterDescWidth(list.get()));
  EXPECT_EQ(0, getMaxFilterNameWidth(nullptr));
  EXPECT_EQ(0, getMaxFilterDescWidth(nullptr));
}

TEST(FilterTest, NameValidity) {
  static const struct {
    const char* text;
    int valid;
  } cases[] = {
      {"dl", 1},
      {"aZ09bY", 1},
      {"a", 1},
      {"abcdefghijklmnop", 1},
      {"abcdefghijklmnopq", 0},
      {"", 0},
      {"a b", 0},
      {"a_b", 0},
      {"a-b", 0},
      {"caf\xc3\xa9", 0},
      {"\xe9t\xe9", 0},
      {"dl\n", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.valid, filterNameIsValid(c.text)) << c.text;
  EXPECT_EQ(0, filterNameIsValid(nullptr));
}

TEST(FilterTest, DescValidity) {
  static const struct {
    std::string text;
    int valid;
  } cases[] = {
      {"", 0},
      {"x", 1},
      {"Any text: \xc3\xa9, _ - \xf0\x9f\x93\xb6", 1},
      {std::string(64, 'd'), 1},
      {std::string(65, 'd'), 0},
      // Text the XHTML pages, the feed, JSON or a terminal could not take.
      {"Latin-1 \xe9", 0},
      {"stray \xff byte", 0},
      {"cut \xc3", 0},
      {"overlong \xc0\xaf", 0},
      {"surrogate \xed\xa0\x80", 0},
      {"past U+10FFFF \xf4\x90\x80\x80", 0},
      {"noncharacter \xef\xbf\xbe", 0},
      {"noncharacter \xef\xbf\xbf", 0},
      {"escape \x1b]0;TITLE\x07", 0},
      {"tab\there", 0},
      {"delete \x7f", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.valid, filterDescIsValid(c.text.c_str())) << c.text;
  EXPECT_EQ(0, filterDescIsValid(nullptr));
}

}  // namespace
