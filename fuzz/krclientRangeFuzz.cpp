// Any bytes as krclient's range argument and, split at the first line feed, as a format and a
// text for its date parser: a taken range is never empty, and the parser stops inside the text
// with every field it filled in its calendar bounds.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "krclient/src/options.h"
#include "krclient/src/timeSupport.h"
#include "shared/src/log.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A zone with daylight saving, so ranges also meet days of 23 and 25 hours.
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  setLogLevel(LOG_ERR + 1);
  return 0;
}

static void checkRange(const std::string& text) {
  Prefs prefs{};
  if (setRange(&prefs, text.c_str())) {
    if (prefs.rangeFrom < 0 || prefs.rangeTo <= prefs.rangeFrom) abort();
  } else if (!prefs.errMsg) {
    abort();
  }
  freePrefs(&prefs);
}

static void checkParser(const std::string& format, const std::string& text) {
  // Values no conversion gives, so a field the parser filled shows.
  struct tm tm;
  memset(&tm, 0x7f, sizeof tm);
  const char* rest = krclient::strptime(text.c_str(), format.c_str(), &tm);
  if (!rest) return;
  if (rest < text.c_str() || rest > text.c_str() + text.size()) abort();
  const int unset = 0x7f7f7f7f;
  struct {
    int value, min, max;
  } fields[] = {{tm.tm_sec, 0, 60}, {tm.tm_min, 0, 59},    {tm.tm_hour, 0, 23}, {tm.tm_mday, 1, 31},
                {tm.tm_mon, 0, 11}, {tm.tm_year, 0, 8099}, {tm.tm_wday, 0, 6}};
  for (const auto& f : fields) {
    if (f.value != unset && (f.value < f.min || f.value > f.max)) abort();
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  input = input.substr(0, input.find('\0'));
  checkRange(input);
  size_t split = input.find('\n');
  if (split != std::string::npos) checkParser(input.substr(0, split), input.substr(split + 1));
  return 0;
}
