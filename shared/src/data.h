// Usage samples: bytes counted for one filter over one interval, chained into lists.
#pragma once
#include <cstdint>
#include <memory>

#include "shared/src/common.h"

struct Data {
  long long ts;  // end of the interval, seconds since 1970-01-01 UTC
  long long dr;  // length of the interval in seconds: 1, 60 or 3600
  uint64_t vl;   // bytes counted in the interval
  int fl;        // id of the filter whose traffic was counted
  Data* next;
};

Data* allocData();
Data* makeData(Data* data);
void freeData(Data* list);
void appendData(Data** list, Data* data);
// Owner of a whole Data chain for callers that hold one.
using DataOwner = std::unique_ptr<Data, FreeWith<freeData>>;

// The largest byte count a row can hold (the column is a signed 64-bit integer).
#define VL_MAX 9223372036854775807ULL
// sum + vl, held at VL_MAX instead of wrapping, so no stored value can make a total fail.
uint64_t addVl(uint64_t sum, uint64_t vl);
