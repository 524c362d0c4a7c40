#include "webserver/src/handleAlert.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shared/src/clientFilter.h"
#include "shared/src/common.h"
#include "shared/src/db.h"
#include "shared/src/filter.h"
#include "shared/src/log.h"
#include "shared/src/textEscape.h"
#include "shared/src/time.h"
#include "shared_client/src/alert.h"
#include "shared_client/src/alertPattern.h"
#include "shared_client/src/alertWindow.h"
#include "shared_client/src/clientAlert.h"
#include "shared_client/src/clientCoverage.h"
#include "webserver/src/handleCoverage.h"
#include "webserver/src/http.h"

namespace {

// The texts of one pattern are tokens 1, 3, 5, 7 and 9; the even ones are the commas between.
#define PATTERN_TOKENS 9
// The most windows a history of an alert's cycles goes back.
#define MAX_WINDOWS 120

// One pattern such as ['*','*','1','*','0']; null when it has more than nine tokens, which no
// pattern of five parts can have.
DateCriteria* makeSingleDateCriteriaFromTxt(const char* text) {
  std::string copy(text);
  const char* tokens[PATTERN_TOKENS] = {};
  int count = 0;
  char* rest = copy.data();
  while (char* token = strsep(&rest, "' []")) {
    if (!*token) continue;
    if (count == PATTERN_TOKENS) return nullptr;
    tokens[count++] = token;
  }
  return makeDateCriteria(tokens[0], tokens[2], tokens[4], tokens[6], tokens[8]);
}

// Blanks and commas alone stand between two patterns.
bool isSeparatorOnly(const char* token) { return strspn(token, ", ") == strlen(token); }

// A list such as [['*','*','*','1-5','9-16'],['*','*','*','0,6','*']]; [] is the empty list.
// 0 when one of its patterns is refused.
int makeMultipleDateCriteriaFromTxt(const char* text, DateCriteria** list) {
  std::string copy(text);
  char* rest = copy.data();
  while (char* token = strsep(&rest, "[]")) {
    if (isSeparatorOnly(token)) continue;
    DateCriteria* pattern = makeSingleDateCriteriaFromTxt(token);
    if (!pattern) return 0;
    appendDateCriteria(list, pattern);
  }
  return 1;
}

// The six parameters of create and update; the texts are the request's own.
struct AlertParams {
  const char* name;
  const char* active;
  const char* filter;
  const char* amount;
  const char* bound;
  const char* periods;
};

AlertParams readAlertParams(const Request* request) {
  NameValuePair* params = request->params;
  return {getValueForName("name", params, nullptr),   getValueForName("active", params, nullptr),
          getValueForName("filter", params, nullptr), getValueForName("amount", params, nullptr),
          getValueForName("bound", params, nullptr),  getValueForName("periods", params, nullptr)};
}

int partWithin(const DateCriteriaPart* part, int low, int high) {
  for (const DateCriteriaPart* item = part; item; item = item->next) {
    if (!item->relative && (item->start < low || item->end > high)) return 0;
  }
  return 1;
}

// Some month of the pattern has one of its days (29 February counts).
int monthHasDay(const DateCriteria* p) {
  static const int days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (!p->dy || p->dy->relative || (p->mn && p->mn->relative)) return 1;
  for (int month = 1; month <= 12; month++) {
    if (!isDateCriteriaPartMatch(p->mn, month)) continue;
    for (int day = 1; day <= days[month - 1]; day++) {
      if (isDateCriteriaPartMatch(p->dy, day)) return 1;
    }
  }
  return 0;
}

// A pattern that names a month, day, weekday or hour the calendar does not have could never
// match; it is refused rather than stored as a window that never starts.
int isPatternPossible(const DateCriteria* p) {
  return partWithin(p->mn, 1, 12) && partWithin(p->dy, 1, 31) && partWithin(p->wk, 0, 6) &&
         partWithin(p->hr, 0, 23) && monthHasDay(p);
}

int arePatternsPossible(const Alert* alert) {
  if (!isPatternPossible(alert->bound)) return 0;
  for (const DateCriteria* period = alert->periods; period; period = period->next) {
    if (!isPatternPossible(period)) return 0;
  }
  return 1;
}

int filterExists(int id) {
  FilterList filters(readFilters());
  return getFilterFromId(filters.get(), id) ? 1 : 0;
}

int alertExists(int id) {
  StmtUse select("SELECT 1 FROM alert WHERE id=?;");
  sqlite3_bind_int(select.get(), 1, id);
  return sqlite3_step(select.get()) == SQLITE_ROW ? 1 : 0;
}

// The alert the parameters describe, or null with *reason saying which parameter is missing or
// bad, names a filter that does not exist or a date that cannot come.
Alert* makeAlertFromParams(const Request* request, const AlertParams& p, std::string* reason) {
  int active = getValueNumForName("active", request->params, -1);
  int filter = getValueNumForName("filter", request->params, -1);
  uint64_t amount = strToBwInt(p.amount, UINT64_MAX);
  if (!p.name) {
    *reason = "the name is missing";
  } else if (!textIsFit(p.name)) {
    // The name lands in pages, feeds, JSON and the check's output line.
    *reason = "the name must be UTF-8 text without control characters";
  } else if (active == -1) {
    *reason = "active must be a number, 1 for on and 0 for off";
  } else if (filter == -1) {
    *reason = "filter must be the id of a filter";
  } else if (amount == UINT64_MAX) {
    *reason = "amount must be a whole number of bytes";
  } else if (!p.bound) {
    *reason = "the bound is missing";
  } else if (!p.periods) {
    *reason = "the periods are missing";
  }
  if (!reason->empty()) return nullptr;
  AlertList alert(allocAlert());
  alert->name = copyText(p.name);
  alert->active = active;
  alert->filter = filter;
  alert->amount = amount;
  alert->bound = makeSingleDateCriteriaFromTxt(p.bound);
  if (!alert->bound) {
    *reason = "the bound must be one date pattern of five parts";
  } else if (!makeMultipleDateCriteriaFromTxt(p.periods, &alert->periods)) {
    *reason = "the periods must be a list of date patterns of five parts each";
  } else if (!arePatternsPossible(alert.get())) {
    *reason = "a date pattern names a month, day, weekday or hour that never comes";
  } else if (!filterExists(filter)) {
    appendf(*reason, "no filter has the id %d", filter);
  }
  return reason->empty() ? alert.release() : nullptr;
}

void writeEmptyObject(int fd) {
  writeHeadersOk(fd, MIME_JSON, 1);
  writeText(fd, "{}");
}

void writePatternTexts(int fd, const char* key, const DateCriteria* pattern) {
  static const DateCriteria anyTime = {};
  if (!pattern) pattern = &anyTime;
  OwnedText texts[] = {OwnedText(dateCriteriaPartToText(pattern->yr)),
                       OwnedText(dateCriteriaPartToText(pattern->mn)),
                       OwnedText(dateCriteriaPartToText(pattern->dy)),
                       OwnedText(dateCriteriaPartToText(pattern->wk)),
                       OwnedText(dateCriteriaPartToText(pattern->hr))};
  char* values[] = {texts[0].get(), texts[1].get(), texts[2].get(),
                    texts[3].get(), texts[4].get(), nullptr};
  writeTextArrayToJson(fd, key, values);
}

void writeAlertToJson(int fd, const Alert* alert) {
  writeText(fd, "{");
  writeNumValueToJson(fd, "id", static_cast<uint64_t>(alert->id));
  writeText(fd, ",");
  writeTextValueToJson(fd, "name", alert->name);
  writeText(fd, ",");
  writeNumValueToJson(fd, "active", static_cast<uint64_t>(alert->active));
  writeText(fd, ",");
  writeNumValueToJson(fd, "filter", static_cast<uint64_t>(alert->filter));
  writeText(fd, ",");
  writeNumValueToJson(fd, "amount", alert->amount);
  writeText(fd, ",");
  writePatternTexts(fd, "bound", alert->bound);
  writeText(fd, ",\"periods\" : [");
  for (const DateCriteria* period = alert->periods; period; period = period->next) {
    if (period != alert->periods) writeText(fd, ",");
    writePatternTexts(fd, nullptr, period);
  }
  writeText(fd, "]}");
}

}  // namespace

