// The stored totals against the plain sums: over generated histories in every tier, with
// samples of another host, in UTC and in a zone with daylight-saving changes, every summary,
// grouped query, alert window and feed period answers the same with the totals as without them,
// after every kind of change of the samples.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "shared/src/clientFilter.h"
#include "shared/src/configStore.h"
#include "shared/src/db.h"
#include "shared/src/log.h"
#include "shared/src/sql.h"
#include "shared/src/storedTotals.h"
#include "shared_client/src/alertWindow.h"
#include "shared_client/src/clientQuery.h"
#include "shared_client/src/clientSummary.h"
#include "tests/support/testDb.h"
#include "tests/support/testTime.h"

namespace {

// Shortly after the spring change of 2026 in Europe/Berlin (29 March, 01:00 UTC).
const int NOW = utc(2026, 3, 30, 12, 34, 56);
const int HOURS_FROM = utc(2024, 1, 1);
const int MINUTES_FROM = utc(2026, 3, 15);
const int SECONDS_FROM = NOW - 7200;
const int FILTERS[] = {1, 2, 3, 4, 5, 6, 7, 9};

std::string text(long long v) { return std::to_string(v); }

std::string rowsText(Data* list) {
  std::string out;
  for (Data* d = list; d; d = d->next) {
    out += "(" + text(d->ts) + "," + text(d->dr) + "," + text(static_cast<long long>(d->vl)) + "," +
           text(d->fl) + ")";
  }
  freeData(list);
  return out;
}

// Seconds of a local calendar time in the zone under test.
int local(int year, int month, int day, int hour = 0) {
  struct tm fields = {};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_isdst = -1;
  return static_cast<int>(mktime(&fields));
}

Alert* makeAlert(const char* dy, const char* wk, const char* hr, int filter, bool inPeriods) {
  Alert* alert = allocAlert();
  alert->bound = makeDateCriteria("*", "*", dy, wk, hr);
  alert->filter = filter;
  alert->amount = 1000;
  if (inPeriods) alert->periods = makeDateCriteria("*", "*", "*", "1-5", "9-16");
  return alert;
}

// Every answer the summaries, the grouped queries, the alerts and the feed give, one per line.
std::vector<std::string> answers() {
  std::vector<std::string> out;
  const int nows[] = {NOW,
                      utc(2026, 3, 29, 12),
                      utc(2025, 10, 26, 1, 30),
                      utc(2026, 1, 1),
                      SECONDS_FROM + 1234,
                      utc(2025, 3, 30, 0, 59, 59)};
  for (int now : nows) {
    Summary s = getSummaryValuesForTs(now);
    out.push_back("summary " + text(now) + " " + rowsText(s.today) + " " + rowsText(s.month) + " " +
                  rowsText(s.year) + " " + rowsText(s.total) + " " + text(s.tsMin) + " " +
                  text(s.tsMax));
    s.today = s.month = s.year = s.total = nullptr;
    freeSummary(&s);
  }
  struct Range {
    int from;
    int to;
    int group;
  };
  std::vector<Range> ranges = {
      {utc(2024, 6, 1), NOW, GROUP_DAYS},
      {HOURS_FROM - 86400 * 40, NOW, GROUP_MONTHS},
      {HOURS_FROM, NOW + 86400 * 400, GROUP_YEARS},
      {local(2026, 3, 27), local(2026, 3, 30, 14), GROUP_HOURS},
      {local(2025, 10, 25, 20), local(2025, 10, 26, 6), GROUP_HOURS},
      {SECONDS_FROM - 50, NOW, GROUP_HOURS},
      {local(2025, 10, 1), local(2026, 4, 1), GROUP_DAYS},
  };
  // Ranges with ends anywhere, also inside hours and seconds.
  unsigned seed = 12345;
  auto next = [&seed](int span) {
    seed = seed * 1103515245u + 12345u;
    return static_cast<int>((seed >> 1) % static_cast<unsigned>(span));
  };
  for (int i = 0; i < 24; i++) {
    int from = HOURS_FROM - 7200 + next(NOW - HOURS_FROM + 7200);
    int to = i % 3 == 0 ? from + next(7300) : from + next(NOW + 100 - from);
    ranges.push_back({from, to, GROUP_TOTAL});
  }
  // The feed's periods: the last twenty local days and hours before now.
  for (int i = 0; i < 20; i++) {
    ranges.push_back({local(2026, 3, 10 + i), local(2026, 3, 11 + i), GROUP_TOTAL});
    ranges.push_back(
        {local(2026, 3, 30, 12) - 3600 * (i + 1), local(2026, 3, 30, 12) - 3600 * i, GROUP_TOTAL});
  }
  for (const Range& r : ranges) {
    for (int fl : FILTERS) {
      out.push_back("query " + text(r.from) + " " + text(r.to) + " " + text(r.group) + " " +
                    text(fl) + " " + rowsText(getQueryValues(r.from, r.to, r.group, fl)));
    }
  }
  // The totals read all at once, as the feed reads its items' sums.
  std::vector<TotalRange> totals;
  for (const Range& r : ranges) {
    if (r.group == GROUP_TOTAL) totals.push_back({r.from, r.to});
  }
  const int flCount = static_cast<int>(std::size(FILTERS));
  std::vector<uint64_t> sums(totals.size() * flCount);
  out.push_back("ranges " + text(sumRanges(FILTERS, flCount, totals.data(),
                                           static_cast<int>(totals.size()), sums.data())));
  for (size_t i = 0; i < sums.size(); i++) {
    out.push_back("range " + text(totals[i / flCount].after) + " " +
                  text(totals[i / flCount].until) + " " + text(FILTERS[i % flCount]) + " " +
                  text(static_cast<long long>(sums[i])));
  }
  struct AlertCase {
    const char* dy;
    const char* wk;
    const char* hr;
  };
  const AlertCase alerts[] = {
      {"1", "*", "0"}, {"*", "1", "0"}, {"*", "*", "0"}, {"-7", "*", "0"}, {"15", "*", "6"}};
  for (int now : nows) {
    for (const AlertCase& a : alerts) {
      for (int fl : {1, 5}) {
        for (bool inPeriods : {false, true}) {
          AlertList alert(makeAlert(a.dy, a.wk, a.hr, fl, inPeriods));
          Data* total = getTotalsForAlert(alert.get(), now);
          out.push_back("alert " + text(now) + " " + a.dy + a.wk + a.hr + " " + text(fl) +
                        (inPeriods ? " periods " : " ") + text(static_cast<long long>(total->vl)));
          freeData(total);
        }
      }
    }
  }
  return out;
}

class StoredTotalsTest : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    setTimeZone(GetParam());
    setLogLevel(LOG_THRESHOLD);  // the compressor's progress lines would bury the failures
    ASSERT_TRUE(db.exec(
        "INSERT INTO filter (id, desc, name, expr, host) VALUES (5, 'Downloads from peer', 'dl5', "
        "'dst host {adapter}', 'peer'), (6, 'Uploads from peer', 'ul6', 'src host {adapter}', "
        "'peer'), (7, 'Quiet', 'quiet', 'ip', NULL)"));
    openDb();
  }
  void TearDown() override {
    if (isDbOpen()) closeDb();
  }

  // Samples in every tier through another connection, as another program writes them: sparse
  // hour rows over two years, minute rows for two weeks, second rows for the last two hours,
  // rows of another host at any time and length, rows of no byte and of an unknown filter.
  void addHistory(int part, int hoursFrom = HOURS_FROM) {
    std::string p = text(part);
    ASSERT_TRUE(db.exec(
        "BEGIN; CREATE TEMP TABLE IF NOT EXISTS f (fl); DELETE FROM f; INSERT INTO f VALUES (1), "
        "(2), (3), (4);"
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        text((MINUTES_FROM - hoursFrom) / 3600) + ") INSERT INTO data (ts, dr, vl, fl) SELECT " +
        text(hoursFrom) +
        " + 3600 * i, 3600, abs(random()) % 1000000, fl FROM n, f WHERE (i + fl) % 4 = " + p +
        ";"
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        text((SECONDS_FROM - MINUTES_FROM) / 60) + ") INSERT INTO data (ts, dr, vl, fl) SELECT " +
        text(MINUTES_FROM) +
        " + 60 * i, 60, abs(random()) % 100000, fl FROM n, f WHERE (i * 7 + fl) % 8 = " + p +
        ";"
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 7200) "
        "INSERT INTO data (ts, dr, vl, fl) SELECT " +
        text(SECONDS_FROM) +
        " + i, 1, abs(random()) % 2000, fl FROM n, f WHERE (i + fl) % 6 = " + p +
        ";"
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
        "INSERT INTO data (ts, dr, vl, fl) SELECT " +
        text(hoursFrom) + " + abs(random()) % " + text(NOW - hoursFrom) +
        ", CASE abs(random()) % 4 WHEN 0 THEN 1 WHEN 1 THEN 60 WHEN 2 THEN 3600 ELSE 17 END, abs(random()) % 50000, 5 + i % 2 FROM n;"
        "INSERT INTO data (ts, dr, vl, fl) VALUES (" +
        text(NOW - 100 - part) + ", 1, 0, 7), (" + text(utc(2025, 10, 26, 0, 30) + part) +
        ", 60, 5, 9);"
        "COMMIT"));
  }

  // The answers with the stored totals, then without them (their trigger dropped inside a
  // savepoint that is rolled back afterwards), compared line by line.
  void expectSameAsPlainSums(const char* stage) {
    ASSERT_EQ(1, storedTotalsReady()) << stage;
    std::vector<std::string> stored = answers();
    ASSERT_TRUE(executeSql("SAVEPOINT plain", nullptr));
    ASSERT_TRUE(executeSql("DROP TRIGGER dataTotalUpdate", nullptr));
    ASSERT_EQ(0, storedTotalsReady());
    std::vector<std::string> plain = answers();
    ASSERT_TRUE(executeSql("ROLLBACK TO plain", nullptr));
    ASSERT_TRUE(executeSql("RELEASE plain", nullptr));
    ASSERT_EQ(plain.size(), stored.size()) << stage;
    int differences = 0;
    for (size_t i = 0; i < plain.size() && differences < 5; i++) {
      if (plain[i] == stored[i]) continue;
      ADD_FAILURE() << stage << "\nplain:  " << plain[i] << "\nstored: " << stored[i];
      differences++;
    }
  }

  void setKeepLimits(int seconds, int minutes) {
    ASSERT_TRUE(setConfigIntValue("cap.keep_sec_limit", seconds));
    ASSERT_TRUE(setConfigIntValue("cap.keep_min_limit", minutes));
    setupDb();
  }

  TestDb db;
};

