// KavrinWeb: the web server in the foreground, until Ctrl-C.
#include <cstdio>

#include "shared/src/log.h"
#include "shared/src/platform.h"
#include "webserver/src/krwsCommon.h"

int main() {
  setupWeb();
  installStopHandlers();
  showCopyright();
  printOut(COLOUR_UNCHANGED, "Web Server running, press Ctrl-C to quit...\r\n");
  while (!isStopRequested()) processWeb();
  shutdownWeb();
  printOut(COLOUR_UNCHANGED, "Web Server stopped.\r\n");
  return 0;
}
