// The configuration keys the programs use, each with the rule its value must follow, so that
// krdb refuses a mistyped key or a value the reader would misread.
#pragma once
#include <string>

enum ConfigKind {
  CONFIG_NUMBER,   // whole decimal number from min to max
  CONFIG_TEXT,     // at most max characters of UTF-8 without controls, < or > (pages show it)
  CONFIG_PATH,     // any text that is not empty
  CONFIG_CHOICE,   // one of the comma-separated words of choices
  CONFIG_COLOUR,   // "#" and six hex digits; the key names one of this computer's filters
  CONFIG_UPGRADE,  // changed only by the upgrade
  CONFIG_LEVELS,   // comma-separated whole percents from 1 to 1000, at most MAX_ALERT_LEVELS
  CONFIG_COMMAND,  // empty (none), or the absolute path of a program
  CONFIG_URL,      // empty (none), or an http:// URL
  CONFIG_ZONE,     // empty (the system's), or the name of a zone of the zoneinfo database
  CONFIG_SECRET,   // 64 lower-case hex digits, never printed
  CONFIG_HOST,     // empty, or a host name or IPv4 address with an optional :port, at most max
};

struct ConfigKey {
  const char* key;  // for CONFIG_COLOUR the prefix; a separator and a filter name follow
  ConfigKind kind;
  int min;
  int max;
  const char* choices;
  const char* meaning = nullptr;  // what the value does, where its name does not say it
};

#define CONFIG_COLOUR_PREFIX "web.colour"
#define MAX_ALERT_LEVELS 8
#define DEFAULT_ALERT_LEVELS "80,100"
// Amounts are written in steps of 1000 (kB, MB...) or, with the value 1024, of 1024 (KiB, MiB...).
#define UNIT_BASE_KEY "web.unit_base"
// The secret the web server's own pages send with every change; made with the database, or on
// first use for a database from before it existed.
#define PAGE_TOKEN_KEY "web.token"
#define PAGE_TOKEN_DIGITS 64

// The rule of a key, or null when no program reads it.
const ConfigKey* getConfigKey(const char* key);
// The key list in its order, ended by a record whose key is null.
const ConfigKey* configKeyList();
// 1 when the value follows the key's rule (for colours: the value's form only).
int configValueIsValid(const ConfigKey* rule, const char* value);
// What a value of the key must be, in words, such as "a whole number from 1 to 65535": for help
// texts and refusals.
std::string configRuleText(const ConfigKey* rule);
// The value as it is stored: a colour given without its "#" gets one.
const char* storedColourDigits(const char* value);

// The levels of a text such as "80,100", ascending without repeats; the count, 0 when the text
// is not such a list. levels holds MAX_ALERT_LEVELS.
int parseAlertLevels(const char* text, int* levels);
// The parts of an http:// URL (no user part, no blanks or control characters); 0 for any other
// text.
int parseHttpUrl(const char* url, std::string* host, int* port, std::string* path);
