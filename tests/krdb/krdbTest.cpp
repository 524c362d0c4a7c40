// krdb as a user runs it: every action's output, exit status and effect on the database.
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "shared/src/db.h"
#include "shared/src/filter.h"
#include "tests/krdb/processRun.h"
#include "tests/support/testDb.h"

namespace {

// Comes first in the output of refused actions too. The one run here without it is the last
// test's, where the database file is missing.
const std::string banner = "Kavrin OS 0.8.0\n\n";

// Runs the program as a process of its own, with input as what the user types; the default empty
// input is an immediate end of input. The database is not among the arguments: krdb finds it
// through the environment variable KAVRIN_DB, which the last test sets by hand. The other tests
// therefore create their TestDb before the first call.
ProcessResult krdb(const std::vector<std::string>& args, const std::string& input = "") {
  return runProgram(KRDB_PATH, args, input);
}

// Compares both streams whole. The caller passes only what the action itself prints, because the
// banner is added here, and leaving out err demands that nothing was written to standard error.
// The three checks do not stop each other, so one failing run shows all its differences. A failure
// is reported with a line of this helper, not of the calling test.
void expectRun(const ProcessResult& r, const std::string& out, int status,
               const std::string& err = "") {
  EXPECT_EQ(banner + out, r.out);
  EXPECT_EQ(err, r.err);
  EXPECT_EQ(status, r.status);
}

const char* const addFilterCountError =
    "Error - expected exactly 3 arguments, the name of the new filter, a textual description, and the filter expression itself (see krdb help for examples).\n";

}  // namespace

// The heading ends its lines with \r\n and the list with \n alone; the comparison is exact, so a
// new action or a changed line ending in krdb has to be repeated here. Running without an action
// counts as a failure even though the list is printed.
TEST(KrdbTest, WithoutActionListsAllActionsAndExitsWithOne) {
  TestDb db;
  expectRun(krdb({}),
            "The following actions are available:\r\n\r\n"
            " showconfig     - Displays all configuration values\n"
            " setconfig      - Adds or updates a configuration value\n"
            " rmconfig       - Removes a configuration value\n"
            " vac            - Vacuums the database, freeing unused space\n"
            " version        - Displays version information\n"
            " upgrade        - Upgrades the database\n"
            " weblocal       - Disable all remote access to the web interface\n"
            " webremote      - Enable non-administrative remote access to the web interface\n"
            " webremoteadmin - Enable administrative remote access to the web interface\n"
            " webstop        - Stop the web server process\n"
            " webstart       - Start the web server process\n"
            " capstop        - Stop the data capture process\n"
            " capstart       - Start the data capture process\n"
            " purge          - Delete all bandwidth data from the database\n"
            " showfilters    - Lists all packet filters\n"
            " addfilter      - Adds a new packet filter\n"
            " rmfilter       - Deletes the named packet filter, and all its data\n"
            " help           - Displays full help text\n",
            1);
}

// In lower case this is a valid action, so the refusal can only come from the spelling.
TEST(KrdbTest, ActionNamesAreCaseSensitive) {
  TestDb db;
  expectRun(krdb({"SHOWCONFIG"}), "Unrecognised action\n", 1);
}

// Too few and too many arguments are both tried, and each action answers with its own message.
// Only rmfilter words the two cases differently, as a name with spaces typed without quotes
// arrives as several arguments.
TEST(KrdbTest, WrongArgumentCountsAreRefused) {
  TestDb db;
  const char* const setError =
      "Error - expected 2 arguments, the name and value of the config parameter.\n";
  const char* const rmError =
      "Error - expected 1 argument, the name of the config parameter to be removed.\n";
  const char* const noName =
      "Error - you must enter the NAME of the filter that you wish to delete.\n";
  const char* const twoNames =
      "Error - you must enter the NAME of just one filter that you wish to delete. If the name contains spaces, it must be enclosed in quotes.\n";
  static const struct {
    std::vector<std::string> args;
    const char* out;
  } cases[] = {
      {{"setconfig"}, setError},
      {{"setconfig", "web.port"}, setError},
      {{"setconfig", "a", "b", "c"}, setError},
      {{"rmconfig"}, rmError},
      {{"rmconfig", "a", "b"}, rmError},
      {{"addfilter", "web", "Web"}, addFilterCountError},
      {{"addfilter", "web", "Web", "tcp", "extra"}, addFilterCountError},
      {{"rmfilter"}, noName},
      {{"rmfilter", "dl", "ul"}, twoNames},
  };
  // The size in the failure text counts the action name too, so "setconfig 4" is the row with
  // three arguments.
  for (const auto& c : cases) {
    ProcessResult r = krdb(c.args);
    EXPECT_EQ(banner + c.out, r.out) << c.args[0] << " " << c.args.size();
    EXPECT_EQ(1, r.status) << c.args[0] << " " << c.args.size();
  }
  // The row with three arguments must not have stored its first two as key and value. scalar gives
  // an empty string when no row matches.
  EXPECT_EQ("", db.scalar("SELECT value FROM config WHERE key='a'"));
}

