#include "webserver/src/handleExport.h"

#include "webserver/src/http.h"

void processExportRequest(int fd) { writeHeadersNotFound(fd, "/export"); }
