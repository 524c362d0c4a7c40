// Usage alerts and their date patterns: the records, and the text form of one pattern part as it
// is stored in the interval table and received from the browser.
#pragma once
#include <cstdint>
#include <memory>

#include "shared/src/common.h"

// One item of a pattern part: an absolute range start-end, or N units before the current one.
struct DateCriteriaPart {
  int relative;  // 1: "-N", start holds N and end 0
  int start;
  int end;
  DateCriteriaPart* next;
};

// One date pattern; an absent part means any value ("*").
struct DateCriteria {
  DateCriteriaPart* yr;
  DateCriteriaPart* mn;  // 1-12
  DateCriteriaPart* dy;  // 1-31
  DateCriteriaPart* wk;  // 0-6, 0 is Sunday
  DateCriteriaPart* hr;  // 0-23
  DateCriteria* next;
};

struct Alert {
  int id;
  char* name;
  int active;
  DateCriteria* bound;    // its latest match at or before now starts the counting window
  DateCriteria* periods;  // when present, only samples starting in one of them count
  int filter;
  uint64_t amount;  // the limit in bytes
  Alert* next;
};

Alert* allocAlert();
void setAlertName(Alert* alert, const char* name);
void appendAlert(Alert** list, Alert* alert);
void freeAlert(Alert* list);

DateCriteriaPart* makeDateCriteriaPart(const char* text);
DateCriteria* makeDateCriteria(const char* yr, const char* mn, const char* dy, const char* wk,
                               const char* hr);
void appendDateCriteria(DateCriteria** list, DateCriteria* criteria);
void freeDateCriteria(DateCriteria* list);
void freeDateCriteriaPart(DateCriteriaPart* list);
// A copy of one pattern with its own parts (the next link is not followed), freed by the caller.
DateCriteria* copyDateCriteria(const DateCriteria* pattern);
// A new text of at most 255 characters, freed by the caller with free().
char* dateCriteriaPartToText(const DateCriteriaPart* part);

using AlertList = std::unique_ptr<Alert, FreeWith<freeAlert>>;
using DateCriteriaList = std::unique_ptr<DateCriteria, FreeWith<freeDateCriteria>>;
