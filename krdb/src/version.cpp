#include "krdb/src/version.h"

#include <pcap/pcap.h>
#include <sqlite3.h>

#include "shared/src/common.h"
#include "shared/src/db.h"
#include "shared/src/log.h"

int doVersion(FILE*, int, char**) {
  printOut(COLOUR_NORMAL, "App Version:    ");
  printOut(COLOUR_BRIGHT_WHITE, "%s", KAVRIN_VERSION);
  printOut(COLOUR_NORMAL, "\r\nDB Version:     ");
  printOut(COLOUR_BRIGHT_WHITE, "%d", getDbVersion());
  printOut(COLOUR_NORMAL, "\r\nSQLite Version: ");
  printOut(COLOUR_BRIGHT_WHITE, "%s", sqlite3_libversion());
  printOut(COLOUR_NORMAL, "\r\nPCAP Version:   ");
  printOut(COLOUR_BRIGHT_WHITE, "%s", pcap_lib_version());
  printOut(COLOUR_NORMAL, "\n");
  return 1;
}
