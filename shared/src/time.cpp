#include "shared/src/time.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

// The platform's error value -1 for a time that does not fit the 32-bit timestamp.
static int toTs(long long t) {
  if (t < INT_MIN || t > INT_MAX) return -1;
  return static_cast<int>(t);
}

int getTime() { return toTs(time(nullptr)); }

static struct tm localFields(int ts) {
  time_t t = ts;
  struct tm local;
  localtime_r(&t, &local);
  return local;
}

static struct tm utcFields(int ts) {
  time_t t = ts;
  struct tm utc;
  gmtime_r(&t, &utc);
  return utc;
}

namespace kavrin {
// mktime reads the fields as local time; reading the UTC fields of that result as local time
// again measures the local offset, which is then added back. UTC knows no daylight saving, so
// the fields are always read without it, which keeps the offset the same for both readings.
int timegm(struct tm* utc) {
  utc->tm_isdst = 0;
  time_t t1 = mktime(utc);
  if (t1 == -1) return -1;
  struct tm again;
  gmtime_r(&t1, &again);
  time_t t2 = mktime(&again);
  if (t2 == -1) return -1;
  return toTs(static_cast<long long>(t1) + (t1 - t2));
}
}  // namespace kavrin

// The midnight is read with the offset the zone has at that midnight, not the one of ts: on a
// daylight-saving change day, or for a month or year that began in the other state, the two
// differ by an hour. Where the clocks skip midnight, mktime gives the first time of the day.
static int localMidnight(struct tm* local) {
  local->tm_sec = 0;
  local->tm_min = 0;
  local->tm_hour = 0;
  local->tm_isdst = -1;
  return toTs(mktime(local));
}

int getCurrentLocalYearForTs(int ts) {
  struct tm local = localFields(ts);
  local.tm_mday = 1;
  local.tm_mon = 0;
  return localMidnight(&local);
}

int getCurrentLocalMonthForTs(int ts) {
  struct tm local = localFields(ts);
  local.tm_mday = 1;
  return localMidnight(&local);
}

int getCurrentLocalDayForTs(int ts) {
  struct tm local = localFields(ts);
  return localMidnight(&local);
}

int getNextLocalDayForTs(int ts) {
  struct tm local = localFields(ts);
  local.tm_mday++;
  return localMidnight(&local);
}

int getNextLocalMonthForTs(int ts) {
  struct tm local = localFields(ts);
  local.tm_mday = 1;
  local.tm_mon++;
  return localMidnight(&local);
}

int getNextLocalYearForTs(int ts) {
  struct tm local = localFields(ts);
  local.tm_mday = 1;
  local.tm_mon = 0;
  local.tm_year++;
  return localMidnight(&local);
}

int getLocalDayStartForDate(int year, int month, int day) {
  struct tm local = {};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  int start = localMidnight(&local);
  if (local.tm_year != year - 1900 || local.tm_mon != month - 1 || local.tm_mday != day) return -1;
  return start;
}

static struct tm utcMidnight(int ts) {
  struct tm utc = utcFields(ts);
  utc.tm_sec = 0;
  utc.tm_min = 0;
  utc.tm_hour = 0;
  return utc;
}

int getNextYearForTs(int ts) {
  struct tm utc = utcMidnight(ts);
  utc.tm_mday = 1;
  utc.tm_mon = 0;
  utc.tm_year++;
  return kavrin::timegm(&utc);
}

int getNextMonthForTs(int ts) {
  struct tm utc = utcMidnight(ts);
  utc.tm_mday = 1;
  utc.tm_mon++;
  return kavrin::timegm(&utc);
}

int getNextDayForTs(int ts) {
  struct tm utc = utcMidnight(ts);
  utc.tm_mday++;
  return kavrin::timegm(&utc);
}

int getNextHourForTs(int ts) { return toTs(static_cast<long long>(ts) - ts % 3600 + 3600); }

int getNextMinForTs(int ts) { return toTs(static_cast<long long>(ts) - ts % 60 + 60); }

int addSeconds(int ts, int seconds) {
  long long sum = static_cast<long long>(ts) + seconds;
  return sum > INT_MAX ? INT_MAX : static_cast<int>(sum);
}

int addToDate(int ts, char unit, int amount) {
  if (unit == 'h') return toTs(static_cast<long long>(ts) + 3600LL * amount);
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
  return toTs(mktime(&local));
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