// The samples that arrive before the totals are built and those written afterwards, by this
// connection or another, add up the same; so do updates, a removed filter and a host's samples
// replaced as the sync does it.
TEST_P(StoredTotalsTest, EqualPlainSumsAfterEveryChangeOfTheSamples) {
  addHistory(0);
  ASSERT_EQ(1, ensureStoredTotals());
  expectSameAsPlainSums("built from the samples");

  addHistory(1);
  Data sample = {NOW - 5, 1, 777, 2, nullptr};
  ASSERT_TRUE(insertData(&sample));
  expectSameAsPlainSums("samples added");

  ASSERT_TRUE(db.exec("UPDATE data SET vl = vl + 3, ts = ts + 1800 WHERE rowid % 11 = 0"));
  ASSERT_TRUE(db.exec("UPDATE data SET fl = 3 WHERE rowid % 13 = 0 AND fl = 4"));
  expectSameAsPlainSums("samples updated");

  ASSERT_TRUE(db.exec("BEGIN IMMEDIATE; DELETE FROM data WHERE fl IN (5, 6) AND ts > " +
                      text(utc(2025, 6, 1)) + "; INSERT INTO data (ts, dr, vl, fl) VALUES (" +
                      text(utc(2025, 6, 1, 1)) + ", 3600, 99, 5), (" + text(NOW - 30) +
                      ", 1, 42, 6); COMMIT"));
  expectSameAsPlainSums("host's samples replaced");

  ASSERT_TRUE(removeFilter("ul", nullptr));
  ASSERT_TRUE(removeFilter("dl5", "peer"));
  expectSameAsPlainSums("filters removed");
}

