/*
 * Checks alerts from their date patterns to their stored rows and totals. A bound pattern is
 * searched backwards from a given time for the latest matching hour, which starts the alert's
 * window. Samples of the alert's filter that end after that start and no later than now are
 * summed, and period patterns narrow the sum to samples that start in a matching hour. The store
 * tests write alerts through the client functions and inspect the tables with SQL. Every expected
 * time depends on the process time zone, so each test or its fixture sets the zone before it
 * computes one.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "shared/src/db.h"
#include "shared_client/src/alertPattern.h"
#include "shared_client/src/alertWindow.h"
#include "shared_client/src/clientAlert.h"
#include "tests/support/testDb.h"
#include "tests/support/testTime.h"

namespace {

// The five texts of a pattern in the order makeDateCriteria takes them: year, month, day of the
// month, weekday with 0 for Sunday, and hour. "*" leaves a part open.
struct Pattern {
  const char* yr;
  const char* mn;
  const char* dy;
  const char* wk;
  const char* hr;
};

DateCriteria* makePattern(const Pattern& p) {
  return makeDateCriteria(p.yr, p.mn, p.dy, p.wk, p.hr);
}

// Builds a fresh pattern for each search, because the search overwrites relative items with the
// dates they resolve to. The result is -1 when no hour matches or the pattern is refused.
long long windowStart(const Pattern& p, int now) {
  DateCriteriaList pattern(makePattern(p));
  return findFirstMatchingDate(pattern.get(), now);
}

std::string text(const DateCriteriaPart* part) {
  char* printed = dateCriteriaPartToText(part);
  std::string result = printed;
  free(printed);
  return result;
}

// Every search below runs three hours east of UTC, so a UTC reading of a field shows as a fault.
class WindowTest : public testing::Test {
 protected:
  // In this POSIX notation the sign counts westwards, so -3 means three hours ahead of UTC.
  void SetUp() override { setTimeZone("<+03>-3"); }
};

}  // namespace

// The search takes the latest hour at or before now in which every part matches, and open parts
// take their highest possible value. For month 6 seen from March 2025 that is 30 June 2024 at
// 23:00, not the start of June. Hours "9-12,20" at 14:35 give 12:00 today, while "16-20" gives
// 20:00 yesterday. Day and weekday must both hold, so the 13th on a Friday goes back to December
// 2024. A relative part needs the finer parts to be fixed and the coarser ones open or free of
// another count, or the pattern is refused.
TEST_F(WindowTest, WindowStartsAtTheLatestMatchingHour) {
  const int now = local(2025, 3, 5, 14, 35, 20);  // a Wednesday of a common year
  static const struct {
    const char* text;
    Pattern bound;
    int year, month, day, hour;  // year 0: no window
  } cases[] = {
      {"the 1st at 00:00", {"*", "*", "1", "*", "0"}, 2025, 3, 1, 0},
      {"the 15th lies in the previous month", {"*", "*", "15", "*", "0"}, 2025, 2, 15, 0},
      {"seven days back crosses into February", {"*", "*", "-7", "*", "0"}, 2025, 2, 26, 0},
      {"the current hour", {"*", "*", "*", "*", "-0"}, 2025, 3, 5, 14},
      {"fifteen hours back is yesterday 23:00", {"*", "*", "*", "*", "-15"}, 2025, 3, 4, 23},
      {"the most recent Monday", {"*", "*", "*", "1", "0"}, 2025, 3, 3, 0},
      {"a Saturday lies in the previous week", {"*", "*", "*", "6", "0"}, 2025, 3, 1, 0},
      {"no pattern part: the start of this hour", {"*", "*", "*", "*", "*"}, 2025, 3, 5, 14},
      {"a later hour is yesterday's", {"*", "*", "*", "*", "16-20"}, 2025, 3, 4, 20},
      {"the highest hour not after now", {"*", "*", "*", "*", "9-12,20"}, 2025, 3, 5, 12},
      {"a later month lies in the previous year", {"*", "6", "*", "*", "*"}, 2024, 6, 30, 23},
      {"an earlier month ends at its last hour", {"*", "1,2", "*", "*", "*"}, 2025, 2, 28, 23},
      {"last month's 1st", {"*", "-1", "1", "*", "0"}, 2025, 2, 1, 0},
      {"three months back crosses the year", {"*", "-3", "1", "*", "0"}, 2024, 12, 1, 0},
      {"last year's 1 January", {"-1", "1", "1", "*", "0"}, 2024, 1, 1, 0},
      {"an earlier year ends at its last day's match",
       {"2024", "*", "1", "*", "0"},
       2024,
       12,
       1,
       0},
      {"a later year never matched", {"2026", "*", "1", "*", "0"}, 0, 0, 0, 0},
      {"day 31 skips February", {"*", "*", "31", "*", "0"}, 2025, 1, 31, 0},
      {"the latest day of a list that February has", {"*", "*", "15,31", "*", "0"}, 2025, 2, 15, 0},
      {"day 0 never matches: the 6th of last month", {"*", "*", "0,6", "*", "*"}, 2025, 2, 6, 23},
      {"month 0 never matches: last year's May", {"*", "0,5", "*", "*", "*"}, 2024, 5, 31, 23},
      {"29 February lies in the last leap year", {"*", "2", "29", "*", "0"}, 2024, 2, 29, 0},
      {"Friday the 13th", {"*", "*", "13", "5", "0"}, 2024, 12, 13, 0},
      {"30 February never comes", {"*", "2", "30", "*", "*"}, 0, 0, 0, 0},
      {"month 13 never comes", {"*", "13", "*", "*", "*"}, 0, 0, 0, 0},
      {"a relative weekday is refused", {"*", "*", "*", "-1", "*"}, 0, 0, 0, 0},
      {"a relative month needs day and hour", {"*", "-1", "*", "*", "*"}, 0, 0, 0, 0},
      {"a relative day needs an hour", {"*", "*", "-1", "*", "*"}, 0, 0, 0, 0},
      {"a relative hour needs free date parts", {"*", "*", "1", "*", "-1"}, 0, 0, 0, 0},
      {"a relative year needs month, day and hour", {"-1", "*", "1", "*", "0"}, 0, 0, 0, 0},
      {"two counts above zero are refused", {"*", "*", "-1", "*", "-1"}, 0, 0, 0, 0},
      {"a count into the future is refused", {"*", "*", "--5", "*", "0"}, 0, 0, 0, 0},
      {"a huge count finds nothing", {"*", "*", "-2147483647", "*", "0"}, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    int expected = c.year ? local(c.year, c.month, c.day, c.hour) : -1;
    // Refused patterns write to stderr, so the output is captured and dropped to keep the test log
    // readable. Each capture has to end before the next one starts, as only one can be active.
    testing::internal::CaptureStderr();
    EXPECT_EQ(expected, windowStart(c.bound, now)) << c.text;
    testing::internal::GetCapturedStderr();
  }
}

TEST_F(WindowTest, BrokenRelativeRulesAreLogged) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(-1, windowStart({"*", "*", "*", "-1", "*"}, local(2025, 3, 5, 14)));
  EXPECT_EQ("replaceRelativeValues failed\r\n", testing::internal::GetCapturedStderr());
}

// Seven days before 5 March is 26 February, so the search fills in the year and month as well,
// although both were open. The pattern is then tied to that date and would give the same start at
// any later time.
TEST_F(WindowTest, RelativeItemsAreReplacedInPlace) {
  DateCriteriaList pattern(makePattern({"*", "*", "-7", "*", "0"}));
  EXPECT_EQ(local(2025, 2, 26), findFirstMatchingDate(pattern.get(), local(2025, 3, 5, 14)));
  EXPECT_EQ("2025", text(pattern->yr));
  EXPECT_EQ("2", text(pattern->mn));
  EXPECT_EQ("26", text(pattern->dy));
  EXPECT_EQ("0", text(pattern->hr));
}

TEST_F(WindowTest, AMatchAtNowStartsTheWindowThere) {
  // The bound itself counts as a match, so at exactly midnight on the 1st the new window has
  // already begun.
  EXPECT_EQ(local(2025, 3, 1), windowStart({"*", "*", "1", "*", "0"}, local(2025, 3, 1)));
}

// A time matches a list when any one of its patterns matches in all parts. An hour covers its full
// sixty minutes: 23:59 is inside "18-23" and 17:59 is outside. A null list matches nothing here,
// whereas an alert without periods counts every sample of its window, so the two cases must be
// kept apart by the code that sums.
TEST_F(WindowTest, PeriodsMatchTheLocalTime) {
  DateCriteriaList periods(makePattern({"*", "*", "*", "0,6", "18-23"}));
  EXPECT_EQ(1, isDateCriteriaMatch(periods.get(), local(2025, 3, 8, 18, 30)));  // Saturday
  EXPECT_EQ(1, isDateCriteriaMatch(periods.get(), local(2025, 3, 9, 23, 59)));  // Sunday
  EXPECT_EQ(0, isDateCriteriaMatch(periods.get(), local(2025, 3, 10, 18, 0)));  // Monday
  EXPECT_EQ(0, isDateCriteriaMatch(periods.get(), local(2025, 3, 8, 17, 59)));  // Saturday
  // The list is not empty, so appending leaves its head in place and periods still owns all of it.
  DateCriteria* list = periods.get();
  appendDateCriteria(&list, makePattern({"2025", "3", "10", "*", "18"}));
  EXPECT_EQ(1, isDateCriteriaMatch(periods.get(), local(2025, 3, 10, 18, 0)));  // the second
  EXPECT_EQ(0, isDateCriteriaMatch(nullptr, local(2025, 3, 10, 18, 0)));
}

// The result must carry the offset in force at the window's start, not the one at now. Midnight of
// 28 March is 23:00 UTC on the 27th, and applying the summer offset of 31 March would give 22:00
// UTC, an hour too early. In October, at 00:44 UTC, the clock shows 02:44 for the first time, so
// the window starts at 00:00 UTC and not at the second 02:00, which is still to come.
TEST(WindowDaylightSavingTest, WindowsKeepTheirLocalHoursAcrossTheChange) {
  setTimeZone("Europe/Berlin");  // summer time from 30 March 2025 02:00 CET to 26 October
  static const struct {
    const char* text;
    Pattern bound;
    int now;
    int expected;
  } cases[] = {
      {"28 March 00:00 CET seen from summer time",
       {"*", "*", "28", "*", "0"},
       utc(2025, 3, 31, 8, 15),
       utc(2025, 3, 27, 23)},
      {"the same from just after midnight summer time",
       {"*", "*", "28", "*", "0"},
       utc(2025, 3, 30, 22, 30),
       utc(2025, 3, 27, 23)},
      {"the first of the two 02:00 hours when clocks go back",
       {"*", "*", "*", "*", "*"},
       utc(2025, 10, 26, 0, 44),
       utc(2025, 10, 26, 0)},
      {"1 April 00:00 CEST", {"*", "*", "1", "*", "0"}, utc(2025, 4, 2, 10), utc(2025, 3, 31, 22)},
      {"a week back from summer into winter time",
       {"*", "*", "-7", "*", "0"},
       utc(2025, 4, 2, 10),
       utc(2025, 3, 25, 23)},
      {"Sunday 03:00, the first summer-time hour",
       {"*", "*", "*", "0", "3"},
       utc(2025, 3, 31, 8),
       utc(2025, 3, 30, 1)},
      {"January's first hour from July",
       {"*", "1", "1", "*", "0"},
       utc(2025, 7, 10, 10),
       utc(2024, 12, 31, 23)},
      {"February's last hour from July",
       {"*", "1-2", "*", "*", "*"},
       utc(2025, 7, 10, 10),
       utc(2025, 2, 28, 22)},
      {"October's last hour from winter time",
       {"*", "10", "*", "*", "*"},
       utc(2025, 12, 1),
       utc(2025, 10, 31, 22)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, windowStart(c.bound, c.now)) << c.text;
}

// ---------------------------------------------------------------------------------------------

namespace {

class AlertStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    setTimeZone("<+03>-3");
    openDb();
  }
  void TearDown() override { closeDb(); }

  // Stores one sample by its end: ts is the last second and dr the length in seconds, so the
  // sample starts at ts - dr. The tests for window limits and periods rest on this difference.
  void addSample(int ts, int dr, uint64_t vl, int fl = 1) {
    ASSERT_TRUE(db.exec("INSERT INTO data (ts, dr, vl, fl) VALUES (" + std::to_string(ts) + "," +
                        std::to_string(dr) + "," + std::to_string(vl) + "," + std::to_string(fl) +
                        ")"));
  }
  std::string count(const char* table) {
    return db.scalar(std::string("SELECT count(*) FROM ") + table);
  }
  // The column r of every row of the query, separated by blanks.
  std::string rows(const std::string& sql) {
    return db.scalar("SELECT group_concat(r, ' ') FROM (" + sql + ")");
  }

  TestDb db;
};

// Makes an active alert without periods, owned by the caller. Its id stays 0, as the store hands
// out the id when the alert is added.
Alert* makeAlert(const char* name, const Pattern& bound, uint64_t amount, int filter = 1) {
  Alert* alert = allocAlert();
  setAlertName(alert, name);
  alert->active = 1;
  alert->filter = filter;
  alert->amount = amount;
  alert->bound = makePattern(bound);
  return alert;
}

uint64_t totalFor(Alert* alert, int now) {
  Data* total = getTotalsForAlert(alert, now);
  uint64_t vl = total->vl;
  freeData(total);
  return vl;
}

// Prints the bound in square brackets, or "none" if it is null, and each period in round ones, so
// a single string comparison covers the fields and the order of the periods.
std::string describe(const Alert* a) {
  std::string s = std::to_string(a->id) + " " + (a->name ? a->name : "(null)") + " " +
                  std::to_string(a->active) + " " + std::to_string(a->filter) + " " +
                  std::to_string(a->amount) + " [";
  auto pattern = [](const DateCriteria* c) {
    return text(c->yr) + " " + text(c->mn) + " " + text(c->dy) + " " + text(c->wk) + " " +
           text(c->hr);
  };
  s += a->bound ? pattern(a->bound) : "none";
  s += "]";
  for (const DateCriteria* p = a->periods; p; p = p->next) s += " (" + pattern(p) + ")";
  return s;
}

std::string describeAll() {
  AlertList list(getAlerts());
  std::string s;
  for (const Alert* a = list.get(); a; a = a->next) s += describe(a) + "\n";
  return s;
}

}  // namespace

// The name comes back trimmed, "1-1,3" as "1,3" and the unreadable hour "x" as "*". The large
// amount lies above the signed 64-bit maximum and must survive storage in full. Four interval rows
// are written, a bound and two periods for the first alert and a bound for the second, but only
// periods get link rows, since the alert row itself refers to its bound.
TEST_F(AlertStoreTest, AlertsComeBackAsStored) {
  AlertList monthly(makeAlert("  Monthly ", {"*", "*", "1", "*", "0"}, 10737418240ULL));
  appendDateCriteria(&monthly->periods, makePattern({"*", "*", "*", "1-5", "9-16"}));
  appendDateCriteria(&monthly->periods, makePattern({"*", "*", "*", "0,6", "*"}));
  EXPECT_EQ(1, addAlert(monthly.get()));
  AlertList large(
      makeAlert("Large", {"2025", "1-1,3", "-2", "*", "x"}, 18446744073709551614ULL, 2));
  large->active = 0;
  EXPECT_EQ(2, addAlert(large.get()));

  EXPECT_EQ(
      "1 Monthly 1 1 10737418240 [* * 1 * 0] (* * * 1-5 9-16) (* * * 0,6 *)\n"
      "2 Large 0 2 18446744073709551614 [2025 1,3 -2 * *]\n",
      describeAll());
  EXPECT_EQ("1|2 1|3", rows("SELECT alert_id || '|' || interval_id AS r FROM alert_interval"));
  EXPECT_EQ("4", count("interval"));
}

// The first alert starts with interval rows 1 and 2 and the second owns row 3. The update drops 1
// and 2 and writes the new bound and period as 4 and 5, leaving row 3 untouched. The updated alert
// is then listed after the second one, so callers cannot rely on the list being in id order.
TEST_F(AlertStoreTest, UpdateKeepsTheIdAndGivesThePatternsNewRows) {
  AlertList first(makeAlert("First", {"*", "*", "1", "*", "0"}, 100));
  appendDateCriteria(&first->periods, makePattern({"*", "*", "*", "1-5", "*"}));
  ASSERT_EQ(1, addAlert(first.get()));
  AlertList second(makeAlert("Second", {"*", "*", "*", "1", "0"}, 200));
  ASSERT_EQ(2, addAlert(second.get()));

  AlertList changed(makeAlert("Changed", {"*", "*", "15", "*", "0"}, 300, 3));
  changed->id = 1;
  appendDateCriteria(&changed->periods, makePattern({"*", "*", "*", "*", "9-16"}));
  EXPECT_EQ(1, updateAlert(changed.get()));
  EXPECT_EQ(
      "2 Second 1 1 200 [* * * 1 0]\n"
      "1 Changed 1 3 300 [* * 15 * 0] (* * * * 9-16)\n",
      describeAll());
  EXPECT_EQ("1|4|5 2|3|",
            rows("SELECT id || '|' || bound || '|' || ifnull((SELECT group_concat(interval_id) "
                 "FROM alert_interval WHERE alert_id=alert.id), '') AS r FROM alert ORDER BY id"));
  EXPECT_EQ("3 4 5", rows("SELECT id AS r FROM interval ORDER BY id"));

  // The alert is stored under the id it asks for, next to alert 1, which stays as it was.
  changed->id = 9;
  EXPECT_EQ(1, updateAlert(changed.get()));  // an unknown id is created
  EXPECT_EQ("1 2 9", rows("SELECT id AS r FROM alert ORDER BY id"));
}

TEST_F(AlertStoreTest, RemoveLeavesNothingOfTheAlert) {
  AlertList alert(makeAlert("Gone", {"*", "*", "1", "*", "0"}, 100));
  appendDateCriteria(&alert->periods, makePattern({"*", "*", "*", "1-5", "*"}));
  appendDateCriteria(&alert->periods, makePattern({"*", "*", "*", "6", "*"}));
  ASSERT_EQ(1, addAlert(alert.get()));
  // Adding the same object twice makes two separate alerts, with interval rows 1 to 3 for the
  // first and 4 to 6 for the second. Removing one must therefore leave the other's rows alone.
  ASSERT_EQ(2, addAlert(alert.get()));

  EXPECT_EQ(1, removeAlert(1));
  EXPECT_EQ("2", rows("SELECT id AS r FROM alert"));
  EXPECT_EQ("4 5 6", rows("SELECT id AS r FROM interval ORDER BY id"));
  EXPECT_EQ("2|5 2|6", rows("SELECT alert_id || '|' || interval_id AS r FROM alert_interval"));
  EXPECT_EQ(1, removeAlert(2));
  // Removing an id that does not exist also reports success.
  EXPECT_EQ(1, removeAlert(77));
  EXPECT_EQ("0", count("alert"));
  EXPECT_EQ("0", count("interval"));
  EXPECT_EQ("0", count("alert_interval"));
}

// RAISE(ABORT) undoes only the statement that failed, so rows written earlier in the same
// operation disappear only if the whole transaction is rolled back. The triggers refuse changes to
// the link table, which makes the add, the update and the removal fail partway. The unchanged
// listing and row counts at the end show that nothing of them remains.
TEST_F(AlertStoreTest, AFailedWriteIsRolledBackWhole) {
  AlertList alert(makeAlert("Kept", {"*", "*", "1", "*", "0"}, 100));
  appendDateCriteria(&alert->periods, makePattern({"*", "*", "*", "1-5", "*"}));
  ASSERT_EQ(1, addAlert(alert.get()));
  const std::string before = describeAll();
  closeDb();
  ASSERT_TRUE(
      db.exec("CREATE TRIGGER refuse_link BEFORE INSERT ON alert_interval "
              "BEGIN SELECT RAISE(ABORT, 'refused'); END;"
              "CREATE TRIGGER refuse_unlink BEFORE DELETE ON alert_interval "
              "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  openDb();

  testing::internal::CaptureStderr();
  EXPECT_EQ(-1, addAlert(alert.get()));
  // With the id of the stored alert, the update and the removal reach its existing link row and
  // set off the delete trigger.
  alert->id = 1;
  setAlertName(alert.get(), "Changed");
  EXPECT_EQ(0, updateAlert(alert.get()));
  EXPECT_EQ(0, removeAlert(1));
  std::string log = testing::internal::GetCapturedStderr();
  // 19 is SQLITE_CONSTRAINT, the code SQLite gives for an abort raised in a trigger.
  EXPECT_NE(std::string::npos, log.find("stmtInsertAlertInterval failed: 19")) << log;
  EXPECT_NE(std::string::npos, log.find("stmtDeleteIntervalAlert failed: 19")) << log;

  EXPECT_EQ(before, describeAll());
  EXPECT_EQ("1", count("alert"));
  EXPECT_EQ("2", count("interval"));
  EXPECT_EQ("1", count("alert_interval"));
}

// The window leaves out its start and includes now. At noon on 10 March the samples 2 and 4 count,
// which makes 6. Sample 1 ends exactly at the start, 8 ends one second too late and 16 has another
// filter. When now is the start itself, the window is empty and the total is 0.
TEST_F(AlertStoreTest, TotalsCountTheWindowAfterItsStartUpToNow) {
  const int march1 = local(2025, 3, 1);
  addSample(march1, 1, 1);  // ends at the window start: the previous window's
  addSample(march1 + 1, 1, 2);
  addSample(local(2025, 3, 10, 12), 3600, 4);   // ends at now
  addSample(local(2025, 3, 10, 12) + 1, 1, 8);  // after now
  addSample(local(2025, 3, 5), 60, 16, 2);      // another filter
  AlertList alert(makeAlert("Monthly", {"*", "*", "1", "*", "0"}, 100));

  EXPECT_EQ(0u, totalFor(alert.get(), march1));
  EXPECT_EQ(6u, totalFor(alert.get(), local(2025, 3, 10, 12)));
  // A period that every time matches counts the same samples as none.
  appendDateCriteria(&alert->periods, makePattern({"*", "*", "*", "*", "*"}));
  EXPECT_EQ(6u, totalFor(alert.get(), local(2025, 3, 10, 12)));
  EXPECT_EQ(0u, totalFor(alert.get(), march1));
}

// The values are powers of two, so each total tells exactly which samples were counted. Hours 9 to
// 16 on weekdays take 1, 4 and 16, which makes 21. Sample 2 starts at 17:00:00, just past the last
// hour, and sample 8 starts a minute before the first. Adding a period for Saturdays brings in 32
// for a total of 53, as a sample needs to match only one period.
TEST_F(AlertStoreTest, PeriodsCountSamplesByTheirStart) {
  const int tuesday17 = local(2025, 3, 4, 17);
  addSample(tuesday17, 1, 1);                  // starts 16:59:59
  addSample(tuesday17 + 1, 1, 2);              // starts 17:00:00
  addSample(tuesday17, 3600, 4);               // the hour 16:00-17:00
  addSample(local(2025, 3, 4, 9), 60, 8);      // starts 08:59
  addSample(local(2025, 3, 4, 9, 1), 60, 16);  // starts 09:00
  addSample(local(2025, 3, 1, 12), 1, 32);     // a Saturday
  AlertList alert(makeAlert("Office hours", {"*", "*", "1", "*", "0"}, 100));
  appendDateCriteria(&alert->periods, makePattern({"*", "*", "*", "1-5", "9-16"}));
  EXPECT_EQ(21u, totalFor(alert.get(), local(2025, 3, 5, 14)));
  appendDateCriteria(&alert->periods, makePattern({"*", "*", "*", "6", "*"}));
  EXPECT_EQ(53u, totalFor(alert.get(), local(2025, 3, 5, 14)));
}

// A bound that has not matched yet, one that is refused and one that is null all give a total of 0
// instead of counting the filter's whole history. The sample of 5 bytes lies inside an ordinary
// monthly window, as the check before the rows are deleted confirms, so a zero comes from the
// missing window and not from missing data.
TEST_F(AlertStoreTest, AlertsWithoutAWindowTotalZero) {
  addSample(local(2025, 3, 5, 10), 1, 5);
  const int now = local(2025, 3, 5, 14);
  AlertList later(makeAlert("Next year", {"2026", "*", "1", "*", "0"}, 100));
  EXPECT_EQ(0u, totalFor(later.get(), now));
  AlertList relative(makeAlert("Relative weekday", {"*", "*", "*", "-1", "*"}, 100));
  testing::internal::CaptureStderr();
  EXPECT_EQ(0u, totalFor(relative.get(), now));
  EXPECT_EQ("replaceRelativeValues failed\r\n", testing::internal::GetCapturedStderr());

  // A stored alert whose bound row has gone loads without a bound.
  AlertList stored(makeAlert("Orphan", {"*", "*", "1", "*", "0"}, 100));
  ASSERT_EQ(1, addAlert(stored.get()));
  ASSERT_EQ(5u, totalFor(stored.get(), now));
  closeDb();
  ASSERT_TRUE(db.exec("DELETE FROM interval"));
  openDb();
  AlertList loaded(getAlerts());
  ASSERT_NE(nullptr, loaded);
  EXPECT_EQ(nullptr, loaded->bound);
  EXPECT_EQ(0u, totalFor(loaded.get(), now));
}

TEST(AlertDaylightSavingTest, PeriodsFollowTheLocalHourAcrossTheChange) {
  TestDb db;
  setTimeZone("Europe/Berlin");
  openDb();
  // Hour rows whose start is local midnight: 23:00 UTC in winter, 22:00 UTC in summer.
  for (int day = 27; day <= 31; day++) {
    for (int hour : {21, 22, 23}) {
      int end = utc(2025, 3, day, hour) + 3600;
      // The value spells the day and the UTC hour of the row's start, for example 2723 for 27
      // March at 23:00, so a wrong total hints at the rows that were picked.
      ASSERT_TRUE(db.exec("INSERT INTO data (ts, dr, vl, fl) VALUES (" + std::to_string(end) +
                          ",3600," + std::to_string(day * 100 + hour) + ",1)"));
    }
  }
  // Of the three rows of each day, only the one that starts at local midnight may count. A fixed
  // offset would pick the wrong hour on one side of the change.
  AlertList alert(makeAlert("Midnight", {"*", "*", "-7", "*", "0"}, 100));
  appendDateCriteria(&alert->periods, makePattern({"*", "*", "*", "*", "0"}));
  // 27, 28 and 29 March at 23:00 UTC, then 30 and 31 March at 22:00 UTC.
  EXPECT_EQ(2723u + 2823u + 2923u + 3022u + 3122u, totalFor(alert.get(), utc(2025, 4, 1, 12)));

  // When clocks go back on 26 October, 02:00-03:00 comes twice: 00:00 and 01:00 UTC.
  for (int hour : {0, 1, 2}) {
    // The samples start just before 00:30, 01:30 and 02:30 UTC, which is 02:29 local time twice
    // and then 03:29. Both passes through the repeated hour count, giving 1 + 2 = 3, and the
    // sample of 4 stays out.
    ASSERT_TRUE(db.exec("INSERT INTO data (ts, dr, vl, fl) VALUES (" +
                        std::to_string(utc(2025, 10, 26, hour, 30)) + ",1," +
                        std::to_string(1 << hour) + ",2)"));
  }
  AlertList doubled(makeAlert("Two o'clock", {"*", "*", "-1", "*", "0"}, 100, 2));
  appendDateCriteria(&doubled->periods, makePattern({"*", "*", "*", "*", "2"}));
  EXPECT_EQ(3u, totalFor(doubled.get(), utc(2025, 10, 26, 12)));
  closeDb();
}
