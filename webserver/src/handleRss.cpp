#include "webserver/src/handleRss.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "shared/src/clientFilter.h"
#include "shared/src/common.h"
#include "shared/src/configStore.h"
#include "shared/src/storedTotals.h"
#include "shared/src/time.h"
#include "shared_client/src/alert.h"
#include "shared_client/src/alertWindow.h"
#include "shared_client/src/clientAlert.h"
#include "shared_client/src/clientCoverage.h"
#include "shared_client/src/clientNotice.h"
#include "shared_client/src/clientUtil.h"
#include "webserver/src/endpointText.h"
#include "webserver/src/handleFile.h"
#include "webserver/src/krwsCommon.h"

#define RSS_TITLE "Kavrin OS Events"
#define RSS_DEFAULT_HOST "localhost"
#define RSS_FREQ_DAILY 1
#define RSS_FREQ_HOURLY 2
#define RSS_DEFAULT_ITEMS 10
// The template holds at most 20 KB after substitution, which no more than a few dozen items
// fit; the count is capped so that a stored value cannot make a request run for ever.
#define RSS_MAX_ITEMS 100
// The HTML line break inside a description, escaped once for the XML around it.
#define RSS_BR "&lt;br&gt;"

namespace {

const char* const DAY_NAMES[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                 "Thursday", "Friday", "Saturday"};
const char* const MONTH_NAMES[] = {"January",   "February", "March",    "April",
                                   "May",       "June",     "July",     "August",
                                   "September", "October",  "November", "December"};

// A description is HTML inside XML: outside texts there are escaped for HTML first, so that a
// feed reader shows them as text.
std::string descriptionText(const char* text) { return xmlText(xmlText(text).c_str()); }

// Midnight or the hour of a local calendar day; the offset is found for the new fields.
long long localTs(struct tm t) { return getLocalTime(&t); }

void getRfc822Time(const struct tm* utc, std::string& out) {
  appendf(out, "%.3s, %02d %.3s %04d %02d:%02d:%02d +0000", DAY_NAMES[utc->tm_wday], utc->tm_mday,
          MONTH_NAMES[utc->tm_mon], utc->tm_year + 1900, utc->tm_hour, utc->tm_min, utc->tm_sec);
}

std::string rfc822Time(long long ts) {
  time_t t = ts;
  struct tm utc;
  gmtime_r(&t, &utc);
  std::string out;
  getRfc822Time(&utc, out);
  return out;
}

// "%A %d %B %Y" with English names.
std::string longDate(const struct tm* t) {
  std::string out;
  appendf(out, "%s %02d %s %04d", DAY_NAMES[t->tm_wday], t->tm_mday, MONTH_NAMES[t->tm_mon],
          t->tm_year + 1900);
  return out;
}

// In the steps of web.unit_base, without the blank that follows a bare "B", which stands before
// "]" and line breaks here.
std::string amountText(uint64_t amount) {
  char buffer[32];
  formatAmount(amount, getUse1024(), 1, buffer);
  return trim(buffer);
}

// A filter's total over (start, end], or, when it has none, why: its host's record of counted
// seconds began after the period, or that host counted none of the period. A host without
// that record shows its totals as they are.
std::string amountOrGap(const Filter* f, uint64_t total, long long start, long long end,
                        long long now) {
  if (total) return amountText(total);
  const int seenFl = getSeenFilterIdFor(f->id);
  if (seenFl < 0) return amountText(total);
  const double coverage = getCoverage(seenFl, start, end, now);
  if (coverage == 0) return "not counted";
  const long long recordStart = getSeenRecordStart(seenFl);
  if (coverage < 0 && recordStart >= end) return "before counting began";
  return amountText(total);
}

// The feed's filters and the totals of each over every item's period, all read at once: one
// grouped statement per tier of the stored totals, whatever the number of items and filters.
struct ItemTotals {
  std::vector<int> ids;
  std::vector<uint64_t> sums;
  ItemTotals(const Filter* filters, const std::vector<std::pair<long long, long long>>& periods) {
    for (const Filter* f = filters; f; f = f->next) ids.push_back(f->id);
    std::vector<TotalRange> ranges;
    for (const auto& [start, end] : periods) ranges.push_back({start, end});
    sums.resize(ids.size() * periods.size());
    sumRanges(ids.data(), static_cast<int>(ids.size()), ranges.data(),
              static_cast<int>(ranges.size()), sums.data());
  }
  uint64_t of(size_t item, size_t filter) const { return sums[item * ids.size() + filter]; }
};

std::string getAmountDesc(const Filter* filters, const ItemTotals& totals, size_t item,
                          long long start, long long end) {
  std::string out;
  const long long now = getTime();
  size_t index = 0;
  for (const Filter* f = filters; f; f = f->next, index++) {
    appendf(out, "%s%s: %s", f == filters ? "" : RSS_BR,
            descriptionText(filterLabel(f).c_str()).c_str(),
            amountOrGap(f, totals.of(item, index), start, end, now).c_str());
  }
  // Said only where it is known, so a feed of a history without the record reads as before.
  double coverage = getCoverage(getSeenFilterId(nullptr), start, end, now);
  if (coverage >= 0) {
    char percent[COVERAGE_BUF_SIZE];
    formatCoverage(coverage, percent);
    appendf(out, "%sTime counted: %s", RSS_BR, percent);
  }
  return out;
}

std::string alertLine(Alert* alert, long long ts) {
  Data* totals = getTotalsForAlert(alert, ts);
  uint64_t total = totals->vl;
  freeData(totals);
  std::string line;
  appendf(line, "The Alert '%s' ", descriptionText(alert->name).c_str());
  if (total <= alert->amount) {
    double percent = alert->amount ? static_cast<double>(total) * 100 / alert->amount : 0;
    appendf(line, "has reached %1.2f%% of maximum", percent);
  } else if (alert->amount) {
    appendf(line, "has exceeded its limit, total is now %1.2f%% of maximum",
            static_cast<double>(total) * 100 / alert->amount);
  } else {
    // Any traffic exceeds a limit of 0, by no percentage that could be written.
    line += "has exceeded its limit";
  }
  appendf(line, " [current: %s, limit: %s].", amountText(total).c_str(),
          amountText(alert->amount).c_str());
  return line;
}

// Every alert's state at ts, one line each; empty without alerts.
std::string getAlertsTxt(long long ts) {
  AlertList alerts(getAlerts());
  std::string out;
  for (Alert* alert = alerts.get(); alert; alert = alert->next) {
    if (alert != alerts.get()) out += RSS_BR;
    out += alertLine(alert, ts);
  }
  return out;
}

// One item and the time it is dated at, so that the feed can hold them newest first.
struct DatedItem {
  long long date;
  std::string text;
};

std::string makeItem(const std::string& title, const std::string& description,
                     const std::string& alerts, long long end, const std::string& guid) {
  std::string item;
  appendf(
      item,
      "<item><title>%s</title><description>%s%s%s</description><pubDate>%s</pubDate><guid isPermaLink=\"false\">%s</guid></item>",
      title.c_str(), description.c_str(), alerts.empty() ? "" : RSS_BR, alerts.c_str(),
      rfc822Time(end).c_str(), guid.c_str());
  return item;
}

// Local days, newest first, the first being yesterday: each covers (its midnight, the next].
std::vector<DatedItem> getDailyItems(int count, const std::string& link, long long now) {
  FilterList filters(readFiltersByHost());
  std::vector<DatedItem> items;
  struct tm t = getLocalFields(now);
  t.tm_sec = t.tm_min = t.tm_hour = 0;
  std::vector<std::pair<long long, long long>> periods;
  long long end = localTs(t);
  for (int i = 0; i < count; i++) {
    t.tm_mday--;
    periods.emplace_back(localTs(t), end);
    end = periods.back().first;
  }
  ItemTotals totals(filters.get(), periods);
  for (size_t i = 0; i < periods.size(); i++) {
    auto [start, end] = periods[i];
    struct tm day = getLocalFields(start);
    std::string title;
    appendf(title, "%s %02d %s", DAY_NAMES[day.tm_wday], day.tm_mday, MONTH_NAMES[day.tm_mon]);
    std::string description;
    appendf(description, "On %s totals were as follows: %s%s", longDate(&day).c_str(), RSS_BR,
            getAmountDesc(filters.get(), totals, i, start, end).c_str());
    std::string guid;
    appendf(guid, "%s/#daily.%lld.%lld", link.c_str(), start, end);
    items.push_back({end, makeItem(title, description, getAlertsTxt(end), end, guid)});
  }
  return items;
}

// Local hours, newest first, the first being the last whole hour. Hours are stepped as 3600
// seconds, so both hours of a night when clocks go back are reported.
std::vector<DatedItem> getHourlyItems(int count, const std::string& link, long long now) {
  FilterList filters(readFiltersByHost());
  std::vector<DatedItem> items;
  struct tm t = getLocalFields(now);
  t.tm_sec = t.tm_min = 0;
  long long hourStart = getLocalTimeInState(&t);
  std::vector<std::pair<long long, long long>> periods;
  long long end = hourStart;
  for (int i = 0; i < count; i++, end -= 3600) periods.emplace_back(end - 3600, end);
  ItemTotals totals(filters.get(), periods);
  for (size_t i = 0; i < periods.size(); i++) {
    auto [start, end] = periods[i];
    struct tm hour = getLocalFields(start);
    int h = hour.tm_hour;
    std::string title;
    appendf(title, "%s, %02d %.3s %d:00-%d:00", DAY_NAMES[hour.tm_wday], hour.tm_mday,
            MONTH_NAMES[hour.tm_mon], h, h + 1);
    std::string description;
    appendf(description, "On %s between %d:00 and %d:00 totals were as follows:%s%s",
            longDate(&hour).c_str(), h, h + 1, RSS_BR,
            getAmountDesc(filters.get(), totals, i, start, end).c_str());
    std::string guid;
    appendf(guid, "%s/#hourly.%lld.%lld", link.c_str(), start, end);
    items.push_back({end, makeItem(title, description, getAlertsTxt(end), end, guid)});
  }
  return items;
}

// An item for each level an alert reached, dated when the crossing was found.
std::vector<DatedItem> getCrossingItems(long long since, const std::string& link) {
  std::vector<DatedItem> items;
  AlertNoticeList notices(getNoticesSince(since));
  for (const AlertNotice* n = notices.get(); n; n = n->next) {
    std::string name = descriptionText(n->name);
    std::string title;
    appendf(title, "Alert '%s' reached %d%%", xmlText(n->name).c_str(), n->level);
    std::string description;
    appendf(description, "The Alert '%s' has reached %d%% of its limit [current: %s, limit: %s",
            name.c_str(), n->level, amountText(n->total).c_str(), amountText(n->amount).c_str());
    if (n->windowEnd && n->forecastKnown) {
      appendf(description, ", expected at the end of the window: %s",
              amountText(n->forecast).c_str());
    } else if (n->windowEnd) {
      description += ", forecast: not enough history yet";
    }
    description += "].";
    std::string guid;
    appendf(guid, "%s/#alert.%d.%lld.%d", link.c_str(), n->alert, n->windowStart, n->level);
    items.push_back({n->crossed, makeItem(title, description, "", n->crossed, guid)});
  }
  return items;
}

// The end of the newest period, when the feed last changed.
std::string getPubDate(int freq, long long now) {
  struct tm t = getLocalFields(now);
  t.tm_sec = t.tm_min = 0;
  if (freq == RSS_FREQ_DAILY) {
    t.tm_hour = 0;
    return rfc822Time(localTs(t));
  }
  return rfc822Time(getLocalTimeInState(&t));
}

std::string configText(const char* key) {
  OwnedText value(getConfigText(key, 1));
  return value ? value.get() : "";
}

NameValuePair* makeRssRequestValues() {
  const long long now = getTime();
  std::string title = RSS_TITLE;
  std::string serverName = configText("web.server_name");
  if (!serverName.empty()) appendf(title, " - %s", serverName.c_str());

  std::string host = configText("web.rss.host");
  if (host.empty()) host = RSS_DEFAULT_HOST;
  int port = getConfigInt("web.port", 1);
  if (port < 1 || port > 65535) port = DEFAULT_PORT;
  std::string link;
  // A host given with its port (a proxy in front of the web server) keeps that port.
  if (host.find(':') != std::string::npos) {
    appendf(link, "http://%s", xmlText(host.c_str()).c_str());
  } else {
    appendf(link, "http://%s:%d", xmlText(host.c_str()).c_str(), port);
  }

  int freq = getConfigInt("web.rss.freq", 1);
  if (freq != RSS_FREQ_HOURLY) freq = RSS_FREQ_DAILY;
  int count = getConfigInt("web.rss.items", 1);
  if (count < 1) count = RSS_DEFAULT_ITEMS;
  if (count > RSS_MAX_ITEMS) count = RSS_MAX_ITEMS;

  std::vector<DatedItem> items =
      freq == RSS_FREQ_HOURLY ? getHourlyItems(count, link, now) : getDailyItems(count, link, now);
  // The crossings found since the start of the oldest period, among the periods by date.
  long long since =
      items.empty() ? now : items.back().date - (freq == RSS_FREQ_HOURLY ? 3600 : 86400);
  for (DatedItem& crossing : getCrossingItems(since, link)) items.push_back(std::move(crossing));
  std::stable_sort(items.begin(), items.end(),
                   [](const DatedItem& a, const DatedItem& b) { return a.date > b.date; });
  std::string itemText;
  for (const DatedItem& item : items) itemText += item.text;

  NameValuePair* values = nullptr;
  appendNameValuePair(&values, makeNameValuePair("title", xmlText(title.c_str()).c_str()));
  appendNameValuePair(&values, makeNameValuePair("link", link.c_str()));
  appendNameValuePair(&values, makeNameValuePair("pubdate", getPubDate(freq, now).c_str()));
  appendNameValuePair(&values, makeNameValuePair("items", itemText.c_str()));
  appendNameValuePair(&values, makeNameValuePair("ttl", freq == RSS_FREQ_HOURLY ? "60" : "1440"));
  appendNameValuePair(&values,
                      makeNameValuePair("freq", freq == RSS_FREQ_HOURLY ? "hourly" : "daily"));
  return values;
}

}  // namespace

void processRssRequest(int fd, const Request* request) {
  NameValuePairList values(makeRssRequestValues());
  processFileRequest(fd, request, values.get());
}
