#include "webserver/src/handleSync.h"

#include <string>

#include "shared/src/clientFilter.h"
#include "shared/src/common.h"
#include "shared/src/db.h"
#include "shared_client/src/clientSync.h"
#include "shared_client/src/clientUtil.h"
#include "webserver/src/endpointText.h"
#include "webserver/src/heavyReads.h"
#include "webserver/src/http.h"

#define SYNC_MIME_TYPE "application/vnd.fenwork.kavrin-sync"

namespace {

// Lines go out in chunks of about this size: one send per sample would cost a system call
// each, and the chunk keeps memory flat whatever the size of the history.
const size_t SYNC_CHUNK = 64 * 1024;

// The reader splits a filter line at commas and reads lines: a name or description holding a
// comma or a line break, or an expression holding a line break, would shift or split it, so
// those characters go as blanks.
void appendFilterLine(std::string& out, const Filter* filter) {
  std::string name = syncField(filter->name, false);
  std::string desc = syncField(filter->desc, false);
  std::string expr = syncField(filter->expr, true);
  Filter safe = *filter;
  safe.name = name.data();
  safe.desc = desc.data();
  safe.expr = expr.data();
  appendFilterData(out, &safe);
}

// Filters of other hosts are never sent: data got by synchronising is not passed on. The seen
// filter goes too, so the peer learns which seconds this computer counted.
std::string ownFilterLines() {
  FilterList filters(readAllFilters());
  std::string lines;
  for (const Filter* f = filters.get(); f; f = f->next) {
    if (!f->host) appendFilterLine(lines, f);
  }
  return lines;
}

// Either counts the bytes of the data lines or sends them; both passes format each row the
// same way, so the count is exactly what the second pass sends.
struct SyncWriter {
  int fd;
  bool sending;
  unsigned long long bytes;
  std::string pending;
};

void flush(SyncWriter* writer) {
  writer->bytes += writer->pending.size();
  if (writer->sending) {
    writeData(writer->fd, writer->pending.data(), static_cast<int>(writer->pending.size()));
  }
  writer->pending.clear();
}

void addSyncRow(Data* row, void* context) {
  auto* writer = static_cast<SyncWriter*>(context);
  appendSyncData(writer->pending, row);
  if (writer->pending.size() >= SYNC_CHUNK) flush(writer);
  freeData(row);
}

unsigned long long passOverRows(int fd, long long ts, bool sending) {
  SyncWriter writer{fd, sending, 0, {}};
  writer.pending.reserve(SYNC_CHUNK + 64);
  getSyncValuesAndCallback(ts, &writer, addSyncRow);
  flush(&writer);
  return writer.bytes;
}

}  // namespace

// The answer declares its length so that the reader can tell a whole answer from one cut
// short. The length is counted and the rows are sent inside one read transaction, so both
// passes see the same rows while the capture goes on writing.
void processSyncRequest(int fd, const Request* request) {
  long long ts = getTsForName("ts", request->params);
  if (ts == TS_OUTSIDE) {
    writeHeadersBadParam(
        fd,
        "processSyncRequest, times lie from 1970-01-01 00:00:00 to 9999-12-31 23:59:59 UTC: ts=%s",
        getValueForName("ts", request->params, nullptr));
    return;
  }
  if (ts == TS_MISSING) {
    writeHeadersBadParam(fd, "processSyncRequest ts param missing/invalid: %s",
                         nullText(getValueForName("ts", request->params, nullptr)));
    return;
  }
  HeavyRead place(fd);
  if (!place.held()) return;
  beginTrans(0);
  std::string filterLines = ownFilterLines();
  unsigned long long length = filterLines.size() + passOverRows(fd, ts, false);
  writeHeadersOk(fd, SYNC_MIME_TYPE, 0);
  writeHeader(fd, "Content-Length", std::to_string(length).c_str());
  writeEndOfHeaders(fd);
  writeData(fd, filterLines.data(), static_cast<int>(filterLines.size()));
  passOverRows(fd, ts, true);
  commitTrans();
}
