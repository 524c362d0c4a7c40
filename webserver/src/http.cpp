#include "webserver/src/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>

#include "shared/src/common.h"
#include "shared/src/log.h"
#include "shared/src/textEscape.h"
#include "shared/src/time.h"

const HttpResponse HTTP_OK = {200, "OK"};
const HttpResponse HTTP_SEE_OTHER = {303, "See Other"};
const HttpResponse HTTP_BAD_REQUEST = {400, "Bad Request"};
const HttpResponse HTTP_NOT_FOUND = {404, "Not Found"};
const HttpResponse HTTP_FORBIDDEN = {403, "Forbidden"};
const HttpResponse HTTP_NOT_ALLOWED = {405, "Method not allowed"};
const HttpResponse HTTP_SERVER_ERROR = {500, "Bad/missing parameter"};
const HttpResponse HTTP_BUSY = {503, "Service Unavailable"};
const HttpResponse HTTP_REQUEST_TIMEOUT = {408, "Request Timeout"};
const HttpResponse HTTP_TOO_LARGE = {431, "Request Header Fields Too Large"};

// A header line is formed in this many bytes; only a redirect's Location comes from outside.
#define MAX_HEADER_LINE 256
#define SEND_TIMEOUT_MS 10000
// A bad-parameter message is cut here: what follows its fixed text is the client's.
#define MAX_ERROR_MESSAGE 200
#define MIN_SEND_RATE 16384  // bytes a second, on average over a response
// A client that has taken nothing for this long is a slow reader; each client address may keep
// this many connection threads waiting on slow reads, and the answers of any more are abandoned
// at once, so one client that stops reading cannot hold every thread.
#define SLOW_AFTER_MS 1000
#define MAX_SLOW_PER_ADDRESS 4

void appendDataMembers(std::string& out, const Data* data) {
  out += "\"vl\": ";
  appendInteger(out, data->vl);
  out += ",\"ts\": ";
  appendInteger(out, data->ts);
  out += ",\"dr\": ";
  appendInteger(out, data->dr);
  out += ",\"fl\": ";
  appendInteger(out, data->fl);
}

namespace {

// Set by the first failed send of a response; the connection thread handles one request.
thread_local bool writeFailed = false;
// A response must leave at a pace: it may take the send timeout plus one second for every
// MIN_SEND_RATE bytes the client has taken, so a client that takes a byte now and then is given
// up on while a slow but real one gets a long download. Unset until the first send.
thread_local std::chrono::steady_clock::time_point sendDeadline;
// The status line and headers of the response being written, sent in one piece at the end of
// the headers (or before the first byte of a body).
thread_local std::string heldHead;

void sendText(int fd, const std::string& text) {
  writeData(fd, text.data(), static_cast<int>(text.size()));
}

void appendSingleData(std::string& out, const Data* data) {
  out += "{";
  if (data) appendDataMembers(out, data);
  out += "}";
}

std::mutex slowMutex;
std::map<std::string, int> slowByAddress;  // connection threads waiting on slow reads

// The client's address as bytes; empty when it cannot be told.
std::string peerAddress(int fd) {
  struct sockaddr_storage address;
  socklen_t length = sizeof address;
  if (getpeername(fd, reinterpret_cast<struct sockaddr*>(&address), &length) != 0) return "";
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const struct sockaddr_in*>(&address);
    return std::string(reinterpret_cast<const char*>(&v4->sin_addr), sizeof v4->sin_addr);
  }
  if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const struct sockaddr_in6*>(&address);
    return std::string(reinterpret_cast<const char*>(&v6->sin6_addr), sizeof v6->sin6_addr);
  }
  return "";
}

// One connection thread waiting on a slow reader, counted for its address while it waits.
class SlowRead {
 public:
  explicit SlowRead(int fd) : address_(peerAddress(fd)) {
    std::lock_guard<std::mutex> lock(slowMutex);
    int& count = slowByAddress[address_];
    admitted_ = count < MAX_SLOW_PER_ADDRESS;
    if (admitted_) count++;
  }
  ~SlowRead() {
    std::lock_guard<std::mutex> lock(slowMutex);
    auto found = slowByAddress.find(address_);
    if (admitted_) found->second--;
    if (found->second == 0) slowByAddress.erase(found);
  }
  SlowRead(const SlowRead&) = delete;
  SlowRead& operator=(const SlowRead&) = delete;
  bool admitted() const { return admitted_; }