// The compressor's merges move samples into other buckets (the oldest row on a boundary joins
// the next period); both stages keep the totals exact.
TEST_P(StoredTotalsTest, EqualPlainSumsAfterEachCompressionStage) {
  // A shorter history of hours: every merge reads the older rows of its length.
  addHistory(0, utc(2026, 1, 1));
  addHistory(2, utc(2026, 1, 1));
  ASSERT_EQ(1, ensureStoredTotals());
  // Minutes and hours that start on their boundary, the case that moves a row.
  ASSERT_TRUE(db.exec("INSERT INTO data (ts, dr, vl, fl) VALUES (" + text(SECONDS_FROM + 60) +
                      ", 1, 11, 1), (" + text(utc(2026, 3, 20, 5)) + ", 60, 13, 2)"));
  setKeepLimits(600, 604800);
  ASSERT_EQ(1, compressDb());
  expectSameAsPlainSums("seconds merged into minutes");
  setKeepLimits(0, 0);
  ASSERT_EQ(1, compressDb());
  ASSERT_EQ(
      "0", db.scalar("SELECT COUNT(*) FROM data WHERE dr IN (1, 60) AND ts < " + text(NOW - 3600)));
  expectSameAsPlainSums("minutes merged into hours");
}

TEST_P(StoredTotalsTest, PurgeEmptiesTheTotalsAndTheyCountAgainAfterwards) {
  addHistory(0);
  ASSERT_EQ(1, ensureStoredTotals());
  ASSERT_EQ(1, purgeSamples());
  EXPECT_EQ("0", db.scalar("SELECT COUNT(*) FROM data"));
  EXPECT_EQ("0", db.scalar("SELECT COUNT(*) FROM dataTotal"));
  expectSameAsPlainSums("purged");
  addHistory(3);
  expectSameAsPlainSums("filled again after the purge");
}

