#include "webserver/src/handleQuery.h"

#include "webserver/src/http.h"

void processQueryRequest(int fd, const Request*) { writeHeadersNotFound(fd, "/query"); }