 private:
  std::string address_;
  bool admitted_;
};

// Waits for room to send until the pace's deadline, for at most limitMs.
int pollWritable(struct pollfd* ready, long long limitMs) {
  for (;;) {
    long long left = std::chrono::duration_cast<std::chrono::milliseconds>(
                         sendDeadline - std::chrono::steady_clock::now())
                         .count();
    int wait = static_cast<int>(std::max(0LL, std::min(left, limitMs)));
    int result = poll(ready, 1, wait);
    if (result < 0 && errno == EINTR) continue;
    return result;
  }
}

// A client that takes no bytes for the send timeout, or falls behind the pace, has stopped
// reading; its response is abandoned. So is that of a slow reader whose address already keeps
// as many threads waiting as it may.
bool waitUntilWritable(int fd) {
  struct pollfd ready = {fd, POLLOUT, 0};
  int result = pollWritable(&ready, SLOW_AFTER_MS);
  if (result == 0) {
    SlowRead slow(fd);
    if (!slow.admitted()) {
      logMsg(LOG_INFO, "Abandoned an answer: its client keeps %d other slow reads waiting",
             MAX_SLOW_PER_ADDRESS);
      errno = ETIMEDOUT;
      return false;
    }
    result = pollWritable(&ready, SEND_TIMEOUT_MS - SLOW_AFTER_MS);
  }
  if (result == 0) errno = ETIMEDOUT;
  return result > 0;
}