TEST(KrdbTest, ConfigValuesAreSetAsTextListedAndRemoved) {
  TestDb db;
  expectRun(krdb({"setconfig", "web.port", "8080"}), "Config value 'web.port' set to '8080'.\r\n",
            0);
  // The value looks like a number but has to be kept as text, the form in which the later
  // comparisons with strings read it.
  EXPECT_EQ("text", db.scalar("SELECT typeof(value) FROM config WHERE key='web.port'"));
  // The fresh database already has a web.port, so setting it must replace that row and not add a
  // second one.
  EXPECT_EQ("1", db.scalar("SELECT COUNT(*) FROM config WHERE key='web.port'"));
  // Key and value hold printf conversions, which must come out unchanged: a listing that used them
  // as a format would print something else. The integer 2 shows that values not stored as text are
  // listed as well.
  ASSERT_TRUE(db.exec("DELETE FROM config; INSERT INTO config VALUES ('a%sb', '100%d'), ('b', 2)"));
  expectRun(krdb({"showconfig"}), "Dumping config table...\r\na%sb=100%d\r\nb=2\r\n", 0);
  expectRun(krdb({"rmconfig", "b"}), "Config value 'b' was removed.\r\n", 0);
  EXPECT_EQ("0", db.scalar("SELECT COUNT(*) FROM config WHERE key='b'"));
}

// The web server's page token is a secret: listed by name only, and set only in its own form.
TEST(KrdbTest, ThePageTokenIsNeverPrintedAndKeepsItsForm) {
  TestDb db;
  const std::string token = db.scalar("SELECT value FROM config WHERE key='web.token'");
  // Stops here if there is no token: find locates an empty string in any output, so the search for
  // the token below would say nothing useful.
  ASSERT_EQ(64u, token.size());
  ProcessResult listed = krdb({"showconfig"});
  // The line break in front ties the match to a whole line, so a longer key that merely ends in
  // web.token does not count.
  EXPECT_NE(std::string::npos, listed.out.find("\r\nweb.token=(secret, not shown)\r\n"));
  EXPECT_EQ(std::string::npos, listed.out.find(token));
  expectRun(
      krdb({"setconfig", "web.token", "guessable"}),
      "Error - 'web.token' must be 64 hex digits 0-9 and a-f; 'krdb rmconfig web.token' has the web server make a new one.\n",
      1);
  // The refused value must leave the old token in force, neither replaced nor removed.
  EXPECT_EQ(token, db.scalar("SELECT value FROM config WHERE key='web.token'"));
}

// A person setting a value is told at once, well inside the busy timeout, that another program
// holds the write lock and which setting waits; nothing changes.
TEST(KrdbTest, ASettingMetByAHeldLockIsNamedAtOnce) {
  TestDb db;
  // Keeps the write lock during both runs below, until release is called.
  LockHolder other(db.path());
  static const struct {
    std::vector<std::string> args;
    const char* key;
  } cases[] = {{{"setconfig", "web.port", "8080"}, "web.port"},
               {{"rmconfig", "web.port"}, "web.port"}};
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    ProcessResult r = krdb(c.args);
    // Half the busy timeout in whole seconds, rounded down: 5000 ms would allow 2 seconds. The
    // time includes starting the process. A BUSY_WAIT_MS below 2000 would make the limit 0, which
    // no run can meet.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(BUSY_WAIT_MS / 2000));
    expectRun(
        r,
        std::string("Error - the database is busy: another program holds its write lock, so '") +
            c.key + "' was not changed. Try again when it is done.\n",
        1);
  }
  other.release();
  // 2605 is the port of the fresh database, so neither the new value nor the removal got through.
  EXPECT_EQ("2605", db.scalar("SELECT value FROM config WHERE key='web.port'"));
}