// Beside the total and the limit, where the window runs and where it is expected to end; times
// are 0 where there is none, and forecastKnown is 0 while the forecast lacks a day of history.
void writeAlertStatusToJson(int fd, const Alert* alert, long long now) {
  AlertWindow w;
  getAlertWindow(alert, now, &w);
  const struct {
    const char* key;
    uint64_t value;
  } members[] = {
      {"current", w.current},
      {"limit", alert->amount},
      {"windowStart", static_cast<uint64_t>(std::max(w.windowStart, 0LL))},
      {"windowEnd", static_cast<uint64_t>(std::max(w.windowEnd, 0LL))},
      {"forecast", w.forecast},
      {"forecastKnown", static_cast<uint64_t>(w.forecastKnown)},
      {"perDayLeft", w.perDayLeft},
      {"crossAt", static_cast<uint64_t>(std::max(w.crossAt, 0LL))},
  };
  writeText(fd, "{");
  writeNumValueToJson(fd, "id", static_cast<uint64_t>(alert->id));
  writeText(fd, ",");
  writeTextValueToJson(fd, "name", alert->name);
  for (const auto& m : members) {
    writeText(fd, ",");
    writeNumValueToJson(fd, m.key, m.value);
  }
  // How much of the window so far the capture of the filter's host counted.
  double coverage = getAlertCoverage(alert, w.windowStart, now);
  writeText(fd, (",\"coverage\" : " + coverageJson(coverage) + "}").c_str());
}