// The current time as an HTTP date, with English names whatever the locale.
std::string httpDate() {
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t now = getTime();
  struct tm utc;
  gmtime_r(&now, &utc);
  std::string out;
  appendf(out, "%s, %02d %s %04d %02d:%02d:%02d +0000", days[utc.tm_wday], utc.tm_mday,
          months[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return out;
}

}  // namespace

std::string clientTextPrefix(const char* text) {
  const size_t shown = 64;
  std::string out = nullText(text);
  if (out.size() > shown) {
    out.resize(shown);
    out += "...";
  }
  return out;
}

void clearWriteFailed() {
  writeFailed = false;
  sendDeadline = std::chrono::steady_clock::time_point();
  heldHead.clear();
}

int isWriteFailed() { return writeFailed ? 1 : 0; }

void writeResponseCode(int, int code, const char* msg) {
  appendf(heldHead, "HTTP/1.0 %d %s\r\n", code, nullText(msg));
}

void writeHeader(int, const char* name, const char* value) {
  appendf(heldHead, "%s: %s\r\n", nullText(name), nullText(value));
}

void writeMimeType(int fd, const char* type) { writeHeader(fd, "Content-Type", type); }

void writeCommonHeaders(int fd) {
  writeHeader(fd, "Server", "KavrinOS " KAVRIN_VERSION " Web Server");
  writeHeader(fd, "Date", httpDate().c_str());
  writeHeader(fd, "Connection", "Close");
  // No answer is read as another type than it names, shown inside another site's frame, or
  // lets a page load anything from elsewhere; the pages carry no inline scripts or styles.
  writeHeader(fd, "X-Content-Type-Options", "nosniff");
  writeHeader(fd, "X-Frame-Options", "DENY");
  writeHeader(fd, "Content-Security-Policy",
              "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'");
}

void writeEndOfHeaders(int fd) {
  heldHead += "\r\n";
  flushHead(fd);
}

void writeHeaders(int fd, HttpResponse response, const char* typeOrLocation, int endHeaders) {
  writeResponseCode(fd, response.code, response.msg);
  if (typeOrLocation && response.code == HTTP_OK.code) {
    writeMimeType(fd, typeOrLocation);
  } else if (typeOrLocation && response.code == HTTP_SEE_OTHER.code) {
    logMsg(LOG_INFO, "Redirect Location: %s", typeOrLocation);
    writeHeader(fd, "Location", typeOrLocation);
  }
  writeCommonHeaders(fd);
  if (endHeaders) writeEndOfHeaders(fd);
}

void writeHeadersOk(int fd, const char* type, int endHeaders) {
  writeHeaders(fd, HTTP_OK, type, endHeaders);
}

int writeHeadersSeeOther(int fd, const Request* request, const char* target, int endHeaders) {
  const char* host = getValueForName("Host", request->headers, nullptr);
  if (!host) {
    writeHeadersBadRequest(fd, "redirect without a Host header");
    return 0;
  }
  std::string location;
  appendf(location, "http://%s%s", host, nullText(target));
  if (strlen("Location: \r\n") + location.size() >= MAX_HEADER_LINE) {
    writeHeadersBadRequest(fd, "Host header too long for a redirect");
    return 0;
  }
  writeHeaders(fd, HTTP_SEE_OTHER, location.c_str(), endHeaders);
  return 1;
}

void writeHeadersBadRequest(int fd, const char* detail) {
  logMsg(LOG_ERR, "%s: %s", "Bad Request", nullText(detail));
  writeHeaders(fd, HTTP_BAD_REQUEST, nullptr, 1);
}

void writeHeadersNotFound(int fd, const char* detail) {
  logMsg(LOG_ERR, "%s: %s", "Not Found", nullText(detail));
  writeHeaders(fd, HTTP_NOT_FOUND, nullptr, 1);
}

void writeHeadersForbidden(int fd, const char* detail) {
  logMsg(LOG_ERR, "%s: %s", "Forbidden", nullText(detail));
  writeHeaders(fd, HTTP_FORBIDDEN, nullptr, 1);
}

void writeHeadersNotAllowed(int fd, const char* method) {
  logMsg(LOG_ERR, "%s: %s", "Method not allowed", clientTextPrefix(method).c_str());
  writeHeaders(fd, HTTP_NOT_ALLOWED, nullptr, 0);
}

// The message of an error answer, cut to its start (with "...") because it names parameters as
// the client sent them; logged as it is returned.
__attribute__((format(printf, 1, 0))) static std::string loggedError(const char* format,
                                                                     va_list args) {
  char message[MAX_ERROR_MESSAGE + 1];
  int length = vsnprintf(message, sizeof message, format, args);
  std::string text = message;
  if (length > MAX_ERROR_MESSAGE) text += "...";
  logMsg(LOG_ERR, "%s", text.c_str());
  return text;
}

void writeHeadersServerError(int fd, const char* format, ...) {
  va_list args;
  va_start(args, format);
  loggedError(format, args);
  va_end(args);
  writeHeaders(fd, HTTP_SERVER_ERROR, nullptr, 1);
}

void writeTextAnswer(int fd, HttpResponse response, const std::string& message) {
  writeResponseCode(fd, response.code, response.msg);
  writeMimeType(fd, "text/plain");
  writeCommonHeaders(fd);
  // Every refusal for load is brief: the client may ask again a second later.
  if (response.code == HTTP_BUSY.code) writeHeader(fd, "Retry-After", "1");
  writeEndOfHeaders(fd);
  writeText(fd, message.c_str());
  writeText(fd, "\n");
}

void writeHeadersBadParam(int fd, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string message = loggedError(format, args);
  va_end(args);
  writeTextAnswer(fd, HTTP_BAD_REQUEST, message);
}

void writeHeadersBusy(int fd, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string message = loggedError(format, args);
  va_end(args);
  writeTextAnswer(fd, HTTP_BUSY, message);
}

namespace {

int sendAll(int fd, const char* data, int length) {
  if (writeFailed) return -1;
  if (sendDeadline == std::chrono::steady_clock::time_point()) {
    sendDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(SEND_TIMEOUT_MS);
  }
  int sent = 0;
  while (sent < length) {
    ssize_t result = send(fd, data + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (result < 0 && errno == EINTR) continue;
    if (result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitUntilWritable(fd)) continue;
    if (result <= 0) {
      int err = errno;
      logMsg(LOG_DEBUG, "send() returned %d, %s", static_cast<int>(result), strerror(err));
      writeFailed = true;
      return -1;
    }
    sent += static_cast<int>(result);
    sendDeadline += std::chrono::microseconds(result * 1000000LL / MIN_SEND_RATE);
  }
  return sent;
}

}  // namespace

void flushHead(int fd) {
  if (heldHead.empty()) return;
  std::string head;
  head.swap(heldHead);
  sendAll(fd, head.data(), static_cast<int>(head.size()));
}

int writeData(int fd, const char* data, int length) {
  flushHead(fd);
  return sendAll(fd, data, length);
}

// Connections are non-blocking, so a client that stops reading meets the same pace and
// deadline as writeData gives every answer.
int writeFileData(int fd, int file, size_t length) {
  flushHead(fd);
  if (writeFailed) return -1;
  if (sendDeadline == std::chrono::steady_clock::time_point()) {
    sendDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(SEND_TIMEOUT_MS);
  }
  off_t offset = 0;
  while (static_cast<size_t>(offset) < length) {
    ssize_t result = sendfile(fd, file, &offset, length - static_cast<size_t>(offset));
    if (result < 0 && errno == EINTR) continue;
    if (result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitUntilWritable(fd)) continue;
    if (result <= 0) {
      int err = errno;
      logMsg(LOG_DEBUG, "sendfile() returned %d, %s", static_cast<int>(result), strerror(err));
      writeFailed = true;
      break;
    }
    sendDeadline += std::chrono::microseconds(result * 1000000LL / MIN_SEND_RATE);
  }
  return writeFailed ? -1 : static_cast<int>(offset);
}

void writeText(int fd, const char* text) {
  if (text) writeData(fd, text, static_cast<int>(strlen(text)));
}

void writeChunk(int fd, std::string& pending, size_t atLeast) {
  if (pending.empty() || pending.size() < atLeast) return;
  sendText(fd, pending);
  pending.clear();
}

void writeDataToJson(int fd, const Data* data) {
  std::string out = "[";
  for (const Data* row = data; row; row = row->next) {
    if (row != data) out += ",";
    appendSingleData(out, row);
  }
  out += "]";
  sendText(fd, out);
}

void writeSingleDataToJson(int fd, const Data* data) {
  std::string out;
  appendSingleData(out, data);
  sendText(fd, out);
}

void writeTextArrayToJson(int fd, const char* key, char* const* values) {
  std::string out;
  if (key) {
    out += "\"";
    appendJsonText(out, key);
    out += "\" : ";
  }
  out += "[";
  for (char* const* value = values; value && *value; value++) {
    if (value != values) out += ",";
    out += "\"";
    appendJsonText(out, *value);
    out += "\"";
  }
  out += "]";
  sendText(fd, out);
}

void appendJsonTextPair(std::string& out, const char* key, const char* value) {
  out += "\"";
  appendJsonText(out, key);
  out += "\" : \"";
  appendJsonText(out, value);
  out += "\"";
}

void appendJsonNumPair(std::string& out, const char* key, const char* digits) {
  out += "\"";
  appendJsonText(out, key);
  out += "\" : ";
  out += digits;
}

void writeTextValueToJson(int fd, const char* key, const char* value) {
  std::string out;
  appendJsonTextPair(out, key, value);
  sendText(fd, out);
}

void writeNumValueToJson(int fd, const char* key, uint64_t value) {
  std::string out;
  appendJsonNumPair(out, key, value);
  sendText(fd, out);
}

static void appendJsonTextOrNull(std::string& out, const char* key, const char* value) {
  if (value) {
    appendJsonTextPair(out, key, value);
  } else {
    appendJsonNumPair(out, key, "null");
  }
}

void appendFilterJson(std::string& out, const Filter* filter, int withExpr) {
  out += "{";
  appendJsonNumPair(out, "id", filter->id);
  out += ", ";
  if (withExpr) {
    appendJsonTextOrNull(out, "name", filter->name);
    out += ", ";
    appendJsonTextOrNull(out, "desc", filter->desc);
    out += ", ";
    appendJsonTextOrNull(out, "expr", filter->expr);
    out += ", ";
    appendJsonTextOrNull(out, "host", filter->host);
  } else {
    appendJsonTextPair(out, "name", filter->name);
    out += ", ";
    appendJsonTextPair(out, "desc", filter->desc);
    // Another host's filter says whose it is; this computer's carry no host.
    if (filter->host) {
      out += ", ";
      appendJsonTextPair(out, "host", filter->host);
    }
  }
  out += "}";
}

void appendSyncData(std::string& out, const Data* data) {
  appendInteger(out, data->ts);
  out += ",";
  appendInteger(out, data->dr);
  out += ",";
  appendInteger(out, data->vl);
  out += ",";
  appendInteger(out, data->fl);
  out += "\r\n";
}

void writeSyncData(int fd, const Data* data) {
  std::string line;
  appendSyncData(line, data);
  sendText(fd, line);
}

void appendFilterData(std::string& out, const Filter* filter) {
  appendf(out, "filter:%d,%s,%s,%s\r\n", filter->id, nullText(filter->name), nullText(filter->desc),
          nullText(filter->expr));
}

void writeFilterData(int fd, const Filter* filter) {
  std::string line;
  appendFilterData(line, filter);
  sendText(fd, line);
}
