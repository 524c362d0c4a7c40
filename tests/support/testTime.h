// Test helpers for calendar times: UTC and local seconds of a date, a fixed time zone for the
// process, and a moved wall clock for a program a test runs.
#pragma once
#include <cstdlib>
#include <ctime>
#include <string>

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

// For a child about to exec a program: its wall clock reads `faketime` (libfaketime's format, for
// example "@2026-06-15 12:00:00" to start there and run on) while the monotonic clock of its
// timeouts keeps running. In the sanitizer build the clock changer loads before the sanitizer.
inline void exportFakeClock(const char* faketime) {
  setenv("LD_PRELOAD", "/usr/$LIB/faketime/libfaketimeMT.so.1", 1);
  setenv("FAKETIME", faketime, 1);
  setenv("DONT_FAKE_MONOTONIC", "1", 1);
  const char* asan = getenv("ASAN_OPTIONS");
  std::string options = asan ? asan : "";
  setenv("ASAN_OPTIONS", (options + ":verify_asan_link_order=0").c_str(), 1);
}