namespace {

void processAlertList(int fd) {
  writeHeadersOk(fd, MIME_JSON, 1);
  writeText(fd, "[");
  AlertList alerts(getAlerts());
  for (const Alert* alert = alerts.get(); alert; alert = alert->next) {
    if (alert != alerts.get()) writeText(fd, ",");
    writeAlertToJson(fd, alert);
  }
  writeText(fd, "]");
}

void processAlertStatus(int fd) {
  AlertList alerts(getAlerts());
  writeHeadersOk(fd, MIME_JSON, 1);
  writeText(fd, "[");
  for (Alert* alert = alerts.get(); alert; alert = alert->next) {
    if (alert != alerts.get()) writeText(fd, ",");
    writeAlertStatusToJson(fd, alert, getTime());
  }
  writeText(fd, "]");
}

// The first and last second of the last count windows of an alert (count 1 by default: the
// current window), for a history of its cycles; a window without end runs to now.
void processAlertWindows(int fd, const Request* request) {
  const char* idText = getValueForName("id", request->params, nullptr);
  int id = getValueNumForName("id", request->params, -1);
  const char* countText = getValueForName("count", request->params, nullptr);
  int count = countText ? getValueNumForName("count", request->params, -1) : 1;
  AlertList alerts(getAlerts());
  const Alert* alert = alerts.get();
  while (alert && alert->id != id) alert = alert->next;
  const long long now = getTime();
  long long start =
      alert && count >= 1 && count <= MAX_WINDOWS ? getAlertWindowsStart(alert, now, count) : -1;
  if (start < 0) {
    writeHeadersBadParam(
        fd,
        "Invalid alert windows request: id=%s, count=%s: give the id of an alert and a count from 1 to %d",
        nullText(idText), nullText(countText), MAX_WINDOWS);
    return;
  }
  AlertWindow w;
  getAlertWindow(alert, now, &w);
  writeHeadersOk(fd, MIME_JSON, 1);
  writeText(fd, "{");
  writeNumValueToJson(fd, "id", static_cast<uint64_t>(alert->id));
  writeText(fd, ",");
  writeNumValueToJson(fd, "filter", static_cast<uint64_t>(alert->filter));
  writeText(fd, ",");
  writeNumValueToJson(fd, "from", static_cast<uint64_t>(start));
  writeText(fd, ",");
  writeNumValueToJson(fd, "to", static_cast<uint64_t>(w.windowEnd > 0 ? w.windowEnd : now));
  writeText(fd, "}");
}

void processAlertCreate(int fd, const Request* request) {
  AlertParams p = readAlertParams(request);
  std::string reason;
  AlertList alert(makeAlertFromParams(request, p, &reason));
  if (!alert) {
    writeHeadersBadParam(
        fd,
        "processAlertCreate param bad/missing, %s: name=%s, active=%s, filter=%s, amount=%s, bound=%s, periods=%s",
        reason.c_str(), nullText(p.name), nullText(p.active), nullText(p.filter),
        nullText(p.amount), nullText(p.bound), nullText(p.periods));
    return;
  }
  int id = addAlert(alert.get());
  if (id == 0) {
    writeHeadersBadParam(fd, "There are %d alerts already, the most that can be stored.",
                         ALERT_MAX);
    return;
  }
  if (id == -1) {
    writeHeadersServerError(fd, "addAlert failed");
    return;
  }
  writeEmptyObject(fd);
}

void processAlertUpdate(int fd, const Request* request) {
  const char* idText = getValueForName("id", request->params, nullptr);
  int id = getValueNumForName("id", request->params, -1);
  AlertParams p = readAlertParams(request);
  std::string reason = id == -1 || !alertExists(id) ? "no alert has this id" : "";
  AlertList alert(reason.empty() ? makeAlertFromParams(request, p, &reason) : nullptr);
  if (!alert) {
    writeHeadersBadParam(
        fd,
        "processAlertUpdate param bad/missing, %s: id=%s, name=%s, active=%s, filter=%s, amount=%s, bound=%s, periods=%s",
        reason.c_str(), nullText(idText), nullText(p.name), nullText(p.active), nullText(p.filter),
        nullText(p.amount), nullText(p.bound), nullText(p.periods));
    return;
  }
  alert->id = id;
  if (updateAlert(alert.get()) != 1) {
    writeHeadersServerError(fd, "updateAlert() failed");
    return;
  }
  writeEmptyObject(fd);
}

void processAlertDelete(int fd, const Request* request) {
  int id = getValueNumForName("id", request->params, -1);
  if (id == -1 || !alertExists(id)) {
    writeHeadersBadParam(fd, "Invalid alert id in delete request: %s: no alert has this id",
                         nullText(getValueForName("id", request->params, nullptr)));
    return;
  }
  if (removeAlert(id) != 1) {
    writeHeadersServerError(fd, "removeAlert() failed");
    return;
  }
  writeEmptyObject(fd);
}

}  // namespace

void processAlertRequest(int fd, const Request* request, int allowAdmin) {
  static const struct {
    const char* action;
    const char* forbidden;  // the refusal's detail for a connection that may not administer
    void (*process)(int fd, const Request* request);
  } actions[] = {
      {"list", nullptr, [](int fd, const Request*) { processAlertList(fd); }},
      {"status", nullptr, [](int fd, const Request*) { processAlertStatus(fd); }},
      {"windows", nullptr, processAlertWindows},
      {"create", "alert create", processAlertCreate},
      {"update", "alert update", processAlertUpdate},
      {"delete", "alert delete", processAlertDelete},
  };
  const char* action = getValueForName("action", request->params, nullptr);
  if (!action) action = "";
  for (const auto& a : actions) {
    if (strcmp(action, a.action) != 0) continue;
    if (a.forbidden && !allowAdmin) {
      writeHeadersForbidden(fd, a.forbidden);
    } else {
      a.process(fd, request);
    }
    return;
  }
  writeHeadersBadParam(
      fd,
      "Missing/invalid 'action' parameter: '%s': use list, status, windows, create, update or delete",
      action);
}
