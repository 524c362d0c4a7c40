// Test helpers for calendar times: UTC and local seconds of a date, and a fixed time zone for the
// process.
#pragma once
#include <cstdlib>
#include <ctime>

// The fields of a calendar time (month 1-12).
inline struct tm calendarFields(int year, int month, int day, int hour, int minute, int second) {
  struct tm fields = {};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  return fields;
}

// Seconds of a UTC calendar time (month 1-12), whatever the zone under test.
inline int utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
  struct tm fields = calendarFields(year, month, day, hour, minute, second);
  return static_cast<int>(::timegm(&fields));
}

// Seconds of a local calendar time (month 1-12) in the process's zone, daylight saving as the
// zone has it on that day.
inline int local(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
  struct tm fields = calendarFields(year, month, day, hour, minute, second);
  fields.tm_isdst = -1;
  return static_cast<int>(::mktime(&fields));
}

inline void setTimeZone(const char* zone) {
  setenv("TZ", zone, 1);
  tzset();
}
