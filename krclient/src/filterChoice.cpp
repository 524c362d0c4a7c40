/*
 * Finds a filter by name first, then by exact description among those without a host; null text
 * finds nothing.
 */
#include "krclient/src/filterChoice.h"

#include <cstring>

const Filter* findLocalFilter(Filter* filters, const char* text) {
  if (!text) return nullptr;
  const Filter* byName = getFilterFromName(filters, text, nullptr);
  if (byName) return byName;
  for (const Filter* f = filters; f; f = f->next) {
    if (!f->host && f->desc && strcmp(f->desc, text) == 0) return f;
  }
  return nullptr;
}
