#include "shared/src/logSettings.h"

#include <string.h>

#include "shared/src/common.h"
#include "shared/src/configStore.h"
#include "shared/src/log.h"
#include "shared/src/platform.h"

static void readLogPath() {
  OwnedText configured(getConfigText("cap.logpath", 1));
  if (!configured || strlen(configured.get()) <= MAX_PATH_LEN) {
    setLogPath(configured.get());
    return;
  }
  setLogPath(nullptr);
  // Told only where a file is written: a console program never uses the setting.
  if (!isLogToFile()) return;
  logMsg(LOG_ERR,
         "The db config value cap.logpath is longer than %d characters, logging to %s instead",
         MAX_PATH_LEN, getLogPath().c_str());
}

void readLogSettings() {
  readLogPath();
  setLogMaxBytes(getConfigInt("cap.log_max_bytes", 1));
  setTextInColour(getConfigInt("txt.mono", 1) == 1 ? 0 : 1);
}
