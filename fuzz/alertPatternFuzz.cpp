// Any bytes as the five part texts of an alert's date pattern (separated by line feeds) and a
// time: parsing must give a canonical text that parses back to itself, and the window search
// must end, at or before the time, without reading out of bounds or overflowing.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "shared/src/log.h"
#include "shared_client/src/alert.h"
#include "shared_client/src/alertPattern.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A zone with daylight saving, so the search also meets days of 23 and 25 hours.
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  setLogLevel(LOG_ERR + 1);
  return 0;
}

static int isDst(long long ts) {
  time_t t = ts;
  struct tm local;
  localtime_r(&t, &local);
  return local.tm_isdst;
}

static bool hasRelativePart(const DateCriteria* p) {
  for (const DateCriteriaPart* part : {p->yr, p->mn, p->dy, p->wk, p->hr}) {
    if (part && part->relative) return true;
  }
  return false;
}

static std::string printed(const DateCriteriaPart* part) {
  char* text = dateCriteriaPartToText(part);
  std::string result = text;
  free(text);
  return result;
}

static void checkCanonical(const char* text) {
  DateCriteriaPart* part = makeDateCriteriaPart(text);
  std::string once = printed(part);
  if (once.size() > 255) abort();
  // A cut text (more than 224 characters) is not the whole part; it needs no round trip.
  if (once.size() < 224) {
    DateCriteriaPart* again = makeDateCriteriaPart(once.c_str());
    if (printed(again) != once) abort();
    freeDateCriteriaPart(again);
  }
  for (const DateCriteriaPart* item = part; item; item = item->next) {
    if (!item->relative && item->start > item->end) abort();
    if (!item->relative && !isDateCriteriaPartMatch(part, item->start)) abort();
  }
  freeDateCriteriaPart(part);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  int32_t raw;
  memcpy(&raw, data, sizeof raw);
  // Times the clock and the database can give, from 2001 to well past 2^31 seconds (2137).
  const long long ts = 1000000000LL + static_cast<uint32_t>(raw);
  std::string texts[5];
  int field = 0;
  for (size_t i = 4; i < size && field < 5; i++) {
    if (data[i] == '\n') {
      field++;
    } else if (data[i] != '\0') {
      texts[field] += static_cast<char>(data[i]);
    }
  }
  for (const std::string& text : texts) checkCanonical(text.c_str());

  DateCriteria* pattern = makeDateCriteria(texts[0].c_str(), texts[1].c_str(), texts[2].c_str(),
                                           texts[3].c_str(), texts[4].c_str());
  long long start = findFirstMatchingDate(pattern, ts);
  if (start != -1 && (start > ts || start < 0)) abort();
  if (start != -1 && start % 60 != 0) abort();
  // Where the clocks change, mktime moves a missing hour and picks one of a doubled one; the
  // exact checks hold wherever the local offset stays the same.
  if (start != -1 && isDst(start - 3600) == isDst(start)) {
    if (!isDateCriteriaMatch(pattern, start)) abort();
    // Within a few weeks, no later whole hour up to ts may match.
    if (ts - start < 1000 * 3600 && isDst(start) == isDst(ts)) {
      for (long long t = start + 3600; t <= ts; t += 3600) {
        if (isDateCriteriaMatch(pattern, t)) abort();
      }
    }
  }
  // No window means no match in the last few weeks either, unless the pattern was refused.
  if (start == -1 && !hasRelativePart(pattern)) {
    for (long long t = ts - ts % 3600; t > ts - 1000 * 3600; t -= 3600) {
      if (isDateCriteriaMatch(pattern, t)) abort();
    }
  }
  freeDateCriteria(pattern);
  return 0;
}
