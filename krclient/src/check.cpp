/*
 * Judges usage alerts for a monitoring system, printing one line per alert and returning the worst
 * state as the exit status. The database file has to be probed before it is opened for use;
 * doCheck then compares the version, loads the levels and takes each alert through its window, its
 * state and its line. Whatever prevents a judgement yields an UNKNOWN line instead of silence.
 * State numbers also index the name and rank tables, so these must change together.
 */
#include "krclient/src/check.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "krclient/src/amountText.h"
#include "krclient/src/options.h"
#include "shared/src/common.h"
#include "shared/src/db.h"
#include "shared/src/platform.h"
#include "shared/src/time.h"
#include "shared_client/src/alertWindow.h"
#include "shared_client/src/clientAlert.h"
#include "shared_client/src/clientNotice.h"

namespace {

const char* const STATE_NAMES[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};

// Whether a is worse than b: CRITICAL, then WARNING, then UNKNOWN, then OK.
bool isWorse(int a, int b) {
  // Indexed by state: UNKNOWN is number 3 but has rank 1, so a WARNING (number 1, rank 2) still
  // replaces it.
  static const int rank[] = {0, 2, 3, 1};
  return rank[a] > rank[b];
}

std::string percentText(uint64_t part, uint64_t whole) {
  std::string out;
  // A limit of 0 cannot be divided by, so words or a fixed figure stand in for the percentage.
  if (whole) {
    appendf(out, "%.1f%%", static_cast<double>(part) * 100 / whole);
  } else {
    out = part ? "over" : "0.0%";
  }
  return out;
}

// One line whatever the name holds: control characters would end it early, and a '|' would
// start the performance data there.
std::string lineText(const char* text) {
  std::string out = nullText(text);
  for (char& c : out) {
    // Without the cast, bytes of UTF-8 letters could be negative where char is signed, and would
    // be replaced as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '|') c = '?';
  }
  return out;
}

// A performance-data label in quotes: a quote inside is doubled and '=' cannot stand in one.
std::string perfLabel(const std::string& name) {
  // The name it's a=b comes out as 'it''s a_b'.
  std::string out = "'";
  for (char c : name) {
    if (c == '\'')
      out += "''";
    else
      out += c == '=' ? '_' : c;
  }
  return out + "'";
}

// The first level below 100 percent of the limit, in bytes; 0 when there is none.
uint64_t warningBytes(const Alert* alert, const int* levels, int levelCount) {
  // The order of the array decides, not the size of the level: with an amount of 1000, levels 80,
  // 90 give 800, but 90, 80 give 900.
  for (int i = 0; i < levelCount; i++) {
    if (levels[i] < 100)
      return static_cast<uint64_t>(static_cast<double>(alert->amount) * levels[i] / 100);
  }
  return 0;
}

int alertState(const Alert* alert, const AlertWindow& w, const int* levels, int levelCount) {
  // Tested first, because usage at the limit is usually past the warning level as well.
  if (w.current >= alert->amount) return CHECK_CRITICAL;
  uint64_t warning = warningBytes(alert, levels, levelCount);
  // A warning of 0 means no level, and without that test every usage would count as past it. A
  // forecast alone never gives more than a WARNING: with a limit of 1000 and a level of 80, both
  // 800 used and 300 used with a forecast of 1000 end here.
  if ((warning && w.current >= warning) ||
      (w.windowEnd && w.forecastKnown && w.forecast >= alert->amount)) {
    return CHECK_WARNING;
  }
  return CHECK_OK;
}

int checkAlert(const Alert* alert, long long now, const int* levels, int levelCount) {
  AlertWindow w;
  const std::string name = lineText(alert->name);
  if (!getAlertWindow(alert, now, &w)) {
    printf("UNKNOWN - '%s' has no counting window\n", name.c_str());
    return CHECK_UNKNOWN;
  }
  int state = alertState(alert, w, levels, levelCount);
  std::string line;
  appendf(line, "%s - '%s' %s used (%s of %s)", STATE_NAMES[state], name.c_str(),
          percentText(w.current, alert->amount).c_str(), amountText(w.current, prefs.units).c_str(),
          amountText(alert->amount, prefs.units).c_str());
  // The same two conditions as in alertState, so a forecast that raised the state is also shown in
  // the line.
  const bool forecast = w.windowEnd && w.forecastKnown;
  if (forecast) {
    char date[16], clock[16];
    toDate(date, w.windowEnd);
    toTime(clock, w.windowEnd);
    // The precision of %.5s cuts the seconds off the clock, 14:05:33 to 14:05.
    appendf(line, ", forecast %s (%s) by %s %.5s", amountText(w.forecast, prefs.units).c_str(),
            percentText(w.forecast, alert->amount).c_str(), date, clock);
  } else if (w.windowEnd) {
    line += ", forecast: not enough history yet";
  }
  uint64_t warning = warningBytes(alert, levels, levelCount);
  std::string warn = warning ? std::to_string(warning) : "";
  // Value, warning, critical, minimum and maximum, in plain bytes whatever -u says, so that graphs
  // keep one scale. 500 used of 1000 with a level of 80 reads =500B;800;1000;0;1000; without a
  // level the warning field stays empty.
  appendf(line, " | %s=%lluB;%s;%llu;0;%llu", perfLabel(name).c_str(),
          static_cast<unsigned long long>(w.current), warn.c_str(),
          static_cast<unsigned long long>(alert->amount),
          static_cast<unsigned long long>(alert->amount));
  if (forecast) {
    appendf(line, " %s=%lluB;;;0;", perfLabel(name + " forecast").c_str(),
            static_cast<unsigned long long>(w.forecast));
  }
  printf("%s\n", line.c_str());
  return state;
}

}  // namespace

