/*
 * Builds, copies, prints and frees alerts and their date patterns, all kept as singly linked
 * chains on the C heap. makeDateCriteriaPart turns the text of one field into a chain of number
 * ranges or a single backward count, and dateCriteriaPartToText turns such a chain back into text.
 * A null chain stands for "*" in both directions. An alert owns its name and both pattern lists,
 * and a pattern owns its five parts, so freeing the outer list releases them too.
 */
#include "shared_client/src/alert.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "shared/src/common.h"
#include "shared/src/log.h"

#define MAX_PART_TEXT_LEN 256
// An item prints as at most 23 characters with its comma, so the printer stops early enough.
#define PART_TEXT_CUT_LEN 224

Alert* allocAlert() { return static_cast<Alert*>(calloc(1, sizeof(Alert))); }

void setAlertName(Alert* alert, const char* name) {
  free(alert->name);
  alert->name = nullptr;
  if (!name) return;
  char* copy = copyText(name);
  // The trimmed text gets a block of its own, so the stored name can later be passed to free()
  // even if trimming moved its start.
  alert->name = copyText(trim(copy));
  free(copy);
}

void appendAlert(Alert** list, Alert* alert) { appendToChain(list, alert); }

void freeAlert(Alert* list) {
  freeChain(list, [](Alert* record) {
    free(record->name);
    freeDateCriteria(record->bound);
    freeDateCriteria(record->periods);
  });
}

static DateCriteriaPart* allocDateCriteriaPart(int relative, int start, int end) {
  DateCriteriaPart* part = static_cast<DateCriteriaPart*>(calloc(1, sizeof(DateCriteriaPart)));
  part->relative = relative;
  part->start = start;
  part->end = end;
  return part;
}

// One comma-separated token: V or A-B, split at the first minus sign; null when it does not read.
static DateCriteriaPart* makeAbsoluteItem(char* token) {
  int start;
  int end;
  char* minus = strchr(token, '-');
  if (minus) {
    *minus = '\0';
    start = strToInt(token, -1);
    end = strToInt(minus + 1, -1);
  } else {
    start = end = strToInt(token, -1);
  }
  // -1 marks a number that did not read, so it cannot be a value. "8-17" gives 8 to 17, "5" gives
  // 5 to 5, and "17-8" is refused.
  if (start == -1 || end == -1 || start > end) return nullptr;
  return allocDateCriteriaPart(0, start, end);
}

DateCriteriaPart* makeDateCriteriaPart(const char* text) {
  if (!text) {
    logMsg(LOG_ERR, "makeDateCriteriaPart argument was NULL");
    return nullptr;
  }
  if (strcmp(text, "*") == 0) return nullptr;
  size_t length = strlen(text);
  if (length > MAX_PART_TEXT_LEN) {
    logMsg(LOG_ERR, "makeDateCriteriaPart argument length was too big at %d chars: %s",
           static_cast<int>(length), text);
    return nullptr;
  }
  // A leading minus makes the whole text one backward count instead of a list; "-0" is the current
  // unit.
  if (text[0] == '-') {
    int count = strToInt(text + 1, -1);
    if (count == -1) {
      logMsg(LOG_ERR, "makeDateCriteriaPart argument was invalid relative part: %s", text);
      return nullptr;
    }
    return allocDateCriteriaPart(1, count, 0);
  }

  // strsep and makeAbsoluteItem write terminators into the text, so they get a copy; the items
  // keep only numbers and outlive it.
  std::string copy(text);
  DateCriteriaPart* list = nullptr;
  DateCriteriaPart** tail = &list;
  char* rest = copy.data();
  while (char* token = strsep(&rest, ",")) {
    // "1,,2" or a trailing comma yields an empty token, which is skipped.
    if (!*token) continue;
    DateCriteriaPart* item = makeAbsoluteItem(token);
    if (!item) {
      freeDateCriteriaPart(list);
      return nullptr;
    }
    *tail = item;
    tail = &item->next;
  }
  return list;
}

DateCriteria* makeDateCriteria(const char* yr, const char* mn, const char* dy, const char* wk,
                               const char* hr) {
  DateCriteria* criteria = static_cast<DateCriteria*>(calloc(1, sizeof(DateCriteria)));
  criteria->yr = makeDateCriteriaPart(yr);
  criteria->mn = makeDateCriteriaPart(mn);
  criteria->dy = makeDateCriteriaPart(dy);
  criteria->wk = makeDateCriteriaPart(wk);
  criteria->hr = makeDateCriteriaPart(hr);
  return criteria;
}

void appendDateCriteria(DateCriteria** list, DateCriteria* criteria) {
  appendToChain(list, criteria);
}

void freeDateCriteria(DateCriteria* list) {
  freeChain(list, [](DateCriteria* record) {
    freeDateCriteriaPart(record->yr);
    freeDateCriteriaPart(record->mn);
    freeDateCriteriaPart(record->dy);
    freeDateCriteriaPart(record->wk);
    freeDateCriteriaPart(record->hr);
  });
}

void freeDateCriteriaPart(DateCriteriaPart* list) { freeChain(list); }

static DateCriteriaPart* copyDateCriteriaPart(const DateCriteriaPart* part) {
  DateCriteriaPart* list = nullptr;
  DateCriteriaPart** tail = &list;
  for (const DateCriteriaPart* item = part; item; item = item->next) {
    *tail = allocDateCriteriaPart(item->relative, item->start, item->end);
    tail = &(*tail)->next;
  }
  return list;
}

// findFirstMatchingDate overwrites relative parts with absolute values, so a pattern that must be
// evaluated again at another time is copied first.
DateCriteria* copyDateCriteria(const DateCriteria* pattern) {
  DateCriteria* copy = static_cast<DateCriteria*>(calloc(1, sizeof(DateCriteria)));
  if (!pattern) return copy;
  copy->yr = copyDateCriteriaPart(pattern->yr);
  copy->mn = copyDateCriteriaPart(pattern->mn);
  copy->dy = copyDateCriteriaPart(pattern->dy);
  copy->wk = copyDateCriteriaPart(pattern->wk);
  copy->hr = copyDateCriteriaPart(pattern->hr);
  return copy;
}

char* dateCriteriaPartToText(const DateCriteriaPart* part) {
  char* text = static_cast<char*>(malloc(MAX_PART_TEXT_LEN));
  if (!part) {
    strcpy(text, "*");
    return text;
  }
  int length = 0;
  text[0] = '\0';
  for (const DateCriteriaPart* item = part; item; item = item->next) {
    // At 223 characters one more item is still written, with 33 bytes of room, so snprintf does
    // not truncate and length stays the true text length.
    if (length >= PART_TEXT_CUT_LEN) {
      logMsg(LOG_ERR,
             "DateCriteriaPart contents too large for text buffer of %d chars, text so far is %s",
             MAX_PART_TEXT_LEN, text);
      return text;
    }
    const char* separator = item == part ? "" : ",";
    char* at = text + length;
    size_t room = MAX_PART_TEXT_LEN - length;
    // Tested before the range forms because a relative item has end 0: "-0" would otherwise print
    // as "0" and "-3" as "3-0".
    if (item->relative) {
      length += snprintf(at, room, "%s-%d", separator, item->start);
    } else if (item->start == item->end) {
      length += snprintf(at, room, "%s%d", separator, item->start);
    } else {
      length += snprintf(at, room, "%s%d-%d", separator, item->start, item->end);
    }
  }
  return text;
}
