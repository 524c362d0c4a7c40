#include "webserver/src/handleRss.h"

#include "webserver/src/http.h"

void processRssRequest(int fd, const Request*) { writeHeadersNotFound(fd, "/rss.xml"); }
