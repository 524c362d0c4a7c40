// krclient's command line: the options record, one setter per option, and the reader of date
// ranges that turns yyyy[mm[dd[hh]]] texts into half-open ranges of local time.
#pragma once
// The unit codes (UNITS_...) and grouping codes (GROUP_...) are those of the usage queries.
#include "shared_client/src/clientQuery.h"
#include "shared_client/src/clientUtil.h"

#define MODE_DUMP 1
#define MODE_SUMMARY 2
#define MODE_MONITOR 3
#define MODE_QUERY 4
#define MODE_CHECK 5

#define DUMP_FORMAT_CSV 1
#define DUMP_FORMAT_FIXED 2

// Numeric: one bare number a line for scripts; rate: the time and the rate with its unit.
#define MONITOR_NUMERIC 1
#define MONITOR_BAR 2
#define MONITOR_RATE 3

// Every field 0 (or null) means the option was not given; the mode that runs fills in its own
// default.
struct Prefs {
  int mode;
  int dumpFormat;
  int units;
  int help;
  int version;
  long long rangeFrom;  // first second of the query range
  long long rangeTo;    // first second after the query range
  int group;
  int barChars;
  int maxAmount;
  int monitorType;
  int interval;  // seconds between monitor updates
  char* filter;  // owned copy
  char* alert;   // owned copy: the alert that check mode looks at, all when null
  char* errMsg;  // owned copy: why the last option was refused
  char* range;   // owned copy of the -r text, read again once the calendar's zone is known
};

// The program's one options record, filled by parseArgs and read by the modes.
extern Prefs prefs;

int parseArgs(int argc, char** argv, Prefs* prefs);
void freePrefs(Prefs* prefs);
void setErrMsg(Prefs* prefs, const char* text);

int setMode(Prefs* prefs, const char* text);
int setDumpFormat(Prefs* prefs, const char* text);
int setUnits(Prefs* prefs, const char* text);
int setHelp(Prefs* prefs);
int setVersion(Prefs* prefs);
int setRange(Prefs* prefs, const char* text);
// Turns the -r text into times again, in the zone now in force; 1 also without a range.
int resolveRange(Prefs* prefs);
int setGroup(Prefs* prefs, const char* text);
int setBarChars(Prefs* prefs, const char* text);
int setMaxAmount(Prefs* prefs, const char* text);
int setMonitorType(Prefs* prefs, const char* text);
int setInterval(Prefs* prefs, const char* text);
int setFilter(Prefs* prefs, const char* text);
int setCheckAlert(Prefs* prefs, const char* text);

// The first second (local time) of the year, month, day or hour that a component of 4, 6, 8
// or 10 digits names; -1 for any other text, -2 for a time before 1970.
long long makeTsFromRange(const char* component);
// The start of the period after the one starting at ts, whose length is given by the length
// of the component that named it (4 year, 6 month, 8 day, 10 hour); -1 when it does not fit.
long long adjustForEndOfRange(long long ts, int componentLength);
