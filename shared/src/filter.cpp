#include "shared/src/filter.h"

#include <cstdlib>
#include <cstring>

#include "shared/src/common.h"
#include "shared/src/log.h"
#include "shared/src/textEscape.h"

static const int maxNameLength = FILTER_NAME_MAX_LEN;
static const size_t maxDescLength = FILTER_DESC_MAX_LEN;

Filter* allocFilter(int id, const char* desc, const char* name, const char* expr,
                    const char* host) {
  Filter* filter = static_cast<Filter*>(calloc(1, sizeof(Filter)));
  filter->id = id;
  filter->desc = copyText(desc);
  filter->name = copyText(name);
  filter->expr = copyText(expr);
  filter->host = copyText(host);
  return filter;
}

Filter* copyFilter(const Filter* filter) {
  return allocFilter(filter->id, filter->desc, filter->name, filter->expr, filter->host);
}

void freeFilters(Filter* list) {
  freeChain(list, [](Filter* record) {
    free(record->desc);
    free(record->name);
    free(record->expr);
    free(record->host);
  });
}

void appendFilter(Filter** list, Filter* filter) { appendToChain(list, filter); }

Filter* getFilterFromId(Filter* list, int id) {
  for (Filter* f = list; f; f = f->next) {
    if (f->id == id) return f;
  }
  logMsg(LOG_DEBUG, "getFilterFromId() called with id=%d, but this filter does not exist", id);
  return nullptr;
}

// A null field matches only a null text; otherwise the texts must be equal byte for byte.
static int textsMatch(const char* field, const char* text) {
  if (!field) return text == nullptr;
  return text && strcmp(field, text) == 0;
}

int isSeenFilter(const Filter* filter) { return textsMatch(filter->expr, SEEN_FILTER_EXPR); }

int filterHasName(const Filter* filter, const char* name) { return textsMatch(filter->name, name); }

int filterHasHost(const Filter* filter, const char* host) { return textsMatch(filter->host, host); }

Filter* getFilterFromName(Filter* list, const char* name, const char* host) {
  for (Filter* f = list; f; f = f->next) {
    if (filterHasName(f, name) && filterHasHost(f, host)) return f;
  }
  logMsg(LOG_DEBUG,
         "getFilterFromName() called with name=%s, host=%s but this filter does not exist",
         nullText(name), nullText(host));
  return nullptr;
}

static int maxWidth(const Filter* list, char* Filter::*field) {
  size_t width = 0;
  for (const Filter* f = list; f; f = f->next) {
    const char* text = f->*field;
    if (text && strlen(text) > width) width = strlen(text);
  }
  return static_cast<int>(width);
}

int getMaxFilterNameWidth(const Filter* list) { return maxWidth(list, &Filter::name); }

int getMaxFilterDescWidth(const Filter* list) { return maxWidth(list, &Filter::desc); }

static int isAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

int filterNameIsValid(const char* text) {
  if (!text) return 0;
  int length = 0;
  for (; text[length]; length++) {
    if (length >= maxNameLength || !isAsciiAlnum(text[length])) return 0;
  }
  return length > 0;
}

int filterDescIsValid(const char* text) {
  if (!text) return 0;
  size_t length = strlen(text);
  return length >= 1 && length <= maxDescLength && textIsFit(text);
}
