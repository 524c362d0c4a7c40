/*
 * Lists, sets and removes the values of the config table for the command line. The rule that
 * getConfigKey finds for a name decides whether a value is shown, accepted or left to another
 * action. Setting checks the value against its rule before writing, while removing checks that the
 * name is stored. Both set the busy wait just before the write and tell a locked database apart
 * from other failures. The actions return 1 on success and 0 after reporting a problem.
 */
#include "krdb/src/config.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "shared/src/clientFilter.h"
#include "shared/src/common.h"
#include "shared/src/configKeys.h"
#include "shared/src/configStore.h"
#include "shared/src/db.h"
#include "shared/src/filter.h"
#include "shared/src/log.h"

// Walks the table row by row and prints as it goes, so rows already printed stay on the console
// when a later step fails and the action returns 0.
int doListConfig(FILE*, int, char**) {
  StmtUse stmt("SELECT key, value FROM config");
  puts("Dumping config table...\r");
  int rc;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    const char* key = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0));
    const char* value = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 1));
    printOut(COLOUR_NORMAL, "%s", nullText(key));
    const ConfigKey* rule = getConfigKey(key);
    // A stored name may have no rule, so the pointer is tested first; such a name is listed with
    // its value. Only the secret kind has its value withheld.
    if (rule && rule->kind == CONFIG_SECRET) {
      printOut(COLOUR_BRIGHT_WHITE, "=(secret, not shown)\r\n");
    } else {
      printOut(COLOUR_BRIGHT_WHITE, "=%s\r\n", nullText(value));
    }
  }
  // The loop ends on any result other than a row. Only SQLITE_DONE means that the whole table was
  // read.
  if (rc != SQLITE_DONE) {
    logMsg(LOG_ERR, " sqlite3_step returned %d in doConfig, %s", rc, getDbError());
    return 0;
  }
  return 1;
}

// The rule keeps its choices as one text separated by commas. A copy is changed for the message,
// so that "a,b" reads as "a/b" and the rule itself stays as it is.
static void printChoices(const char* key, const char* choices) {
  std::string words(choices);
  for (char& c : words) {
    if (c == ',') c = '/';
  }
  printOut(COLOUR_BRIGHT_RED, "Error - '%s' must be one of %s.\n", key, words.c_str());
}

// The colour's key names a filter of this computer after "web.colour" and one separator.
static int colourFilterExists(const char* key) {
  // For "web.colour_webdl" the prefix is 10 characters long and the separator one more, so the
  // name starts at offset 11: "webdl". The key must go on after the prefix, or the pointer would
  // land beyond its terminating null.
  const char* name = key + strlen(CONFIG_COLOUR_PREFIX) + 1;
  FilterList filters(readFilters());
  if (getFilterFromName(filters.get(), name, nullptr)) return 1;
  printOut(COLOUR_BRIGHT_RED, "Error - no filter of this computer is named '%s'.\n", name);
  return 0;
}

// Explains why the value does not fit the key's rule; 1 when it fits.
static int valueFitsKey(const ConfigKey* rule, const char* key, const char* value) {
  // Handled first because everything below reads the rule.
  if (!rule) {
    printOut(
        COLOUR_BRIGHT_RED,
        "Error - '%s' is not a configuration value that Kavrin OS uses; 'krdb help' lists them.\n",
        key);
    return 0;
  }
  // A value that passes its rule is accepted here, except that a colour also needs an existing
  // filter. The switch below is reached only by values that failed, and merely picks the message
  // that explains the rule.
  if (configValueIsValid(rule, value))
    return rule->kind != CONFIG_COLOUR || colourFilterExists(key);
  switch (rule->kind) {
    case CONFIG_NUMBER:
      printOut(COLOUR_BRIGHT_RED, "Error - '%s' must be a whole number from %d to %d.\n", key,
               rule->min, rule->max);
      break;
    case CONFIG_TEXT:
      printOut(
          COLOUR_BRIGHT_RED,
          "Error - '%s' can have at most %d characters, no control characters, and neither '<' nor '>'.\n",
          key, rule->max);
      break;
    case CONFIG_PATH:
      printOut(COLOUR_BRIGHT_RED, "Error - '%s' must not be empty.\n", key);
      break;
    case CONFIG_CHOICE:
      printChoices(key, rule->choices);
      break;
    case CONFIG_COLOUR:
      printOut(COLOUR_BRIGHT_RED,
               "Error - '%s' must be a colour of six hex digits 0-9 and a-f, such as 1f77b4.\n",
               key);
      break;
    case CONFIG_UPGRADE:
      printOut(COLOUR_BRIGHT_RED, "Error - '%s' is changed only by 'krdb upgrade'.\n", key);
      break;
    case CONFIG_LEVELS:
      printOut(
          COLOUR_BRIGHT_RED,
          "Error - '%s' must be a list of at most 8 percents from 1 to 1000, such as 80,100.\n",
          key);
      break;
    case CONFIG_COMMAND:
      printOut(
          COLOUR_BRIGHT_RED,
          "Error - '%s' must be empty or the absolute path of a program, at most %d characters.\n",
          key, rule->max);
      break;
    case CONFIG_URL:
      printOut(COLOUR_BRIGHT_RED,
               "Error - '%s' must be empty or an http:// URL, at most %d characters.\n", key,
               rule->max);
      break;
    case CONFIG_ZONE:
      printOut(COLOUR_BRIGHT_RED,
               "Error - '%s' must be empty or the name of a time zone, such as Europe/Berlin.\n",
               key);
      break;
    case CONFIG_SECRET:
      printOut(
          COLOUR_BRIGHT_RED,
          "Error - '%s' must be 64 hex digits 0-9 and a-f; 'krdb rmconfig %s' has the web server make a new one.\n",
          key, key);
      break;
    case CONFIG_HOST:
      printOut(
          COLOUR_BRIGHT_RED,
          "Error - '%s' must be empty or a host name or IPv4 address such as kavrin.example.net, with :port if needed, at most %d characters.\n",
          key, rule->max);
      break;
  }
  // A kind without a case above would still be refused, only without a message.
  return 0;
}

