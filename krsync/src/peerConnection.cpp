#include "krsync/src/peerConnection.h"

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <climits>

#include "shared/src/common.h"
#include "shared/src/log.h"

static int receiveTimeoutSec = SYNC_RECV_TIMEOUT_SEC;
static long long maxAnswerBytes = 256LL << 20;
static int maxSeconds = 300;
// When the current host's sync must be over (steady clock, milliseconds); 0 for no end.
static long long hostDeadlineMs = 0;

static long long steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void beginPeerLimits(long long answerBytes, int seconds) {
  maxAnswerBytes = answerBytes;
  maxSeconds = seconds;
  hostDeadlineMs = steadyMs() + seconds * 1000LL;
}

void endPeerLimits() { hostDeadlineMs = 0; }

long long peerTimeLeftMs() { return hostDeadlineMs ? hostDeadlineMs - steadyMs() : 0; }

void setReceiveTimeout(int seconds) { receiveTimeoutSec = seconds; }

int startsWith(const char* text, const char* prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

// A connected socket, or 0 with the status saying why: each address of the host in turn, IPv4
// or IPv6, until one takes the connection.
int openConnection(const char* host, int port) {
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
            maxAnswerBytes >> 20);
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
    statusMsg("Sync with host took longer than %d seconds (krsync.max_seconds)", maxSeconds);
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
  if (reader->taken >= maxAnswerBytes) {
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

int isLineEnd(const char* text) { return *text == '\0' || strcmp(text, "\r\n") == 0; }

std::string withoutLineEnd(const char* line) {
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
      if (reader->length > maxAnswerBytes) {
        answerTooLarge();
        return 0;
      }
    }
  }
  return got == 0;
}