// Faults in the name and in the description are reported together, name first. The row that also
// has a broken expression expects just those two messages, so the expression is not complained
// about until name and description pass. Only the last row is valid.
TEST(KrdbTest, AddFilterRunsEveryCheckItCan) {
  TestDb db;
  // Seventeen letters, one more than the limit.
  const std::string nameError17 =
      "Error - the specified filter name 'abcdefghijklmnopq' is not valid - please pick a name using only letters and numbers, between 1 and 16 characters in length.\n";
  const std::string nameErrorHyphen =
      "Error - the specified filter name 'web-dl' is not valid - please pick a name using only letters and numbers, between 1 and 16 characters in length.\n";
  const std::string descError =
      "Error - the specified filter description '' is not valid - please enter a value between 1 and 64 characters in length.\n";
  // Unlike the two messages above, this one does not repeat the text. It is expected for an escape
  // sequence, for a tab, for the byte E9, which does not form a UTF-8 character by itself, and for
  // EF BF BE, which is well formed but encodes the noncharacter U+FFFE.
  const std::string unfitError =
      "Error - the specified filter description is not valid - it must be UTF-8 text without control characters.\n";
  // The two lengths on either side of the limit: 64 must be stored, 65 refused.
  const std::string desc64(64, 'd');
  const std::string desc65(65, 'd');
  static const struct {
    std::string name, desc, expr, out;
    int status;
  } cases[] = {
      {"abcdefghijklmnopq", "Web", "tcp port 80", nameError17, 1},
      {"web-dl", "Web", "tcp port 80", nameErrorHyphen, 1},
      {"web-dl", "", "dst hst {adapter}", nameErrorHyphen + descError, 1},
      {"dl", "Again", "tcp port 80",
       "Error - a filter named 'dl' already exists, please pick another name.\n", 1},
      {"web", "", "tcp port 80", descError, 1},
      {"web", desc65, "tcp port 80",
       "Error - the specified filter description '" + desc65 +
           "' is not valid - please enter a value between 1 and 64 characters in length.\n",
       1},
      // Not echoed: the terminal would act on it.
      {"web", "Web\x1b]0;TITLE\x07\x1b[2J", "tcp port 80", unfitError, 1},
      {"web", "Caf\xe9", "tcp port 80", unfitError, 1},
      {"web", "Web \xef\xbf\xbe", "tcp port 80", unfitError, 1},
      {"web-dl", "Web\tdownloads", "tcp port 80", nameErrorHyphen + unfitError, 1},
      {"web", "Web", "dst hst {adapter}",
       "Error - unable to compile the filter expression 'dst hst {adapter}' - please check your syntax.\n",
       1},
      {"web", desc64, "tcp port 80 and dst host {adapter} and not (src net {lan})",
       "New filter added ok. A running capture counts it within two seconds.\n", 0},
  };
  for (const auto& c : cases) {
    ProcessResult r = krdb({"addfilter", c.name, c.desc, c.expr});
    EXPECT_EQ(banner + c.out, r.out) << c.name << " / " << c.desc << " / " << c.expr;
    EXPECT_EQ(c.status, r.status) << c.name;
  }
  // The fresh database has four filters, so exactly one of the rows above added one. It gets id 5,
  // and its description of the greatest length is stored without being cut.
  EXPECT_EQ("5", db.scalar("SELECT COUNT(*) FROM filter"));
  EXPECT_EQ("5|web|" + desc64,
            db.scalar("SELECT id || '|' || name || '|' || desc FROM filter WHERE id=5"));
}

TEST(KrdbTest, AddFilterIsRefusedWhenThisComputerHasTheMostFiltersAllowed) {
  TestDb db;
  // Lowers the limit to the number of filters already there, so the next one is the first too
  // many.
  ASSERT_TRUE(db.exec("UPDATE config SET value=4 WHERE key='cap.max_filters'"));
  expectRun(
      krdb({"addfilter", "web", "Web", "tcp port 80"}),
      "Error - this computer already has 4 filters, the most that cap.max_filters allows - remove a filter or raise cap.max_filters first.\n",
      1);
  EXPECT_EQ("4", db.scalar("SELECT COUNT(*) FROM filter"));
}

TEST(KrdbTest, ShowFiltersAlignsColumnsAndSaysWhenThereAreNone) {
  TestDb db;
  // Leaves filter 1 of the fresh database and adds two. "All Downloads", with 13 characters, sets
  // the width of the first column, and two spaces follow it. char(155) is the control character
  // U+009B, which UTF-8 stores as the two bytes C2 9B, hence two escapes in the expected line.
  ASSERT_TRUE(db.exec(
      "DELETE FROM filter WHERE id>1; INSERT INTO filter VALUES (9, 'From peer', 'dl9', 'x', 'peer');"
      "INSERT INTO filter VALUES (10, 'Old' || char(27) || '[2J', 'o' || char(7), 'y' || char(155), NULL)"));
  // Control characters of texts stored before they were checked are shown, never sent.
  expectRun(krdb({"showfilters"}),
            "Description    Name  Filter\n"
            "-----------    ----  ------\n"
            "All Downloads  dl    dst host {adapter}\n"
            "From peer      dl9   x\n"
            "Old\\x1B[2J     o\\x07  y\\xC2\\x9B\n",
            0);
  // An empty list is not an error: the headings are still printed and the status is 0. With no
  // texts to measure, the columns are as wide as their headings.
  ASSERT_TRUE(db.exec("DELETE FROM filter"));
  expectRun(krdb({"showfilters"}),
            "Description  Name  Filter\n"
            "-----------  ----  ------\n"
            "No filters have been defined\n",
            0);
}

