/*
 * Turns text into range-checked numbers, writes amounts, times and bytes as text, and builds C
 * strings on the heap. The signed parsers share one rule, as strToInt calls strToLong and that
 * calls strToLongLong: text that is not wholly a number in range gives the caller's default. The
 * formatters that take a char buffer rely on the caller to make it large enough. replace and
 * strAppend build their result in a std::string and return a copy from copyText, which the caller
 * must free.
 */
#include "shared/src/common.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "shared/src/time.h"

static const char HEX[] = "0123456789ABCDEF";

long long strToLongLong(const char* text, long long defaultValue) {
  if (!text) return defaultValue;
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would reject
  // a good number.
  errno = 0;
  char* end = nullptr;
  long long value = strtoll(text, &end, 10);
  // Rejects text without digits and text with anything after them: "12x" and "12 " give the
  // default, while " 12" gives 12, as strtoll skips leading blanks.
  if (end == text || *end != '\0' || errno == ERANGE) return defaultValue;
  return value;
}

long strToLong(const char* text, long defaultValue) {
  long long value = strToLongLong(text, defaultValue);
  // Ids, counts and settings are 32 bits wide, so a value beyond that range is out of range too.
  return value < INT32_MIN || value > INT32_MAX ? defaultValue : static_cast<long>(value);
}

int strToInt(const char* text, int defaultValue) {
  return static_cast<int>(strToLong(text, defaultValue));
}

// Covers the full unsigned 64-bit range; strToLongLong would give the default above
// 9223372036854775807.
uint64_t strToBwInt(const char* text, uint64_t defaultValue) {
  if (!text) return defaultValue;
  errno = 0;
  char* end = nullptr;
  unsigned long long value = strtoull(text, &end, 10);
  if (end == text || *end != '\0' || errno == ERANGE) return defaultValue;
  return value;
}

// For example, 1536 with use1024 passes one step, is divided by 1024 and gives "1.50 KiB". Returns
// the number of characters written, without the terminator.
int formatAmount(uint64_t amount, int use1024, int abbreviate, char* buffer) {
  // Each base has its own names, so that a label never says 1000 where it means 1024.
  static const char* const decimalFull[] = {"bytes",     "kilobytes", "megabytes", "gigabytes",
                                            "terabytes", "petabytes", "exabytes"};
  static const char* const decimalShort[] = {"B ", "kB", "MB", "GB", "TB", "PB", "EB"};
  static const char* const binaryFull[] = {"bytes",     "kibibytes", "mebibytes", "gibibytes",
                                           "tebibytes", "pebibytes", "exbibytes"};
  static const char* const binaryShort[] = {"B ", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  const char* const* fullUnits = use1024 ? binaryFull : decimalFull;
  const char* const* shortUnits = use1024 ? binaryShort : decimalShort;
  const uint64_t base = use1024 ? 1024 : 1000;
  int step = 0;
  uint64_t size = 1;
  // Stops at 6, the last index of the unit tables. This also keeps size within 64 bits: 1024^6 is
  // 2^60, and one more factor would overflow.
  while (step < 6 && amount >= size * base) {
    size *= base;
    step++;
  }
  // Single precision on purpose: 1024^4 - 1 rounds up and is written as 1024.00 GiB.
  float quotient = static_cast<float>(amount) / static_cast<float>(size);
  return sprintf(buffer, "%1.2f %s", static_cast<double>(quotient),
                 abbreviate ? shortUnits[step] : fullUnits[step]);
}

// Needs room for 9 characters, the terminator included.
void toTime(char* buffer, long long ts) {
  struct tm local = getLocalFields(ts);
  sprintf(buffer, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
}

void toDate(char* buffer, long long ts) {
  struct tm local = getLocalFields(ts);
  // struct tm counts years from 1900 and months from 0, so 124 and 0 are written as 2024-01.
  sprintf(buffer, "%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

// Writes two digits per byte, the high half first: 0x0A 0xFF becomes "0AFF". The buffer needs 2 *
// length + 1 characters.
void makeHexString(char* buffer, const unsigned char* bytes, int length) {
  for (int i = 0; i < length; i++) {
    buffer[2 * i] = HEX[bytes[i] >> 4];
    buffer[2 * i + 1] = HEX[bytes[i] & 0x0F];
  }
  buffer[2 * (length > 0 ? length : 0)] = '\0';
}

// Cuts the text in place and may return a pointer into its middle, so heap text must be freed
// through the original pointer. Text of blanks only becomes empty.
char* trim(char* text) {
  while (isspace(static_cast<unsigned char>(*text))) text++;
  char* end = text + strlen(text);
  while (end > text && isspace(static_cast<unsigned char>(end[-1]))) end--;
  *end = '\0';
  return text;
}

// Searching resumes after each inserted replacement, so a replacement that holds the target is
// never searched again. An empty target would match everywhere; the text is copied unchanged.
char* replace(const char* text, const char* target, const char* replacement) {
  if (!text) return nullptr;
  if (!target || !*target) return copyText(text);
  if (!replacement) replacement = "";
  const size_t targetLength = strlen(target);
  std::string result;
  const char* rest = text;
  // Matches do not overlap: replacing "aa" by "b" in "aaa" gives "ba", as the search goes on after
  // the second letter.
  for (const char* found; (found = strstr(rest, target)) != nullptr; rest = found + targetLength) {
    result.append(rest, found);
    result.append(replacement);
  }
  result.append(rest);
  return copyText(result.c_str());
}

// The arguments must end with a null pointer, which is what stops the loop. A null first gives
// empty text, not null.
char* strAppend(const char* first, ...) {
  std::string result;
  va_list args;
  va_start(args, first);
  for (const char* text = first; text; text = va_arg(args, const char*)) result.append(text);
  va_end(args);
  return copyText(result.c_str());
}

void appendf(std::string& out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The measuring pass uses up its argument list, so it works on a copy and leaves args for the
  // real one.
  va_list copy;
  va_copy(copy, args);
  int length = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (length > 0) {
    size_t start = out.size();
    // One character more than the text, for the terminator vsnprintf writes; the second resize
    // cuts it off. Adding "42" to "ab" grows it to 5 and leaves 4.
    out.resize(start + length + 1);
    vsnprintf(&out[start], length + 1, format, args);
    out.resize(start + length);
  }
  va_end(args);
}

// The copy comes from strdup, so it is released with free and not delete.
char* copyText(const char* text) { return text ? strdup(text) : nullptr; }
