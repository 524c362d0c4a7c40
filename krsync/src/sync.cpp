#include "krsync/src/sync.h"

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <map>
#include <memory>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "shared/src/clientFilter.h"
#include "shared/src/common.h"
#include "shared/src/configStore.h"
#include "shared/src/db.h"
#include "shared/src/log.h"
#include "shared/src/platform.h"
#include "shared/src/sql.h"
#include "shared/src/storedTotals.h"
#include "shared/src/time.h"

static int receiveTimeoutSec = SYNC_RECV_TIMEOUT_SEC;
static SyncLimits limits = {256LL << 20, 256, 300};
// When the current host's sync must be over (steady clock, milliseconds); 0 for no end.
static long long hostDeadlineMs = 0;

static long long steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

static int positiveSetting(const char* key, int fallback) {
  int value = getConfigInt(key, 1);
  return value > 0 ? value : fallback;
}

void readSyncLimits(SyncLimits* out) {
  out->maxAnswerBytes = static_cast<long long>(positiveSetting("krsync.max_answer_mb", 256)) << 20;
  out->maxFilters = positiveSetting("krsync.max_filters", 256);
  out->maxSeconds = positiveSetting("krsync.max_seconds", 300);
}

void setReceiveTimeout(int seconds) { receiveTimeoutSec = seconds; }

RemoteFilter* allocRemoteFilter(int localId, int remoteId) {
  RemoteFilter* item = static_cast<RemoteFilter*>(calloc(1, sizeof(RemoteFilter)));
  item->localId = localId;
  item->remoteId = remoteId;
  return item;
}

void appendRemoteFilter(RemoteFilter** list, RemoteFilter* item) {
  while (*list) list = &(*list)->next;
  *list = item;
}

void freeRemoteFilters(RemoteFilter* list) {
  while (list) {
    RemoteFilter* next = list->next;
    free(list);
    list = next;
  }
}

int getLocalId(const RemoteFilter* list, int remoteId) {
  for (; list; list = list->next) {
    if (list->remoteId == remoteId) return list->localId;
  }
  return 0;
}

static int isMapped(const RemoteFilter* mapping, int localId) {
  for (; mapping; mapping = mapping->next) {
    if (mapping->localId == localId) return 1;
  }
  return 0;
}

