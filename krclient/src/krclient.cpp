// krclient: prints a dump, a summary, a live monitor, a range total or the top applications and
// hosts of the usage database.
#include <cstdio>

#include "krclient/src/check.h"
#include "krclient/src/dump.h"
#include "krclient/src/help.h"
#include "krclient/src/monitor.h"
#include "krclient/src/options.h"
#include "krclient/src/query.h"
#include "krclient/src/summary.h"
#include "krclient/src/top.h"
#include "shared/src/db.h"
#include "shared/src/log.h"
#include "shared/src/logSettings.h"
#include "shared_client/src/clientUtil.h"

static int reportRefusedLine() {
  showCopyright();
  if (prefs.errMsg) {
    printOut(COLOUR_BRIGHT_RED, "Error: %s\n", prefs.errMsg);
  } else {
    printOut(COLOUR_BRIGHT_RED, "Kavrin did not understand. \r\n");
  }
  printOut(COLOUR_NORMAL, "Use the '-h' option to display help.\n");
  return 1;
}

// The exit status: 0 when a mode ran, 1 when the command line, the range or the filter was
// refused, so that scripts can tell.
static int runCommand(int parsed) {
  if (!parsed) return reportRefusedLine();
  if (prefs.help) {
    showCopyright();
    doHelp();
    return 0;
  }
  if (prefs.version) {
    showCopyright();
    doKrClientVersion();
    return 0;
  }
  switch (prefs.mode) {
    case MODE_DUMP:
      doDump();
      return 0;
    case MODE_SUMMARY:
      showCopyright();
      doSummary();
      return 0;
    case MODE_MONITOR:
      showCopyright();
      return doMonitor() ? 0 : 1;
    case MODE_QUERY:
      showCopyright();
      return doKrClientQuery() ? 0 : 1;
    case MODE_TOP:
      showCopyright();
      return doKrClientTop() ? 0 : 1;
    default:
      setErrMsg(&prefs, nullptr);
      return reportRefusedLine();
  }
}

// Monitoring systems read the check's exit status: a database it cannot read is UNKNOWN (3),
// not the failure status of the other modes.
static int runCheck() {
  if (!checkDatabaseForCheck()) return CHECK_UNKNOWN;
  openDb();
  readLogSettings();
  useConfiguredTimeZone();
  int status = doCheck();
  fflush(stdout);
  closeDb();
  return status;
}

int main(int argc, char** argv) {
  int parsed = parseArgs(argc, argv, &prefs);
  if (parsed && prefs.mode == MODE_CHECK && !prefs.help && !prefs.version) {
    setLogLevel(LOG_INFO);
    setAppName("krclient");
    int status = runCheck();
    setAppName(nullptr);
    freePrefs(&prefs);
    return status;
  }
  // Every command line, help included, needs a usable database: a missing file or a wrong
  // level ends the program here with status 1.
  setLogLevel(LOG_INFO);
  setAppName("krclient");
  openDb();
  readLogSettings();
  dbVersionCheck();
  // The range was read in the system's zone; the calendar's zone is known only now.
  useConfiguredTimeZone();
  int status = runCommand(parsed && resolveRange(&prefs));
  fflush(stdout);
  closeDb();
  setAppName(nullptr);
  freePrefs(&prefs);
  return status;
}
