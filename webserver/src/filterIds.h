// The filter ids a request names, made into work no larger than its answer.
#pragma once
#include <vector>

// The ids of a list from getNumListForName (ending with 0) up to the first that is not positive,
// each once in the order first named, and no more of them than there are filters (the database
// is open): a long list of repeats or made-up ids costs no more than every filter once.
std::vector<int> requestedFilterIds(const int* ids);
