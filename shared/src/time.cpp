#include "shared/src/time.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

long long getTime() { return time(nullptr); }

static struct tm readLocalFields(long long ts) {
  time_t t = ts;
  struct tm local;
  localtime_r(&t, &local);
  return local;
}

// ---------------------------------------------------------------------------------------------
// The zone's offsets, learnt from the C library once per stretch of time and kept for the
// process: local fields and times are then plain arithmetic, and the many calendar steps of a
// request take no lock of the C library's (localtime_r and mktime share one for every thread).

namespace {

// A stretch is 2^25 seconds (about 388 days); the offsets in it are read every six hours and
// where two readings differ the second of the change is found by halving. No zone changes its
// offset twice within six hours.
const int STRETCH_BITS = 25;
const long long STRETCH_COUNT = (TS_MAX >> STRETCH_BITS) + 1;
const long long PROBE_SEC = 6 * 3600;

struct Offset {
  long long from;  // the first second it is in force
  long gmtoff;
  int isdst;
  std::string zone;  // its abbreviation, which tm_zone points at
};

// The offsets of one stretch, ascending; the first starts with the stretch.
using Stretch = std::vector<Offset>;

// One zone as far as it is known. Replaced whole when the zone file changes, or TZ is read
// again, and never freed, as another thread may still read the one before.
struct ZoneOffsets {
  bool tzSet = false;
  std::string tz;
  struct stat file = {};  // of the zone file; zeroed when there is none
  mutable std::atomic<const Stretch*> stretches[STRETCH_COUNT] = {};
};

std::atomic<ZoneOffsets*> currentZone{nullptr};
std::mutex zoneMutex;
// Every zone made, the current one last: all stay reachable for the process's life.
std::vector<ZoneOffsets*>* zonesMade = new std::vector<ZoneOffsets*>;
std::atomic<long long> zoneCheckedAt{-1};

Offset readOffset(long long ts) {
  time_t t = ts;
  struct tm fields = {};
  localtime_r(&t, &fields);
  return {ts, fields.tm_gmtoff, fields.tm_isdst, fields.tm_zone ? fields.tm_zone : ""};
}

bool sameOffset(const Offset& a, const Offset& b) {
  return a.gmtoff == b.gmtoff && a.isdst == b.isdst && a.zone == b.zone;
}

Stretch* readStretch(long long index) {
  auto* stretch = new Stretch;
  const long long start = index << STRETCH_BITS;
  const long long last = std::min(start + (1LL << STRETCH_BITS) - 1, TS_MAX);
  stretch->push_back(readOffset(start));
  for (long long before = start; before < last;) {
    long long probe = std::min(before + PROBE_SEC, last);
    Offset reading = readOffset(probe);
    if (!sameOffset(reading, stretch->back())) {
      long long low = before;  // still the old offset
      long long high = probe;  // already the new one
      while (high - low > 1) {
        long long middle = low + (high - low) / 2;
        (sameOffset(readOffset(middle), stretch->back()) ? low : high) = middle;
      }
      stretch->push_back(readOffset(high));
    }
    before = probe;
  }
  return stretch;
}

// The zone file the C library reads for TZ (null: unset), or "" for a rule or UTC.
std::string zoneFilePath(const char* tz) {
  if (!tz) return "/etc/localtime";
  if (*tz == ':') tz++;
  if (!*tz) return "";
  return *tz == '/' ? tz : std::string("/usr/share/zoneinfo/") + tz;
}

struct stat zoneFileState(const char* tz) {
  struct stat state = {};
  std::string path = zoneFilePath(tz);
  if (path.empty() || stat(path.c_str(), &state) != 0) state = {};
  return state;
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

const char* zoneTz(const ZoneOffsets& zone) { return zone.tzSet ? zone.tz.c_str() : nullptr; }

long long coarseSecond() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return now.tv_sec;
}

// Makes the zone of TZ as it reads now the current one; called with zoneMutex held.
ZoneOffsets* makeZone() {
  const char* tz = getenv("TZ");
  tzset();  // the C library reads a changed file or TZ again only when told
  auto* fresh = new ZoneOffsets;
  fresh->tzSet = tz != nullptr;
  fresh->tz = tz ? tz : "";
  fresh->file = zoneFileState(tz);
  zonesMade->push_back(fresh);
  currentZone.store(fresh, std::memory_order_release);
  return fresh;
}

// The zone in force. TZ is read once, at the first calendar step (the process's zone is chosen
// at start); the zone file is looked at once a second, as an update of the zone database
// changes it under a running process.
const ZoneOffsets* zoneOffsets() {
  ZoneOffsets* zone = currentZone.load(std::memory_order_acquire);
  if (zone) {
    long long second = coarseSecond();
    if (zoneCheckedAt.load(std::memory_order_relaxed) == second) return zone;
    zoneCheckedAt.store(second, std::memory_order_relaxed);
    if (sameFile(zone->file, zoneFileState(zoneTz(*zone)))) return zone;
  }
  std::lock_guard<std::mutex> lock(zoneMutex);
  ZoneOffsets* now = currentZone.load(std::memory_order_acquire);
  if (now && now != zone) return now;  // made meanwhile
  return makeZone();
}

const Offset& offsetIn(const ZoneOffsets* zone, long long ts) {
  std::atomic<const Stretch*>& slot = zone->stretches[ts >> STRETCH_BITS];
  const Stretch* stretch = slot.load(std::memory_order_acquire);
  if (!stretch) {
    Stretch* made = readStretch(ts >> STRETCH_BITS);
    if (slot.compare_exchange_strong(stretch, made, std::memory_order_acq_rel)) {
      stretch = made;
    } else {
      delete made;  // another thread was first; stretch holds its one
    }
  }
  auto after = std::upper_bound(stretch->begin(), stretch->end(), ts,
                                [](long long t, const Offset& o) { return t < o.from; });
  return *(after - 1);
}

long long floorDiv(long long a, long long b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }
long long floorMod(long long a, long long b) { return a - floorDiv(a, b) * b; }

// Days from 1970-01-01 to a date (month 1-12) of the Gregorian calendar. Years are counted from
// March, which puts the leap day at a year's end; a 400-year cycle holds 146097 days.
long long daysFromDate(long long year, int month, int day) {
  long long y = month > 2 ? year : year - 1;
  int fromMarch = month > 2 ? month - 3 : month + 9;
  long long cycle = floorDiv(y, 400);
  long long yearInCycle = y - cycle * 400;
  // Month lengths from March run 31 30 31 30 31, twice, then 31 and February: 153 days for
  // each five months.
  long long dayInYear = (153 * fromMarch + 2) / 5 + day - 1;
  long long dayInCycle = yearInCycle * 365 + yearInCycle / 4 - yearInCycle / 100 + dayInYear;
  return cycle * 146097 + dayInCycle - 719468;  // 1 March of year 0 to 1 January 1970
}

// The date of a day counted from 1970-01-01 (month 1-12), the inverse of daysFromDate: years
// counted from March again, so that within a 400-year cycle the year and the day in it follow
// from the cycle's 146097 days by division alone.
void dateFromDays(long long days, long long* year, int* month, int* day) {
  long long fromMarch0 = days + 719468;  // days since 1 March of year 0
  long long cycle = floorDiv(fromMarch0, 146097);
  long long dayInCycle = fromMarch0 - cycle * 146097;
  // Every fourth year has a leap day, except every hundredth, except every four-hundredth.
  long long yearInCycle =
      (dayInCycle - dayInCycle / 1460 + dayInCycle / 36524 - dayInCycle / 146096) / 365;
  long long dayInYear = dayInCycle - (365 * yearInCycle + yearInCycle / 4 - yearInCycle / 100);
  int fromMarch = static_cast<int>((5 * dayInYear + 2) / 153);
  *day = static_cast<int>(dayInYear - (153 * fromMarch + 2) / 5 + 1);
  *month = fromMarch < 10 ? fromMarch + 3 : fromMarch - 9;
  *year = cycle * 400 + yearInCycle + (*month <= 2);
}

struct tm fieldsAt(long long ts, const Offset& offset) {
  long long local = ts + offset.gmtoff;
  long long days = floorDiv(local, 86400);
  long long seconds = local - days * 86400;
  long long year;
  int month;
  int day;
  dateFromDays(days, &year, &month, &day);
  struct tm fields = {};
  fields.tm_year = static_cast<int>(year - 1900);
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = static_cast<int>(seconds / 3600);
  fields.tm_min = static_cast<int>(seconds / 60 % 60);
  fields.tm_sec = static_cast<int>(seconds % 60);
  fields.tm_wday = static_cast<int>(floorMod(days + 4, 7));  // 1 January 1970 was a Thursday
  fields.tm_yday = static_cast<int>(days - daysFromDate(year, 1, 1));
  fields.tm_isdst = offset.isdst;
  fields.tm_gmtoff = offset.gmtoff;
  fields.tm_zone = offset.zone.c_str();
  return fields;
}

// Local times a day either side of the range are read through the C library itself.
bool isCachedTime(long long ts) { return ts >= 2 * 86400 && ts <= TS_MAX - 2 * 86400; }

}  // namespace