int startsWith(const char* text, const char* prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

namespace {

using RemoteFilterList = std::unique_ptr<RemoteFilter, FreeWith<freeRemoteFilters>>;

// One sample of an answer as it waits in the staging file.
struct StagedRow {
  long long ts;
  long long dr;
  int fl;
  unsigned long long vl;
};

// What a response held, read and checked whole before the database is touched. The samples
// wait in an unnamed temporary file, so krsync's memory stays flat whatever the answer's size.
struct SyncResponse {
  FilterList filters;
  Filter* lastFilter = nullptr;
  int filterCount = 0;
  std::unordered_set<int> remoteIds;
  FilePtr rows;
  long long rowCount = 0;
  long long maxTs = 0;
  long long minNonHourTs = LLONG_MAX;  // the oldest sample that is not an hour row
  int newestMayGrow = 0;       // a 1-second sample is among the newest, so more may come
  int reachesAsked = 0;             // a merged sample may hold bytes at or before the time asked
  int reachesAskedOverSeconds = 0;  // the same, when a second may lie on the time asked
  std::set<long long> secondsOnHours;  // hour boundaries that 1-second samples end on
  int whole = 0;               // the body had the length its headers declared
};

std::string syncPointKey(const char* hostId) { return std::string("sync.") + hostId; }
// The point above which the host's samples were last fetched; no key starts "sync.", so no
// host identifier can name it.
std::string tailPointKey(const char* hostId) { return std::string("krsync.tail.") + hostId; }
// An hour boundary near the tail point at which the totals of both sides were last made equal.
std::string recentPointKey(const char* hostId) { return std::string("krsync.recent.") + hostId; }

enum Outcome { kFailed, kLocked, kStored, kNeedsOlderPoint, kNeedsSyncPoint };

}  // namespace

long long getMaxTsForHost(const char* hostId) {
  if (!hostId) {
    StmtUse stmt(
        "SELECT MAX(ts) AS ts FROM data, filter WHERE data.fl=filter.id AND filter.host is null");
    return sqlite3_step(stmt.get()) == SQLITE_ROW ? sqlite3_column_int64(stmt.get(), 0) : 0;
  }
  StmtUse stmt(
      "SELECT MAX(ts) AS ts FROM data, filter WHERE data.fl=filter.id AND filter.host = ?");
  sqlite3_bind_text(stmt.get(), 1, hostId, -1, SQLITE_TRANSIENT);
  return sqlite3_step(stmt.get()) == SQLITE_ROW ? sqlite3_column_int64(stmt.get(), 0) : 0;
}

long long getSyncPoint(const char* hostId) {
  long long point = getConfigInt64(syncPointKey(hostId).c_str(), 1);
  return point >= 0 ? point : getMaxTsForHost(hostId);
}

long long getTailPoint(const char* hostId) {
  return getConfigInt64(tailPointKey(hostId).c_str(), 1);
}

long long getRecentPoint(const char* hostId) {
  return getConfigInt64(recentPointKey(hostId).c_str(), 1);
}

// Whether a merged sample above point may hold bytes from at or below it. A merge moves bytes
// to a later time by at most the merged row's span: a minute row holds seconds from its own
// minute and, when the oldest second left lay on the minute's first boundary, that second too;
// an hour row also the seconds of such a minute row on its first boundary. The recent point is
// chosen where the host had no second on the boundary, so no minute row can take one from it.
static int reachesBelow(long long ts, long long dr, long long point, int secondOnPoint) {
  long long start = ts - dr - (dr > 60 ? 60 : 0);
  return dr > 1 && ts > point && (start < point || (start == point && (secondOnPoint || dr > 60)));
}

int localRowsReachBelow(const char* hostId, long long point, int secondOnPoint) {
  StmtUse stmt(
      "SELECT COUNT(*) FROM data, filter WHERE data.fl = filter.id AND filter.host = ?1 AND data.ts > ?2 AND data.dr > 1 AND (data.ts - data.dr - (CASE WHEN data.dr > 60 THEN 60 ELSE 0 END) < ?2 OR (data.ts - data.dr - (CASE WHEN data.dr > 60 THEN 60 ELSE 0 END) = ?2 AND (?3 OR data.dr > 60)))");
  sqlite3_bind_text(stmt.get(), 1, hostId, -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(stmt.get(), 2, point);
  sqlite3_bind_int(stmt.get(), 3, secondOnPoint);
  return sqlite3_step(stmt.get()) == SQLITE_ROW && sqlite3_column_int(stmt.get(), 0) > 0;
}

// A connected socket, or 0 with the status saying why: each address of the host in turn, IPv4
// or IPv6, until one takes the connection.
static int openConnection(const char* host, int port) {
  char portText[16];
  snprintf(portText, sizeof portText, "%d", port);
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* addresses = nullptr;
  int rc = getaddrinfo(host, portText, &hints, &addresses);
  if (rc != 0) {
    statusMsg("%s", gai_strerror(rc));
    return 0;
  }
  int fd = -1;
  int error = 0;
  for (const struct addrinfo* a = addresses; a && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      error = errno;
    } else if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      error = errno;
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(addresses);
  if (fd < 0) {
    statusMsg("%s", strerror(error));
    return 0;
  }
  struct timeval timeout = {receiveTimeoutSec, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  return fd;
}

int doConnect(const char* host, const char* hostId, int port) {
  printf("Synchronising with %s [%s]: ", host, hostId);
  statusMsg("Connecting...");
  return openConnection(host, port);
}

// The whole request goes out in one write, so the server never sees half of it.
int sendRequest(int socket, long long ts, const char* host, int port) {
  std::string request;
  appendf(request, "GET /sync?ts=%lld HTTP/1.1\r\n", ts);
  // An IPv6 address stands in brackets, so that its colons are not taken for the port's.
  const char* before = strchr(host, ':') ? "[" : "";
  const char* after = *before ? "]" : "";
  if (port == 80) {
    appendf(request, "Host: %s%s%s", before, host, after);
  } else {
    appendf(request, "Host: %s%s%s:%d", before, host, after, port);
  }
  request += "\r\n\r\n";
  size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = send(socket, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    sent += static_cast<size_t>(n);
  }
  return 1;
}

// After the declared length the body is over; more bytes already sent mean the answer is not
// the one the headers described.
static int bodyEnd(LineReader* reader) {
  char extra;
  if (reader->start < reader->end || recv(reader->socket, &extra, 1, MSG_PEEK | MSG_DONTWAIT) > 0) {
    statusMsg("Answer from host is longer than its declared %lld bytes", reader->length);
    return -1;
  }
  return 0;
}

static void answerTooLarge() {
  statusMsg("Answer from host is larger than the limit of %lld MB (krsync.max_answer_mb)",
            limits.maxAnswerBytes >> 20);
}

// 1 when bytes can be received; 0 after the receive timeout or the end of the host's time,
// with the status saying which.
static int waitForBytes(int socket) {
  int waitMs = receiveTimeoutSec * 1000;
  if (hostDeadlineMs) {
    long long left = hostDeadlineMs - steadyMs();
    if (left < waitMs) waitMs = left > 0 ? static_cast<int>(left) : 0;
  }
  pollfd p{socket, POLLIN, 0};
  int rc;
  do {
    rc = poll(&p, 1, waitMs);
  } while (rc < 0 && errno == EINTR);
  if (rc != 0) return 1;  // a failed poll shows up in the receive that follows
  if (hostDeadlineMs && steadyMs() >= hostDeadlineMs) {
    statusMsg("Sync with host took longer than %d seconds (krsync.max_seconds)", limits.maxSeconds);
  } else {
    statusMsg("No answer from the host within %d seconds", receiveTimeoutSec);
  }
  return 0;
}

// 1 a byte, 0 the peer closed the connection (or the declared body is complete), -1 the receive
// failed or timed out, or the body was cut short, ran on or grew past the limit.
static int nextByte(LineReader* reader, char* byte) {
  int counted = reader->inBody && reader->hasLength;
  if (counted && reader->bodyRead == reader->length) return bodyEnd(reader);
  if (reader->taken >= limits.maxAnswerBytes) {
    answerTooLarge();
    return -1;
  }
  if (reader->start == reader->end) {
    if (!waitForBytes(reader->socket)) return -1;
    ssize_t n;
    do {
      n = recv(reader->socket, reader->buffer, sizeof reader->buffer, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      int error = errno;
      if (n == 0 && counted) {
        statusMsg("Answer from host ended after %lld of its declared %lld bytes", reader->bodyRead,
                  reader->length);
        return -1;
      }
      if (n == 0) return 0;
      if (error == EAGAIN || error == EWOULDBLOCK) {
        statusMsg("No answer from the host within %d seconds", receiveTimeoutSec);
      } else {
        statusMsg("ERR %d %d %s\r\n", static_cast<int>(n), error, strerror(error));
      }
      return -1;
    }
    reader->start = 0;
    reader->end = static_cast<int>(n);
  }
  *byte = reader->buffer[reader->start++];
  if (reader->inBody) reader->bodyRead++;
  reader->taken++;
  return 1;
}

// A line holds at most SYNC_LINE_MAX characters: a longer one is cut there, the byte after the
// cut is dropped and the next line starts with the bytes after it. Bytes after the last CR LF
// when the peer closes mean a cut-off line, which is a failure like a failed receive.
int readLine(LineReader* reader, char* buffer) {
  int length = 0;
  for (;;) {
    char byte;
    int got = nextByte(reader, &byte);
    if (got < 0) return -1;
    if (got == 0) {
      buffer[length] = '\0';
      if (length == 0) return 0;
      statusMsg("Malformed data returned from host");
      return -1;
    }
    buffer[length++] = byte;
    if (length >= 2 && buffer[length - 2] == '\r' && buffer[length - 1] == '\n') {
      buffer[length] = '\0';
      return 1;
    }
    if (length == SYNC_LINE_MAX + 1) {
      buffer[SYNC_LINE_MAX] = '\0';
      return 1;
    }
  }
}

static int isLineEnd(const char* text) { return *text == '\0' || strcmp(text, "\r\n") == 0; }

static std::string withoutLineEnd(const char* line) {
  std::string text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// Digits between optional blanks; a second Content-Length must say the same.
static int readContentLength(const char* text, LineReader* reader) {
  while (*text == ' ' || *text == '\t') text++;
  if (*text < '0' || *text > '9') return 0;
  long long value = 0;
  for (; *text >= '0' && *text <= '9'; text++) {
    if (value > (LLONG_MAX - 9) / 10) return 0;
    value = value * 10 + (*text - '0');
  }
  while (*text == ' ' || *text == '\t') text++;
  if (!isLineEnd(text)) return 0;
  if (reader->hasLength && reader->length != value) return 0;
  reader->hasLength = 1;
  reader->length = value;
  return 1;
}

int httpHeadersOk(LineReader* reader) {
  char line[SYNC_LINE_BUF];
  int got;
  while ((got = readLine(reader, line)) == 1) {
    if (startsWith(line, "\r\n")) {
      reader->inBody = 1;
      return 1;
    }
    if (startsWith(line, "HTTP")) {
      char code[SYNC_LINE_BUF] = "";
      const char* blank = strchr(line, ' ');
      if (blank) {
        size_t n = strcspn(blank + 1, " \r\n");
        memcpy(code, blank + 1, n);
        code[n] = '\0';
      }
      if (strcmp(code, "200") != 0) {
        statusMsg("Bad HTTP response code: %s", code);
        return 0;
      }
    } else if (startsWith(line, "Content-Type")) {
      if (!strstr(line, SYNC_CONTENT_TYPE)) {
        statusMsg("Bad content type: %s", withoutLineEnd(line).c_str());
        return 0;
      }
    } else if (strncasecmp(line, "Content-Length:", strlen("Content-Length:")) == 0) {
      if (!readContentLength(line + strlen("Content-Length:"), reader)) {
        statusMsg("Bad content length: %s", withoutLineEnd(line).c_str());
        return 0;
      }
      if (reader->length > limits.maxAnswerBytes) {
        answerTooLarge();
        return 0;
      }
    }
  }
  return got == 0;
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

int getLocalFilter(const Filter* remoteFilter) {
  FilterList existing(getFilter(remoteFilter->name, remoteFilter->host));
  if (existing) return existing->id;
  return addFilter(remoteFilter);
}

void removeDataForDeletedFiltersFromThisHost(const char* hostId, const RemoteFilter* mapping) {
  FilterList local(readFiltersForHost(hostId));
  for (const Filter* f = local.get(); f; f = f->next) {
    if (!isMapped(mapping, f->id) && !removeFilter(f->name, hostId)) {
      statusMsg("Failed to delete obsolete remote filter '%s' for host %s\n", nullText(f->name),
                hostId);
    }
  }
}

static int addFilterLine(const char* line, const char* hostId, SyncResponse* response) {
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
  if (++response->filterCount > limits.maxFilters) {
    statusMsg("Host lists more than %d filters (krsync.max_filters)", limits.maxFilters);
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
  if (reachesBelow(staged.ts, staged.dr, asked, 1)) response->reachesAskedOverSeconds = 1;
  if (reachesBelow(staged.ts, staged.dr, asked, 0)) response->reachesAsked = 1;
  if (staged.dr == 1 && staged.ts % 3600 == 0) response->secondsOnHours.insert(staged.ts);
  return 1;
}

// Reads the filter lines and then the data lines up to the end of the body, checking each; any
// failure leaves the response unused.
// 1 the whole answer was read, 0 it failed; -1 an answer to a request from the recent (level 1)
// or the tail point (level 2) holds a merged sample that reaches back past that point, which
// the rest of it cannot mend, so it is not read further.
static int readResponse(LineReader* reader, const char* hostId, long long asked, int level,
                        SyncResponse* response) {
  long long now = getTime();
  char line[SYNC_LINE_BUF];
  int got;
  int lines = 0;
  int inFilters = 1;
  while ((got = readLine(reader, line)) == 1) {
    lines++;
    if (inFilters && startsWith(line, "filter:")) {
      if (!addFilterLine(line, hostId, response)) return 0;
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

// The next sync point: every sample of the host at or below it is an hour row, which no later
// compression on either side changes, so the host's samples above it can be fetched and
// replaced whole on every sync and the totals stay equal to the host's. The newest second's
// samples are asked for again, as more of them may still come.
static long long nextSyncPoint(long long asked, const SyncResponse& response) {
  if (!response.rowCount) return asked;
  long long point = response.maxTs - 1;
  if (response.minNonHourTs != LLONG_MAX && response.minNonHourTs - 1 < point) {
    point = response.minNonHourTs - 1;
  }
  return point > asked ? point : asked;
}

// Where the next sync asks from when a merge has crossed the tail point: the last hour boundary
// before the newest sample on which no second of the host lies. Merges of seconds into minutes
// then stay on their side of it; one of minutes into an hour crosses it only when the minute on
// the boundary is the oldest left, which the hour row shows and the sync point then mends.
static long long nextRecentPoint(long long asked, const SyncResponse& response) {
  if (!response.rowCount) return asked;
  long long point = (response.maxTs - 1) / 3600 * 3600;
  while (point > asked && response.secondsOnHours.count(point)) point -= 3600;
  return point > asked ? point : asked;
}

// Where the next sync asks from when it fetches only what changed: the newest sample, or the
// second before it while that second may still grow.
static long long nextTailPoint(long long asked, const SyncResponse& response) {
  if (!response.rowCount) return asked;
  long long point = response.newestMayGrow ? response.maxTs - 1 : response.maxTs;
  return point > asked ? point : asked;
}

// Filters kept although the host's answer did not list them; told once the host's line ends.
static std::vector<std::string> unlistedFilters;

static void noteUnlistedFilters(const char* hostId, const RemoteFilter* mapping) {
  FilterList local(readFiltersForHost(hostId));
  for (const Filter* f = local.get(); f; f = f->next) {
    if (!isMapped(mapping, f->id)) unlistedFilters.push_back(nullText(f->name));
  }
}

static void logUnlistedFilters(const char* hostId) {
  for (const std::string& name : unlistedFilters) {
    logMsg(
        LOG_INFO,
        "Host %s no longer lists filter '%s'; its local copy is kept because the answer did not declare its length",
        hostId, name.c_str());
  }
  unlistedFilters.clear();
}

// The answer and the host's local samples it replaces meet in temporary tables: each sample
// numbered among those with the same key, so that an answer that repeats a row as often as it
// is held here leaves it, and the rows to delete and to insert are each one statement. The
// answer is staged under the host's filter ids before the write lock is taken; syncMap gives
// their local ids once the lock is held.
const char* const STAGE_SQL[] = {
    "CREATE TEMP TABLE IF NOT EXISTS syncAnswer (ts INTEGER, dr INTEGER, vl INTEGER, fl INTEGER)",
    "CREATE TEMP TABLE IF NOT EXISTS syncFilter (fl INTEGER PRIMARY KEY)",
    "CREATE TEMP TABLE IF NOT EXISTS syncMap (remote INTEGER PRIMARY KEY, local INTEGER)",
    "CREATE TEMP TABLE IF NOT EXISTS syncIn (ts, dr, vl, fl, k)",
    "CREATE TEMP TABLE IF NOT EXISTS syncHeld (rid, ts, dr, vl, fl, k)",
    "CREATE INDEX IF NOT EXISTS temp.syncInKey ON syncIn (ts, dr, vl, fl, k)",
    "CREATE INDEX IF NOT EXISTS temp.syncHeldKey ON syncHeld (ts, dr, vl, fl, k)",
    "DELETE FROM temp.syncAnswer",
    "DELETE FROM temp.syncFilter",
    "DELETE FROM temp.syncMap",
    "DELETE FROM temp.syncIn",
    "DELETE FROM temp.syncHeld",
};
const char* const ANSWER_ROWS_SQL =
    "SELECT a.ts AS ts, a.dr AS dr, a.vl AS vl, m.local AS fl FROM temp.syncAnswer AS a JOIN "
    "temp.syncMap AS m ON m.remote = a.fl";
const char* const NUMBER_ANSWER_SQL =
    "INSERT INTO temp.syncIn SELECT a.ts, a.dr, a.vl, m.local, ROW_NUMBER() OVER (PARTITION BY "
    "a.ts, a.dr, a.vl, m.local) FROM temp.syncAnswer AS a JOIN temp.syncMap AS m ON m.remote = "
    "a.fl";
const char* const NUMBER_HELD_SQL =
    "INSERT INTO temp.syncHeld SELECT rowid, ts, dr, vl, fl, ROW_NUMBER() OVER (PARTITION BY ts, "
    "dr, vl, fl ORDER BY rowid) FROM main.data WHERE fl IN (SELECT fl FROM temp.syncFilter) AND "
    "ts > ?1";
const char* const GONE_ROWS_SQL =
    "SELECT rid, ts, vl, fl FROM temp.syncHeld AS h WHERE NOT EXISTS (SELECT 1 FROM temp.syncIn "
    "AS i WHERE i.ts = h.ts AND i.dr = h.dr AND i.vl = h.vl AND i.fl = h.fl AND i.k = h.k)";
const char* const NEW_ROWS_SQL =
    "SELECT ts, dr, vl, fl FROM temp.syncIn AS i WHERE NOT EXISTS (SELECT 1 FROM temp.syncHeld "
    "AS h WHERE h.ts = i.ts AND h.dr = i.dr AND h.vl = i.vl AND h.fl = i.fl AND h.k = i.k)";

static int runStatement(const char* sql, long long param = 0, int bound = 0) {
  StmtUse stmt(sql);
  if (bound) sqlite3_bind_int64(stmt.get(), 1, param);
  int rc = sqlite3_step(stmt.get());
  if (rc == SQLITE_DONE) return 1;
  logMsg(LOG_ERR, "Unable to store the host's samples rc=%d error=%s", rc, getDbError());
  return 0;
}

// The answer's samples, under the host's filter ids, into the staging table, emptied first
// with the other temporary tables.
static int fillStage(const SyncResponse& response) {
  for (const char* sql : STAGE_SQL) {
    if (!runStatement(sql)) return 0;
  }
  StmtUse insert("INSERT INTO temp.syncAnswer VALUES (?, ?, ?, ?)");
  StagedRow staged;
  for (long long i = 0; i < response.rowCount; i++) {
    if (fread(&staged, sizeof staged, 1, response.rows.get()) != 1) {
      statusMsg("Unable to read the answer back from its temporary file");
      return 0;
    }
    sqlite3_bind_int64(insert.get(), 1, staged.ts);
    sqlite3_bind_int64(insert.get(), 2, staged.dr);
    sqlite3_bind_int64(insert.get(), 3, static_cast<sqlite3_int64>(staged.vl));
    sqlite3_bind_int(insert.get(), 4, staged.fl);
    int rc = sqlite3_step(insert.get());
    sqlite3_reset(insert.get());
    if (rc != SQLITE_DONE) {
      logMsg(LOG_ERR, "Unable to store the host's samples rc=%d error=%s", rc, getDbError());
      return 0;
    }
  }
  return 1;
}

// In a transaction of its own that writes only the temporary tables, so that it takes no lock
// another program waits for.
static int stageAnswer(const SyncResponse& response) {
  if (!beginTrans(0) || !fillStage(response)) {
    rollbackTrans();
    statusMsg("Unable to insert data into local db");
    return 0;
  }
  if (commitTrans()) return 1;
  statusMsg("Unable to insert data into local db");
  return 0;
}

static int stageFilters(const RemoteFilter* mapping) {
  StmtUse local("INSERT OR IGNORE INTO temp.syncFilter VALUES (?)");
  StmtUse map("INSERT OR REPLACE INTO temp.syncMap VALUES (?, ?)");
  for (; mapping; mapping = mapping->next) {
    sqlite3_bind_int(local.get(), 1, mapping->localId);
    sqlite3_bind_int(map.get(), 1, mapping->remoteId);
    sqlite3_bind_int(map.get(), 2, mapping->localId);
    int rc = sqlite3_step(local.get());
    int mapped = sqlite3_step(map.get());
    sqlite3_reset(local.get());
    sqlite3_reset(map.get());
    if (rc != SQLITE_DONE || mapped != SQLITE_DONE) return 0;
  }
  return 1;
}

static long long countOf(const char* sql) {
  StmtUse stmt(sql);
  return sqlite3_step(stmt.get()) == SQLITE_ROW ? sqlite3_column_int64(stmt.get(), 0) : -1;
}

// Below this many rows answered and held, the stored totals' triggers follow the changes row by
// row, which is quicker than setting them aside.
const long long SET_BASED_ROWS = 1000;

// Makes the host's local samples above from, of the filters the answer lists, equal to the
// answer's: the rows it no longer holds deleted and its new ones inserted, each in one
// statement with the stored totals changed per bucket; *inserted counts the new rows.
static int replaceTail(const SyncResponse& response, const RemoteFilter* mapping, long long from,
                       int* inserted) {
  if (!stageFilters(mapping) || !runStatement(NUMBER_HELD_SQL, from, 1)) {
    statusMsg("Unable to insert data into local db");
    return 0;
  }
  long long held = countOf("SELECT COUNT(*) FROM temp.syncHeld");
  // With nothing held above the point (a first sync), every row of the answer is new.
  std::string newRows = held ? NEW_ROWS_SQL : ANSWER_ROWS_SQL;
  bool setBased = response.rowCount + held >= SET_BASED_ROWS;
  if ((held && !runStatement(NUMBER_ANSWER_SQL)) || (setBased && !setTotalsAside()) ||
      (held && !adjustManyTotals(GONE_ROWS_SQL, -1)) ||
      (held &&
       !runStatement((std::string("DELETE FROM main.data WHERE rowid IN (SELECT rid FROM (") +
                      GONE_ROWS_SQL + "))")
                         .c_str())) ||
      !adjustManyTotals(newRows.c_str(), 1) ||
      !runStatement(("INSERT INTO main.data (ts, dr, vl, fl) " + newRows).c_str())) {
    restoreTotals();  // the caller's rollback brings the triggers back
    statusMsg("Unable to insert data into local db");
    return 0;
  }
  StmtUse changes("SELECT changes()");
  *inserted = sqlite3_step(changes.get()) == SQLITE_ROW ? sqlite3_column_int(changes.get(), 0) : 0;
  if (setBased && !restoreTotals()) {
    statusMsg("Unable to insert data into local db");
    return 0;
  }
  return 1;
}

// Stores the response inside the open transaction: filters mapped, obsolete filters removed,
// the host's samples above the sync point made equal to the response's.
// A sync that asked from the sync point (level 0) moves all three points, one from the recent
// point (level 1) that one and the tail point, one from the tail point (level 2) only that.
static int applyResponse(const char* hostId, long long asked, int level,
                         const SyncResponse& response, int* rowCount) {
  RemoteFilter* mapping = nullptr;
  RemoteFilterList mappingOwner;
  for (const Filter* f = response.filters.get(); f; f = f->next) {
    int localId = getLocalFilter(f);
    if (!localId) {
      statusMsg("Unable to insert data into local db");
      return 0;
    }
    appendRemoteFilter(&mapping, allocRemoteFilter(localId, f->id));
    if (!mappingOwner) mappingOwner.reset(mapping);
  }
  // An answer without a declared length may have been cut short between two filter lines, so
  // it is no evidence that the host dropped the filters it does not list.
  if (response.whole) {
    removeDataForDeletedFiltersFromThisHost(hostId, mapping);
  } else {
    noteUnlistedFilters(hostId, mapping);
  }

  int inserted = 0;
  if (!replaceTail(response, mapping, asked, &inserted)) return 0;
  if ((level == 0 &&
       !setConfigInt64Value(syncPointKey(hostId).c_str(), nextSyncPoint(asked, response))) ||
      (level <= 1 &&
       !setConfigInt64Value(recentPointKey(hostId).c_str(), nextRecentPoint(asked, response))) ||
      !setConfigInt64Value(tailPointKey(hostId).c_str(), nextTailPoint(asked, response))) {
    statusMsg("Unable to insert data into local db");
    return 0;
  }
  *rowCount = inserted;
  return 1;
}

// A filter without a local copy yet (new on the host, or its copy removed here) has samples
// at or below the tail point that only the whole tail brings.
static int listsUncopiedFilter(const SyncResponse& response) {
  for (const Filter* f = response.filters.get(); f; f = f->next) {
    FilterList existing(getFilter(f->name, f->host));
    if (!existing) return 1;
  }
  return 0;
}

// Reads one answer to a request for the samples above ts and stores it. A request from the
// sync point fetches the host's whole tail; one from the recent or the tail point only what
// came after it, which is exact unless a merge on either side has since moved bytes from at or
// below that point to above it: then an older point is needed.
// Which of the host's points ts is: 0 the sync point, 1 the recent point, 2 the tail point, -1
// none of them (another writer changed the host meanwhile).
static int pointLevel(const char* hostId, long long ts) {
  long long point = getSyncPoint(hostId);
  long long recent = getRecentPoint(hostId);
  long long tail = getTailPoint(hostId);
  return ts == point                                   ? 0
         : ts == recent && recent > point              ? 1
         : ts == tail && tail > recent && tail > point ? 2
                                                       : -1;
}

static Outcome fetchAndStore(int socket, const char* hostId, long long ts, int* rowCount) {
  *rowCount = 0;
  auto reader = std::make_unique<LineReader>();
  reader->socket = socket;
  if (!httpHeadersOk(reader.get())) return kFailed;
  SyncResponse response;
  int read = readResponse(reader.get(), hostId, ts, pointLevel(hostId, ts), &response);
  if (read < 0) return kNeedsOlderPoint;
  if (!read || !stageAnswer(response)) return kFailed;
  // The answer is stored in one short transaction, so many krsync runs at once take turns at
  // the write lock: each waits for it as long as its host's time allows when that is longer
  // than the connection's busy timeout (a connection told not to wait does not).
  int wait = getBusyWait();
  long long left = hostDeadlineMs ? hostDeadlineMs - steadyMs() : 0;
  bool longer = wait > 0 && left > wait;
  if (longer) setBusyWait(static_cast<int>(left));
  int begun = tryBeginTrans();
  if (longer) setBusyWait(wait);
  if (begun != 1) {
    rollbackTrans();
    if (begun < 0) {
      statusMsg("The local database stayed locked by another program throughout the wait");
      return kLocked;
    }
    return kFailed;
  }
  int level = pointLevel(hostId, ts);
  if (level < 0) {
    statusMsg("Data for host %s has changed in local database during sync - aborting", hostId);
    rollbackTrans();
    return kFailed;
  }
  if (level > 0 && listsUncopiedFilter(response)) {
    rollbackTrans();
    return kNeedsSyncPoint;
  }
  int secondOnPoint = level == 2;
  if (level > 0 && ((secondOnPoint ? response.reachesAskedOverSeconds : response.reachesAsked) ||
                    localRowsReachBelow(hostId, ts, secondOnPoint))) {
    rollbackTrans();
    return kNeedsOlderPoint;
  }
  if (!applyResponse(hostId, ts, level, response, rowCount)) {
    rollbackTrans();
    *rowCount = 0;
    return kFailed;
  }
  if (!commitTrans()) {
    *rowCount = 0;
    return kFailed;
  }
  return kStored;
}

int parseData(int socket, const char* hostId, long long ts, int* rowCount) {
  return fetchAndStore(socket, hostId, ts, rowCount) == kStored;
}

// A failure is told on a line of its own, below the status that says why.
static void endStatusLine() {
  printf("\n");
  resetStatusMsg();
}

// One request and its answer on a connection of its own.
static Outcome askHost(int socket, const char* host, const char* hostId, int port, long long ts,
                       int* rows) {
  if (!sendRequest(socket, ts, host, port)) {
    endStatusLine();
    printOut(COLOUR_BRIGHT_RED, "Unable to send sync request to %s:%d", host, port);
    return kFailed;
  }
  Outcome outcome = fetchAndStore(socket, hostId, ts, rows);
  if (outcome == kFailed) {
    endStatusLine();
    printOut(COLOUR_BRIGHT_RED, "Unable to parse sync response row");
  }
  if (outcome == kLocked) printOut(COLOUR_BRIGHT_RED, "; nothing of this host was stored");
  return outcome;
}

// The points a sync may ask from, newest first: the tail point, the recent point and last the
// sync point; one that a local merge has crossed since the previous sync is left out.
static std::vector<long long> requestPoints(const char* hostId) {
  long long point = getSyncPoint(hostId);
  std::vector<long long> points;
  long long tail = getTailPoint(hostId);
  long long recent = getRecentPoint(hostId);
  if (tail > point && tail > recent && !localRowsReachBelow(hostId, tail, 1)) {
    points.push_back(tail);
  }
  if (recent > point && !localRowsReachBelow(hostId, recent, 0)) points.push_back(recent);
  points.push_back(point);
  return points;
}

int syncWithHost(const char* host, const char* hostId, int port) {
  resetStatusMsg();
  readSyncLimits(&limits);
  hostDeadlineMs = steadyMs() + limits.maxSeconds * 1000LL;
  std::vector<long long> points = requestPoints(hostId);
  // doConnect answers 0 for a failed connection, which must not close standard input.
  int connected = doConnect(host, hostId, port);
  FdOwner socket(connected > 0 ? connected : -1);
  Outcome outcome = kFailed;
  int rows = 0;
  if (socket.get() <= 0) {
    endStatusLine();
    printOut(COLOUR_BRIGHT_RED, "Failed to connect to %s:%d", host, port);
  } else {
    statusMsg("Connected");
    size_t at = 0;
    outcome = askHost(socket.get(), host, hostId, port, points[at], &rows);
    while ((outcome == kNeedsOlderPoint || outcome == kNeedsSyncPoint) && at + 1 < points.size()) {
      at = outcome == kNeedsSyncPoint ? points.size() - 1 : at + 1;
      // The answer left unread is dropped with its connection, so the host stops sending it.
      socket.reset(-1);
      connected = openConnection(host, port);
      socket.reset(connected > 0 ? connected : -1);
      if (socket.get() <= 0) {
        endStatusLine();
        printOut(COLOUR_BRIGHT_RED, "Failed to connect to %s:%d", host, port);
        outcome = kFailed;
      } else {
        outcome = askHost(socket.get(), host, hostId, port, points[at], &rows);
      }
    }
    // Only another writer moving the sync point meanwhile leaves it wanting an older point.
    if (outcome == kNeedsOlderPoint || outcome == kNeedsSyncPoint) {
      statusMsg("Data for host %s has changed in local database during sync - aborting", hostId);
      endStatusLine();
      printOut(COLOUR_BRIGHT_RED, "Unable to parse sync response row");
      outcome = kFailed;
    }
    if (outcome == kStored) statusMsg("%d new row%s", rows, rows == 1 ? "" : "s");
  }
  printf("\n");
  fflush(stdout);
  int ok = outcome == kStored;
  if (ok) logUnlistedFilters(hostId);
  unlistedFilters.clear();
  hostDeadlineMs = 0;
  return ok;
}
