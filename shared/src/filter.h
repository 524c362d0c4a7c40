// Packet filter definitions of this computer and of synchronised hosts, chained into lists.
#pragma once
#include <memory>

#include "shared/src/common.h"

struct Filter {
  int id;
  char* desc;
  char* name;
  char* expr;  // packet-filter expression, may hold the {adapter} and {lan} markers
  char* host;  // null for this computer's filters
  Filter* next;
};

Filter* allocFilter(int id, const char* desc, const char* name, const char* expr, const char* host);
Filter* copyFilter(const Filter* filter);
void freeFilters(Filter* list);
void appendFilter(Filter** list, Filter* filter);
Filter* getFilterFromId(Filter* list, int id);
int filterHasName(const Filter* filter, const char* name);
int filterHasHost(const Filter* filter, const char* host);
Filter* getFilterFromName(Filter* list, const char* name, const char* host);
int getMaxFilterNameWidth(const Filter* list);
int getMaxFilterDescWidth(const Filter* list);
#define FILTER_NAME_MAX_LEN 16
#define FILTER_DESC_MAX_LEN 64
int filterNameIsValid(const char* text);

// The seconds a capture really counted are stored as the samples of a filter of its own, one per
// host, so compression, purge and sync carry them as they carry traffic. Its expression is a
// marker that no packet filter compiles, so no filter a user adds is ever taken for it.
#define SEEN_FILTER_NAME "coverage"
#define SEEN_FILTER_DESC "Seconds counted"
#define SEEN_FILTER_EXPR "{seen}"
// 1 for such a filter; it is left out of every listing of filters.
int isSeenFilter(const Filter* filter);
// 1 to FILTER_DESC_MAX_LEN bytes of text that textIsFit accepts.
int filterDescIsValid(const char* text);

using FilterList = std::unique_ptr<Filter, FreeWith<freeFilters>>;