struct tm getLocalFields(long long ts) {
  if (!isCachedTime(ts)) return readLocalFields(ts);
  const ZoneOffsets* zone = zoneOffsets();
  return fieldsAt(ts, offsetIn(zone, ts));
}

long getUtcOffset(long long ts) {
  if (!isCachedTime(ts)) return readLocalFields(ts).tm_gmtoff;
  return offsetIn(zoneOffsets(), ts).gmtoff;
}

namespace {

// The two readings of a wall time: with the offset in force a day before it and with the one a
// day after it; each holds when the offset at the time it names is the one it was read with.
struct WallReadings {
  long long early, late;
  bool earlyHolds, lateHolds;
};

long long wallSeconds(const struct tm* local) {
  long long year = local->tm_year + 1900LL + floorDiv(local->tm_mon, 12);
  int month = static_cast<int>(floorMod(local->tm_mon, 12)) + 1;
  return (daysFromDate(year, month, 1) + local->tm_mday - 1) * 86400 + local->tm_hour * 3600LL +
         local->tm_min * 60LL + local->tm_sec;
}

WallReadings readWall(const ZoneOffsets* zone, long long wall) {
  long before = offsetIn(zone, wall - 86400).gmtoff;
  long after = offsetIn(zone, wall + 86400).gmtoff;
  WallReadings r;
  r.early = wall - before;
  r.late = wall - after;
  r.earlyHolds = offsetIn(zone, r.early).gmtoff == before;
  r.lateHolds = offsetIn(zone, r.late).gmtoff == after;
  return r;
}

bool nearEdge(long long wall) { return !isCachedTime(wall - 86400) || !isCachedTime(wall + 86400); }

// A wall time the clocks pass twice is the earlier one; one they skip is moved on by the skip,
// as mktime moves it.
long long timeOfWall(const ZoneOffsets* zone, long long wall) {
  WallReadings r = readWall(zone, wall);
  return r.earlyHolds && r.lateHolds    ? std::min(r.early, r.late)
         : r.lateHolds && !r.earlyHolds ? r.late
                                        : r.early;
}

// The first time of the local day that is `later` days after the one holding ts: the local day
// count needs the offset alone, no fields.
long long localDayStart(long long ts, int later) {
  long long wall = (floorDiv(ts + getUtcOffset(ts), 86400) + later) * 86400;
  if (!isCachedTime(ts) || nearEdge(wall)) {
    struct tm local = getLocalFields(ts);
    local.tm_mday += later;
    local.tm_hour = local.tm_min = local.tm_sec = 0;
    return getLocalTime(&local);
  }
  return timeOfWall(zoneOffsets(), wall);
}

}  // namespace

