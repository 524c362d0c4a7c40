#include <stdio.h>

#include "krsync/src/help.h"
#include "krsync/src/options.h"
#include "krsync/src/sync.h"
#include "shared/src/db.h"
#include "shared/src/log.h"
#include "shared/src/sql.h"
#include "shared/src/storedTotals.h"

int main(int argc, char** argv) {
  openDb();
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
    for (int i = 0; i < prefs.hostCount; i++) {
      const char* host = prefs.hosts[i];
      if (!syncWithHost(host, prefs.alias ? prefs.alias : host, prefs.port)) status = 1;
    }
  }
  closeDb();
  resetSyncPrefs(&prefs);
  return status;
}
