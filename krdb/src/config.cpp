#include "krdb/src/config.h"

#include "shared/src/common.h"
#include "shared/src/db.h"
#include "shared/src/log.h"

int doListConfig(FILE*, int, char**) {
  StmtUse stmt("SELECT key, value FROM config");
  puts("Dumping config table...\r");
  int rc;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    const char* key = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0));
    const char* value = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 1));
    printOut(COLOUR_NORMAL, "%s", nullText(key));
    printOut(COLOUR_BRIGHT_WHITE, "=%s\r\n", nullText(value));
  }
  if (rc != SQLITE_DONE) {
    logMsg(LOG_ERR, " sqlite3_step returned %d in doConfig, %s", rc, getDbError());
    return 0;
  }
  return 1;
}

int doSetConfig(FILE*, int argc, char** argv) {
  if (argc != 2) {
    printOut(COLOUR_BRIGHT_RED,
             "Error - expected 2 arguments, the name and value of the config parameter.\n");
    return 0;
  }
  if (!setConfigTextValue(argv[0], argv[1])) {
    printOut(COLOUR_BRIGHT_RED, "Error - failed to set config value.\r\n");
    return 0;
  }
  printOut(COLOUR_UNCHANGED, "Config value '%s' set to '%s'.\r\n", argv[0], argv[1]);
  return 1;
}

int doRmConfig(FILE*, int argc, char** argv) {
  if (argc != 1) {
    printOut(COLOUR_BRIGHT_RED,
             "Error - expected 1 argument, the name of the config parameter to be removed.\n");
    return 0;
  }
  if (!rmConfigValue(argv[0])) {
    printOut(COLOUR_BRIGHT_RED, "Error - failed to remove config value.\r\n");
    return 0;
  }
  printOut(COLOUR_UNCHANGED, "Config value '%s' was removed.\r\n", argv[0]);
  return 1;
}
