#include "shared/src/nameValuePair.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shared/src/common.h"
#include "shared/src/log.h"
#include "shared/src/time.h"

NameValuePair* makeNameValuePair(const char* name, const char* value) {
  NameValuePair* pair = static_cast<NameValuePair*>(calloc(1, sizeof(NameValuePair)));
  pair->name = copyText(name);
  pair->value = copyText(value);
  return pair;
}

void freeNameValuePairs(NameValuePair* list) {
  freeChain(list, [](NameValuePair* record) {
    free(record->name);
    free(record->value);
  });
}

void appendNameValuePair(NameValuePair** list, NameValuePair* pair) { appendToChain(list, pair); }

NameValuePair* getPairForName(const char* name, NameValuePair* list) {
  if (!name) return nullptr;
  for (NameValuePair* p = list; p; p = p->next) {
    if (p->name && strcmp(p->name, name) == 0) return p;
  }
  return nullptr;
}

char* getValueForName(const char* name, NameValuePair* list, char* defaultValue) {
  NameValuePair* pair = getPairForName(name, list);
  return pair ? pair->value : defaultValue;
}

int getValueNumForName(const char* name, NameValuePair* list, int defaultValue) {
  return static_cast<int>(strToLong(getValueForName(name, list, nullptr), defaultValue));
}

long long getTsForName(const char* name, NameValuePair* list) {
  const char* text = getValueForName(name, list, nullptr);
  if (!text) return TS_MISSING;
  errno = 0;
  char* end = nullptr;
  long long ts = strtoll(text, &end, 10);
  if (end == text || *end != '\0') return TS_MISSING;
  // A number too large for 64 bits lies outside the range as much as one that fits.
  return errno != ERANGE && tsIsInRange(ts) ? ts : TS_OUTSIDE;
}

// Pieces that are not ids above 0 are reported and left out; the ids after them are kept.
// Empty pieces (",," or a comma at either end) carry nothing and are passed over silently.
int* getNumListForName(const char* name, NameValuePair* list) {
  const char* value = getValueForName(name, list, nullptr);
  if (!value) return nullptr;
  int* ids = static_cast<int*>(malloc(sizeof(int) * (countChars(value, ',') + 2)));
  int count = 0;
  int bad = 0;
  const char* piece = value;
  for (;;) {
    const char* end = strchr(piece, ',');
    size_t length = end ? static_cast<size_t>(end - piece) : strlen(piece);
    char* text = strndup(piece, length);
    int id = strToInt(text, 0);
    free(text);
    if (id > 0) {
      ids[count++] = id;
    } else if (length > 0) {
      bad = 1;
    }
    if (!end) break;
    piece = end + 1;
  }
  // Once per list, with only the start of what the client sent.
  if (bad) {
    std::string shown(value, strnlen(value, 64));
    if (shown.size() < strlen(value)) shown += "...";
    logMsg(LOG_ERR, "Bad value found by getNumListForName in %s param: %s", nullText(name),
           shown.c_str());
  }
  ids[count] = 0;
  return ids;
}

int countChars(const char* text, char c) {
  int count = 0;
  for (const char* p = text; p && *p; p++) {
    if (*p == c) count++;
  }
  return count;
}