int checkDatabaseForCheck() {
  char path[PATH_BUF_SIZE];
  if (!getDbPath(path)) {
    printf("UNKNOWN - the database path is too long\n");
    return 0;
  }
  // A database in memory has no file to probe.
  if (strcmp(path, ":memory:") == 0) return 1;
  // Opened read-only first, so that a file that is missing or no database is reported here
  // rather than by the access layer, which ends the program with status 1.
  sqlite3* probe = nullptr;
  // SQLite does not read the file when opening it, so only the SELECT shows whether it is a
  // database and has the config table. Write access is asked for too, although the probe only
  // reads.
  int ok = access(path, R_OK | W_OK) == 0 &&
           sqlite3_open_v2(path, &probe, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
           sqlite3_exec(probe, "SELECT value FROM config LIMIT 1", nullptr, nullptr, nullptr) ==
               SQLITE_OK;
  // Needed after a failed open as well, since SQLite usually hands out a handle even then; closing
  // a null one does nothing.
  sqlite3_close(probe);
  if (!ok) printf("UNKNOWN - the database file %s cannot be read\n", path);
  return ok;
}

int doCheck() {
  if (!prefs.units) prefs.units = UNITS_ABBREVIATED;
  int version = getDbVersion();
  if (version != DB_VERSION) {
    printf("UNKNOWN - the database is at version %d, this program needs version %d\n", version,
           DB_VERSION);
    return CHECK_UNKNOWN;
  }
  int levels[MAX_ALERT_LEVELS];
  int levelCount = getAlertLevels(levels);
  AlertList alerts(getAlerts());
  // One moment for all alerts, so that their windows are judged alike.
  const long long now = getTime();
  int worst = CHECK_OK;
  int checked = 0;
  for (const Alert* alert = alerts.get(); alert; alert = alert->next) {
    if (prefs.alert && strcmp(prefs.alert, nullText(alert->name)) != 0) continue;
    int state = checkAlert(alert, now, levels, levelCount);
    // The first alert sets the state and later ones only worsen it: UNKNOWN, OK, WARNING ends as
    // WARNING. The count also tells afterwards whether anything was judged.
    if (!checked++ || isWorse(state, worst)) worst = state;
  }
  // Without a judged alert the result must not be OK, or a misspelt name would look healthy.
  if (checked) return worst;
  if (prefs.alert) {
    printf("UNKNOWN - no alert named '%s'\n", lineText(prefs.alert).c_str());
  } else {
    printf("UNKNOWN - no alerts are set up\n");
  }
  return CHECK_UNKNOWN;
}
