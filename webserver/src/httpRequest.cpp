#include "webserver/src/httpRequest.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "shared/src/common.h"
#include "shared/src/log.h"

namespace {

struct EscapeChar {
  const char* sequence;
  const char* replacement;
};

// The only escapes decoded, in this order; every other percent sequence passes unchanged.
const EscapeChar escapeChars[] = {{"%27", "'"}, {"%20", " "}, {"%3C", "<"}, {"%3E", ">"}};

// Header values that carry secrets; they never reach the log in the clear.
const char* const secretHeaders[] = {"Cookie", "Set-Cookie", "Authorization"};
const char* const REDACTED = "[redacted]";

bool isSecretHeader(const char* name, size_t length) {
  for (const char* secret : secretHeaders) {
    if (strlen(secret) == length && strncasecmp(secret, name, length) == 0) return true;
  }
  return false;
}

// The request text with the values of secret header lines replaced, for the debug log.
std::string redactRequestText(const char* text) {
  std::string out;
  const char* line = text;
  while (*line) {
    size_t length = strcspn(line, "\r\n");
    const char* colon = static_cast<const char*>(memchr(line, ':', length));
    if (colon && isSecretHeader(line, colon - line)) {
      out.append(line, colon - line + 1);
      out.append(" ");
      out.append(REDACTED);
    } else {
      out.append(line, length);
    }
    line += length;
    size_t breaks = strspn(line, "\r\n");
    out.append(line, breaks);
    line += breaks;
  }
  return out;
}

void addParam(Request* request, char* piece) {
  char* equals = strchr(piece, '=');
  if (!equals) return;
  *equals = '\0';
  char* value = unescapeValue(equals + 1);
  appendNameValuePair(&request->params, makeNameValuePair(piece, value));
  free(value);
}

// The path up to its first question mark, and the parameters after it, split at ampersands
// with empty pieces skipped.
void parsePath(Request* request, const char* fullPath) {
  char* copy = copyText(fullPath);
  char* save = nullptr;
  char* path = strtok_r(copy, "?", &save);
  request->path = copyText(path ? path : copy);
  if (path) {
    char* query = strtok_r(nullptr, "", &save);
    char* pieceSave = nullptr;
    for (char* piece = query ? strtok_r(query, "&", &pieceSave) : nullptr; piece;
         piece = strtok_r(nullptr, "&", &pieceSave)) {
      addParam(request, piece);
    }
  }
  free(copy);
}

// One header line: the name is the text up to its first colon or space, the value the rest of
// the line after that one character, without leading spaces. A line without either is no header.
void addHeader(Request* request, char* line) {
  line += strspn(line, ": ");
  size_t nameLength = strcspn(line, ": ");
  if (nameLength == 0 || line[nameLength] == '\0') return;
  line[nameLength] = '\0';
  char* value = line + nameLength + 1;
  value += strspn(value, " ");
  appendNameValuePair(&request->headers, makeNameValuePair(line, value));
}

// After the request line, each line up to the blank one that ends the headers is a header on
// its own, so an empty value never takes the next line as its own.
void parseHeaders(Request* request, char* text) {
  char* line = text + strspn(text, "\r\n");
  for (bool requestLine = true;; requestLine = false) {
    size_t length = strcspn(line, "\r\n");
    if (length == 0) return;
    char* next = line + length;
    if (*next == '\r') *next++ = '\0';
    if (*next == '\n') *next++ = '\0';
    line[length] = '\0';
    if (!requestLine) addHeader(request, line);
    line = next;
  }
}

}  // namespace

Request* parseRequest(char* text) {
  if (isLogDebug()) logMsg(LOG_DEBUG, "Request: %s", redactRequestText(text).c_str());

  // Two words of the request line; a word the text does not reach stays empty.
  std::vector<char> method(strlen(text) + 1, '\0');
  std::vector<char> path(strlen(text) + 1, '\0');
  sscanf(text, "%s %s", method.data(), path.data());

  Request* request = static_cast<Request*>(calloc(1, sizeof(Request)));
  request->method = copyText(method.data());
  parsePath(request, path.data());
  parseHeaders(request, text);

  if (isLogInfo()) logRequest(request);
  return request;
}

char* unescapeValue(const char* text) {
  std::string work = text ? text : "";
  for (const EscapeChar& escape : escapeChars) {
    std::string result;
    size_t from = 0;
    for (size_t at; (at = work.find(escape.sequence, from)) != std::string::npos;) {
      result.append(work, from, at - from);
      result.append(escape.replacement);
      from = at + strlen(escape.sequence);
    }
    result.append(work, from, std::string::npos);
    work.swap(result);
  }
  return copyText(work.c_str());
}

void logRequest(const Request* request) {
  logMsg(LOG_INFO, "Parsed Request to: %s %s", nullText(request->method), nullText(request->path));
  for (const NameValuePair* p = request->params; p; p = p->next) {
    logMsg(LOG_INFO, "        %s=%s", nullText(p->name), nullText(p->value));
  }
  for (const NameValuePair* p = request->headers; p; p = p->next) {
    const char* name = nullText(p->name);
    const char* value = isSecretHeader(name, strlen(name)) ? REDACTED : nullText(p->value);
    logMsg(LOG_INFO, "        %s=%s", name, value);
  }
}

void freeRequest(Request* request) {
  if (!request) return;
  free(request->method);
  free(request->path);
  freeNameValuePairs(request->params);
  freeNameValuePairs(request->headers);
  free(request);
}
