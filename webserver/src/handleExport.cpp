#include "webserver/src/handleExport.h"

#include <string>

#include "shared/src/clientFilter.h"
#include "shared/src/common.h"
#include "shared/src/db.h"
#include "shared_client/src/clientDump.h"
#include "webserver/src/endpointText.h"
#include "webserver/src/heavyReads.h"
#include "webserver/src/http.h"

namespace {

// Lines are sent in chunks of about this size: one send per sample would cost a system call
// each, and the chunk keeps memory bounded whatever the size of the database.
const size_t EXPORT_CHUNK = 64 * 1024;

struct ExportContext {
  int fd;
  Filter* filters;  // the export's own list: requests run side by side
  std::string pending;
};

// One sample at a time, so the export's memory does not grow with the database. A sample whose
// filter is gone (one deleted without its samples) has no name to go with and is left out.
void writeCsvRow(Data* row, void* context) {
  auto* out = static_cast<ExportContext*>(context);
  const Filter* filter = getFilterFromId(out->filters, row->fl);
  if (!filter) {
    freeData(row);
    return;
  }
  char date[16];
  char start[16];
  char end[16];
  toDate(date, row->ts - row->dr);
  toTime(start, row->ts - row->dr);
  toTime(end, row->ts);
  appendf(out->pending, "%s,%s,%s,%llu,%s\n", date, start, end,
          static_cast<unsigned long long>(row->vl), csvField(filter->name).c_str());
  writeChunk(out->fd, out->pending, EXPORT_CHUNK);
  freeData(row);
}

}  // namespace

void processExportRequest(int fd) {
  HeavyRead place(fd);
  if (!place.held()) return;
  // The filters and the samples are read in one transaction: a filter added or removed while
  // the export runs changes neither, so every sample listed is listed with its filter.
  beginTrans(0);
  FilterList filters(readFilters());
  writeHeadersOk(fd, "text/csv", 0);
  writeHeader(fd, "Content-Disposition", "attachment;filename=kavrinOsExport.csv");
  writeEndOfHeaders(fd);
  ExportContext context{fd, filters.get(), {}};
  getDumpValues(&context, writeCsvRow);
  commitTrans();
  writeChunk(fd, context.pending, 0);
}