TEST(KrdbTest, RmFilterAsksAndTakesOnlyTheExactName) {
  TestDb db;
  // Two filters differ only in the case of their name, so a match that ignored case could delete
  // the wrong one. Filter 7 is marked by its expression, SEEN_FILTER_EXPR, and must be treated as
  // not defined although its row exists. The last number of each data row is the filter id, the
  // third the value that tells the samples apart at the end.
  ASSERT_TRUE(db.exec(
      "INSERT INTO filter VALUES (5, 'Web', 'web', 'tcp port 80', NULL), (6, 'Web too', 'Web', 'tcp port 8080', NULL);"
      "INSERT INTO filter VALUES (7, 'Counted time', 'coverage', '" SEEN_FILTER_EXPR
      "', NULL);"
      "INSERT INTO data VALUES (100, 1, 10, 5), (100, 1, 20, 6), (100, 1, 30, 1)"));
  const std::string prompt =
      "This action will permanently delete ALL data captured using this filter.\nAre you sure you want to proceed? (Enter Y/N): ";
  // The rows share one database, so the deletion has to come last: the two aborted runs before it
  // need the filter "Web" to be there still. End of input counts as a no, and "yes" is taken as
  // well as a single letter.
  static const struct {
    const char* name;
    const char* input;
    const char* out;
    int status;
  } cases[] = {
      {"WEB", "y\n", "Error - no filter named 'WEB' has been defined.\n", 1},
      {"DL", "y\n", "Error - no filter named 'DL' has been defined.\n", 1},
      {"coverage", "y\n", "Error - no filter named 'coverage' has been defined.\n", 1},
      {"Web", "n\n", "Action aborted, no data deleted.\n", 1},
      {"Web", "", "Action aborted, no data deleted.\n", 1},
      {"Web", "yes\n", "The filter 'Web' has been deleted.\n", 0},
  };
  for (const auto& c : cases) {
    ProcessResult r = krdb({"rmfilter", c.name}, c.input);
    // An unknown name is refused before the question is asked, so the prompt is expected only in
    // the other rows. rfind with position 0 can match at the very start only, which makes it a
    // test for the prefix.
    std::string asked = std::string(c.out).rfind("Error", 0) == 0 ? "" : prompt;
    EXPECT_EQ(banner + asked + c.out, r.out) << c.name << " " << c.input;
    EXPECT_EQ(c.status, r.status) << c.name << " " << c.input;
  }
  // Only 6, "Web", is gone; 5, "web", and the hidden 7 remain.
  EXPECT_EQ("1,2,3,4,5,7", db.scalar("SELECT group_concat(id) FROM filter"));
  // The sample 20 went with its filter, while those of filters 5 and 1 stay. The inner query sorts
  // because group_concat joins the rows in the order it receives them.
  EXPECT_EQ("10,30", db.scalar("SELECT group_concat(vl) FROM (SELECT vl FROM data ORDER BY vl)"));
}

// Declining is a normal end here, with status 0, whereas rmfilter answers 1 when it is aborted.
TEST(KrdbTest, PurgeDeletesSamplesOnlyWhenAnsweredYes) {
  TestDb db;
  const std::string prompt =
      "This action will delete ALL Kavrin data, and cannot be undone.\nAre you sure you want to proceed? (Enter Y/N): ";
  // The confirmed row must be last, since it empties the table that the rows before it expect to
  // hold two samples. "Nyes" shows that a "yes" further along in the answer does not count.
  static const struct {
    const char* input;
    const char* out;
    const char* rowsLeft;
  } cases[] = {
      {"n\n", "Action aborted, no data deleted.\n", "2"},
      {"", "Action aborted, no data deleted.\n", "2"},
      {"Nyes\n", "Action aborted, no data deleted.\n", "2"},
      {"Y\n", "Data deleted.\n", "0"},
  };
  // The samples belong to two filters, so a purge limited to one filter would leave a row behind.
  ASSERT_TRUE(db.exec("INSERT INTO data VALUES (100, 1, 10, 1), (100, 1, 20, 2)"));
  for (const auto& c : cases) {
    expectRun(krdb({"purge"}, c.input), prompt + c.out, 0);
    EXPECT_EQ(c.rowsLeft, db.scalar("SELECT COUNT(*) FROM data")) << c.input;
  }
  // Filters and configuration have to survive the purge; the samples alone are deleted.
  EXPECT_EQ("4", db.scalar("SELECT COUNT(*) FROM filter"));
  EXPECT_EQ("8", db.scalar("SELECT value FROM config WHERE key='db.version'"));
}

