/*
 * Makes, chains and frees usage records through the shared chain templates, and adds byte counts
 * up to a ceiling.
 */
#include "shared/src/data.h"

#include <cstdlib>
#include <cstring>

Data* allocData() { return static_cast<Data*>(calloc(1, sizeof(Data))); }

Data* makeData(Data* data) {
  memset(data, 0, sizeof(Data));
  return data;
}

void freeData(Data* list) { freeChain(list); }

void appendData(Data** list, Data* data) { appendToChain(list, data); }

uint64_t addVl(uint64_t sum, uint64_t vl) {
  // Compares by subtraction, because sum + vl could wrap before the test.
  if (sum >= VL_MAX || vl >= VL_MAX - sum) return VL_MAX;
  return sum + vl;
}
