#include "webserver/src/handleExport.h"

#include <string>

#include "shared/src/clientFilter.h"
#include "shared/src/common.h"
#include "shared_client/src/clientDump.h"
#include "webserver/src/endpointText.h"
#include "webserver/src/http.h"

namespace {

// Held only while an export runs, under the request mutex.
Filter* filters = nullptr;

struct ExportContext {
  int fd;
};

// One sample at a time, so the export's memory does not grow with the database.
void writeCsvRow(Data* row, void* context) {
  int fd = static_cast<ExportContext*>(context)->fd;
  const Filter* filter = getFilterFromId(filters, row->fl);
  char date[16];
  char start[16];
  char end[16];
  toDate(date, row->ts - row->dr);
  toTime(start, row->ts - row->dr);
  toTime(end, row->ts);
  std::string line;
  appendf(line, "%s,%s,%s,%llu,%s\n", date, start, end, static_cast<unsigned long long>(row->vl),
          csvField(filter ? filter->name : "").c_str());
  writeText(fd, line.c_str());
  freeData(row);
}

}  // namespace

void processExportRequest(int fd) {
  filters = readFilters();
  writeHeadersOk(fd, "text/csv", 0);
  writeHeader(fd, "Content-Disposition", "attachment;filename=kavrinOsExport.csv");
  writeEndOfHeaders(fd);
  ExportContext context{fd};
  getDumpValues(&context, writeCsvRow);
  freeFilters(filters);
  filters = nullptr;
}
