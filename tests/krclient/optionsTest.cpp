#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "krclient/src/options.h"

namespace {

// Parses "krclient " + line into a fresh record, words split at blanks.
class Parsed {
 public:
  explicit Parsed(const std::string& line) {
    std::istringstream in(line);
    words_.push_back("krclient");
    for (std::string word; in >> word;) words_.push_back(word);
    for (auto& word : words_) argv_.push_back(word.data());
    argv_.push_back(nullptr);
    opterr = 0;
    result = parseArgs(static_cast<int>(words_.size()), argv_.data(), &prefs);
  }
  ~Parsed() { freePrefs(&prefs); }
  std::string errMsg() const { return prefs.errMsg ? prefs.errMsg : "(none)"; }

  Prefs prefs = {};
  int result = 0;

 private:
  std::vector<std::string> words_;
  std::vector<char*> argv_;
};

void useTimeZone(const char* zone) {
  setenv("TZ", zone, 1);
  tzset();
}

std::string localText(long long ts) {
  time_t t = ts;
  struct tm local;
  localtime_r(&t, &local);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

TEST(OptionsTest, EachOptionStoresItsValue) {
  static const struct {
    const char* line;
    int Prefs::*field;
    int value;
  } cases[] = {
      {"-md", &Prefs::mode, MODE_DUMP},
      {"-m dump", &Prefs::mode, MODE_DUMP},
      {"-m s", &Prefs::mode, MODE_SUMMARY},
      {"-msummary", &Prefs::mode, MODE_SUMMARY},
      {"-m m", &Prefs::mode, MODE_MONITOR},
      {"-m monitor", &Prefs::mode, MODE_MONITOR},
      {"-mq", &Prefs::mode, MODE_QUERY},
      {"-m query", &Prefs::mode, MODE_QUERY},
      {"-m s -m d", &Prefs::mode, MODE_DUMP},
      {"-o c", &Prefs::dumpFormat, DUMP_FORMAT_CSV},
      {"-ocsv", &Prefs::dumpFormat, DUMP_FORMAT_CSV},
      {"-o f", &Prefs::dumpFormat, DUMP_FORMAT_FIXED},
      {"-o fixed", &Prefs::dumpFormat, DUMP_FORMAT_FIXED},
      {"-u b", &Prefs::units, UNITS_BYTES},
      {"-ua", &Prefs::units, UNITS_ABBREVIATED},
      {"-u f", &Prefs::units, UNITS_FULL},
      {"-h", &Prefs::help, 1},
      {"-v", &Prefs::version, 1},
      {"-hv", &Prefs::version, 1},
      {"-g h", &Prefs::group, GROUP_HOURS},
      {"-gd", &Prefs::group, GROUP_DAYS},
      {"-g m", &Prefs::group, GROUP_MONTHS},
      {"-g y", &Prefs::group, GROUP_YEARS},
      {"-g t", &Prefs::group, GROUP_TOTAL},
      {"-w 40", &Prefs::barChars, 40},
      {"-x 100000", &Prefs::maxAmount, 100000},
      {"-t n", &Prefs::monitorType, MONITOR_NUMERIC},
      {"-tb", &Prefs::monitorType, MONITOR_BAR},
      {"-t r", &Prefs::monitorType, MONITOR_RATE},
      {"-i 5", &Prefs::interval, 5},
  };
  for (const auto& c : cases) {
    Parsed parsed(c.line);
    EXPECT_EQ(1, parsed.result) << c.line;
    EXPECT_EQ(c.value, parsed.prefs.*c.field) << c.line;
    EXPECT_EQ(nullptr, parsed.prefs.errMsg) << c.line;
  }
}

// Words after the first word that is not an option are not read as options, and a line that
// has them is refused rather than run without them.
TEST(OptionsTest, WordsAfterTheOptionsAreRefused) {
  static const struct {
    const char* line;
    const char* message;
  } cases[] = {
      {"-m s word -m d", "Unexpected argument 'word'"},
      {"-mq -f All Downloads", "Unexpected argument 'Downloads'"},
  };
  for (const auto& c : cases) {
    Parsed parsed(c.line);
    EXPECT_EQ(0, parsed.result) << c.line;
    EXPECT_EQ(c.message, parsed.errMsg()) << c.line;
  }
}

TEST(OptionsTest, FilterIsAnOwnedCopyAndTheLaterOneWins) {
  Parsed parsed("-f dl -fidl");
  EXPECT_EQ(1, parsed.result);
  EXPECT_STREQ("idl", parsed.prefs.filter);
}

TEST(OptionsTest, ParserRejectionsLeaveNoMessage) {
  static const char* const lines[] = {"word", "word -m s", "-z", "-m", "-m s -r"};
  for (const char* line : lines) {
    Parsed parsed(line);
    EXPECT_EQ(0, parsed.result) << line;
    EXPECT_EQ(nullptr, parsed.prefs.errMsg) << line;
  }
}

TEST(OptionsTest, TheProgramNameAloneIsRefused) {
  Parsed parsed("");
  EXPECT_EQ(0, parsed.result);
  EXPECT_EQ("No arguments supplied.", parsed.errMsg());
}

TEST(OptionsTest, ParsingStopsAtTheFirstRefusedOption) {
  Parsed parsed("-u z -m q");
  EXPECT_EQ(0, parsed.result);
  EXPECT_EQ("Unrecognised unit type", parsed.errMsg());
  EXPECT_EQ(0, parsed.prefs.mode);
}

TEST(OptionsTest, RangesOutsideTheCalendarOrTheTimestampAreRefused) {
  useTimeZone("UTC");
  static const char* const ranges[] = {
      "20091",          "2009-",  "-2009",  "20090101010", "2009010101-20090101010",
      "2009-2010-2011", "200913", "200900", "20090132",    "20090431",
      "2009010124",     "20a9",   "2009+1", "-",           "1899",
      "0000",           "200x",
  };
  for (const char* range : ranges) {
    Parsed parsed(std::string("-r ") + range);
    EXPECT_EQ(0, parsed.result) << range;
    EXPECT_EQ(
        std::string("Invalid range argument '") + range +
            "' - give yyyy, yyyymm, yyyymmdd or yyyymmddhh, or two of them joined by a hyphen, such as 2009 or 200804-200806",
        parsed.errMsg())
        << range;
  }
  for (const char* range : {"1969", "19691231-2009", "2009-1969123123"}) {
    Parsed parsed(std::string("-r ") + range);
    EXPECT_EQ(0, parsed.result) << range;
    EXPECT_EQ("Invalid range argument, dates lie from 1970 to 9999", parsed.errMsg()) << range;
  }
}

TEST(OptionsTest, ARefusedRangeKeepsTheEarlierOne) {
  useTimeZone("UTC");
  Parsed parsed("-r 2009 -r 20091");
  EXPECT_EQ(0, parsed.result);
  EXPECT_EQ("2009-01-01 00:00:00", localText(parsed.prefs.rangeFrom));
  EXPECT_EQ("2010-01-01 00:00:00", localText(parsed.prefs.rangeTo));
}

TEST(OptionsTest, RangesAreHalfOpenInLocalTime) {
  static const struct {
    const char* zone;
    const char* range;
    const char* from;
    const char* to;
  } cases[] = {
      {"UTC", "2009", "2009-01-01 00:00:00", "2010-01-01 00:00:00"},
      {"UTC", "200804-200806", "2008-04-01 00:00:00", "2008-07-01 00:00:00"},
      {"UTC", "200806-200804", "2008-04-01 00:00:00", "2008-07-01 00:00:00"},
      {"UTC", "2002010104", "2002-01-01 04:00:00", "2002-01-01 05:00:00"},
      {"UTC", "2002010104-2002010105", "2002-01-01 04:00:00", "2002-01-01 06:00:00"},
      {"UTC", "2009-200901", "2009-01-01 00:00:00", "2009-02-01 00:00:00"},
      {"UTC", "200901-2009", "2009-01-01 00:00:00", "2010-01-01 00:00:00"},
      {"UTC", "20081231", "2008-12-31 00:00:00", "2009-01-01 00:00:00"},
      {"UTC", "20080229", "2008-02-29 00:00:00", "2008-03-01 00:00:00"},
      {"UTC", "2037", "2037-01-01 00:00:00", "2038-01-01 00:00:00"},
      {"UTC", "2038", "2038-01-01 00:00:00", "2039-01-01 00:00:00"},
      {"UTC", "2038011903", "2038-01-19 03:00:00", "2038-01-19 04:00:00"},
      {"UTC", "9999", "9999-01-01 00:00:00", "10000-01-01 00:00:00"},
      {"Europe/Berlin", "20090329", "2009-03-29 00:00:00", "2009-03-30 00:00:00"},
      {"Europe/Berlin", "2009032901", "2009-03-29 01:00:00", "2009-03-29 03:00:00"},
      {"Europe/Berlin", "200903-200910", "2009-03-01 00:00:00", "2009-11-01 00:00:00"},
      {"Europe/Berlin", "20091025", "2009-10-25 00:00:00", "2009-10-26 00:00:00"},
  };
  for (const auto& c : cases) {
    useTimeZone(c.zone);
    Parsed parsed(std::string("-r") + c.range);
    ASSERT_EQ(1, parsed.result) << c.range << ": " << parsed.errMsg();
    EXPECT_EQ(c.from, localText(parsed.prefs.rangeFrom)) << c.zone << " " << c.range;
    EXPECT_EQ(c.to, localText(parsed.prefs.rangeTo)) << c.zone << " " << c.range;
  }
  useTimeZone("UTC");
}

TEST(OptionsTest, ADaylightSavingDayIsShorterOrLongerInSeconds) {
  useTimeZone("Europe/Berlin");
  Parsed spring("-r 20090329");
  Parsed autumn("-r 20091025");
  EXPECT_EQ(23 * 3600, spring.prefs.rangeTo - spring.prefs.rangeFrom);
  EXPECT_EQ(25 * 3600, autumn.prefs.rangeTo - autumn.prefs.rangeFrom);
  useTimeZone("UTC");
}

}  // namespace
