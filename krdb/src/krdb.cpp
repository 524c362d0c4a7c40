/*
 * Runs one named action on the Kavrin database or its services and ends. main opens the database,
 * finds the action's entry in a table, calls its handler with the remaining arguments, closes the
 * database and turns the handler's result into the exit status. The same table feeds the list of
 * actions that is printed when no action is given and at the end of the help. Handlers return
 * nonzero for success and 0 for failure, the reverse of an exit status.
 */
#include "krdb/src/krdb.h"

#include <string.h>
#include <sys/stat.h>

#include <string>

#include "krdb/src/admin.h"
#include "krdb/src/config.h"
#include "krdb/src/filters.h"
#include "krdb/src/upgrade.h"
#include "krdb/src/version.h"
#include "shared/src/common.h"
#include "shared/src/configKeys.h"
#include "shared/src/configStore.h"
#include "shared/src/db.h"
#include "shared/src/log.h"
#include "shared/src/logSettings.h"
#include "shared/src/platform.h"
#include "shared/src/storedTotals.h"

// The order here is the order in the printed list. The last entry, with its empty name, ends both
// loops over the table, so new entries go above it. The longer paragraphs in doHelp are written by
// hand and need their own addition for a new action.
static const Action actions[] = {
    {"showconfig", "Displays all configuration values", doListConfig},
    {"setconfig", "Adds or updates a configuration value", doSetConfig},
    {"rmconfig", "Removes a configuration value", doRmConfig},
    {"vac", "Vacuums the database, freeing unused space", doVacuum},
    {"version", "Displays version information", doVersion},
    {"upgrade", "Upgrades the database", doUpgrade},
    {"weblocal", "Disable all remote access to the web interface", doWebLocal},
    {"webremote", "Enable non-administrative remote access to the web interface", doWebRemote},
    {"webremoteadmin", "Enable administrative remote access to the web interface",
     doWebRemoteAdmin},
    {"webstop", "Stop the web server process", doWebStop},
    {"webstart", "Start the web server process", doWebStart},
    {"capstop", "Stop the data capture process", doCapStop},
    {"capstart", "Start the data capture process", doCapStart},
    {"purge", "Delete all bandwidth data from the database", doPurge},
    {"showfilters", "Lists all packet filters", showFilters},
    {"addfilter", "Adds a new packet filter", addNewFilter},
    {"rmfilter", "Deletes the named packet filter, and all its data", rmFilter},
    {"help", "Displays full help text", doHelp},
    {"", "", nullptr}};

// The match is exact and case-sensitive. The result points into the static table, so it stays
// valid for the whole run and is not to be freed; it is null for an unknown word. An empty word
// finds nothing, because the loop stops before it compares the closing entry.
const Action* getActionForName(const char* word) {
  for (const Action* a = actions; a->name[0]; a++) {
    if (strcmp(a->name, word) == 0) return a;
  }
  return nullptr;
}

void dumpActions() {
  puts("The following actions are available:\r\n\r");
  for (const Action* a = actions; a->name[0]; a++) {
    // The width of 14 is the length of the longest name, "webremoteadmin"; a longer name would
    // push its description out of line.
    printOut(COLOUR_BRIGHT_WHITE, " %-14s", a->name);
    printOut(COLOUR_NORMAL, " - %s\n", a->description);
  }
}

// The configuration names with the values each takes, from the list setconfig checks against.
static void printConfigKeys(FILE* out) {
  for (const ConfigKey* k = configKeyList(); k->key; k++) {
    std::string name = k->key;
    // A colour key stands for a family of keys, one per filter, so the name is shown with a
    // placeholder for the filter's name.
    if (k->kind == CONFIG_COLOUR) name += "_<filter name>";
    fprintf(out, "  %-27s %s\n", name.c_str(), configRuleText(k).c_str());
  }
}

