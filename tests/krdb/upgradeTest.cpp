// Schema upgrades run by the built krdb on databases of the old levels, laid out here as their
// history describes them (never made by the program itself).
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "tests/krdb/processRun.h"
#include "tests/support/testDb.h"

namespace {

const std::string banner = "Kavrin OS 0.8.0\n\n";

// There is no 'db.version' row at this level; an upgrade of this layout reports level 2 as its
// first step.
const char* const level1Layout =
    "CREATE TABLE config (key, value);"
    "CREATE TABLE data (ts, dr, dl, ul, ad);";

// Level 7: level 1 plus what the levels 2 to 7 added (the host column, the alert tables and
// the ts index, and their configuration values).
const char* const level7Layout =
    "CREATE TABLE config (key, value);"
    "CREATE TABLE data (ts, dr, dl, ul, ad, hs);"
    "CREATE TABLE alert (id, name, active, bound, direction, amount);"
    "CREATE TABLE interval (id, yr, mn, dy, wk, hr);"
    "CREATE TABLE alert_interval (alert_id, interval_id);"
    "CREATE INDEX idxDataTs ON data(ts);"
    "INSERT INTO config VALUES ('db.version', 7), ('web.monitor_interval', 1000),"
    " ('web.summary_interval', 10000), ('web.history_interval', 10000), ('web.allow_remote', 0),"
    " ('web.server_name', ''), ('web.colour_dl', '#ff0000'), ('web.colour_ul', '#00ff00'),"
    " ('web.rss.host', ''), ('web.rss.freq', 1), ('web.rss.items', 10);";

// Lays out a database from SQL in a temporary directory and points KAVRIN_DB at it, so that krdb
// processes started afterwards work on this file. No connection is kept between calls: the
// constructor closes its own before krdb runs, and rows() opens a new one for each query.
class OldDb {
 public:
  explicit OldDb(const std::string& sql) : path_(dir_.path() + "/kavrin.db") {
    sqlite3* conn = nullptr;
    sqlite3_open(path_.c_str(), &conn);
    // sqlite3_exec runs the statements in turn and stops at the first error, so one bad INSERT
    // makes ok() false; the tests check it before they upgrade anything.
    ok_ = sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(conn);
    setenv("KAVRIN_DB", path_.c_str(), 1);
  }
  bool ok() const { return ok_; }
  // Every row of a query, columns joined by '|', rows by ','.
  std::string rows(const std::string& sql) const {
    sqlite3* conn = nullptr;
    std::string out;
    sqlite3_open_v2(path_.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* stmt = nullptr;
    // A query that does not compile leaves stmt null: the loop is skipped and the error text
    // becomes the result, so a missing table or column shows up in the failed comparison.
    if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      out = std::string("error: ") + sqlite3_errmsg(conn);
    }
    while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
      if (!out.empty()) out += ",";
      for (int i = 0; i < sqlite3_column_count(stmt); i++) {
        if (i) out += "|";
        // A null pointer means SQL NULL and is spelled out, which keeps it apart from an empty
        // string: (3600, NULL, '') gives 3600|NULL| with nothing after the last bar.
        const unsigned char* text = sqlite3_column_text(stmt, i);
        out += text ? reinterpret_cast<const char*>(text) : "NULL";
      }
    }
    sqlite3_finalize(stmt);
    sqlite3_close(conn);
    return out;
  }

 private:
  // Declared before path_, as members are initialised in this order and path_ is built from
  // dir_.path().
  TempDir dir_;
  std::string path_;
  bool ok_;
};

ProcessResult upgrade(const std::vector<std::string>& args) {
  std::vector<std::string> all{"upgrade"};
  all.insert(all.end(), args.begin(), args.end());
  return runProgram(KRDB_PATH, all);
}

// Both ends are included and nothing separates the sentences: (2, 3) gives 'Database level
// upgraded to 2.Database level upgraded to 3.', and (8, 8) gives one sentence.
std::string confirmations(int from, int to) {
  std::string text;
  for (int level = from; level <= to; level++) {
    text += "Database level upgraded to " + std::to_string(level) + ".";
  }
  return text;
}

}  // namespace

