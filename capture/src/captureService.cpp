// KavrinCaptureService: the capture engine as a background service under the service manager;
// runs until SIGTERM, carrying on past failed passes.
#include "capture/src/process.h"
#include "shared/src/log.h"
#include "shared/src/platform.h"

int main() {
  setLogLevel(LOG_THRESHOLD);
  setAppName("CAPTURE");
  setLogToFile(1);
  setupCapture();
  installStopHandlers();

  while (!isStopRequested()) {
    drainCapture(1000);
    // The engine has logged a failed write; the next second tries again with the kept counts.
    processCapture();
  }
  shutdownCapture();
  return 0;
}
