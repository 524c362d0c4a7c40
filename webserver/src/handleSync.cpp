#include "webserver/src/handleSync.h"

#include "webserver/src/http.h"

void processSyncRequest(int fd, const Request*) { writeHeadersNotFound(fd, "/sync"); }