TEST(UpgradeTest, TheCurrentLevelIsNothingToDoAndNoFailure) {
  TestDb db;
  ProcessResult r = upgrade({"8"});
  EXPECT_EQ(banner + "Database is already at level 8, nothing to do.\n", r.out);
  EXPECT_EQ(0, r.status);
}

// An absent level and one that is not a number get the same message, while 5 and 9 fall on either
// side of level 8. Refusals go to standard output with status 1.
TEST(UpgradeTest, RefusesMissingLowerAndTooHighLevels) {
  TestDb db;
  static const struct {
    std::vector<std::string> args;
    const char* out;
  } cases[] = {
      {{},
       "Please specify a valid database level for the upgrade, the database is currently at level 8.\n"},
      {{"abc"},
       "Please specify a valid database level for the upgrade, the database is currently at level 8.\n"},
      {{"5"}, "Cannot upgrade database to level 5, the database is already at level 8.\n"},
      {{"9"}, "Cannot upgrade database to level 9, the maximum available upgrade level is 8.\n"},
  };
  for (const auto& c : cases) {
    ProcessResult r = upgrade(c.args);
    EXPECT_EQ(banner + c.out, r.out) << (c.args.empty() ? "" : c.args[0]);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.err);
  }
  EXPECT_EQ("8", db.scalar("SELECT value FROM config WHERE key='db.version'"));
}

TEST(UpgradeTest, LevelOneBecomesLevelEightWithEverySample) {
  OldDb db(std::string(level1Layout) +
           "INSERT INTO data VALUES (100, 1, 10, 20, X'001122334455'),"
           " (160, 60, 30, 40, X'00112233445566778899'), (3600, 3600, 50, 60, NULL),"
           " (3601, 1, 0, 70, X'0A');");
  ASSERT_TRUE(db.ok());
  ProcessResult r = upgrade({"8"});
  EXPECT_EQ(banner + confirmations(2, 8) + "\n", r.out);
  EXPECT_EQ("", r.err);
  EXPECT_EQ(0, r.status);

  EXPECT_EQ("8", db.rows("SELECT value FROM config WHERE key='db.version'"));
  EXPECT_EQ(
      "web.monitor_interval|1000,web.summary_interval|10000,web.history_interval|10000,"
      "web.allow_remote|0,web.server_name|,web.colour_dl|#ff0000,web.colour_ul|#00ff00,"
      "web.rss.host|,web.rss.freq|1,web.rss.items|10,web.alerts_interval|10000",
      db.rows("SELECT key, value FROM config WHERE key != 'db.version'"));
  EXPECT_EQ("ts,dr,vl,fl", db.rows("SELECT group_concat(name) FROM pragma_table_info('data')"));
  EXPECT_EQ(
      "1|All Downloads|dl|dst host {adapter}|NULL,2|All Uploads|ul|src host {adapter}|NULL,"
      "3|Internet Downloads|idl|dst host {adapter} and not (src net {lan})|NULL,"
      "4|Internet Uploads|iul|src host {adapter} and not (dst net {lan})|NULL",
      db.rows("SELECT id, desc, name, expr, host FROM filter ORDER BY id"));
  // Each old row splits in two, dl under filter 1 and ul under filter 2: (100, 1, 10, 20) becomes
  // 100|1|10|1 and 100|1|20|2. A zero is kept too, as 3601|1|0|1 shows, so four rows give eight.
  EXPECT_EQ(
      "100|1|10|1,100|1|20|2,160|60|30|1,160|60|40|2,3600|3600|50|1,3600|3600|60|2,"
      "3601|1|0|1,3601|1|70|2",
      db.rows("SELECT ts, dr, vl, fl FROM data ORDER BY ts, fl"));
  // The addresses were rewritten whole as hex text before the old rows went to the backup.
  EXPECT_EQ("100|001122334455|,160|00112233445566778899|,3600|NULL|,3601|0A|",
            db.rows("SELECT ts, ad, hs FROM preUpgrade8Data ORDER BY ts"));
  // The upgrade ends with the stored totals of the new data table.
  EXPECT_EQ(
      "alert,alert_interval,config,data,dataTotal,filter,interval,preUpgrade8Data,sqlite_sequence",
      db.rows(
          "SELECT group_concat(name) FROM (SELECT name FROM sqlite_master WHERE type='table' ORDER BY name)"));
  EXPECT_EQ(
      "idxDataFl,idxDataFlTs,idxDataTsDr",
      db.rows(
          "SELECT group_concat(name) FROM (SELECT name FROM sqlite_master WHERE type='index' ORDER BY name)"));
  EXPECT_EQ("id,name,active,bound,filter,amount",
            db.rows("SELECT group_concat(name) FROM pragma_table_info('alert')"));

  // The result is a database every program accepts.
  ProcessResult again = upgrade({"8"});
  EXPECT_EQ(banner + "Database is already at level 8, nothing to do.\n", again.out);
}

