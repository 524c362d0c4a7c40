#include "webserver/src/handleAlert.h"

#include "webserver/src/http.h"

void processAlertRequest(int fd, const Request*, int) { writeHeadersNotFound(fd, "/alert"); }