TEST(KrdbTest, WebAccessLevelsChangeOnceAndRefuseTheSameLevel) {
  TestDb db;
  // Each row starts from the level that the row before it left, so the order matters. The fresh
  // database is at 0; the rows go to 1, then 2, then back to 0, and ask for each level a second
  // time. A repeated request fails with status 1.
  static const struct {
    const char* action;
    const char* out;
    int status;
    const char* level;
  } cases[] = {
      {"weblocal", "Remote access to the web interface is already disabled\n", 1, "0"},
      {"webremote",
       "Non-administrative remote access to the web interface will be enabled the next time the web server starts (krdb webstop, then krdb webstart).\n",
       0, "1"},
      {"webremote", "Non-administrative remote access to the web interface is already enabled\n", 1,
       "1"},
      {"webremoteadmin",
       "Administrative remote access to the web interface will be enabled the next time the web server starts (krdb webstop, then krdb webstart).\n",
       0, "2"},
      {"webremoteadmin", "Administrative remote access to the web interface is already enabled\n",
       1, "2"},
      {"weblocal",
       "Remote access to the web interface will be disabled the next time the web server starts (krdb webstop, then krdb webstart).\n",
       0, "0"},
      {"weblocal", "Remote access to the web interface is already disabled\n", 1, "0"},
  };
  for (const auto& c : cases) {
    expectRun(krdb({c.action}), c.out, c.status);
    // Read after refusals as well, which must leave the level as it was.
    EXPECT_EQ(c.level, db.scalar("SELECT value FROM config WHERE key='web.allow_remote'"))
        << c.action;
  }
}

TEST(KrdbTest, WebAccessWithoutTheValueLogsItAndSetsIt) {
  TestDb db;
  // Without the row there is no current level to compare with. weblocal must not answer "already
  // disabled" then, but store 0 and report a change.
  ASSERT_TRUE(db.exec("DELETE FROM config WHERE key='web.allow_remote'"));
  ProcessResult r = krdb({"weblocal"});
  EXPECT_EQ(
      banner +
          "Remote access to the web interface will be disabled the next time the web server starts (krdb webstop, then krdb webstart).\n",
      r.out);
  // Position 0 means that the message starts standard error. The text after "rc=" is left open,
  // which is why this test does not use expectRun with its exact comparison.
  EXPECT_EQ(0u, r.err.find("Unable to retrieve config value for 'web.allow_remote' rc=")) << r.err;
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("0", db.scalar("SELECT value FROM config WHERE key='web.allow_remote'"));
}

TEST(KrdbTest, ServiceActionsWithoutSystemdSayWhatToDoAndFail) {
  struct stat info;
  // This directory exists where systemd is the running init system. There the messages below do
  // not apply, so the test is skipped and does not fail.
  if (stat("/run/systemd/system", &info) == 0) GTEST_SKIP() << "systemd runs this computer";
  TestDb db;
  // Each message names what to do by hand in place of the service: Ctrl-C to stop, the program or
  // scripts/run to start.
  static const struct {
    const char* action;
    const char* out;
  } cases[] = {
      {"webstop",
       "Error - systemd does not run this computer, so there is no web server service to stop; end KavrinWeb with Ctrl-C where it runs.\n"},
      {"webstart",
       "Error - systemd does not run this computer, so there is no web server service to start; run KavrinWeb (or scripts/run) instead.\n"},
      {"capstop",
       "Error - systemd does not run this computer, so there is no capture service to stop; end KavrinCapture with Ctrl-C where it runs.\n"},
      {"capstart",
       "Error - systemd does not run this computer, so there is no capture service to start; run KavrinCapture (or scripts/run) instead.\n"},
  };
  for (const auto& c : cases) expectRun(krdb({c.action}), c.out, 1);
}

TEST(KrdbTest, VacuumReportsTheSavingInKilobytesOrBytes) {
  TestDb db;
  // The size is exact, so a change to the tables or default rows of a fresh database that takes up
  // one more page alters this number and the "to 44k" further down. A vacuum that saves nothing is
  // still a success.
  expectRun(
      krdb({"vac"}),
      "Database is currently 44k in size, vacuuming...finished.\nThe database file could not be compressed any further - no space was saved.\n",
      0);
  // Many deleted rows free whole kilobytes.
  ASSERT_TRUE(db.exec(
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<20000) INSERT INTO data SELECT x,1,x,1 FROM c;"
      "DELETE FROM data; PRAGMA wal_checkpoint(TRUNCATE)"));
  // Deleted rows leave free pages in the file, which the vacuum has to give back until it is at
  // 44k again. The checkpoint above moved the pages from the write-ahead log into the database
  // file and emptied the log, so the file has really grown by the time krdb measures it.
  ProcessResult r = krdb({"vac"});
  EXPECT_NE(std::string::npos,
            r.out.find("vacuuming...finished.\nCompressed database to 44k, saving "))
      << r.out;
  // The character before the final line break is the unit of the saving.
  EXPECT_EQ('k', r.out[r.out.size() - 2]) << r.out;
  // With 512-byte pages one freed page is less than a kilobyte.
  ASSERT_TRUE(db.exec("PRAGMA journal_mode=DELETE"));
  // SQLite does not change the page size of a database in WAL mode, so the journal mode is
  // switched first. The VACUUM then rebuilds the file with the new size.
  ASSERT_TRUE(db.exec("PRAGMA page_size=512; VACUUM"));
  // Storing and dropping a small table leaves its page unused inside the file. At 512 bytes that
  // is a saving too small to be given in kilobytes.
  ASSERT_TRUE(db.exec("CREATE TABLE spare (x); INSERT INTO spare VALUES (1)"));
  ASSERT_TRUE(db.exec("DROP TABLE spare"));
  r = krdb({"vac"});
  EXPECT_NE(std::string::npos, r.out.find("Compressed database to ")) << r.out;
  // " bytes" and the line break are the last seven characters.
  EXPECT_EQ(" bytes\n", r.out.substr(r.out.size() - 7)) << r.out;
  EXPECT_EQ(0, r.status);
}

