// How the endpoints name a filter, and the rules of textEscape for every outside text they write
// (filter names and descriptions, host names, stored settings): JSON strings, HTML text, CSV
// fields and sync lines.
#pragma once
#include <string>

#include "shared/src/common.h"
#include "shared/src/filter.h"
#include "shared/src/textEscape.h"

// What the small-screen pages call a filter: its description, as the main pages do, or its
// short name when it has none.
inline const char* filterTitle(const Filter* filter) {
  return filter->desc && filter->desc[0] ? filter->desc : nullText(filter->name);
}

// How every page names a filter: its title, and for another host's filter its host after a
// middle dot ("All Downloads · fiveyear"), so that two hosts' filters of one name stay apart.
inline std::string filterLabel(const Filter* filter) {
  std::string label = filterTitle(filter);
  if (filter->host && filter->host[0]) label += std::string(" \u00b7 ") + filter->host;
  return label;
}
