/*
 * Turns the command line into a Prefs record. parseArgs lets getopt_long split the arguments and
 * hands each letter through applyOption to one setter, which stores a value and returns 1, or
 * leaves the reason in errMsg and returns 0, which ends the parsing. Options taken before a
 * refused one stay stored. Date ranges become two times in the local zone, and their text is kept
 * so that resolveRange can compute them again after a change of zone. The record owns its strings:
 * setters free the old copy before storing a new one, and freePrefs releases them all.
 */
#include "krclient/src/options.h"

#include <getopt.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "krclient/src/timeSupport.h"
#include "shared/src/common.h"
#include "shared/src/textEscape.h"
#include "shared/src/time.h"
#include "shared/src/whoHistory.h"

// Static storage starts it out all zero, which is the "not given" state of every field. The
// functions below work on their parameter of the same name, which hides this global.
Prefs prefs;

// Longer texts cannot be two components of at most 10 digits and a hyphen.
#define MAX_RANGE_LEN 21
#define MAX_COMPONENT_LEN 10

// The old message is freed before the new one is copied, so text must not point into
// prefs->errMsg.
void setErrMsg(Prefs* prefs, const char* text) {
  free(prefs->errMsg);
  prefs->errMsg = copyText(text);
}

// Clearing the record after the frees leaves no dangling pointers, so it can be filled again, and
// a second call frees only nulls.
void freePrefs(Prefs* prefs) {
  free(prefs->filter);
  free(prefs->alert);
  free(prefs->errMsg);
  free(prefs->range);
  *prefs = Prefs{};
}

// One accepted spelling and its code. A short and a long form are two entries with the same code.
// No entry may have the code 0, since lookUpWord returns that for a word it does not find.
struct Word {
  const char* text;
  int value;
};

// The words are compared exactly: case matters and only the listed forms are taken.
static int lookUpWord(const Word* words, int count, const char* text) {
  for (int i = 0; i < count; i++) {
    if (strcmp(words[i].text, text) == 0) return words[i].value;
  }
  return 0;
}

// N is deduced from the table, so adding a word needs no count to be changed. A refused word
// leaves the field as it was.
template <int N>
static int setFromWords(Prefs* prefs, int* field, const Word (&words)[N], const char* text,
                        const char* message) {
  int value = lookUpWord(words, N, text);
  if (!value) {
    setErrMsg(prefs, message);
    return 0;
  }
  *field = value;
  return 1;
}

int setMode(Prefs* prefs, const char* text) {
  static const Word words[] = {
      {"d", MODE_DUMP},          {"dump", MODE_DUMP},   {"s", MODE_SUMMARY},
      {"summary", MODE_SUMMARY}, {"m", MODE_MONITOR},   {"monitor", MODE_MONITOR},
      {"q", MODE_QUERY},         {"query", MODE_QUERY}, {"c", MODE_CHECK},
      {"check", MODE_CHECK},     {"top", MODE_TOP}};
  return setFromWords(prefs, &prefs->mode, words, text, "Unrecognised mode");
}

int setDumpFormat(Prefs* prefs, const char* text) {
  static const Word words[] = {{"c", DUMP_FORMAT_CSV},
                               {"csv", DUMP_FORMAT_CSV},
                               {"f", DUMP_FORMAT_FIXED},
                               {"fixed", DUMP_FORMAT_FIXED}};
  return setFromWords(prefs, &prefs->dumpFormat, words, text, "Unrecognised dump format");
}

int setUnits(Prefs* prefs, const char* text) {
  static const Word words[] = {{"b", UNITS_BYTES}, {"a", UNITS_ABBREVIATED}, {"f", UNITS_FULL}};
  return setFromWords(prefs, &prefs->units, words, text, "Unrecognised unit type");
}

int setGroup(Prefs* prefs, const char* text) {
  static const Word words[] = {{"h", GROUP_HOURS},
                               {"d", GROUP_DAYS},
                               {"m", GROUP_MONTHS},
                               {"y", GROUP_YEARS},
                               {"t", GROUP_TOTAL}};
  return setFromWords(prefs, &prefs->group, words, text, "Unrecognised group type");
}

int setMonitorType(Prefs* prefs, const char* text) {
  static const Word words[] = {{"n", MONITOR_NUMERIC}, {"b", MONITOR_BAR}, {"r", MONITOR_RATE}};
  return setFromWords(prefs, &prefs->monitorType, words, text,
                      "Unrecognised monitor type argument");
}

int setHelp(Prefs* prefs) {
  prefs->help = 1;
  return 1;
}

int setVersion(Prefs* prefs) {
  prefs->version = 1;
  return 1;
}

// Text that is not wholly a decimal number reads as 0 and is refused like 0 and negatives.
static int setPositiveNumber(Prefs* prefs, int* field, const char* text, const char* message) {
  int value = strToInt(text, 0);
  if (value <= 0) {
    setErrMsg(prefs, message);
    return 0;
  }
  *field = value;
  return 1;
}

