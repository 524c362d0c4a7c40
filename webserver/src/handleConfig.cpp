#include "webserver/src/handleConfig.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "shared/src/clientFilter.h"
#include "shared/src/common.h"
#include "shared/src/configKeys.h"
#include "shared/src/configStore.h"
#include "shared/src/db.h"
#include "shared/src/log.h"
#include "shared_client/src/clientUtil.h"
#include "webserver/src/configRules.h"
#include "webserver/src/endpointText.h"
#include "webserver/src/http.h"
#include "webserver/src/requestGuard.h"

#define COLOUR_PREFIX "web.colour"
// "web.colour" and one separator come before the filter name, as in web.colour_dl.
#define COLOUR_NAME_OFFSET 11

namespace {

// A numeric web setting: its key, its member in the script, its range, and the value a new
// installation holds.
struct NumericSetting {
  const char* key;
  const char* member;
  int min;
  int max;
  const char* fallback;
};

const NumericSetting monitorInterval = {"web.monitor_interval", "monitorInterval", 1000, 30000,
                                        "1000"};
const NumericSetting historyInterval = {"web.history_interval", "historyInterval", 5000, 60000,
                                        "10000"};
const NumericSetting summaryInterval = {"web.summary_interval", "summaryInterval", 1000, 60000,
                                        "10000"};
const NumericSetting alertsInterval = {"web.alerts_interval", "alertsInterval", 5000, 60000,
                                       "10000"};
const NumericSetting rssFreq = {"web.rss.freq", "rssFreq", 1, 2, "1"};
const NumericSetting rssItems = {"web.rss.items", "rssItems", 1, 20, "10"};

// Digits only, without a leading zero: the script writes the text as a number, and a script
// engine reads 0100 as an octal 64.
int isDecimalText(const char* text) {
  if (!text || !*text) return 0;
  if (text[0] == '0' && text[1] != '\0') return 0;
  for (const char* p = text; *p; p++) {
    if (*p < '0' || *p > '9') return 0;
  }
  return 1;
}

int updateNumeric(const NumericSetting& setting, const char* value) {
  if (!isNumericOk(value, setting.min, setting.max)) return 0;
  return setConfigTextValue(setting.key, value);
}

// A stored number goes into the script unquoted only when it is wholly decimal digits; anything
// else (krdb can store any text) and a missing key give the value a new installation has.
void writeStoredNumber(std::string& out, const NumericSetting& setting) {
  OwnedText stored(getConfigText(setting.key, 1));
  if (!stored) {
    logMsg(LOG_ERR, "The db config value %s is missing; the script uses %s instead.", setting.key,
           setting.fallback);
    appendJsonNumPair(out, setting.member, setting.fallback);
    return;
  }
  if (!isDecimalText(stored.get())) {
    logMsg(LOG_ERR,
           "The db config value %s holds '%s', which is not a number; the script uses %s instead.",
           setting.key, stored.get(), setting.fallback);
    appendJsonNumPair(out, setting.member, setting.fallback);
    return;
  }
  appendJsonNumPair(out, setting.member, stored.get());
}

void writeLimits(std::string& out, const NumericSetting& setting) {
  std::string member = setting.member;
  out += ", ";
  appendJsonNumPair(out, (member + "Min").c_str(), setting.min);
  out += ", ";
  appendJsonNumPair(out, (member + "Max").c_str(), setting.max);
}

void writeStoredText(std::string& out, const char* member, const char* key) {
  OwnedText stored(getConfigText(key, 0));
  appendJsonTextPair(out, member, stored ? stored.get() : "");
}

void writeHostList(std::string& out) {
  out += "\"hosts\" : [";
  StmtUse stmt("SELECT DISTINCT(host) FROM filter WHERE host IS NOT NULL");
  int count = 0;
  while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
    const auto* host = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0));
    if (count++ > 0) out += ",";
    out += "\"" + jsonText(host) + "\"";
  }
  out += "]";
}

// Grouped by host, as every view lists them.
void writeFilterList(std::string& out) {
  out += "\"filters\" : [";
  FilterList filters(readFiltersByHost());
  for (const Filter* f = filters.get(); f; f = f->next) {
    if (f != filters.get()) out += ",";
    appendFilterJson(out, f, 0);
  }
  out += "]";
}

void writeColours(std::string& out) {
  NameValuePairList colours(getConfigPairsWithPrefix(COLOUR_PREFIX));
  for (const NameValuePair* p = colours.get(); p; p = p->next) {
    // The lookup matches as SQL LIKE does, ignoring case; the script takes the exact prefix.
    if (strncmp(p->name, COLOUR_PREFIX, strlen(COLOUR_PREFIX)) != 0) continue;
    out += ", ";
    appendJsonTextPair(out, p->name, p->value);
  }
}

