// Every stored sample as a CSV download.
#pragma once
#include "webserver/src/httpRequest.h"

void processExportRequest(int fd);