int setBarChars(Prefs* prefs, const char* text) {
  return setPositiveNumber(prefs, &prefs->barChars, text,
                           "Invalid -w argument, must be a number > 0");
}

int setMaxAmount(Prefs* prefs, const char* text) {
  return setPositiveNumber(prefs, &prefs->maxAmount, text,
                           "Invalid -x argument, must be a number > 0");
}

int setInterval(Prefs* prefs, const char* text) {
  return setPositiveNumber(prefs, &prefs->interval, text,
                           "Invalid -i argument, must be a number > 0");
}

// Any text is taken here; whether such a filter exists is left to the mode that uses the name.
// When -f is repeated the last one wins.
int setFilter(Prefs* prefs, const char* text) {
  free(prefs->filter);
  prefs->filter = copyText(text);
  return 1;
}

int setCheckAlert(Prefs* prefs, const char* text) {
  free(prefs->alert);
  prefs->alert = copyText(text);
  return 1;
}

int setTopKind(Prefs* prefs, const char* text) {
  static const Word words[] = {{"app", WHO_APP}, {"host", WHO_HOST}};
  return setFromWords(prefs, &prefs->topKind, words, text,
                      "Invalid -k argument, must be app or host");
}

int setTopItems(Prefs* prefs, const char* text) {
  return setPositiveNumber(prefs, &prefs->topItems, text,
                           "Invalid -n argument, must be a number > 0");
}

static int isComponentLength(size_t length) {
  return length == 4 || length == 6 || length == 8 || length == 10;
}

// Empty text passes, so callers have to check the length as well.
static int isAllDigits(const char* text) {
  for (; *text; text++) {
    if (*text < '0' || *text > '9') return 0;
  }
  return 1;
}

long long makeTsFromRange(const char* component) {
  size_t length = strlen(component);
  // The pieces below are cut at fixed offsets, so the length must be checked first. The digit test
  // keeps out signs, blanks and slashes that would otherwise end up in the text built for
  // strptime.
  if (!isComponentLength(length) || !isAllDigits(component)) return -1;
  std::string year(component, 4);
  std::string month = length >= 6 ? std::string(component + 4, 2) : "01";
  std::string day = length >= 8 ? std::string(component + 6, 2) : "01";
  std::string hour = length >= 10 ? std::string(component + 8, 2) : "00";
  // The slashes are needed because krclient::strptime reads as many digits as there are: "200804"
  // without them would be taken as one number and refused as a year. Here it becomes
  // "2008/04/01/00".
  std::string text = year + "/" + month + "/" + day + "/" + hour;
  struct tm local = {};
  const char* rest = krclient::strptime(text.c_str(), "%Y/%m/%d/%H", &local);
  if (!rest || *rest) return -1;
  // mktime rewrites its argument, so the fields as typed are kept for the comparison below. For
  // 20090431 strptime accepts day 31, mktime turns it into 1 May, and tm_mon is then 4 instead of
  // 3. The hour is not compared.
  struct tm wanted = local;
  // A negative value makes mktime work out whether summer time applies on that date; the 0 left
  // from the initialisation would claim standard time all year.
  local.tm_isdst = -1;
  time_t t = mktime(&local);
  if (t == -1) return -1;
  // mktime moves a day that the month does not have (31 April) into the next month.
  if (local.tm_year != wanted.tm_year || local.tm_mon != wanted.tm_mon ||
      local.tm_mday != wanted.tm_mday) {
    return -1;
  }
  // -2 is kept apart from -1 so that setRange can tell a well-formed date outside the accepted
  // years from a text it cannot read.
  return tsIsInRange(t) ? t : -2;
}

// Adds one to a calendar field and lets mktime carry it over: for 200812 tm_mon goes from 11 to
// 12, which becomes January 2009. Adding a fixed number of seconds would go wrong with months of
// different length, leap years and days on which the clocks change. ts must be the start of its
// period, since a month added to 31 January would not land on the first of a month.
long long adjustForEndOfRange(long long ts, int componentLength) {
  time_t start = ts;
  struct tm local;
  if (!localtime_r(&start, &local)) return -1;
  switch (componentLength) {
    case 4:
      local.tm_year++;
      break;
    case 6:
      local.tm_mon++;
      break;
    case 8:
      local.tm_mday++;
      break;
    case 10:
      local.tm_hour++;
      break;
    default:
      return -1;
  }
  // localtime_r has set the flag for the start of the period; the end may lie on the other side of
  // a clock change, so mktime has to decide afresh.
  local.tm_isdst = -1;
  return mktime(&local);
}

// The refused text is shown as typed, with what a terminal would act on made visible.
static int refuseRange(Prefs* prefs, const char* text) {
  std::string message;
  appendf(
      message,
      "Invalid range argument '%s' - give yyyy, yyyymm, yyyymmdd or yyyymmddhh, or two of them joined by a hyphen, such as 2009 or 200804-200806",
      visibleText(text).c_str());
  setErrMsg(prefs, message.c_str());
  return 0;
}