TEST(KrdbTest, VersionPrintsFourLabelledLines) {
  TestDb db;
  // The library versions are asked from the libraries this test runs with, so the expected text
  // follows an update of either without an edit. It holds as long as krdb uses the same ones. The
  // app and database versions are written out and have to be raised by hand.
  std::string out = std::string("App Version:    0.8.0\r\nDB Version:     8\r\nSQLite Version: ") +
                    sqlite3_libversion() + "\r\nPCAP Version:   " + pcap_lib_version() + "\n";
  expectRun(krdb({"version"}), out, 0);
  ASSERT_TRUE(db.exec("DELETE FROM config WHERE key='db.version'"));
  // A database without db.version is reported as version 1, not as an error.
  EXPECT_NE(std::string::npos, krdb({"version"}).out.find("\r\nDB Version:     1\r\n"));
}

TEST(KrdbTest, HelpInEveryUsualSpellingPrintsTheUsageAndTheActions) {
  TestDb db;
  ProcessResult r = krdb({"help"});
  EXPECT_EQ(banner, r.out.substr(0, banner.size()));
  // The usage line and the nearly empty line after it, which holds one space, make up the 18
  // characters compared.
  EXPECT_EQ("krdb [<action>]\n \n", r.out.substr(banner.size(), 18));
  // Pieces are searched for and not the whole text, so most settings can be reworded without
  // touching this test. A leading line break ties a piece to the start of a line. Pieces that run
  // across a boundary also fix the order: rmconfig follows the note on restarting, and the list of
  // actions follows the entry for help itself.
  for (
      const char* usage :
      {"\nsetconfig <name> <value>\n",
       "\n  web.port                    a whole number from 1 to 65535\n",
       "\n  cap.floozy                  a whole number from 0 to 1; promiscuous mode: 1 counts every packet the adapters see, also those between other computers\n",
       "\n \nA running web server uses a changed value within a second (the alert settings at its "
       "next look at the alerts), except web.port, web.allow_remote, web.timezone, web.dir, "
       "web.loglevel, cap.logpath and cap.log_max_bytes, which it reads when it starts: after "
       "changing one of those, restart it (krdb webstop, then krdb webstart).\n \nrmconfig "
       "<name>\n",
       "\nupgrade <level>\n", "\naddfilter <name> <description> <filter expression>\n",
       "\nrmfilter <filter name>\n",
       "\nhelp, -h or --help\nDisplays this help text.\n \nThe following actions are available:\r\n\r\n showconfig ",
       " help           - Displays full help text\n"}) {
    // The usage text in the failure output tells which piece was not found.
    EXPECT_NE(std::string::npos, r.out.find(usage)) << usage;
  }
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.err);
  for (const char* spelling : {"-h", "--help"}) {
    ProcessResult same = krdb({spelling});
    // The option spellings must print the same text to the byte, so the pieces above need checking
    // only once.
    EXPECT_EQ(r.out, same.out) << spelling;
    EXPECT_EQ(0, same.status) << spelling;
  }
}