// Whoever sets a value waits for it: another program's write lock is waited for only briefly,
// and then the setting is named.
static void tellBusy(const char* key) {
  printOut(
      COLOUR_BRIGHT_RED,
      "Error - the database is busy: another program holds its write lock, so '%s' was not changed. Try again when it is done.\n",
      key);
}

// Works in a fixed order: argument count, rule, stored form, write. Nothing is written until the
// value has passed its rule.
int doSetConfig(FILE*, int argc, char** argv) {
  if (argc != 2) {
    printOut(COLOUR_BRIGHT_RED,
             "Error - expected 2 arguments, the name and value of the config parameter.\n");
    return 0;
  }
  const char* key = argv[0];
  const ConfigKey* rule = getConfigKey(key);
  if (!valueFitsKey(rule, key, argv[1])) return 0;
  // Colours are stored as the configuration endpoint stores them, with their "#".
  std::string value = argv[1];
  // The rule cannot be null here, since valueFitsKey returns 0 for a name without one.
  if (rule->kind == CONFIG_COLOUR) value = std::string("#") + storedColourDigits(argv[1]);
  setBusyWait(SETTING_WAIT_MS);
  if (!setConfigTextValue(key, value.c_str())) {
    // Only a held lock gets the advice to try again; any other failure gets the general message.
    if (isDbBusy())
      tellBusy(key);
    else
      printOut(COLOUR_BRIGHT_RED, "Error - failed to set config value.\r\n");
    return 0;
  }
  printOut(COLOUR_UNCHANGED, "Config value '%s' set to '%s'.\r\n", key, value.c_str());
  return 1;
}

// Does not insist on a rule: a stored name that the program does not know can still be removed. A
// name of the upgrade kind is refused whether or not it is stored.
int doRmConfig(FILE*, int argc, char** argv) {
  if (argc != 1) {
    printOut(COLOUR_BRIGHT_RED,
             "Error - expected 1 argument, the name of the config parameter to be removed.\n");
    return 0;
  }
  const ConfigKey* rule = getConfigKey(argv[0]);
  if (rule && rule->kind == CONFIG_UPGRADE) {
    printOut(COLOUR_BRIGHT_RED, "Error - '%s' is changed only by 'krdb upgrade'.\n", argv[0]);
    return 0;
  }
  // Only the presence of a value matters, not its text, so the text is freed at once. The check
  // lets a mistyped name be reported instead of passing as a removal.
  char* stored = getConfigText(argv[0], 1);
  free(stored);
  if (!stored) {
    printOut(COLOUR_BRIGHT_RED, "Error - there is no config value named '%s'.\n", argv[0]);
    return 0;
  }
  setBusyWait(SETTING_WAIT_MS);
  if (!rmConfigValue(argv[0])) {
    if (isDbBusy())
      tellBusy(argv[0]);
    else
      printOut(COLOUR_BRIGHT_RED, "Error - failed to remove config value.\r\n");
    return 0;
  }
  printOut(COLOUR_UNCHANGED, "Config value '%s' was removed.\r\n", argv[0]);
  return 1;
}
