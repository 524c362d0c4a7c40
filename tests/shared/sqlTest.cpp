/*
 * Checks how samples are written and how the compressor merges rows of 1 second into minutes and
 * rows of 60 seconds into hours, one row per filter. A case sets the two cutoffs with limits,
 * fills the table with rows, runs compressDb or compressDbStep and compares the table as text.
 * Times are small numbers near 0, so bucket ends are easy to see: a minute covers 61 to 120 and is
 * stored with ts 120.
 */
#include <gtest/gtest.h>

#include <string>

#include "shared/src/configStore.h"
#include "shared/src/db.h"
#include "shared/src/sql.h"
#include "shared/src/time.h"
#include "tests/support/testDb.h"

namespace {

// The clock cannot be set, so each case picks the keep limit that puts now - keep where the
// case needs it.
class CompressTest : public testing::Test {
 protected:
  // The fixture member is built before SetUp and destroyed after TearDown, so the test database is
  // there for as long as it is open.
  void SetUp() override { openDb(); }
  void TearDown() override { closeDb(); }
  // A keep limit of now - 300 makes now - keep come out at 300: buckets that end later stay as
  // they are. A cutoff of 0 switches a stage off for rows with positive times.
  void limits(int secCutoff, int minCutoff) {
    long long now = getTime();
    setConfigIntValue("cap.keep_sec_limit", static_cast<int>(now - secCutoff));
    setConfigIntValue("cap.keep_min_limit", static_cast<int>(now - minCutoff));
    setupDb();
  }
  // Adds a row every dr seconds from the first time to the last, both included when the span is a
  // multiple of dr: 61 to 120 by 1 gives 60 rows. The table's columns go ts, dr, vl, fl, so the
  // last two arguments change places.
  void rows(int from, int to, int dr, int fl, int vl) {
    std::string sql = "WITH RECURSIVE s(t) AS (SELECT " + std::to_string(from) +
                      " UNION ALL SELECT t + " + std::to_string(dr) + " FROM s WHERE t < " +
                      std::to_string(to) + ") INSERT INTO data SELECT t, " + std::to_string(dr) +
                      ", " + std::to_string(vl) + ", " + std::to_string(fl) + " FROM s";
    ASSERT_EQ(1, fixture.exec(sql));
  }
  // Gives each row as ts,dr,vl,fl, sorted and joined by spaces; an empty table gives an empty
  // text.
  std::string table() {
    return fixture.scalar(
        "SELECT group_concat(r, ' ') FROM (SELECT ts || ',' || dr || ',' || vl || ',' || fl AS r "
        "FROM data ORDER BY ts, fl, dr)");
  }
  TestDb fixture;
};

TEST_F(CompressTest, EmptyTableCompressesToNothing) {
  limits(300, 300);
  EXPECT_EQ(1, compressDb());
  EXPECT_EQ("", table());
}

TEST_F(CompressTest, SecondRowsOfAMinuteBecomeOneRowPerFilter) {
  limits(300, 0);
  rows(61, 120, 1, 1, 10);
  rows(61, 120, 1, 2, 3);
  EXPECT_EQ(1, compressDb());
  // 60 rows of 10 bytes make 600 and 60 rows of 3 make 180, with the filters kept apart.
  EXPECT_EQ("120,60,600,1 120,60,180,2", table());
}

// A row's ts ends its second, so the oldest row on a boundary closes the minute before it,
// alone, and no minute row holds more than its 60 seconds.
TEST_F(CompressTest, RowOnABoundaryStaysInTheMinuteItEnds) {
  limits(300, 0);
  rows(120, 180, 1, 1, 1);
  EXPECT_EQ(1, compressDb());
  // Of the 61 rows, the one at 120 becomes a minute row with its single byte, and those from 121
  // to 180 make the 60.
  EXPECT_EQ("120,60,1,1 180,60,60,1", table());
}

TEST_F(CompressTest, RecentRowsStayUntouched) {
  limits(150, 0);  // the minute ending at 180 has passed, but not 180 seconds ago
  rows(61, 180, 1, 1, 1);
  EXPECT_EQ(1, compressDb());
  EXPECT_EQ("120,60,60,1", table().substr(0, 11));
  EXPECT_EQ("60", fixture.scalar("SELECT COUNT(*) FROM data WHERE dr=1 AND ts>120"));
}

TEST_F(CompressTest, MinuteRowsOfAnHourBecomeOneHourRow) {
  const int h = 7200;
  limits(0, h + 3600);
  rows(h, h + 3600, 60, 1, 2);
  EXPECT_EQ(1, compressDb());
  // The same rule one stage up: the row at 7200 closes the hour before alone with 2 bytes, and the
  // other 60 rows add up to 120.
  EXPECT_EQ("7200,3600,2,1 10800,3600,120,1", table());
}

TEST_F(CompressTest, AFailedStageLeavesTheTableAsItWas) {
  limits(300, 0);
  rows(61, 180, 1, 1, 5);
  // The trigger lets the deletes of the minute ending at 120 through and fails those of the next
  // one, so an unchanged table shows that neither merge was kept.
  ASSERT_EQ(1, fixture.exec("CREATE TRIGGER failMerge BEFORE DELETE ON data WHEN old.ts > 120 "
                            "BEGIN SELECT RAISE(ABORT, 'forced'); END"));
  std::string before = table();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(0, compressDb());
  testing::internal::GetCapturedStdout();
  std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, errors.find("Failed to delete compressed rows for ts=180 dr=1"));
  EXPECT_EQ(before, table());
}