// For ranges the table tries values at the limits: 65535 is stored and 65536 refused, 20 items
// pass and 21 do not. "01000" is refused although it is 1000 as a number, so the written form
// counts and not just the value. The host of 33 characters is one over its limit, and nine alert
// levels are one too many. Keys close to real ones, such as web.prot, must be refused and not
// stored unused.
TEST(KrdbTest, SetConfigRefusesUnknownKeysAndValuesTheirReadersWouldMisread) {
  TestDb db;
  static const struct {
    const char* key;
    const char* value;
    const char* out;  // null: stored as given
  } cases[] = {
      {"web.port", "8080", nullptr},
      {"web.port", "65535", nullptr},
      {"web.port", "0", "Error - 'web.port' must be a whole number from 1 to 65535.\n"},
      {"web.port", "65536", "Error - 'web.port' must be a whole number from 1 to 65535.\n"},
      {"web.port", "80x", "Error - 'web.port' must be a whole number from 1 to 65535.\n"},
      {"web.port", "", "Error - 'web.port' must be a whole number from 1 to 65535.\n"},
      {"web.port", "-1", "Error - 'web.port' must be a whole number from 1 to 65535.\n"},
      {"web.allow_remote", "3", "Error - 'web.allow_remote' must be a whole number from 0 to 2.\n"},
      {"web.monitor_interval", "999",
       "Error - 'web.monitor_interval' must be a whole number from 1000 to 30000.\n"},
      {"web.monitor_interval", "01000",
       "Error - 'web.monitor_interval' must be a whole number from 1000 to 30000.\n"},
      {"web.rss.items", "20", nullptr},
      {"web.rss.items", "21", "Error - 'web.rss.items' must be a whole number from 1 to 20.\n"},
      {"web.server_name", "Office", nullptr},
      {"web.server_name", "", nullptr},
      {"web.server_name", "<b>Office</b>",
       "Error - 'web.server_name' can have at most 32 characters, no control characters, and neither '<' nor '>'.\n"},
      {"web.server_name", "Office\x1b[2J",
       "Error - 'web.server_name' can have at most 32 characters, no control characters, and neither '<' nor '>'.\n"},
      {"web.server_name", "Office \xff",
       "Error - 'web.server_name' can have at most 32 characters, no control characters, and neither '<' nor '>'.\n"},
      {"web.server_name", "Büro 2", nullptr},
      {"web.rss.host", "a-name-of-thirty-three-characters",
       "Error - 'web.rss.host' must be empty or a host name or IPv4 address such as kavrin.example.net, with :port if needed, at most 32 characters.\n"},
      {"web.rss.host", "kavrin.example.net", nullptr},
      {"web.rss.host", "10.77.0.1:8080", nullptr},
      {"web.rss.host", "Office-PC", nullptr},
      {"web.rss.host", "", nullptr},
      {"web.rss.host", "attacker.example/x",
       "Error - 'web.rss.host' must be empty or a host name or IPv4 address such as kavrin.example.net, with :port if needed, at most 32 characters.\n"},
      {"web.rss.host", "a b",
       "Error - 'web.rss.host' must be empty or a host name or IPv4 address such as kavrin.example.net, with :port if needed, at most 32 characters.\n"},
      {"web.rss.host", "-lead.example",
       "Error - 'web.rss.host' must be empty or a host name or IPv4 address such as kavrin.example.net, with :port if needed, at most 32 characters.\n"},
      {"web.rss.host", "trail-.example",
       "Error - 'web.rss.host' must be empty or a host name or IPv4 address such as kavrin.example.net, with :port if needed, at most 32 characters.\n"},
      {"web.rss.host", "two..dots",
       "Error - 'web.rss.host' must be empty or a host name or IPv4 address such as kavrin.example.net, with :port if needed, at most 32 characters.\n"},
      {"web.rss.host", "host.",
       "Error - 'web.rss.host' must be empty or a host name or IPv4 address such as kavrin.example.net, with :port if needed, at most 32 characters.\n"},
      {"web.rss.host", "host:0",
       "Error - 'web.rss.host' must be empty or a host name or IPv4 address such as kavrin.example.net, with :port if needed, at most 32 characters.\n"},
      {"web.rss.host", "host:65536",
       "Error - 'web.rss.host' must be empty or a host name or IPv4 address such as kavrin.example.net, with :port if needed, at most 32 characters.\n"},
      {"web.rss.host", "host:",
       "Error - 'web.rss.host' must be empty or a host name or IPv4 address such as kavrin.example.net, with :port if needed, at most 32 characters.\n"},
      {"web.rss.host", "user@host",
       "Error - 'web.rss.host' must be empty or a host name or IPv4 address such as kavrin.example.net, with :port if needed, at most 32 characters.\n"},
      {"cap.backend", "ring", nullptr},
      {"cap.backend", "Ring", "Error - 'cap.backend' must be one of auto/kernel/ring.\n"},
      {"cap.logpath", "", "Error - 'cap.logpath' must not be empty.\n"},
      {"web.colour_dl", "00FF00",
       "Error - 'web.colour_dl' must be a colour of six hex digits 0-9 and a-f, such as 1f77b4.\n"},
      {"web.colour_xx", "1f77b4", "Error - no filter of this computer is named 'xx'.\n"},
      {"web.colour_laptop", "1f77b4", "Error - no filter of this computer is named 'laptop'.\n"},
      {"db.version", "9", "Error - 'db.version' is changed only by 'krdb upgrade'.\n"},
      {"alert.levels", "50,80,100,120", nullptr},
      {"alert.levels", "80,",
       "Error - 'alert.levels' must be a list of at most 8 percents from 1 to 1000, such as 80,100.\n"},
      {"alert.levels", "0,100",
       "Error - 'alert.levels' must be a list of at most 8 percents from 1 to 1000, such as 80,100.\n"},
      {"alert.levels", "1,2,3,4,5,6,7,8,9",
       "Error - 'alert.levels' must be a list of at most 8 percents from 1 to 1000, such as 80,100.\n"},
      {"alert.command", "/usr/local/bin/quota alert", nullptr},
      {"alert.command", "", nullptr},
      {"alert.command", "notify-send",
       "Error - 'alert.command' must be empty or the absolute path of a program, at most 255 characters.\n"},
      {"alert.webhook", "http://hooks.example:8080/kavrin", nullptr},
      {"alert.webhook", "https://hooks.example/",
       "Error - 'alert.webhook' must be empty or an http:// URL, at most 255 characters.\n"},
      {"alert.webhook", "http://a b/",
       "Error - 'alert.webhook' must be empty or an http:// URL, at most 255 characters.\n"},
      {"web.timezone", "America/Los_Angeles", nullptr},
      {"web.timezone", "", nullptr},
      {"web.timezone", "../../etc/passwd",
       "Error - 'web.timezone' must be empty or the name of a time zone, such as Europe/Berlin.\n"},
      {"web.timezone", "Europe/Atlantis",
       "Error - 'web.timezone' must be empty or the name of a time zone, such as Europe/Berlin.\n"},
      {"web.prot", "8080",
       "Error - 'web.prot' is not a configuration value that Kavrin OS uses; 'krdb help' lists them.\n"},
      {"web.colour", "1f77b4",
       "Error - 'web.colour' is not a configuration value that Kavrin OS uses; 'krdb help' lists them.\n"},
  };
  // The last column is filled in, while this computer's own filters, as inserted in the rmfilter
  // test, have NULL there. web.colour_laptop must therefore be refused although a filter of that
  // name exists.
  ASSERT_TRUE(db.exec("INSERT INTO filter VALUES (9, 'Laptop', 'laptop', 'x', 'laptop')"));
  for (const auto& c : cases) {
    // Removes the value first, so that one from the fresh database or from an earlier row cannot
    // pass for the one just set. A refused row can then expect to find nothing at all. The row for
    // db.version leaves that key missing for the rows after it.
    ASSERT_TRUE(db.exec(std::string("DELETE FROM config WHERE key='") + c.key + "'"));
    ProcessResult r = krdb({"setconfig", c.key, c.value});
    std::string stored =
        db.scalar(std::string("SELECT value FROM config WHERE key='") + c.key + "'");
    // A message in the row means refusal: the exact text, status 1 and no row stored. Without one,
    // the value must be accepted and read back just as it was typed.
    if (c.out) {
      EXPECT_EQ(banner + c.out, r.out) << c.key << "=" << c.value;
      EXPECT_EQ(1, r.status) << c.key << "=" << c.value;
      EXPECT_EQ("", stored) << c.key << "=" << c.value;
    } else {
      // The confirmation repeats the value as given, an empty one as '', and ends with \r\n,
      // whereas the refusals end with \n alone.
      EXPECT_EQ(banner + "Config value '" + c.key + "' set to '" + c.value + "'.\r\n", r.out);
      EXPECT_EQ(0, r.status) << c.key << "=" << c.value;
      EXPECT_EQ(c.value, stored) << c.key;
    }
  }
  // Colours are stored as the configuration endpoint stores them, with or without the "#".
  for (const char* colour : {"1f77b4", "#1f77b4"}) {
    // Kept apart from the table, where an accepted value has to be stored as typed. Here "1f77b4"
    // becomes "#1f77b4", and the confirmation shows the stored form.
    expectRun(krdb({"setconfig", "web.colour_dl", colour}),
              "Config value 'web.colour_dl' set to '#1f77b4'.\r\n", 0);
    EXPECT_EQ("#1f77b4", db.scalar("SELECT value FROM config WHERE key='web.colour_dl'"));
  }
}