// Missing settings are the defaults: the levels' list, no command and no webhook.
void writeAlertNoticeSettings(std::string& out) {
  static const struct {
    const char* member;
    const char* key;
    const char* fallback;
  } settings[] = {{"alertLevels", "alert.levels", DEFAULT_ALERT_LEVELS},
                  {"alertCommand", "alert.command", ""},
                  {"alertWebhook", "alert.webhook", ""}};
  for (const auto& s : settings) {
    OwnedText stored(getConfigText(s.key, 1));
    appendJsonTextPair(out, s.member, stored ? stored.get() : s.fallback);
    out += ", ";
  }
}

// Only this server's own page can read the answer to a request carrying the ask (another site's
// script cannot send the header, and a script element's read sends none), and only an
// administrator's page makes changes.
void writePageToken(std::string& out, const Request* request, int allowAdmin) {
  if (!allowAdmin || !asksForPageToken(request)) return;
  std::string token = pageToken();
  if (token.empty()) return;
  appendJsonTextPair(out, "token", token.c_str());
  out += ", ";
}

void writeConfig(int fd, const Request* request, int allowAdmin) {
  writeHeadersOk(fd, "application/x-javascript", 1);
  std::string out = "var config = { ";
  writeStoredNumber(out, monitorInterval);
  out += ", ";
  writeStoredNumber(out, summaryInterval);
  out += ", ";
  writeStoredNumber(out, historyInterval);
  out += ", ";
  writeStoredNumber(out, alertsInterval);
  writeLimits(out, monitorInterval);
  writeLimits(out, historyInterval);
  writeLimits(out, summaryInterval);
  writeLimits(out, alertsInterval);
  out += ", ";
  writeStoredText(out, "serverName", "web.server_name");
  out += ", ";
  appendJsonNumPair(out, "allowAdmin", allowAdmin ? 1 : 0);
  out += ", ";
  appendJsonTextPair(out, "version", KAVRIN_VERSION);
  out += ", ";
  writeStoredNumber(out, rssItems);
  out += ", ";
  writeStoredNumber(out, rssFreq);
  out += ", ";
  writeStoredText(out, "rssHost", "web.rss.host");
  out += ", ";
  // What the pages write amounts in: 1000 (kB, MB...) or 1024 (KiB, MiB...).
  appendJsonNumPair(out, "unitBase", getUse1024() ? 1024 : 1000);
  out += ", ";
  // The notification settings name a program and a receiver: like the token, only an
  // administrator's own page sees them (another site's page can include the script with a
  // script element, and read what it assigns, wherever browsers send no fetch metadata).
  if (allowAdmin && asksForPageToken(request)) writeAlertNoticeSettings(out);
  writePageToken(out, request, allowAdmin);
  writeHostList(out);
  out += ", ";
  writeFilterList(out);
  writeColours(out);
  out += " };";
  writeText(fd, out.c_str());
}

}  // namespace

int isValueLenOk(const char* text, int maxLength) {
  if (strlen(nullText(text)) <= static_cast<size_t>(maxLength)) return 1;
  logMsg(LOG_ERR, "Attempt to change config value to %s - value too long (maxlen=%d)",
         nullText(text), maxLength);
  return 0;
}

int isNumericOk(const char* text, int min, int max) {
  long value = strToLong(text, -1);
  if (isDecimalText(text) && value != -1 && value >= min && value <= max) return 1;
  logMsg(LOG_ERR,
         "Attempt to update numeric config with invalid/out-of-range value of %s (min=%d max=%d)",
         nullText(text), min, max);
  return 0;
}

int isColourOk(const char* text) {
  const char* value = nullText(text);
  if (strlen(value) != COLOUR_DIGITS) {
    logMsg(LOG_ERR, "Attempt to change config colour value to %s - length must be %d", value,
           COLOUR_DIGITS);
    return 0;
  }
  for (const char* p = value; *p; p++) {
    if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'))) {
      logMsg(LOG_ERR,
             "Attempt to change config colour value to %s - characters must be 0-9 or a-f.", value);
      return 0;
    }
  }
  return 1;
}

int isFilterNameOk(const char* name) {
  FilterList filters(readFilters());
  return getFilterFromName(filters.get(), name, nullptr) ? 1 : 0;
}

int noDodgyChars(const char* text) {
  if (!strpbrk(nullText(text), "<>")) return 1;
  logMsg(LOG_ERR, "Suspicious characters detected in config value %s", nullText(text));
  return 0;
}

int updateMonitorInterval(const char* value) { return updateNumeric(monitorInterval, value); }
int updateHistoryInterval(const char* value) { return updateNumeric(historyInterval, value); }
int updateSummaryInterval(const char* value) { return updateNumeric(summaryInterval, value); }
int updateAlertsInterval(const char* value) { return updateNumeric(alertsInterval, value); }
int updateRssFreq(const char* value) { return updateNumeric(rssFreq, value); }
int updateRssItems(const char* value) { return updateNumeric(rssItems, value); }

