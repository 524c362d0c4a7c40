// KavrinCapture: the capture engine as a console program, until Ctrl-C, a termination signal or
// a failed pass. A failed start-up says why on the console too.
#include <cstdio>

#include "capture/src/process.h"
#include "shared/src/log.h"
#include "shared/src/platform.h"

int main() {
  showCopyright();
  printf("Capturing... (Ctrl-C to abort)\n");
  fflush(stdout);
  setLogLevel(LOG_THRESHOLD);
  setAppName("CAPTURE");
  setLogToFile(1);
  holdStartErrors();
  setupCapture();
  startFinished();
  // Installed only now: a signal during set-up still ends the program the default way.
  installStopHandlers();

  int stopNow = 0;
  int failed = 0;
  while (!stopNow) {
    drainCapture(1000);
    if (!processCapture()) failed = 1;
    stopNow = failed || isStopRequested();
  }
  shutdownCapture();
  // A failed pass is a failure, so that a supervisor or a script can tell.
  return failed ? 1 : 0;
}