// Starts one level below the target, so only the level 8 step runs. Alpha occurs at two times but
// must get one pair of filters, and the quote in o'brien has to survive being put into SQL.
TEST(UpgradeTest, LevelSevenHostsBecomeFiltersOfTheirOwn) {
  OldDb db(std::string(level7Layout) +
           "INSERT INTO data VALUES (100, 1, 1, 2, '00AA', ''), (100, 1, 3, 4, '00BB', 'alpha'),"
           " (200, 60, 5, 6, '00CC', 'beta'), (300, 1, 7, 8, '00DD', 'o''brien'),"
           " (400, 1, 9, 10, '00EE', 'alpha');"
           "INSERT INTO alert VALUES (1, 'down', 1, 100, 1, 5), (2, 'up', 1, 100, 2, 6),"
           " (3, 'both', 1, 100, 3, 7), (4, 'none', 0, 100, 0, 8);");
  ASSERT_TRUE(db.ok());
  // Read before the upgrade, because the new data table has no hs column. The query has no ORDER
  // BY, so the test takes whatever order SQLite gives instead of assuming one.
  std::string hostOrder = db.rows("SELECT DISTINCT(hs) FROM data WHERE hs!=''");
  ProcessResult r = upgrade({"8"});
  EXPECT_EQ(banner + confirmations(8, 8) + "\n", r.out);
  EXPECT_EQ(0, r.status);

  // Hosts in the order the query gives them: dl5/ul6, dl7/ul8, dl9/ul10.
  std::vector<std::string> hosts;
  // Splits at the commas that rows() puts between rows. After the last name comma is set to the
  // string's length, so start becomes length + 1 and the loop ends; for the three names here that
  // is 18 and then 19.
  for (size_t start = 0, comma; start <= hostOrder.size(); start = comma + 1) {
    comma = hostOrder.find(',', start);
    if (comma == std::string::npos) comma = hostOrder.size();
    hosts.push_back(hostOrder.substr(start, comma - start));
  }
  ASSERT_EQ(3u, hosts.size()) << hostOrder;
  std::string expectedFilters;
  for (size_t i = 0; i < hosts.size(); i++) {
    // Ids 1 to 4 belong to the built-in filters, so host i gets 5 + 2i for downloads and the next
    // id for uploads: the third host (i = 2) has dl9 and ul10.
    int n = 5 + 2 * static_cast<int>(i);
    expectedFilters += std::to_string(n) + "|Downloads from " + hosts[i] + "|dl" +
                       std::to_string(n) + "|dst host {adapter}|" + hosts[i] + ",";
    expectedFilters += std::to_string(n + 1) + "|Uploads from " + hosts[i] + "|ul" +
                       std::to_string(n + 1) + "|src host {adapter}|" + hosts[i];
    if (i + 1 < hosts.size()) expectedFilters += ",";
  }
  EXPECT_EQ(expectedFilters,
            db.rows("SELECT id, desc, name, expr, host FROM filter WHERE id > 4 ORDER BY id"));
  // Every old row became one row per direction, under its host's filters.
  EXPECT_EQ("10", db.rows("SELECT COUNT(*) FROM data"));
  static const struct {
    const char* host;
    const char* rows;
  } cases[] = {
      {"", "100|1|1|dl,100|1|2|ul"},
      {"alpha", "100|1|3|dl,100|1|4|ul,400|1|9|dl,400|1|10|ul"},
      {"beta", "200|60|5|dl,200|60|6|ul"},
      {"o'brien", "300|1|7|dl,300|1|8|ul"},
  };
  for (const auto& c : cases) {
    std::string host = c.host;
    std::string quoted;
    // Doubles each quote for the SQL literal: o'brien becomes o''brien.
    for (char ch : host) quoted += ch == '\'' ? std::string("''") : std::string(1, ch);
    std::string where = host.empty() ? "filter.host IS NULL" : "filter.host = '" + quoted + "'";
    // Cutting the name to two letters turns dl5 or dl9 into dl, so the expected rows do not depend
    // on which ids a host received.
    EXPECT_EQ(c.rows, db.rows("SELECT ts, dr, vl, substr(filter.name, 1, 2) FROM data, filter "
                              "WHERE data.fl = filter.id AND " +
                              where + " ORDER BY ts, substr(filter.name, 1, 2)"))
        << c.host;
  }
  // Alerts on direction 1 and 2 keep their number as the filter id, while those with 3 and 0 are
  // gone.
  EXPECT_EQ("1|down|1|5,2|up|2|6",
            db.rows("SELECT id, name, filter, amount FROM alert ORDER BY id"));
  EXPECT_EQ("5", db.rows("SELECT COUNT(*) FROM preUpgrade8Data"));
  EXPECT_EQ("0", db.rows("SELECT COUNT(*) FROM sqlite_master WHERE name='idxDataTs'"));
}

