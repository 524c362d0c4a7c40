// KavrinWebService: the web server as a background service; it stops on SIGTERM with status 0,
// and a failed start-up ends it with status 1 before it serves anything.
#include "shared/src/log.h"
#include "shared/src/platform.h"
#include "webserver/src/krwsCommon.h"

int main() {
  setupWeb();
  installStopHandlers();
  logMsg(LOG_INFO, "Web Server running");
  while (!isStopRequested()) processWeb();
  shutdownWeb();
  logMsg(LOG_INFO, "Web Server stopped.");
  return 0;
}
