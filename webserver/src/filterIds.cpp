#include "webserver/src/filterIds.h"

#include <algorithm>

#include "shared/src/clientFilter.h"
#include "shared/src/filter.h"

std::vector<int> requestedFilterIds(const int* ids) {
  size_t filters = 0;
  {
    FilterList list(readFilters());
    for (const Filter* f = list.get(); f; f = f->next) filters++;
  }
  std::vector<int> out;
  for (const int* id = ids; id && *id > 0 && out.size() < filters; id++) {
    if (std::find(out.begin(), out.end(), *id) == out.end()) out.push_back(*id);
  }
  return out;
}
