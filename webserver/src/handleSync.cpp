#include "webserver/src/handleSync.h"

#include <string>

#include "shared/src/clientFilter.h"
#include "shared/src/common.h"
#include "shared_client/src/clientSync.h"
#include "shared_client/src/clientUtil.h"
#include "webserver/src/endpointText.h"
#include "webserver/src/http.h"

#define SYNC_MIME_TYPE "application/vnd.fenwork.kavrin-sync"

namespace {

// The reader splits a filter line at commas and reads lines: a name or description holding a
// comma or a line break, or an expression holding a line break, would shift or split it, so
// those characters go as blanks.
void writeFilterLine(int fd, const Filter* filter) {
  std::string name = syncField(filter->name, false);
  std::string desc = syncField(filter->desc, false);
  std::string expr = syncField(filter->expr, true);
  Filter safe = *filter;
  safe.name = name.data();
  safe.desc = desc.data();
  safe.expr = expr.data();
  writeFilterData(fd, &safe);
}

}  // namespace

void processSyncRequest(int fd, const Request* request) {
  int ts = getValueNumForName("ts", request->params, -1);
  if (ts == -1) {
    writeHeadersServerError(fd, "processSyncRequest ts param missing/invalid: %s",
                            nullText(getValueForName("ts", request->params, nullptr)));
    return;
  }
  writeHeadersOk(fd, SYNC_MIME_TYPE, 1);
  {
    FilterList filters(readFilters());
    // Filters of other hosts are never sent: data got by synchronising is not passed on.
    for (const Filter* f = filters.get(); f; f = f->next) {
      if (!f->host) writeFilterLine(fd, f);
    }
  }
  DataOwner rows(getSyncValues(ts));
  for (const Data* row = rows.get(); row; row = row->next) writeSyncData(fd, row);
}
