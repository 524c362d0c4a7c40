// The filter store: reads, adds and removes rows of the filter table and checks expressions.
#pragma once
#include <sqlite3.h>

#include <memory>

#include "shared/src/filter.h"

// The capture library's handle, declared here so that includers need not take in its header.
struct pcap;
struct PcapCloser {
  void operator()(pcap* handle) const;
};
using PcapPtr = std::unique_ptr<pcap, PcapCloser>;

// Every filter row, the seen filters included (what a sync sends).
Filter* readAllFilters();
// The filters a user lists, counts and chooses from: every row but the seen filters.
Filter* readFilters();
// The same filters grouped by host: this computer's first, then each other host's in the order
// of the host names, each group in the table's order.
Filter* readFiltersByHost();
Filter* readFiltersForHost(const char* host);
// The filters the capture counts: this computer's, the seen filter left out. *complete is 0 when
// the table could not be read to its end (a lock, a damaged file), so that a failed read never
// looks like filters removed.
Filter* readCapturedFilters(int* complete);
// Looks among all rows, so the seen filter's name stays taken.
Filter* getFilter(const char* name, const char* host);
// How many filters this computer may have (cap.max_filters, 256 when unset): each is counted by
// the capture. The seen filter and the synchronised hosts' filters are not counted.
int getMaxFilters();
// The new filter's id; 0 when it could not be stored, -1 when it is one of this computer's and
// getMaxFilters() of them exist already (counted in the same transaction as the insert).
int addFilter(const Filter* filter);
// 0 for a seen filter: the record of what was counted goes only with the whole history.
int removeFilter(const char* name, const char* host);
// Deletes this computer's filter with that id and all its samples, in one transaction; 0 for a
// seen filter.
int removeFilterById(int id);
// The id of the seen filter of a host (null for this computer), -1 when it has none.
int getSeenFilterId(const char* host);
// The id of the seen filter of the host that filter fl belongs to, -1 when there is none.
int getSeenFilterIdFor(int fl);
// This computer's seen filter, added when missing; its id, or 0 when it could not be added.
int makeSeenFilter();
int filterExprIsValid(const char* expr);
Filter* makeFilterFromRow(sqlite3_stmt* stmt);