// A tool that drops the data table (as the upgrade to level 8 does) or a trigger leaves totals
// that no longer follow the samples; the next program to start rebuilds them.
TEST_P(StoredTotalsTest, MissingTriggerMakesTheNextStartRebuild) {
  addHistory(0);
  ASSERT_EQ(1, ensureStoredTotals());
  ASSERT_TRUE(db.exec("DROP TRIGGER dataTotalInsert"));
  addHistory(1);
  EXPECT_EQ(0, storedTotalsReady());
  ASSERT_EQ(1, ensureStoredTotals());
  expectSameAsPlainSums("rebuilt after a lost trigger");
}

// A file whose totals are keyed by time before filter (as they were first made) has them rebuilt
// at the next start, keyed by filter, even when their triggers are all there.
TEST_P(StoredTotalsTest, TotalsKeyedByTimeFirstAreRebuiltKeyedByFilter) {
  addHistory(0);
  ASSERT_EQ(1, ensureStoredTotals());
  ASSERT_TRUE(db.exec(
      "BEGIN; CREATE TEMP TABLE t AS SELECT * FROM dataTotal; DROP TABLE dataTotal; CREATE TABLE "
      "dataTotal (span INTEGER NOT NULL, ts INTEGER NOT NULL, fl INTEGER NOT NULL, vl INTEGER NOT "
      "NULL, n INTEGER NOT NULL, PRIMARY KEY (span, ts, fl)) WITHOUT ROWID; INSERT INTO dataTotal "
      "SELECT * FROM t; COMMIT"));
  addHistory(1);
  ASSERT_EQ(1, storedTotalsReady());
  ASSERT_EQ(1, ensureStoredTotals());
  EXPECT_EQ("fl", db.scalar("SELECT name FROM pragma_index_info('sqlite_autoindex_dataTotal_1') "
                            "WHERE seqno = 1"));
  expectSameAsPlainSums("rebuilt keyed by filter");
}

// kill -9 of a program in the middle of a compression stage: the stage and its totals are one
// transaction, so whatever the moment, the totals still equal the samples.
TEST_P(StoredTotalsTest, EqualPlainSumsAfterKillDuringCompression) {
  addHistory(0, utc(2026, 1, 1));
  addHistory(1, utc(2026, 1, 1));
  addHistory(2, utc(2026, 1, 1));
  ASSERT_EQ(1, ensureStoredTotals());
  ASSERT_TRUE(setConfigIntValue("cap.keep_sec_limit", 0));
  ASSERT_TRUE(setConfigIntValue("cap.keep_min_limit", 0));
  for (int delayMs : {5, 40, 120}) {
    closeDb();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      openDb();
      setupDb();
      compressDb();
      _exit(0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    openDb();
    EXPECT_EQ("ok", db.scalar("PRAGMA integrity_check"));
    expectSameAsPlainSums(("killed after " + text(delayMs) + " ms").c_str());
    ASSERT_TRUE(db.exec("INSERT INTO data (ts, dr, vl, fl) VALUES (" + text(NOW - 3000 + delayMs) +
                        ", 1, 5, 1)"));
  }
}

INSTANTIATE_TEST_SUITE_P(Zones, StoredTotalsTest, testing::Values("UTC", "Europe/Berlin"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return info.index == 0 ? std::string("Utc") : std::string("Berlin");
                         });

}  // namespace
