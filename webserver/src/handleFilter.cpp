/*
 * Lists, adds and removes filters for the browser, choosing the branch by the action parameter.
 * Listing needs no admin right, while both changes do. Each branch sends exactly one answer, so
 * every refusal returns at once, and a change reports success only after the database call has
 * succeeded.
 */
#include "webserver/src/handleFilter.h"

#include <cstring>
#include <string>

#include "shared/src/clientFilter.h"
#include "shared/src/common.h"
#include "shared/src/filter.h"
#include "webserver/src/endpointText.h"
#include "webserver/src/http.h"

namespace {

void writeFilterList(int fd) {
  writeHeadersOk(fd, MIME_JSON, 1);
  FilterList filters(readFilters());
  std::string out = "[";
  for (const Filter* f = filters.get(); f; f = f->next) {
    // The comma goes before each filter but the first, so an empty list still gives a valid [].
    if (f != filters.get()) out += ",";
    appendFilterJson(out, f, 1);
  }
  out += "]";
  writeText(fd, out.c_str());
}

void writeDone(int fd) {
  writeHeadersOk(fd, MIME_JSON, 1);
  writeText(fd, "{}");
}

// The checks krdb's addfilter makes, each refusal its own message.
void addNewFilter(int fd, const Request* request) {
  const char* name = getValueForName("name", request->params, nullptr);
  const char* desc = getValueForName("desc", request->params, nullptr);
  const char* expr = getValueForName("expr", request->params, nullptr);
  // The name is checked first because the lookup and the later messages use it as it is.
  if (!filterNameIsValid(name)) {
    writeHeadersBadParam(fd, "The filter name '%s' is not valid: use 1 to 16 letters and digits.",
                         nullText(name));
    return;
  }
  FilterList existing(getFilter(name, nullptr));
  if (existing) {
    writeHeadersBadParam(fd, "A filter named '%s' already exists.", name);
    return;
  }
  // A missing or empty description skips this test and is left to the next one. Text that fails
  // here is not echoed, unlike in the message below.
  if (desc && *desc && !textIsFit(desc)) {
    writeHeadersBadParam(
        fd, "The description is not valid: use UTF-8 text without control characters.");
    return;
  }
  if (!filterDescIsValid(desc)) {
    writeHeadersBadParam(fd, "The description '%s' is not valid: use 1 to 64 characters.",
                         nullText(desc));
    return;
  }
  if (!filterExprIsValid(expr)) {
    writeHeadersBadParam(fd, "The filter expression '%s' does not compile.", nullText(expr));
    return;
  }
  FilterList filter(allocFilter(0, desc, name, expr, nullptr));
  int id = addFilter(filter.get());
  // addFilter has two failure results: -1 when the filter limit is reached, which is the caller's
  // to solve, and 0 when storing failed, which is reported as a server error.
  if (id == -1) {
    writeHeadersBadParam(fd,
                         "This computer already has %d filters, the most cap.max_filters allows.",
                         getMaxFilters());
    return;
  }
  if (id == 0) {
    writeHeadersServerError(fd, "The filter '%s' could not be added to the database.", name);
    return;
  }
  writeDone(fd);
}

void removeLocalFilter(int fd, const Request* request) {
  int id = getValueNumForName("id", request->params, -1);
  FilterList filters(readFilters());
  const Filter* filter = getFilterFromId(filters.get(), id);
  // A filter with a host belongs to another computer, so its id is refused just like an unknown
  // one.
  if (!filter || filter->host) {
    writeHeadersBadParam(fd, "No filter of this computer has the id %s.",
                         nullText(getValueForName("id", request->params, nullptr)));
    return;
  }
  if (!removeFilterById(id)) {
    writeHeadersServerError(fd, "The filter with id %d could not be removed.", id);
    return;
  }
  writeDone(fd);
}

}  // namespace

void processFilterRequest(int fd, const Request* request, int allowAdmin) {
  const char* action = getValueForName("action", request->params, nullptr);
  if (!action || strcmp(action, "list") == 0) {
    writeFilterList(fd);
    return;
  }
  int adds = strcmp(action, "add") == 0;
  // Unknown actions are refused before the admin check, so a misspelt action gets this message
  // whatever the caller's rights.
  if (!adds && strcmp(action, "remove") != 0) {
    writeHeadersBadParam(fd, "Unknown filter action '%s': use list, add or remove.", action);
    return;
  }
  if (!allowAdmin) {
    writeHeadersForbidden(fd, "filter change");
    return;
  }
  if (adds) {
    addNewFilter(fd, request);
  } else {
    removeLocalFilter(fd, request);
  }
}