int updateColour(const char* key, const char* value) {
  const char* name = strlen(key) > COLOUR_NAME_OFFSET ? key + COLOUR_NAME_OFFSET : "";
  if (!isColourOk(value) || !isFilterNameOk(name)) return 0;
  std::string colour = std::string("#") + value;
  return setConfigTextValue(key, colour.c_str());
}

// The rule of the key list, as krdb applies it; 1 when the value follows it.
static int followsKeyRule(const char* key, const char* value) {
  if (configValueIsValid(getConfigKey(key), value)) return 1;
  logMsg(LOG_ERR, "Attempt to change config value %s to an invalid value %s", key, nullText(value));
  return 0;
}

// The key list's rule after the length and the signs: no control characters in the name; for
// the feed's host, which the web server then trusts in Host headers, only a host name.
static int updateCheckedText(const char* key, const char* value) {
  if (!isValueLenOk(value, CONFIG_TEXT_MAX_LEN) || !noDodgyChars(value)) return 0;
  return followsKeyRule(key, value) && setConfigTextValue(key, value);
}
int updateWebServerName(const char* value) { return updateCheckedText("web.server_name", value); }
int updateRssHostName(const char* value) { return updateCheckedText("web.rss.host", value); }

// An empty command or webhook turns that delivery off.
int updateAlertNoticeSetting(const char* key, const char* value) {
  if (!followsKeyRule(key, value)) return 0;
  if (!*value && getConfigKey(key)->kind != CONFIG_LEVELS) return rmConfigValue(key);
  return setConfigTextValue(key, value);
}

// The zone is read at start, like every other setting.
int updateTimeZone(const char* value) {
  if (!followsKeyRule("web.timezone", value)) return 0;
  return setConfigTextValue("web.timezone", value);
}

int updateUnitBase(const char* value) {
  if (!followsKeyRule(UNIT_BASE_KEY, value)) return 0;
  return setConfigTextValue(UNIT_BASE_KEY, value);
}

int updateConfigValue(const char* name, const char* value) {
  static const struct {
    const char* key;
    int (*update)(const char* value);
  } updates[] = {
      {"web.server_name", updateWebServerName},
      {"web.rss.host", updateRssHostName},
      {"web.monitor_interval", updateMonitorInterval},
      {"web.history_interval", updateHistoryInterval},
      {"web.summary_interval", updateSummaryInterval},
      {"web.alerts_interval", updateAlertsInterval},
      {"web.rss.freq", updateRssFreq},
      {"web.rss.items", updateRssItems},
      {"web.timezone", updateTimeZone},
      {UNIT_BASE_KEY, updateUnitBase},
  };
  if (strcmp(name, "_") == 0) return 1;
  if (strncmp(name, "alert.", strlen("alert.")) == 0) return updateAlertNoticeSetting(name, value);
  for (const auto& u : updates) {
    if (strcmp(name, u.key) == 0) return u.update(value);
  }
  if (strncmp(name, COLOUR_PREFIX, strlen(COLOUR_PREFIX)) == 0) return updateColour(name, value);
  logMsg(LOG_ERR, "Update request for illegal/unknown config param: %s=%s", name, nullText(value));
  return 0;
}

void processConfigRequest(int fd, const Request* request, int allowAdmin) {
  if (!request->params) {
    writeConfig(fd, request, allowAdmin);
    return;
  }
  if (!allowAdmin) {
    writeHeadersForbidden(fd, "config update");
    return;
  }
  // No transaction: the values before a failing parameter stay stored. A person is waiting, so
  // another program's write lock is waited for only briefly, and then the setting is named.
  const NameValuePair* failed = nullptr;
  setBusyWait(SETTING_WAIT_MS);
  for (const NameValuePair* p = request->params; p && !failed; p = p->next) {
    if (!updateConfigValue(nullText(p->name), p->value ? p->value : "")) failed = p;
  }
  setBusyWait(BUSY_WAIT_MS);
  if (failed && isDbBusy()) {
    writeHeadersBusy(
        fd,
        "The database is busy: another program holds its write lock, so %s was not saved; the settings before it were",
        nullText(failed->name));
    return;
  }
  if (failed) {
    const ConfigKey* rule = getConfigKey(nullText(failed->name));
    if (rule) {
      writeHeadersBadParam(fd, "Config update failed %s=%s: the value must be %s",
                           nullText(failed->name), nullText(failed->value),
                           configRuleText(rule).c_str());
    } else {
      writeHeadersBadParam(fd, "Config update failed %s=%s", nullText(failed->name),
                           nullText(failed->value));
    }
    return;
  }
  writeHeadersOk(fd, MIME_JSON, 1);
  writeText(fd, "{}");
}
