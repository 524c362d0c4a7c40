// A small parser of date texts for the range reader: day and month names, numbers of the
// calendar fields and literal characters, in the program's own namespace so that it never
// stands in for the C library's parser of the same name.
#pragma once
#include <ctime>

namespace krclient {
// Reads text as format describes it into the fields of tm; fields the format does not name
// keep what the caller put there. Returns the position just after the text consumed, or null.
const char* strptime(const char* text, const char* format, struct tm* tm);
}  // namespace krclient
