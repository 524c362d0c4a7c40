#include "krsync/src/syncAnswer.h"

#include <errno.h>
#include <string.h>

#include <string>

#include "shared/src/log.h"
#include "shared/src/textEscape.h"
#include "shared/src/time.h"

// Whether a merged sample above point may hold bytes from at or below it. A merge moves bytes
// to a later time by at most the merged row's span: a minute row holds seconds from its own
// minute and, when the oldest second left lay on the minute's first boundary, that second too;
// an hour row also the seconds of such a minute row on its first boundary. The recent point is
// chosen where the host had no second on the boundary, so no minute row can take one from it.
int sampleReachesBelow(long long ts, long long dr, long long point, int secondOnPoint) {
  long long start = ts - dr - (dr > 60 ? 60 : 0);
  return dr > 1 && ts > point && (start < point || (start == point && (secondOnPoint || dr > 60)));
}

// A decimal number with an optional minus sign, wholly in min..max; the parse stops at the
// first character after the digits.
static int readNumber(const char** text, long long min, long long max, long long* value) {
  const char* p = *text;
  int negative = *p == '-';
  if (negative) p++;
  if (*p < '0' || *p > '9') return 0;
  long long v = 0;
  for (; *p >= '0' && *p <= '9'; p++) {
    int digit = *p - '0';
    // A number past 64 bits is refused as soon as it grows beyond them.
    if (v > (LLONG_MAX - digit) / 10) return 0;
    v = v * 10 + digit;
  }
  if (negative) v = -v;
  if (v < min || v > max) return 0;
  *value = v;
  *text = p;
  return 1;
}

static int readInt(const char** text, int* value) {
  long long v;
  if (!readNumber(text, INT_MIN, INT_MAX, &v)) return 0;
  *value = static_cast<int>(v);
  return 1;
}

static int readUnsigned64(const char** text, unsigned long long* value) {
  const char* p = *text;
  if (*p < '0' || *p > '9') return 0;
  unsigned long long v = 0;
  for (; *p >= '0' && *p <= '9'; p++) {
    unsigned digit = static_cast<unsigned>(*p - '0');
    if (v > (UINT64_MAX - digit) / 10) return 0;
    v = v * 10 + digit;
  }
  *value = v;
  *text = p;
  return 1;
}

static int hasControlChars(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return 1;
  }
  return 0;
}

// A peer's description as this computer stores it: what is not a well-formed character XML
// allows becomes U+FFFD (so the pages and feeds that show it stay readable), and the text is cut
// at a character's start to the length a description may have.
static std::string fittedDesc(const std::string& desc) {
  std::string out = fitText(desc.c_str());
  if (out.size() <= FILTER_DESC_MAX_LEN) return out;
  size_t cut = FILTER_DESC_MAX_LEN;
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) cut--;
  out.resize(cut);
  return out;
}

static const char* readField(const char* text, std::string* field) {
  const char* comma = strchr(text, ',');
  if (!comma || comma == text) return nullptr;
  field->assign(text, comma);
  return comma + 1;
}

// "filter:<id>,<name>,<description>,<expression>": the expression is kept up to its first
// white space. The name and the description must be ones this computer would accept itself.
Filter* parseFilterRow(const char* line, const char* hostId) {
  if (!startsWith(line, "filter:")) return nullptr;
  const char* p = line + strlen("filter:");
  int remoteId;
  if (!readInt(&p, &remoteId) || *p != ',') return nullptr;
  std::string name, desc;
  p = readField(p + 1, &name);
  if (!p) return nullptr;
  p = readField(p, &desc);
  if (!p) return nullptr;
  while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') p++;
  size_t exprLength = strcspn(p, " \t\r\n\v\f");
  if (exprLength == 0) return nullptr;
  std::string expr(p, exprLength);
  if (!filterNameIsValid(name.c_str()) || desc.size() > FILTER_DESC_MAX_LEN ||
      hasControlChars(desc) || hasControlChars(expr)) {
    return nullptr;
  }
  std::string fitted = fittedDesc(desc);
  if (!filterDescIsValid(fitted.c_str())) return nullptr;
  return allocFilter(remoteId, fitted.c_str(), name.c_str(), expr.c_str(), hostId);
}

