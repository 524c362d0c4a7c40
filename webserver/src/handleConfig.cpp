#include "webserver/src/handleConfig.h"

#include "webserver/src/http.h"

void processConfigRequest(int fd, const Request*, int) { writeHeadersNotFound(fd, "/config"); }