// The text is written in two parts, with the generated list of configuration names between them,
// so that list follows the rules without any change here.
int doHelp(FILE* out, int, char**) {
  fputs(
      "krdb [<action>]\n"
      " \n"
      "The krdb utility performs administration and configuration operations on the Kavrin OS database. Run it without an action to list the available actions.\n"
      " \n"
      "showconfig\n"
      "Displays every configuration value held in the database.\n"
      " \n"
      "setconfig <name> <value>\n"
      "Adds a configuration value, or replaces the value that the name already has. These are the names Kavrin OS uses and the values each takes:\n",
      out);
  printConfigKeys(out);
  fputs(
      " \n"
      "A running web server uses a changed value within a second (the alert settings at its next look at the alerts), except web.port, web.allow_remote, web.timezone, web.dir, web.loglevel, cap.logpath and cap.log_max_bytes, which it reads when it starts: after changing one of those, restart it (krdb webstop, then krdb webstart).\n"
      " \n"
      "rmconfig <name>\n"
      "Removes the named configuration value.\n"
      " \n"
      "vac\n"
      "Vacuums the database file, returning the space of deleted rows to the file system.\n"
      " \n"
      "version\n"
      "Displays the version of the program, the level of the database and the versions of the libraries in use.\n"
      " \n"
      "upgrade <level>\n"
      "Upgrades the database to the given level, one level at a time. The installer performs this action during software upgrades.\n"
      " \n"
      "weblocal\n"
      "Allows access to the web interface from this computer only.\n"
      " \n"
      "webremote\n"
      "Allows access to the web interface from other computers, without the administrative features.\n"
      " \n"
      "webremoteadmin\n"
      "Allows access to the web interface from other computers, with the administrative features.\n"
      " \n"
      "webstop\n"
      "Stops the web server service.\n"
      " \n"
      "webstart\n"
      "Starts the web server service.\n"
      " \n"
      "capstop\n"
      "Stops the data capture service.\n"
      " \n"
      "capstart\n"
      "Starts the data capture service.\n"
      " \n"
      "purge\n"
      "Deletes every bandwidth sample from the database; filters and configuration values are kept. Asks for confirmation first.\n"
      " \n"
      "showfilters\n"
      "Lists every packet filter, with its description, name and expression.\n"
      " \n"
      "addfilter <name> <description> <filter expression>\n"
      "Adds a packet filter. The expression must be a valid tcpdump filter and may contain two placeholders: {lan}, the address ranges reserved for private networks, and {adapter}, the addresses of the adapter that the filter is applied to. For example:\n"
      "  krdb addfilter webdl \"Web Downloads\" \"src port 80 and dst host {adapter}\"\n"
      " \n"
      "rmfilter <filter name>\n"
      "Deletes the named packet filter and all the data captured with it. Asks for confirmation first.\n"
      " \n"
      "help, -h or --help\n"
      "Displays this help text.\n"
      " \n",
      out);
  // dumpActions prints through puts and printOut and not through out. Flushing first keeps the
  // help text ahead of the list.
  fflush(out);
  dumpActions();
  return 1;
}

// Measures the main database file only. A path or file that cannot be read gives 0, the same as an
// empty file, so callers cannot tell the two apart.
long long getDbFileSize() {
  char path[PATH_BUF_SIZE];
  struct stat info;
  if (!getDbPath(path) || stat(path, &info) != 0) return 0;
  return info.st_size;
}

// Reads the file size before and after the work and reports the difference. Sizes are shown in
// whole units of 1024 bytes, rounded down: 2047 bytes print as 1k.
int doVacuum(FILE*, int, char**) {
  long long s1 = getDbFileSize();
  printOut(COLOUR_UNCHANGED, "Database is currently %dk in size, vacuuming...",
           static_cast<int>(s1 / 1024));
  int result = executeSql("VACUUM", nullptr);
  // In WAL mode the vacuumed pages reach the file only at a checkpoint; without it the size
  // below would still be the old one.
  if (result) executeSql("PRAGMA wal_checkpoint(TRUNCATE)", nullptr);
  printOut(COLOUR_UNCHANGED, "finished.\n");
  long long s2 = getDbFileSize();
  if (s1 == s2) {
    printOut(COLOUR_UNCHANGED,
             "The database file could not be compressed any further - no space was saved.\n");
  } else {
    printOut(COLOUR_UNCHANGED, "Compressed database to %dk, saving ", static_cast<int>(s2 / 1024));
    // A saving below 1024 bytes would print as 0k, so it is given in bytes: 512 prints as "512
    // bytes", 2048 as "2k".
    if (s1 - s2 >= 1024) {
      printOut(COLOUR_UNCHANGED, "%dk\n", static_cast<int>((s1 - s2) / 1024));
    } else {
      printOut(COLOUR_UNCHANGED, "%d bytes\n", static_cast<int>(s1 - s2));
    }
  }
  // The result is that of VACUUM alone; a checkpoint that fails does not make the action fail.
  return result;
}

