// Times the compressor on one day of 1-second rows for the four standard filters, beside a year
// of hour rows before them (the history a running installation has), with the stored totals
// kept, and compares it with one set-based statement pair per stage doing the same merge: with
// the totals' triggers (the floor for this work) and without them (the floor of the merge
// alone). The three run interleaved, each on a fresh file, ROUNDS times (default 3); it prints
// the minimum and the median of each, the load average before and after, and the longest single
// step, the longest time the compressor holds the write lock.
// Usage: compressBench [CREATE_DB_SCRIPT]
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "shared/src/configStore.h"
#include "shared/src/db.h"
#include "shared/src/log.h"
#include "shared/src/sql.h"
#include "shared/src/storedTotals.h"
#include "shared/src/time.h"

// Times three ways of merging the same rows, each passed as a plain function to timeOnFreshDb.
// That function recreates the file, fills it, builds the stored totals and starts the clock only
// for the work itself. The work functions take no arguments and act on the database opened just
// before, so openDb must precede them and closeDb must follow before the file is replaced. The row
// summary printed beside each time shows whether the three ended with the same data. A step that
// fails ends the process, so partial work is never reported as a time.
static int createDb(const std::string& script, const std::string& path) {
  pid_t pid = fork();
  if (pid == 0) {
    // execl returns only on failure. _exit then ends the child without flushing the stdio buffers
    // it copied from the parent, and 127 makes createDb return false.
    execl(script.c_str(), script.c_str(), path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

static void fillDay(long long dayStart) {
  // Stamps run from dayStart + 1 to dayStart + 86400, since a row carries the end of its interval.
  // The values come from a fixed formula, so each run merges identical data.
  std::string sql =
      "WITH RECURSIVE s(t) AS (SELECT " + std::to_string(dayStart + 1) +
      " UNION ALL SELECT t + 1 FROM s WHERE t < " + std::to_string(dayStart + 86400) +
      "), f(fl) AS (VALUES (1), (2), (3), (4)) "
      "INSERT INTO data (ts, dr, vl, fl) SELECT t, 1, (t * 7919 + fl * 104729) % 150000, fl "
      "FROM s, f ORDER BY t, fl";
  if (!executeSql(sql.c_str(), nullptr)) exit(1);
}

static void fillYearOfHours(long long before) {
  // The last hour row is stamped before - 3600, while the first hour merged from the day ends
  // after before, so old and new rows do not collide. 365 * 24 stamps for 4 filters make 35040
  // rows.
  std::string sql =
      "WITH RECURSIVE s(t) AS (SELECT " + std::to_string(before - 365 * 86400) +
      " UNION ALL SELECT t + 3600 FROM s WHERE t < " + std::to_string(before - 3600) +
      "), f(fl) AS (VALUES (1), (2), (3), (4)) "
      "INSERT INTO data (ts, dr, vl, fl) SELECT t, 3600, 5000000 + t % 1000, fl FROM s, f";
  if (!executeSql(sql.c_str(), nullptr)) exit(1);
}

static double secondsOf(void (*work)()) {
  auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Kept across all rounds and not reset between them, so the printed figure is the worst step of
// the whole run.
static double longestStep = 0;
static int steps = 0;

static void runCompressor() {
  // more starts at 1 so that at least one step runs; the loop ends when a step leaves it at 0.
  for (int more = 1; more; steps++) {
    auto start = std::chrono::steady_clock::now();
    if (!compressDbStep(COMPRESS_STEP_MS, &more)) {
      fprintf(stderr, "compressDbStep failed\n");
      exit(1);
    }
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (took > longestStep) longestStep = took;
  }
}

static void runSetBased() {
  // Integer division rounds each stamp up to the end of its bucket: 61 to 120 all become 120, and
  // 121 becomes 180. Each INSERT must come before the DELETE of its source rows, and the hour
  // stage reads the minute rows the first stage wrote. BEGIN IMMEDIATE takes the write lock at the
  // start, so both stages run as one transaction.
  const char* sql =
      "BEGIN IMMEDIATE;"
      "INSERT INTO data (ts, dr, vl, fl) SELECT ((ts + 59) / 60) * 60, 60, SUM(vl), fl "
      "  FROM data WHERE dr=1 GROUP BY 1, fl;"
      "DELETE FROM data WHERE dr=1;"
      "INSERT INTO data (ts, dr, vl, fl) SELECT ((ts + 3599) / 3600) * 3600, 3600, SUM(vl), fl "
      "  FROM data WHERE dr=60 GROUP BY 1, fl;"
      "DELETE FROM data WHERE dr=60;"
      "COMMIT;";
  if (!executeSql(sql, nullptr)) exit(1);
}

static void runSetBasedWithoutTriggers() {
  // The drops fall inside the timed work. They affect this run only, because the next one starts
  // from a new file.
  if (!executeSql("DROP TRIGGER dataTotalInsert; DROP TRIGGER dataTotalDelete; DROP TRIGGER "
                  "dataTotalUpdate",
                  nullptr)) {
    exit(1);
  }
  runSetBased();
}

static std::string summary() {
  std::string text;
  // One group per row length. If the day starts on a full UTC hour, the set-based merge leaves
  // 35040 + 24 * 4 = 35136 rows, all with dr 3600.
  StmtUse use("SELECT dr, COUNT(*), SUM(vl) FROM data GROUP BY dr ORDER BY dr");
  while (sqlite3_step(use.get()) == SQLITE_ROW) {
    text += std::to_string(sqlite3_column_int(use.get(), 0)) + ":" +
            std::to_string(sqlite3_column_int(use.get(), 1)) + " rows, " +
            std::to_string(sqlite3_column_int64(use.get(), 2)) + " bytes; ";
  }
  return text;
}

static double timeOnFreshDb(const std::string& script, const std::string& path, long long dayStart,
                            void (*work)(), std::string* after) {
  // SQLite's side files must go with the main file, or a leftover log could be taken for the new
  // database's own. Names that do not exist are ignored.
  for (const char* end : {"", "-wal", "-shm"}) unlink((path + end).c_str());
  if (!createDb(script, path)) {
    fprintf(stderr, "could not create %s\n", path.c_str());
    exit(1);
  }
  // Must be set before openDb, which is given no path.
  setenv("KAVRIN_DB", path.c_str(), 1);
  openDb();
  setConfigIntValue("cap.keep_sec_limit", 0);
  setConfigIntValue("cap.keep_min_limit", 0);
  setupDb();
  fillYearOfHours(dayStart);
  fillDay(dayStart);
  // Building the totals before the clock starts keeps their cost out of the result.
  if (!ensureStoredTotals()) exit(1);
  double seconds = secondsOf(work);
  *after = summary();
  closeDb();
  return seconds;
}

static std::string loadAverage() {
  // Stays empty when the load cannot be read, so the report goes on without it.
  char text[64] = "";
  FILE* f = fopen("/proc/loadavg", "r");
  if (f && fgets(text, sizeof text, f)) text[strcspn(text, "\n")] = '\0';
  if (f) fclose(f);
  return text;
}

// seconds gains one entry per round, while after keeps only the last round's summary.
struct Measure {
  const char* name;
  void (*work)();
  std::vector<double> seconds;
  std::string after;
};

int main(int argc, char** argv) {
  std::string script = argc > 1 ? argv[1] : "scripts/create-db";
  int rounds = getenv("ROUNDS") ? atoi(getenv("ROUNDS")) : 3;
  // Text that is not a number gives 0 from atoi; at least one round is needed because the report
  // reads the front and middle of the sorted times.
  if (rounds < 1) rounds = 1;
  setLogLevel(LOG_THRESHOLD);
  // A writable array, because mkdtemp replaces the X's in place.
  char dir[] = "/tmp/kavrin-bench.XXXXXX";
  if (!mkdtemp(dir)) return 1;
  // With the next day starting at N, the filled day runs from N - 3 to N - 2 days, so it lies
  // wholly in the past.
  long long dayStart = getNextDayForTs(getTime()) - 3 * 86400;
  Measure measures[] = {{"compressDb, stored totals", runCompressor, {}, ""},
                        {"set-based with triggers", runSetBased, {}, ""},
                        {"set-based, no triggers", runSetBasedWithoutTriggers, {}, ""}};
  printf("load average before: %s\n", loadAverage().c_str());
  for (int round = 0; round < rounds; round++) {
    // Taking the three in turn spreads a change in machine load over all of them instead of
    // burdening one.
    for (Measure& m : measures) {
      steps = 0;
      m.seconds.push_back(
          timeOnFreshDb(script, std::string(dir) + "/bench.db", dayStart, m.work, &m.after));
    }
  }
  printf("load average after:  %s\n", loadAverage().c_str());
  printf("rows: 345600 (one day of 1-second rows, 4 filters) after 35040 hour rows (a year)\n");
  double medians[3];
  for (int i = 0; i < 3; i++) {
    std::vector<double> sorted = measures[i].seconds;
    std::sort(sorted.begin(), sorted.end());
    // For an even number of rounds this is the upper of the two middle values: with 4 rounds, the
    // third smallest.
    medians[i] = sorted[sorted.size() / 2];
    printf("%-27s min %.3f s, median %.3f s of %d  -> %s\n", measures[i].name, sorted.front(),
           medians[i], rounds, measures[i].after.c_str());
  }
  printf("compressDb's longest step: %.3f s\n", longestStep);
  printf("ratio of medians: %.2f x set-based with triggers, %.2f x without\n",
         medians[0] / medians[1], medians[0] / medians[2]);
  std::string cleanup = std::string("rm -rf ") + dir;
  return system(cleanup.c_str()) == 0 ? 0 : 1;
}
