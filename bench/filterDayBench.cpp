// Times one filter's day read from the stored totals, at 64 filters over two years of hour rows
// and a day of minute rows: the totals keyed (span, fl, ts), which read only the filter's
// buckets, against the same totals keyed (span, ts, fl), as files made before keep them, which
// step over every filter's buckets of the range. Each read is a RangeSum of its own (its read
// transaction included), over a local day that is not a whole UTC day, so that it reads hours
// and the day's partial hours from the samples. The two run interleaved, ROUNDS times (default
// 3) of 2,000 reads; it prints microseconds per read (minimum and median) and the load average.
// Beside it, every filter's sum over a year (the summary's read), which walks the filters.
// Usage: filterDayBench [CREATE_DB_SCRIPT]
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "shared/src/data.h"
#include "shared/src/db.h"
#include "shared/src/log.h"
#include "shared/src/storedTotals.h"

namespace {

const int FILTERS = 64;
const int READS = 2000;
const long long END = 1798761600;  // a UTC midnight

void run(const char* sql) {
  if (!executeSql(sql, nullptr)) exit(1);
}

int createDb(const std::string& script, const std::string& path) {
  pid_t pid = fork();
  if (pid == 0) {
    execl(script.c_str(), script.c_str(), path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void fill() {
  std::string sql =
      "BEGIN; WITH RECURSIVE f(fl) AS (SELECT 1 UNION ALL SELECT fl + 1 FROM f WHERE fl < " +
      std::to_string(FILTERS) +
      "), h(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM h WHERE i < 2 * 8760 - 1) INSERT INTO data "
      "(ts, dr, vl, fl) SELECT " +
      std::to_string(END - 86400) +
      " - 3600 * i, 3600, 1000 + i % 977, fl FROM h, f; WITH RECURSIVE f(fl) AS (SELECT 1 UNION "
      "ALL SELECT fl + 1 FROM f WHERE fl < " +
      std::to_string(FILTERS) +
      "), m(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM m WHERE i < 1440) INSERT INTO data (ts, "
      "dr, vl, fl) SELECT " +
      std::to_string(END - 86400) + " + 60 * i, 60, 10 + i % 31, fl FROM m, f; COMMIT";
  run(sql.c_str());
}

// The totals as files made before keep them.
void keyByTime() {
  run("BEGIN; CREATE TEMP TABLE t AS SELECT * FROM dataTotal; DROP TABLE dataTotal; CREATE TABLE "
      "dataTotal (span INTEGER NOT NULL, ts INTEGER NOT NULL, fl INTEGER NOT NULL, vl INTEGER NOT "
      "NULL, n INTEGER NOT NULL, PRIMARY KEY (span, ts, fl)) WITHOUT ROWID; INSERT INTO dataTotal "
      "SELECT * FROM t; DROP TABLE t; COMMIT");
}

// Every filter's sum over a year that ends inside a day, as the summary reads its periods.
double microsPerYearOfAll(const std::string& path) {
  setenv("KAVRIN_DB", path.c_str(), 1);
  openDb();
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < READS / 10; i++)
    freeData(sumRangeByFilter(END - 365 * 86400 - 1800, END - 1800));
  double micros =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  closeDb();
  return micros / (READS / 10);
}

double microsPerRead(const std::string& path, uint64_t* check) {
  setenv("KAVRIN_DB", path.c_str(), 1);
  openDb();
  // A day from 05:30 to 05:30 UTC, some months back: hours, a few partial ones, and days.
  long long after = END - 120 * 86400 + 5 * 3600 + 1800;
  auto start = std::chrono::steady_clock::now();
  uint64_t total = 0;
  for (int i = 0; i < READS; i++) {
    total += RangeSum().sum(1 + i % FILTERS, after, after + 86400);
  }
  double micros =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  closeDb();
  *check = total;
  return micros / READS;
}

std::string loadAverage() {
  char text[64] = "";
  FILE* f = fopen("/proc/loadavg", "r");
  if (f && fgets(text, sizeof text, f)) text[strcspn(text, "\n")] = '\0';
  if (f) fclose(f);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  std::string script = argc > 1 ? argv[1] : "scripts/create-db";
  int rounds = getenv("ROUNDS") ? atoi(getenv("ROUNDS")) : 3;
  if (rounds < 1) rounds = 1;
  setLogLevel(LOG_THRESHOLD);
  char dir[] = "/tmp/kavrin-day.XXXXXX";
  if (!mkdtemp(dir)) return 1;
  std::string byFilter = std::string(dir) + "/byFilter.db";
  std::string byTime = std::string(dir) + "/byTime.db";
  if (!createDb(script, byFilter)) return 1;
  setenv("KAVRIN_DB", byFilter.c_str(), 1);
  openDb();
  fill();
  if (!ensureStoredTotals()) return 1;
  closeDb();
  std::string copy = "cp " + byFilter + " " + byTime;
  if (system(copy.c_str()) != 0) return 1;
  setenv("KAVRIN_DB", byTime.c_str(), 1);
  openDb();
  keyByTime();
  closeDb();
  printf("load average before: %s\n", loadAverage().c_str());
  std::vector<double> times[2];
  std::vector<double> yearTimes[2];
  uint64_t sums[2];
  for (int round = 0; round < rounds; round++) {
    times[0].push_back(microsPerRead(byFilter, &sums[0]));
    times[1].push_back(microsPerRead(byTime, &sums[1]));
    yearTimes[0].push_back(microsPerYearOfAll(byFilter));
    yearTimes[1].push_back(microsPerYearOfAll(byTime));
  }
  printf("load average after:  %s\n", loadAverage().c_str());
  const char* names[] = {"key (span, fl, ts)", "key (span, ts, fl)"};
  double medians[2];
  for (int k = 0; k < 2; k++) {
    std::sort(times[k].begin(), times[k].end());
    medians[k] = times[k][times[k].size() / 2];
    printf("one filter's day, %s: min %.1f us, median %.1f us per read (%d filters, sum %llu)\n",
           names[k], times[k].front(), medians[k], FILTERS,
           static_cast<unsigned long long>(sums[k]));
  }
  printf("ratio of medians: %.2f\n", medians[1] / medians[0]);
  for (int k = 0; k < 2; k++) {
    std::sort(yearTimes[k].begin(), yearTimes[k].end());
    printf("every filter's year, %s: min %.1f us, median %.1f us per read\n", names[k],
           yearTimes[k].front(), yearTimes[k][yearTimes[k].size() / 2]);
  }
  std::string cleanup = std::string("rm -rf ") + dir;
  return system(cleanup.c_str()) == 0 ? 0 : 1;
}