// Rows no capture or peer should have written: the compressor leaves each as it is and merges
// the good rows around it through both stages.
TEST_F(CompressTest, ImpossibleRowsAreLeftAloneAndReportedOnce) {
  // Times of zero or below, down to the smallest 32-bit number, and negative byte counts. The rows
  // at 90 lie inside the good minute, where a careless sum would take them in.
  static const struct {
    const char* row;
  } cases[] = {{"-5,1,1,1"}, {"0,1,1,1"}, {"-2147483648,60,1,1"}, {"90,1,-1,1"}, {"90,60,-7,2"}};
  for (const auto& c : cases) {
    ASSERT_EQ(1, fixture.exec("DELETE FROM data"));
    // With both cutoffs at 7500, one call takes the seconds to a minute row and on to the hour row
    // at 3600, and the minutes to the hour row at 7200.
    limits(7500, 7500);
    rows(61, 120, 1, 1, 10);
    rows(3660, 7200, 60, 2, 1);
    ASSERT_EQ(1, fixture.exec(std::string("INSERT INTO data VALUES (") + c.row + ")"));
    testing::internal::CaptureStderr();
    EXPECT_EQ(1, compressDb()) << c.row;
    std::string errors = testing::internal::GetCapturedStderr();
    std::string bad = c.row;
    // The query below joins the columns with spaces, so the expected text gets spaces for its
    // commas.
    for (char& ch : bad) ch = ch == ',' ? ' ' : ch;
    EXPECT_EQ("1", fixture.scalar("SELECT COUNT(*) FROM data WHERE ts || ' ' || dr || ' ' || vl || "
                                  "' ' || fl = '" +
                                  bad + "'"))
        << c.row;
    EXPECT_EQ("600", fixture.scalar("SELECT vl FROM data WHERE ts=3600 AND dr=3600 AND fl=1"))
        << c.row;
    EXPECT_EQ("60", fixture.scalar("SELECT vl FROM data WHERE ts=7200 AND dr=3600 AND fl=2"))
        << c.row;
    EXPECT_EQ(std::string::npos, errors.find("getMinTs")) << errors;
  }
}

