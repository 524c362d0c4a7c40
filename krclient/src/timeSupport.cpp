/*
 * A strptime of the program's own, which reads a text by a format and returns where it stopped, or
 * null when the two do not match. The loop in strptime compares plain characters itself and passes
 * each % conversion to readConversion, whose readers return the position after what they used.
 * Only the fields named in the format are written, so the caller initialises the rest of the tm,
 * and fields read before a mismatch stay changed. Each field is checked by itself: 31 April
 * passes.
 */
#include "krclient/src/timeSupport.h"

#include <strings.h>

#include <cctype>
#include <cstring>

static const char* const kWeekFull[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                        "Thursday", "Friday", "Saturday"};
static const char* const kWeekAbbr[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
static const char* const kMonthFull[] = {"January",   "February", "March",    "April",
                                         "May",       "June",     "July",     "August",
                                         "September", "October",  "November", "December"};
static const char* const kMonthAbbr[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Digits as many as there are; once the value has passed max it stops growing, so a long run
// of digits is refused by the bounds check instead of overflowing.
static const char* readNumber(const char* text, int min, int max, int* value) {
  // Requiring a digit first refuses signs and leading blanks, which strtol would accept.
  if (!isdigit(static_cast<unsigned char>(*text))) return nullptr;
  long number = 0;
  for (; isdigit(static_cast<unsigned char>(*text)); text++) {
    // With a max of 31, "320" grows to 32 and stops there, which is enough for the check below to
    // refuse it.
    if (number <= max) number = number * 10 + (*text - '0');
  }
  if (number < min || number > max) return nullptr;
  *value = static_cast<int>(number);
  return text;
}

static int startsWithName(const char* text, const char* name) {
  return strncasecmp(text, name, strlen(name)) == 0;
}

// For each entry in turn the full name is tried before the abbreviation.
static const char* readName(const char* text, const char* const* full, const char* const* abbr,
                            int count, int* index) {
  for (int i = 0; i < count; i++) {
    // If "Mar" were tried first on "March", the remaining "ch" would fail against the next part of
    // the format.
    const char* name = startsWithName(text, full[i])   ? full[i]
                       : startsWithName(text, abbr[i]) ? abbr[i]
                                                       : nullptr;
    if (name) {
      *index = i;
      return text + strlen(name);
    }
  }
  return nullptr;
}

static const char* skipSpace(const char* text) {
  while (isspace(static_cast<unsigned char>(*text))) text++;
  return text;
}

static const char* readYearOfCentury(const char* text, struct tm* tm) {
  int year = 0;
  text = readNumber(text, 0, 99, &year);
  // Two-digit years below 69 belong to the 2000s: 68 gives 168, which is 2068, while 69 stays 69,
  // which is 1969.
  if (text) tm->tm_year = year < 69 ? year + 100 : year;
  return text;
}

// The bounds apply to the number as written and the offset is taken off afterwards, so month 12 is
// stored as 11. On failure the field keeps its value.
static const char* readField(const char* text, int min, int max, int offset, int* field) {
  int value = 0;
  text = readNumber(text, min, max, &value);
  if (text) *field = value - offset;
  return text;
}

static const char* readConversion(const char* text, char conversion, struct tm* tm) {
  switch (conversion) {
    case '%':
      return *text == '%' ? text + 1 : nullptr;
    case 'a':
    case 'A':
      return readName(text, kWeekFull, kWeekAbbr, 7, &tm->tm_wday);
    case 'b':
    case 'B':
    case 'h':
      return readName(text, kMonthFull, kMonthAbbr, 12, &tm->tm_mon);
    case 'd':
    case 'e':
      return readField(text, 1, 31, 0, &tm->tm_mday);
    case 'H':
      return readField(text, 0, 23, 0, &tm->tm_hour);
    case 'M':
      return readField(text, 0, 59, 0, &tm->tm_min);
    case 'S':
      // 60 is allowed for a leap second.
      return readField(text, 0, 60, 0, &tm->tm_sec);
    case 'm':
      return readField(text, 1, 12, 1, &tm->tm_mon);
    case 'Y':
      return readField(text, 1900, 9999, 1900, &tm->tm_year);
    case 'y':
      return readYearOfCentury(text, tm);
    case 'n':
    case 't':
      return skipSpace(text);
    default:
      return nullptr;
  }
}

namespace krclient {
const char* strptime(const char* text, const char* format, struct tm* tm) {
  while (*format) {
    // Text that ends before the format is refused, even if only a %n or %t is left, though these
    // accept no blanks at all elsewhere. The reverse is no error: leftover text is returned, and
    // the caller checks that nothing remains.
    if (!*text) return nullptr;
    if (*format != '%') {
      // A blank in the format gets no special treatment and matches exactly one blank.
      if (*format != *text) return nullptr;
      format++;
      text++;
      continue;
    }
    if (!format[1]) return nullptr;
    text = readConversion(text, format[1], tm);
    if (!text) return nullptr;
    format += 2;
  }
  return text;
}
}  // namespace krclient