long long getLocalTime(struct tm* local) {
  long long wall = wallSeconds(local);
  if (nearEdge(wall)) {
    local->tm_isdst = -1;
    return mktime(local);
  }
  const ZoneOffsets* zone = zoneOffsets();
  long long ts = timeOfWall(zone, wall);
  *local = fieldsAt(ts, offsetIn(zone, ts));
  return ts;
}

long long getLocalTimeInState(struct tm* local) {
  if (local->tm_isdst < 0) return getLocalTime(local);
  long long wall = wallSeconds(local);
  if (!nearEdge(wall)) {
    const ZoneOffsets* zone = zoneOffsets();
    WallReadings r = readWall(zone, wall);
    for (long long ts : {std::min(r.early, r.late), std::max(r.early, r.late)}) {
      bool holds = ts == r.early ? r.earlyHolds : r.lateHolds;
      const Offset& offset = offsetIn(zone, ts);
      if (holds && (offset.isdst > 0) == (local->tm_isdst > 0)) {
        *local = fieldsAt(ts, offset);
        return ts;
      }
    }
  }
  // A skipped wall time, or one marked with the state the zone is not in then: the C library
  // finds the offset of that state in the time around.
  return mktime(local);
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
  return getLocalTime(local);
}

long long getCurrentLocalYearForTs(long long ts) {
  struct tm local = getLocalFields(ts);
  local.tm_mday = 1;
  local.tm_mon = 0;
  return localMidnight(&local);
}

long long getCurrentLocalMonthForTs(long long ts) {
  struct tm local = getLocalFields(ts);
  local.tm_mday = 1;
  return localMidnight(&local);
}

long long getCurrentLocalDayForTs(long long ts) { return localDayStart(ts, 0); }

long long getNextLocalDayForTs(long long ts) { return localDayStart(ts, 1); }

long long getNextLocalMonthForTs(long long ts) {
  struct tm local = getLocalFields(ts);
  local.tm_mday = 1;
  local.tm_mon++;
  return localMidnight(&local);
}

long long getNextLocalYearForTs(long long ts) {
  struct tm local = getLocalFields(ts);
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
  struct tm local = getLocalFields(ts);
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

void normaliseTm(struct tm* local) { getLocalTimeInState(local); }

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
  readTimeZoneAgain();
  chosenZone = name;
  return 1;
}

void readTimeZoneAgain() {
  std::lock_guard<std::mutex> lock(zoneMutex);
  makeZone();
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
