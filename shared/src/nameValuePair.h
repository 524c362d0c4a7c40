// Ordered text pairs: request parameters and headers, groups of configuration values.
#pragma once
#include <memory>

#include "shared/src/common.h"

struct NameValuePair {
  char* name;
  char* value;
  NameValuePair* next;
};

NameValuePair* makeNameValuePair(const char* name, const char* value);
void freeNameValuePairs(NameValuePair* list);
void appendNameValuePair(NameValuePair** list, NameValuePair* pair);
NameValuePair* getPairForName(const char* name, NameValuePair* list);
char* getValueForName(const char* name, NameValuePair* list, char* defaultValue);
int getValueNumForName(const char* name, NameValuePair* list, int defaultValue);
// A time in seconds since 1970, TS_MIN to TS_MAX (time.h); TS_MISSING when missing or not a
// number, TS_OUTSIDE for a number outside that range, so that no range sum can overflow.
#define TS_MISSING -1LL
#define TS_OUTSIDE -2LL
long long getTsForName(const char* name, NameValuePair* list);
// A 0-terminated array of the ids greater than 0 in a comma-separated value; the caller frees
// it with free(). Null when the pair is missing or its value is null.
int* getNumListForName(const char* name, NameValuePair* list);
// Owner of such an array, or of any 0-terminated id array made with malloc.
using IdList = std::unique_ptr<int, HeapFreer>;
int countChars(const char* text, char c);

using NameValuePairList = std::unique_ptr<NameValuePair, FreeWith<freeNameValuePairs>>;
