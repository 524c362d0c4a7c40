#include <stdio.h>

#include "krsync/src/fleet.h"
#include "krsync/src/help.h"
#include "krsync/src/options.h"
#include "shared/src/db.h"
#include "shared/src/log.h"
#include "shared/src/logSettings.h"
#include "shared/src/sql.h"
#include "shared/src/storedTotals.h"

int main(int argc, char** argv) {
  openDb();
  readLogSettings();
  showCopyright();
  fflush(stdout);
  setLogLevel(LOG_INFO);
  setAppName("krsync");
  if (!parseSyncArgs(argc, argv, &prefs)) {
    if (prefs.errMsg) {
      printOut(COLOUR_BRIGHT_RED, "Error: %s\n", prefs.errMsg);
    } else {
      printOut(COLOUR_BRIGHT_RED, "krsync did not understand.");
      printOut(COLOUR_UNCHANGED, "\n");
    }
    logMsg(LOG_INFO, "Use the '-h' option to display help.\n");
    closeDb();
    resetSyncPrefs(&prefs);
    return 1;
  }
  int status = 0;
  if (prefs.version) {
    doVersion();
  } else if (prefs.help) {
    doHelp();
  } else {
    dbVersionCheck();
    ensureStoredTotals();
    setupDb();
    if (!syncHosts(prefs.hosts, prefs.hostCount, prefs.alias, prefs.port, prefs.jobs)) status = 1;
  }
  closeDb();
  resetSyncPrefs(&prefs);
  return status;
}
