#include "shared/src/time.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

long long getTime() { return time(nullptr); }

static struct tm localFields(long long ts) {
  time_t t = ts;
  struct tm local;
  localtime_r(&t, &local);
  return local;
}

static struct tm utcFields(long long ts) {
  time_t t = ts;
  struct tm utc;
  gmtime_r(&t, &utc);
  return utc;
}

namespace kavrin {
// mktime reads the fields as local time; reading the UTC fields of that result as local time
// again measures the local offset, which is then added back. UTC knows no daylight saving, so
// the fields are always read without it, which keeps the offset the same for both readings.
long long timegm(struct tm* utc) {
  utc->tm_isdst = 0;
  time_t t1 = mktime(utc);
  if (t1 == -1) return -1;
  struct tm again;
  gmtime_r(&t1, &again);
  time_t t2 = mktime(&again);
  if (t2 == -1) return -1;
  return t1 + (t1 - t2);
}
}  // namespace kavrin

// The midnight is read with the offset the zone has at that midnight, not the one of ts: on a
// daylight-saving change day, or for a month or year that began in the other state, the two
// differ by an hour. Where the clocks skip midnight, mktime gives the first time of the day.
static long long localMidnight(struct tm* local) {
  local->tm_sec = 0;
  local->tm_min = 0;
  local->tm_hour = 0;
  local->tm_isdst = -1;
  return mktime(local);
}

long long getCurrentLocalYearForTs(long long ts) {
  struct tm local = localFields(ts);
  local.tm_mday = 1;
  local.tm_mon = 0;
  return localMidnight(&local);
}

long long getCurrentLocalMonthForTs(long long ts) {
  struct tm local = localFields(ts);
  local.tm_mday = 1;
  return localMidnight(&local);
}

long long getCurrentLocalDayForTs(long long ts) {
  struct tm local = localFields(ts);
  return localMidnight(&local);
}

long long getNextLocalDayForTs(long long ts) {
  struct tm local = localFields(ts);
  local.tm_mday++;
  return localMidnight(&local);
}

long long getNextLocalMonthForTs(long long ts) {
  struct tm local = localFields(ts);
  local.tm_mday = 1;
  local.tm_mon++;
  return localMidnight(&local);
}

long long getNextLocalYearForTs(long long ts) {
  struct tm local = localFields(ts);
  local.tm_mday = 1;
  local.tm_mon = 0;
  local.tm_year++;
  return localMidnight(&local);
}

long long getLocalDayStartForDate(int year, int month, int day) {
  struct tm local = {};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  long long start = localMidnight(&local);
  if (local.tm_year != year - 1900 || local.tm_mon != month - 1 || local.tm_mday != day) return -1;
  return start;
}

static struct tm utcMidnight(long long ts) {
  struct tm utc = utcFields(ts);
  utc.tm_sec = 0;
  utc.tm_min = 0;
  utc.tm_hour = 0;
  return utc;
}

long long getNextYearForTs(long long ts) {
  struct tm utc = utcMidnight(ts);
  utc.tm_mday = 1;
  utc.tm_mon = 0;
  utc.tm_year++;
  return kavrin::timegm(&utc);
}

long long getNextMonthForTs(long long ts) {
  struct tm utc = utcMidnight(ts);
  utc.tm_mday = 1;
  utc.tm_mon++;
  return kavrin::timegm(&utc);
}

long long getNextDayForTs(long long ts) {
  struct tm utc = utcMidnight(ts);
  utc.tm_mday++;
  return kavrin::timegm(&utc);
}

long long getNextHourForTs(long long ts) { return ts - ts % 3600 + 3600; }

long long getNextMinForTs(long long ts) { return ts - ts % 60 + 60; }

long long addSeconds(long long ts, int seconds) {
  long long sum;
  return __builtin_add_overflow(ts, seconds, &sum) ? LLONG_MAX : sum;
}

long long addToDate(long long ts, char unit, int amount) {
  if (unit == 'h') return ts + 3600LL * amount;
  struct tm local = localFields(ts);
  switch (unit) {
    case 'm':
      local.tm_mon += amount;
      break;
    case 'y':
      local.tm_year += amount;
      break;
    case 'd':
      local.tm_mday += amount;
      break;
    default:
      return ts;
  }
  return mktime(&local);
}

void normaliseTm(struct tm* local) {
  time_t t = mktime(local);
  struct tm fields;
  localtime_r(&t, &fields);
  local->tm_year = fields.tm_year;
  local->tm_mon = fields.tm_mon;
  local->tm_mday = fields.tm_mday;
  local->tm_hour = fields.tm_hour;
}

#define ZONEINFO_DIR "/usr/share/zoneinfo/"
#define MAX_ZONE_NAME 255

// Slash-separated words of letters, digits, "_", "-" and "+": no empty word, no dot, no leading
// slash, so the name cannot leave the zoneinfo folder.
static int isZoneNameForm(const char* name) {
  size_t length = strlen(name);
  if (!length || length > MAX_ZONE_NAME || name[0] == '/' || name[length - 1] == '/') return 0;
  for (const char* p = name; *p; p++) {
    char c = *p;
    int word = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-' || c == '+';
    if (c == '/' && p[1] == '/') return 0;
    if (!word && c != '/') return 0;
  }
  return 1;
}

// A zone file is a regular file that starts with the magic "TZif"; the folder also holds tables
// and folders of zones, which are not zones.
static int isZoneFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat info;
  char magic[4];
  int found = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
              read(fd, magic, sizeof magic) == static_cast<ssize_t>(sizeof magic) &&
              memcmp(magic, "TZif", sizeof magic) == 0;
  close(fd);
  return found;
}

int timeZoneNameIsValid(const char* name) {
  return name && isZoneNameForm(name) && isZoneFile(std::string(ZONEINFO_DIR) + name);
}

// Set once at start, before the connection threads; read-only afterwards.
static std::string chosenZone;

int useTimeZone(const char* name) {
  if (!name || !*name) return 1;
  if (!timeZoneNameIsValid(name)) return 0;
  // The colon makes the C library read the zone file and never parse the name as a rule.
  setenv("TZ", (std::string(":") + name).c_str(), 1);
  tzset();
  chosenZone = name;
  return 1;
}

static std::string zoneNameAfter(const std::string& text, const char* marker) {
  size_t at = text.find(marker);
  if (at == std::string::npos) return "";
  std::string name = text.substr(at + strlen(marker));
  return timeZoneNameIsValid(name.c_str()) ? name : "";
}

// What the C library reads: TZ (a rule such as "CET-1CEST" is named as it is), else the zone
// that /etc/localtime links to, else the name in /etc/timezone; without any of them, UTC.
static std::string systemZoneName() {
  const char* tz = getenv("TZ");
  if (tz) {
    std::string text = tz[0] == ':' ? tz + 1 : tz;
    if (text.empty()) return "UTC";
    std::string inFolder = zoneNameAfter(text, ZONEINFO_DIR);
    if (!inFolder.empty()) return inFolder;
    return text;
  }
  char link[PATH_MAX];
  ssize_t length = readlink("/etc/localtime", link, sizeof link - 1);
  if (length > 0) {
    std::string name = zoneNameAfter(std::string(link, length), "zoneinfo/");
    if (!name.empty()) return name;
  }
  std::ifstream file("/etc/timezone");
  std::string line;
  if (std::getline(file, line) && timeZoneNameIsValid(line.c_str())) return line;
  return "UTC";
}

const char* getTimeZoneName() {
  if (!chosenZone.empty()) return chosenZone.c_str();
  static const std::string systemZone = systemZoneName();
  return systemZone.c_str();
}