TEST_F(CompressTest, ImpossibleRowsAreReportedOnceAProcess) {
  limits(300, 0);
  rows(61, 120, 1, 1, 10);
  ASSERT_EQ(1, fixture.exec("INSERT INTO data VALUES (0, 1, 5, 1), (-60, 60, 5, 1)"));
  // The pattern is anchored at both ends, so a second report from the second call would fail it.
  // The 2 counts one bad row of each length.
  EXPECT_EXIT(
      {
        compressDb();
        compressDb();
        exit(0);
      },
      testing::ExitedWithCode(0),
      "^Compression leaves 2 rows of length 1 or 60 as they are: their time is not after 1970 or "
      "their byte count is negative\r\n$");
}

TEST_F(CompressTest, SumsStopAtTheLargestCountInsteadOfFailing) {
  limits(300, 0);
  // Two of the largest signed 64-bit numbers overflow SQLite's SUM, which would fail the whole
  // statement; the merged row holds the largest count instead, and filter 2 is merged as usual.
  ASSERT_EQ(1, fixture.exec("INSERT INTO data VALUES (61, 1, 9223372036854775807, 1), "
                            "(62, 1, 9223372036854775807, 1), (63, 1, 1, 2)"));
  EXPECT_EQ(1, compressDb());
  EXPECT_EQ("120,60,9223372036854775807,1 120,60,1,2", table());
}

// Each step commits on its own: a kill between steps keeps the merged buckets, and another
// program can take the write lock between them.
TEST_F(CompressTest, StepsMergeTheOldestBucketsFirstAndCommitEach) {
  limits(300, 0);
  rows(1, 240, 1, 1, 1);
  int more = 0;
  // Of the 240 rows in four minutes, the first step merges 1 to 60 and leaves 180 rows of a
  // second.
  EXPECT_EQ(1, compressDbStep(0, &more));
  EXPECT_EQ(1, more);
  EXPECT_EQ("60", fixture.scalar("SELECT vl FROM data WHERE ts=60 AND dr=60"));
  EXPECT_EQ("180", fixture.scalar("SELECT COUNT(*) FROM data WHERE dr=1"));
  for (int i = 0; i < 3; i++) EXPECT_EQ(1, compressDbStep(0, &more));
  // The fourth step merges the last minute and already says that nothing is left, so no empty
  // fifth step is needed.
  EXPECT_EQ(0, more);
  EXPECT_EQ("60,60,60,1 120,60,60,1 180,60,60,1 240,60,60,1", table());
}

TEST(SampleWriterTest, UpdateDbWritesTheGivenLength) {
  TestDb fixture;
  openDb();
  Data* list = nullptr;
  for (int i = 1; i <= 3; i++) {
    Data* d = allocData();
    d->ts = 1000 + i;
    // Above 32 bits, so a count cut on its way to the database would show in the sum.
    d->vl = 5000000000ULL + i;
    d->fl = 1;
    appendData(&list, d);
  }
  // The length comes from the first argument, as dr is not set in the samples. An empty list
  // counts as success, and the list still belongs to the caller afterwards.
  EXPECT_EQ(1, updateDb(1, list));
  EXPECT_EQ(1, updateDb(1, nullptr));
  freeData(list);
  closeDb();
  EXPECT_EQ("3", fixture.scalar("SELECT COUNT(*) FROM data WHERE dr=1"));
  EXPECT_EQ("15000000006", fixture.scalar("SELECT SUM(vl) FROM data"));
}

TEST(SampleWriterTest, FailedInsertReportsItsValues) {
  TestDb fixture;
  fixture.exec(
      "CREATE TRIGGER noInsert BEFORE INSERT ON data BEGIN SELECT RAISE(ABORT, 'full'); END");
  openDb();
  Data d = {};
  d.ts = 5;
  d.dr = 1;
  d.vl = 99;
  d.fl = 2;
  testing::internal::CaptureStderr();
  EXPECT_EQ(0, insertData(&d));
  // The message gives the values as ts, dr, fl, vl, not in the table's order. 19 is
  // SQLITE_CONSTRAINT, the code that RAISE(ABORT) produces.
  EXPECT_EQ("doInsert() failed to insert values 5,1,2,99 into db rc=19 error=full\r\n",
            testing::internal::GetCapturedStderr());
  closeDb();
}

}  // namespace
