/*
 * Checks how per-key traffic rows are stored by minute, trimmed to their largest keys, merged into
 * hours and summed over a range. Tests write minutes through addWhoMinute, run one reducing step,
 * and compare the whole table as one string or the list that a range query returns. A row's time
 * is the end of its span, which decides the hour it merges into and the ranges that count it.
 */
#include <gtest/gtest.h>

#include <string>

#include "shared/src/configStore.h"
#include "shared/src/db.h"
#include "shared/src/sql.h"
#include "shared/src/time.h"
#include "shared/src/whoHistory.h"
#include "tests/support/testDb.h"

namespace {

class WhoHistoryTest : public testing::Test {
 protected:
  void SetUp() override {
    openDb();
    ASSERT_EQ(1, ensureWhoTable());
  }
  void TearDown() override { closeDb(); }
  // One row per key of the minute, key:down:up, bytes as given.
  void minute(int kind, int64_t ts, std::initializer_list<std::tuple<const char*, int, int>> rows) {
    WhoRow* list = nullptr;
    // Walking the rows backwards while prepending leaves the list in the order the test wrote
    // them.
    for (auto it = std::rbegin(rows); it != std::rend(rows); ++it) {
      WhoRow* row = allocWhoRow(std::get<0>(*it), nullptr, std::get<1>(*it), std::get<2>(*it));
      row->next = list;
      list = row;
    }
    ASSERT_EQ(1, addWhoMinute(kind, ts, list));
    // The list still belongs to the caller after addWhoMinute, so it is freed here.
    freeWhoRows(list);
  }
  std::string table() {
    // Within one span the largest down plus up comes first and ties go by key, so "(other)"
    // precedes "/a" when both total 3.
    return fixture.scalar(
        "SELECT group_concat(r, ' ') FROM (SELECT kind || ',' || ts || ',' || dr || ',' || key || "
        "',' || down || ',' || up AS r FROM who ORDER BY kind, ts, dr, down + up DESC, key)");
  }
  TestDb fixture;
};

// The two passes over minute 120 add up to /b 50, /a 22, /c 2 and /d 2 bytes. With two keys kept,
// /c and /d become (other) with 3 down and 1 up. Minute 180 is not before the limit and keeps its
// three keys. Among the hosts, two keys tie for second place and the lower one stays.
TEST_F(WhoHistoryTest, PassesAddUpAndEndedMinutesKeepTheirTopKeys) {
  minute(WHO_APP, 120, {{"/a", 10, 1}, {"/b", 50, 0}, {"/c", 1, 1}});
  minute(WHO_APP, 120, {{"/a", 10, 1}, {"/d", 2, 0}, {WHO_NOT_ATTRIBUTED_KEY, 7, 7}});
  minute(WHO_APP, 180, {{"/a", 1, 0}, {"/b", 1, 0}, {"/c", 1, 0}});
  minute(WHO_HOST, 120, {{"10.0.0.1", 5, 5}, {"10.0.0.2", 1, 0}, {"10.0.0.3", 1, 0}});
  // Minutes before 180 are trimmed to two keys; the special shares are no key of their own.
  ASSERT_EQ(1, trimWhoMinutes(WHO_APP, 0, 180, 2));
  ASSERT_EQ(1, trimWhoMinutes(WHO_HOST, 0, 180, 2));
  EXPECT_EQ(
      "1,120,60,/b,50,0 1,120,60,/a,20,2 1,120,60,(not attributed),7,7 1,120,60,(other),3,1 "
      "1,180,60,/a,1,0 1,180,60,/b,1,0 1,180,60,/c,1,0 "
      "2,120,60,10.0.0.1,5,5 2,120,60,(other),1,0 2,120,60,10.0.0.2,1,0",
      table());
  // Trimming again changes nothing.
  ASSERT_EQ(1, trimWhoMinutes(WHO_APP, 0, 180, 2));
  EXPECT_EQ("1,120,60,(other),3,1",
            fixture.scalar("SELECT kind || ',' || ts || ',' || dr || ',' || key || ',' || down || "
                           "',' || up FROM who WHERE key='(other)' AND kind=1"));
}

// The minute ending at 3600 still belongs to the first hour, so /u sums to 6 and 6 and takes the
// name of its later row. The minute at 3660 stays as it is.
TEST_F(WhoHistoryTest, WholeHoursOfMinutesMergeIntoTheirTopKeysUnderTheLatestName) {
  WhoRow* first = allocWhoRow("/u", "old", 5, 5);
  WhoRow* last = allocWhoRow("/u", "new", 1, 1);
  ASSERT_EQ(1, addWhoMinute(WHO_APP, 60, first));
  ASSERT_EQ(1, addWhoMinute(WHO_APP, 3600, last));
  freeWhoRows(first);
  freeWhoRows(last);
  minute(WHO_APP, 120, {{"/a", 3, 0}, {"/b", 2, 0}, {WHO_OTHER_KEY, 1, 0}});
  minute(WHO_APP, 3660, {{"/a", 9, 9}});  // of the next hour, which is not over at keepTs
  ASSERT_EQ(1, compressWhoMinutes(3660, 2));
  // /b joins the other share; /a stays, as the hour's second key.
  EXPECT_EQ("1,3600,3600,/u,6,6 1,3600,3600,(other),3,0 1,3600,3600,/a,3,0 1,3660,60,/a,9,9",
            table());
  EXPECT_EQ("new", fixture.scalar("SELECT name FROM who WHERE key='/u'"));
}

TEST_F(WhoHistoryTest, TheCompressorMergesTheMinutesWithTheSamples) {
  long long now = getTime();
  setConfigIntValue("cap.keep_min_limit", 7200);
  setConfigIntValue("cap.top_items", 1);
  setupDb();
  const int64_t old = now - now % 3600 - 7200;  // an hour that ended over two hours ago
  minute(WHO_HOST, old - 60, {{"::1", 1, 2}, {"::2", 3, 4}});
  minute(WHO_HOST, old, {{"::1", 10, 0}});
  minute(WHO_HOST, whoMinuteOf(now), {{"::1", 1, 1}});
  // With one top item, ::1 keeps 10 + 1 down and 0 + 2 up, while ::2 turns into the other share.
  // The current minute is too recent to merge.
  EXPECT_EQ(1, compressDb());
  EXPECT_EQ("2," + std::to_string(old) + ",3600,::1,11,2 2," + std::to_string(old) +
                ",3600,(other),3,4 2," + std::to_string(whoMinuteOf(now)) + ",60,::1,1,1",
            table());
}

// A range leaves out its start and includes its end: from 120 to 240, the rows at 120 are missing,
// so /a counts 10 instead of 11.
TEST_F(WhoHistoryTest, RangeSumsPerKeyLargestFirst) {
  minute(WHO_APP, 120, {{"/a", 1, 1}, {"/b", 5, 0}});
  minute(WHO_APP, 180, {{"/a", 10, 0}, {WHO_OTHER_KEY, 1, 0}});
  minute(WHO_APP, 240, {{"/b", 100, 0}});
  minute(WHO_HOST, 180, {{"::1", 1000, 0}});
  auto listed = [](WhoRow* rows) {
    std::string out;
    for (WhoRow* r = rows; r; r = r->next)
      out +=
          std::string(r->key) + ":" + std::to_string(r->down) + ":" + std::to_string(r->up) + " ";
    freeWhoRows(rows);
    return out;
  };
  int ok = 0;
  EXPECT_EQ("/a:11:1 /b:5:0 (other):1:0 ", listed(sumWhoRange(WHO_APP, 60, 180, &ok)));
  EXPECT_EQ(1, ok);
  EXPECT_EQ("/b:100:0 /a:10:0 (other):1:0 ", listed(sumWhoRange(WHO_APP, 120, 240, &ok)));
  EXPECT_EQ("", listed(sumWhoRange(WHO_APP, 240, 300, &ok)));
  ASSERT_EQ(1, executeSql("DROP TABLE who", nullptr));
  EXPECT_EQ("", listed(sumWhoRange(WHO_APP, 0, 300, &ok)));
  EXPECT_EQ(1, ok);  // an older file without the table has no history yet
}

}  // namespace