// Removing a key that does not exist is an error, so a mistyped name does not look like a success.
// db.version is protected from removal as it is from setconfig.
TEST(KrdbTest, RmConfigOfAMissingOrUpgradeOwnedKeyFails) {
  TestDb db;
  expectRun(krdb({"rmconfig", "web.nosuch"}),
            "Error - there is no config value named 'web.nosuch'.\n", 1);
  expectRun(krdb({"rmconfig", "db.version"}),
            "Error - 'db.version' is changed only by 'krdb upgrade'.\n", 1);
  EXPECT_EQ("8", db.scalar("SELECT value FROM config WHERE key='db.version'"));
}

TEST(KrdbTest, MissingDatabaseEndsWithStatusOne) {
  // The directory exists and only the file is missing. No TestDb is created, as it would supply a
  // database.
  TempDir dir;
  // The 1 replaces a value that is already set, and the process started below inherits the new
  // one. setenv copies the text, so the temporary string need not outlive this statement.
  setenv("KAVRIN_DB", (dir.path() + "/none.db").c_str(), 1);
  ProcessResult r = krdb({"version"});
  // Not even the banner is printed: the file is checked for first, and the complaint goes to
  // standard error.
  EXPECT_EQ("", r.out);
  EXPECT_EQ("The database file " + dir.path() + "/none.db does not exist\r\n", r.err);
  EXPECT_EQ(1, r.status);
}
