// Usage samples: bytes counted for one filter over one interval, chained into lists.
#pragma once
#include <cstdint>

struct Data {
  int ts;       // end of the interval, seconds since 1970-01-01 UTC
  int dr;       // length of the interval in seconds: 1, 60 or 3600
  uint64_t vl;  // bytes counted in the interval
  int fl;       // id of the filter whose traffic was counted
  Data* next;
};

Data* allocData();
Data* makeData(Data* data);
void freeData(Data* list);
void appendData(Data** list, Data* data);
