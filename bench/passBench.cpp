// Times the capture's write of a pass at many filters: every filter saw traffic in the second,
// the pass holds its samples and stores them as the capture does (held samples, one write
// transaction, one insert per sample through the stored totals' triggers), against the floor
// of one transaction per pass with one multi-row INSERT, and against one commit per filter.
// The three run interleaved on fresh files, ROUNDS times (default 3), at 64 and 256 filters;
// it prints rows per second (minimum and median), and the load average before and after.
// Usage: passBench [CREATE_DB_SCRIPT]
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "capture/src/heldSamples.h"
#include "shared/src/db.h"
#include "shared/src/log.h"
#include "shared/src/sql.h"
#include "shared/src/storedTotals.h"

namespace {

const int PASSES = 300;
int filters = 64;
int passTs = 1800000000;

int createDb(const std::string& script, const std::string& path) {
  for (const char* end : {"", "-wal", "-shm"}) unlink((path + end).c_str());
  pid_t pid = fork();
  if (pid == 0) {
    execl(script.c_str(), script.c_str(), path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

uint64_t bytesOf(int pass, int fl) {
  return static_cast<uint64_t>(pass * 7919 + fl * 104729) % 150000;
}

// The capture's store of a pass: the counts join the held samples, and all of them go in under
// one write transaction, one insert each.
void capturePass(int pass) {
  for (int fl = 1; fl <= filters; fl++) holdSample(passTs + pass, 1, bytesOf(pass, fl), fl);
  if (tryBeginTrans() != 1) exit(1);
  DataOwner rows(copyHeldSamples());
  for (const Data* row = rows.get(); row; row = row->next) {
    if (!insertData(row)) exit(1);
  }
  if (!commitTrans()) exit(1);
  clearHeldSamples();
}

void floorPass(int pass) {
  std::string sql = "BEGIN IMMEDIATE; INSERT INTO data (ts, dr, vl, fl) VALUES ";
  for (int fl = 1; fl <= filters; fl++) {
    sql += (fl > 1 ? ", (" : "(") + std::to_string(passTs + pass) + ", 1, " +
           std::to_string(bytesOf(pass, fl)) + ", " + std::to_string(fl) + ")";
  }
  if (!executeSql((sql + "; COMMIT").c_str(), nullptr)) exit(1);
}

void commitPerFilterPass(int pass) {
  for (int fl = 1; fl <= filters; fl++) {
    if (!beginTrans(1)) exit(1);
    Data row = {passTs + pass, 1, bytesOf(pass, fl), fl, nullptr};
    if (!insertData(&row) || !commitTrans()) exit(1);
  }
}

double rowsPerSecond(const std::string& script, const std::string& path, void (*pass)(int)) {
  if (!createDb(script, path)) exit(1);
  setenv("KAVRIN_DB", path.c_str(), 1);
  openDb();
  if (!ensureStoredTotals()) exit(1);
  auto start = std::chrono::steady_clock::now();
  for (int p = 0; p < PASSES; p++) pass(p);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  closeDb();
  return PASSES * filters / seconds;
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
  char dir[] = "/tmp/kavrin-pass.XXXXXX";
  if (!mkdtemp(dir)) return 1;
  std::string path = std::string(dir) + "/pass.db";
  struct Measure {
    const char* name;
    void (*pass)(int);
  } measures[] = {{"capture pass", capturePass},
                  {"one transaction per pass", floorPass},
                  {"one commit per filter", commitPerFilterPass}};
  printf("load average before: %s\n", loadAverage().c_str());
  for (int count : {64, 256}) {
    filters = count;
    std::vector<double> rates[3];
    for (int round = 0; round < rounds; round++) {
      for (int m = 0; m < 3; m++) rates[m].push_back(rowsPerSecond(script, path, measures[m].pass));
    }
    double medians[3];
    for (int m = 0; m < 3; m++) {
      std::sort(rates[m].begin(), rates[m].end());
      medians[m] = rates[m][rates[m].size() / 2];
      printf("%3d filters, %-25s min %8.0f, median %8.0f rows/s (%d passes, %d rounds)\n", count,
             measures[m].name, rates[m].front(), medians[m], PASSES, rounds);
    }
    printf("%3d filters: capture pass %.2f x one transaction per pass\n", count,
           medians[0] / medians[1]);
  }
  printf("load average after:  %s\n", loadAverage().c_str());
  std::string cleanup = std::string("rm -rf ") + dir;
  return system(cleanup.c_str()) == 0 ? 0 : 1;
}
