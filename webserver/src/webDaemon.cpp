// KavrinWeb: the web server in the foreground, until Ctrl-C; a failed start-up says why on the
// console too.
#include <cstdio>
#include <string>

#include "shared/src/log.h"
#include "shared/src/platform.h"
#include "webserver/src/handleFile.h"
#include "webserver/src/krwsCommon.h"

int main() {
  holdStartErrors();
  setupWeb();
  startFinished();
  installStopHandlers();
  showCopyright();
  std::string warning = missingWebLibraryWarning();
  if (!warning.empty()) printOut(COLOUR_YELLOW, "Warning: %s\r\n", warning.c_str());
  printOut(COLOUR_UNCHANGED,
           "Web Server running at http://127.0.0.1:%d/, press Ctrl-C to quit...\r\n",
           getServedPort());
  while (!isStopRequested()) processWeb();
  shutdownWeb();
  printOut(COLOUR_UNCHANGED, "Web Server stopped.\r\n");
  return 0;
}