// Each level is kept once it succeeds: levels 2 to 4 stay, and of the failed fifth neither changed
// rows nor a new version remain.
TEST(UpgradeTest, FailingLevelFiveStepLeavesTheDatabaseAtLevelFour) {
  // The trigger makes the level-5 update of the host column fail; the addresses are all
  // NULL, so the level-2 step updates nothing and passes.
  OldDb db(
      std::string(level1Layout) +
      "INSERT INTO data VALUES (100, 1, 10, 20, NULL);"
      "CREATE TRIGGER refuse BEFORE UPDATE ON data BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  ASSERT_TRUE(db.ok());
  ProcessResult r = upgrade({"8"});
  // RAISE(ABORT) surfaces as SQLITE_CONSTRAINT, the rc=19 in the message, with the trigger's own
  // text after it.
  EXPECT_EQ(
      banner + confirmations(2, 4) +
          "Unable to execute sql 'UPDATE data SET hs = '' WHERE hs IS NULL'. rc=19 msg=refused\n\n",
      r.out);
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("4", db.rows("SELECT value FROM config WHERE key='db.version'"));
  EXPECT_EQ("ts,dr,dl,ul,ad,hs",
            db.rows("SELECT group_concat(name) FROM pragma_table_info('data')"));
  EXPECT_EQ("#ff0000", db.rows("SELECT value FROM config WHERE key='web.colour_dl'"));
  // The last NULL is hs: the failed update did not turn it into an empty string.
  EXPECT_EQ("100|1|10|20|NULL|NULL", db.rows("SELECT * FROM data"));
  EXPECT_EQ("0", db.rows("SELECT COUNT(*) FROM sqlite_master WHERE name='alert'"));

  // Once the cause is gone the upgrade carries on from level 4.
  sqlite3* conn = nullptr;
  sqlite3_open(getenv("KAVRIN_DB"), &conn);
  sqlite3_exec(conn, "DROP TRIGGER refuse", nullptr, nullptr, nullptr);
  sqlite3_close(conn);
  // Confirmations start at 5, so the levels that had succeeded are not run again.
  EXPECT_EQ(banner + confirmations(5, 8) + "\n", upgrade({"8"}).out);
}

// Going from level 1 to 3 takes two steps. The address is already hex text by then, while hs is
// present but still NULL, since the step that fills it with empty strings is the fifth.
TEST(UpgradeTest, PartialUpgradeStopsAtTheRequestedLevel) {
  OldDb db(std::string(level1Layout) + "INSERT INTO data VALUES (100, 1, 10, 20, X'0102');");
  ASSERT_TRUE(db.ok());
  ProcessResult r = upgrade({"3"});
  EXPECT_EQ(banner + confirmations(2, 3) + "\n", r.out);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("3", db.rows("SELECT value FROM config WHERE key='db.version'"));
  EXPECT_EQ("100|0102|NULL", db.rows("SELECT ts, ad, hs FROM data"));
  EXPECT_EQ(banner + "Cannot upgrade database to level 2, the database is already at level 3.\n",
            upgrade({"2"}).out);
}