// "<ts>,<dr>,<vl>,<filter id>" and the line end, nothing else.
Data* parseDataRow(const char* line) {
  const char* p = line;
  long long ts, dr;
  int fl;
  unsigned long long vl;
  if (!readNumber(&p, LLONG_MIN + 1, LLONG_MAX, &ts) || *p++ != ',') return nullptr;
  if (!readNumber(&p, LLONG_MIN + 1, LLONG_MAX, &dr) || *p++ != ',') return nullptr;
  if (!readUnsigned64(&p, &vl) || *p++ != ',') return nullptr;
  if (!readInt(&p, &fl) || !isLineEnd(p)) return nullptr;
  Data* row = allocData();
  row->ts = ts;
  row->dr = dr;
  row->vl = vl;
  row->fl = fl;
  return row;
}

int sampleIsAcceptable(const Data* row, long long asked, long long now) {
  return row->ts > SYNC_OLDEST_TS && row->ts > asked && row->ts <= now + SYNC_FUTURE_SEC &&
         row->dr >= 1 && row->dr <= 3600 && row->vl <= SYNC_MAX_VL;
}

static int addFilterLine(const char* line, const char* hostId, int maxFilters,
                         SyncResponse* response) {
  Filter* filter = parseFilterRow(line, hostId);
  if (!filter) {
    statusMsg("Malformed data returned from host");
    return 0;
  }
  if (response->lastFilter) {
    response->lastFilter->next = filter;
  } else {
    response->filters.reset(filter);
  }
  response->lastFilter = filter;
  response->remoteIds.insert(filter->id);
  if (++response->filterCount > maxFilters) {
    statusMsg("Host lists more than %d filters (krsync.max_filters)", maxFilters);
    return 0;
  }
  return 1;
}

static int addDataLine(const char* line, long long asked, long long now, SyncResponse* response) {
  DataOwner row(parseDataRow(line));
  if (!row) {
    statusMsg("Malformed data returned from host");
    return 0;
  }
  if (!response->remoteIds.count(row->fl)) {
    statusMsg("Unknown filter id in host data");
    return 0;
  }
  if (!sampleIsAcceptable(row.get(), asked, now)) {
    statusMsg("Sample out of range returned from host: %s", withoutLineEnd(line).c_str());
    return 0;
  }
  if (!response->rows) {
    response->rows.reset(tmpfile());
    if (!response->rows) {
      statusMsg("Unable to store the answer in a temporary file: %s", strerror(errno));
      return 0;
    }
  }
  StagedRow staged{row->ts, row->dr, row->fl, static_cast<unsigned long long>(row->vl)};
  if (fwrite(&staged, sizeof staged, 1, response->rows.get()) != 1) {
    statusMsg("Unable to store the answer in a temporary file: %s", strerror(errno));
    return 0;
  }
  response->rowCount++;
  if (staged.ts > response->maxTs) {
    response->maxTs = staged.ts;
    response->newestMayGrow = staged.dr == 1;
  } else if (staged.ts == response->maxTs && staged.dr == 1) {
    response->newestMayGrow = 1;
  }
  if (staged.dr != 3600 && staged.ts < response->minNonHourTs) response->minNonHourTs = staged.ts;
  if (sampleReachesBelow(staged.ts, staged.dr, asked, 1)) response->reachesAskedOverSeconds = 1;
  if (sampleReachesBelow(staged.ts, staged.dr, asked, 0)) response->reachesAsked = 1;
  if (staged.dr == 1 && staged.ts % 3600 == 0) response->secondsOnHours.insert(staged.ts);
  return 1;
}

int readResponse(LineReader* reader, const char* hostId, long long asked, int level, int maxFilters,
                 SyncResponse* response) {
  long long now = getTime();
  char line[SYNC_LINE_BUF];
  int got;
  int lines = 0;
  int inFilters = 1;
  while ((got = readLine(reader, line)) == 1) {
    lines++;
    if (inFilters && startsWith(line, "filter:")) {
      if (!addFilterLine(line, hostId, maxFilters, response)) return 0;
      continue;
    }
    inFilters = 0;
    if (!addDataLine(line, asked, now, response)) return 0;
    if ((level == 1 && response->reachesAsked) ||
        (level == 2 && response->reachesAskedOverSeconds)) {
      return -1;
    }
  }
  if (got < 0) return 0;
  response->whole = reader->hasLength;
  // A body without a single line (a reply cut off after its headers) says nothing about the
  // host's filters; taking it as "no filters" would delete every local copy.
  if (lines == 0) {
    statusMsg("Malformed data returned from host");
    return 0;
  }
  if (response->rows &&
      (fflush(response->rows.get()) != 0 || fseek(response->rows.get(), 0, SEEK_SET) != 0)) {
    statusMsg("Unable to store the answer in a temporary file: %s", strerror(errno));
    return 0;
  }
  return 1;
}