int doPurge(FILE*, int, char**) {
  printOut(
      COLOUR_UNCHANGED,
      "This action will delete ALL Kavrin data, and cannot be undone.\nAre you sure you want to proceed? (Enter Y/N): ");
  // Declining counts as a completed action here: it returns 1, so the run exits with status 0.
  if (!answeredYes()) {
    printOut(COLOUR_UNCHANGED, "Action aborted, no data deleted.\n");
    return 1;
  }
  if (!purgeSamples()) {
    printOut(COLOUR_BRIGHT_RED, "Unable to delete data.\n");
    return 0;
  }
  printOut(COLOUR_UNCHANGED, "Data deleted.\n");
  return 1;
}

// Stores the level that the three access actions pass: 0 for this computer only, 1 for remote
// access, 2 for remote access with administration. The current level is compared first, with 0 as
// the fallback, so asking for 0 where nothing is stored reports that access is already disabled.
// An unchanged level returns 0, which gives exit status 1. unchangedMsg must bring its own line
// end, whereas changedMsg gets one here.
int setAccessLevel(int level, const char* changedMsg, const char* unchangedMsg) {
  if (getConfigInt("web.allow_remote", 0) == level) {
    printOut(COLOUR_BRIGHT_RED, "%s", unchangedMsg);
    return 0;
  }
  if (!setConfigIntValue("web.allow_remote", level)) return 0;
  printOut(COLOUR_UNCHANGED, "%s\n", changedMsg);
  return 1;
}

int doWebLocal(FILE*, int, char**) {
  return setAccessLevel(
      0,
      "Remote access to the web interface will be disabled the next time the web server starts (krdb webstop, then krdb webstart).",
      "Remote access to the web interface is already disabled\n");
}

int doWebRemote(FILE*, int, char**) {
  return setAccessLevel(
      1,
      "Non-administrative remote access to the web interface will be enabled the next time the web server starts (krdb webstop, then krdb webstart).",
      "Non-administrative remote access to the web interface is already enabled\n");
}

int doWebRemoteAdmin(FILE*, int, char**) {
  return setAccessLevel(
      2,
      "Administrative remote access to the web interface will be enabled the next time the web server starts (krdb webstop, then krdb webstart).",
      "Administrative remote access to the web interface is already enabled\n");
}

// The usual spellings of a request for help.
static const char* actionName(const char* word) {
  // Maps both spellings to the table's "help" before the lookup, since the table has no entries
  // for them. Any other word is returned as the same pointer.
  return strcmp(word, "-h") == 0 || strcmp(word, "--help") == 0 ? "help" : word;
}

// The exit status is 0 when the action succeeded and 1 when it failed, was not understood or
// was not given, so that a shell can chain krdb runs.
int main(int argc, char** argv) {
  // Opened before anything else because the handlers work on it; each way out of main below closes
  // it again.
  openDb();
  readLogSettings();
  showCopyright();
  // Set after readLogSettings, so that this level holds whatever the settings put in place.
  setLogLevel(LOG_INFO);
  if (argc < 2) {
    dumpActions();
    closeDb();
    return 1;
  }
  const Action* action = getActionForName(actionName(argv[1]));
  if (!action) {
    printOut(COLOUR_BRIGHT_RED, "Unrecognised action\n");
    closeDb();
    return 1;
  }
  // The handler sees only its own arguments, without the program and action names. For "krdb
  // setconfig web.port 8080" argc is 4, so the handler gets 2 with "web.port" as argv[0], which is
  // the count that doSetConfig checks for.
  int result = action->handler(stdout, argc - 2, argv + 2);
  closeDb();
  return result ? 0 : 1;
}
