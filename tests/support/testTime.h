// Test helpers for calendar times: UTC and local seconds of a date, a fixed time zone for the
// process, and a moved wall clock for a program a test runs.
#pragma once
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

#include "shared/src/time.h"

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

// The same for dates past 2038.
inline long long utc64(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
  struct tm fields = calendarFields(year, month, day, hour, minute, second);
  return ::timegm(&fields);
}

// Seconds of a local calendar time (month 1-12) in the process's zone, daylight saving as the
// zone has it on that day.
inline int local(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
  struct tm fields = calendarFields(year, month, day, hour, minute, second);
  fields.tm_isdst = -1;
  return static_cast<int>(::mktime(&fields));
}

// The clock (as seconds) once the second that ended age seconds ago lies wholly in the current
// local period, the one the field tells (tm_mon: a month, tm_hour: an hour; age is far shorter):
// in a period's first seconds its window holds no such second yet (a sample ending at the
// window's start is the previous window's), so those seconds are waited out.
inline int clockWithinPeriod(int age, int tm::*field) {
  for (;;) {
    const time_t now = time(nullptr);
    const time_t then = now - age - 1;
    struct tm thenFields;
    struct tm nowFields;
    localtime_r(&then, &thenFields);
    localtime_r(&now, &nowFields);
    if (thenFields.*field == nowFields.*field) return static_cast<int>(now);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

inline int clockWithinMonth(int age) { return clockWithinPeriod(age, &tm::tm_mon); }
inline int clockWithinHour(int age) { return clockWithinPeriod(age, &tm::tm_hour); }

inline void setTimeZone(const char* zone) {
  setenv("TZ", zone, 1);
  readTimeZoneAgain();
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