// One component or two joined by a hyphen. The range runs from the earlier start to the end
// of the period of the later one; with equal starts the second component decides the end.
int setRange(Prefs* prefs, const char* text) {
  size_t length = strlen(text);
  if (length > MAX_RANGE_LEN) return refuseRange(prefs, text);
  const char* hyphen = strchr(text, '-');
  // Without a hyphen both components are the same, so 2008 covers that whole year. Only the first
  // hyphen splits: in "2008-20-9" the second component is "20-9", which has an accepted length but
  // fails the digit test in makeTsFromRange.
  std::string first = hyphen ? std::string(text, hyphen) : std::string(text);
  std::string second = hyphen ? std::string(hyphen + 1) : first;
  if (first.size() > MAX_COMPONENT_LEN || !isComponentLength(first.size()) ||
      !isComponentLength(second.size())) {
    return refuseRange(prefs, text);
  }
  long long firstTs = makeTsFromRange(first.c_str());
  long long secondTs = makeTsFromRange(second.c_str());
  if (firstTs == -1 || secondTs == -1) return refuseRange(prefs, text);
  if (firstTs == -2 || secondTs == -2) {
    setErrMsg(prefs, "Invalid range argument, dates lie from 1970 to 9999");
    return 0;
  }
  // For 200806-200804 the first component starts later, so the range runs from 1 April to 1 July
  // 2008. With equal starts the order matters: 2008-200801 ends at 1 February 2008, 200801-2008 at
  // 1 January 2009.
  int firstDecides = firstTs > secondTs;
  long long to = firstDecides ? adjustForEndOfRange(firstTs, static_cast<int>(first.size()))
                              : adjustForEndOfRange(secondTs, static_cast<int>(second.size()));
  // The record's range is touched only after this last check, so a refused text leaves an earlier
  // range whole.
  if (to == -1) return refuseRange(prefs, text);
  prefs->rangeFrom = firstDecides ? secondTs : firstTs;
  prefs->rangeTo = to;
  // resolveRange passes prefs->range itself as the text; freeing it here would leave strdup
  // reading released memory.
  if (text != prefs->range) {
    free(prefs->range);
    prefs->range = strdup(text);
  }
  return 1;
}

int resolveRange(Prefs* prefs) { return !prefs->range || setRange(prefs, prefs->range); }

// The argument is null for -h and -v, whose setters do not take one. A new option needs a case
// here and its letter in parseArgs's option string.
static int applyOption(Prefs* prefs, int letter, const char* argument) {
  switch (letter) {
    case 'm':
      return setMode(prefs, argument);
    case 'o':
      return setDumpFormat(prefs, argument);
    case 'u':
      return setUnits(prefs, argument);
    case 'h':
      return setHelp(prefs);
    case 'v':
      return setVersion(prefs);
    case 'r':
      return setRange(prefs, argument);
    case 'g':
      return setGroup(prefs, argument);
    case 'w':
      return setBarChars(prefs, argument);
    case 'x':
      return setMaxAmount(prefs, argument);
    case 't':
      return setMonitorType(prefs, argument);
    case 'i':
      return setInterval(prefs, argument);
    case 'f':
      return setFilter(prefs, argument);
    case 'a':
      return setCheckAlert(prefs, argument);
    case 'k':
      return setTopKind(prefs, argument);
    case 'n':
      return setTopItems(prefs, argument);
    default:
      return 0;
  }
}

int parseArgs(int argc, char** argv, Prefs* prefs) {
  if (argc < 2) {
    setErrMsg(prefs, "No arguments supplied.");
    return 0;
  }
  // The leading '+' stops at the first word that is not an option, as POSIX does.
  char optionString[32];
  // A colon marks a letter that takes an argument, so the letters must stay in step with the
  // format. The result has 29 characters; the buffer has room for one more option with an
  // argument, but not for two.
  snprintf(optionString, sizeof optionString, "+%c:%c:%c:%c%c%c:%c:%c:%c:%c:%c:%c:%c:%c:%c:", 'm',
           'o', 'u', 'h', 'v', 'r', 'g', 'w', 'x', 't', 'f', 'a', 'i', 'k', 'n');
  // 0 rather than 1 makes glibc's getopt forget a previous command line completely.
  optind = 0;
  int stored = 0;
  // The long spellings of -h and -v that most programs take.
  static const struct option longOptions[] = {
      {"help", no_argument, nullptr, 'h'}, {"version", no_argument, nullptr, 'v'}, {}};
  for (int letter; (letter = getopt_long(argc, argv, optionString, longOptions, nullptr)) != -1;) {
    // getopt_long prints its own message for an unknown option or a missing argument, so errMsg is
    // not set here.
    if (letter == '?' || letter == ':') return 0;
    if (!applyOption(prefs, letter, optarg)) return 0;
    stored++;
  }
  // A word after the options would be silently ignored: a mistyped option or a filter name
  // with a blank that lost its quotes.
  if (stored > 0 && optind < argc) {
    std::string message = std::string("Unexpected argument '") + visibleText(argv[optind]) + "'";
    setErrMsg(prefs, message.c_str());
    return 0;
  }
  return stored > 0;
}
