/*
 * Cuts the sums of a range down to the first n keys and adds what is left out to separate totals.
 */
#include "shared_client/src/clientTop.h"

#include <cstdlib>
#include <cstring>

int topKindOf(const char* text) {
  if (text && strcmp(text, "app") == 0) return WHO_APP;
  if (text && strcmp(text, "host") == 0) return WHO_HOST;
  return 0;
}

TopList* readTopList(int kind, int64_t from, int64_t to, int n) {
  int ok = 0;
  WhoRow* rows = sumWhoRange(kind, from, to, &ok);
  if (!ok) {
    freeWhoRows(rows);
    return nullptr;
  }
  auto* list = static_cast<TopList*>(calloc(1, sizeof(TopList)));
  list->kind = kind;
  WhoRow** tail = &list->items;
  int kept = 0;
  while (rows) {
    WhoRow* row = rows;
    rows = row->next;
    row->next = nullptr;
    const bool unattributed = strcmp(row->key, WHO_NOT_ATTRIBUTED_KEY) == 0;
    // The two special keys take none of the n places: with n = 2 and the rows a, WHO_OTHER_KEY, b,
    // c, the items are a and b, and c is added to the other totals. Nothing is sorted here, so the
    // order of sumWhoRange decides.
    if (unattributed || strcmp(row->key, WHO_OTHER_KEY) == 0 || kept >= n) {
      (unattributed ? list->notAttributedDown : list->otherDown) += row->down;
      (unattributed ? list->notAttributedUp : list->otherUp) += row->up;
      freeWhoRows(row);
      continue;
    }
    *tail = row;
    tail = &row->next;
    kept++;
  }
  return list;
}

void freeTopList(TopList* list) {
  if (!list) return;
  freeWhoRows(list->items);
  free(list);
}
