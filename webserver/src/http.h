// The web server's response writers: status lines, headers, JSON fragments and the lines of the
// sync format, written straight to a connection's socket. Every handler writes through them.
#pragma once
#include <charconv>
#include <cstdint>
#include <string>
#include <type_traits>

#include "shared/src/data.h"
#include "shared/src/filter.h"
#include "webserver/src/httpRequest.h"

struct HttpResponse {
  int code;
  const char* msg;
};

extern const HttpResponse HTTP_OK;
extern const HttpResponse HTTP_SEE_OTHER;
extern const HttpResponse HTTP_BAD_REQUEST;
extern const HttpResponse HTTP_NOT_FOUND;
extern const HttpResponse HTTP_FORBIDDEN;
extern const HttpResponse HTTP_NOT_ALLOWED;
extern const HttpResponse HTTP_SERVER_ERROR;
extern const HttpResponse HTTP_BUSY;
extern const HttpResponse HTTP_REQUEST_TIMEOUT;
extern const HttpResponse HTTP_TOO_LARGE;

#define MIME_JSON "application/json"

// The router's entry (router.cpp): parses, checks the method, routes and answers one request;
// the text is changed in place.
void processRequest(int fd, char* requestText, int allowAdmin);

// Once a send on this thread has failed (the client left or stopped reading), every later
// write of the same response is skipped; processRequest clears the mark for each request.
void clearWriteFailed();
int isWriteFailed();

void writeResponseCode(int fd, int code, const char* msg);
void writeHeader(int fd, const char* name, const char* value);
void writeMimeType(int fd, const char* type);
void writeCommonHeaders(int fd);
void writeEndOfHeaders(int fd);
void writeHeaders(int fd, HttpResponse response, const char* typeOrLocation, int endHeaders);
void writeHeadersOk(int fd, const char* type, int endHeaders);
// A redirect needs the request's Host header: without one, or with one too long for the
// Location line, the answer is 400 and the result 0; 1 when the redirect head was written.
int writeHeadersSeeOther(int fd, const Request* request, const char* target, int endHeaders);
void writeHeadersBadRequest(int fd, const char* detail);
void writeHeadersNotFound(int fd, const char* detail);
void writeHeadersForbidden(int fd, const char* detail);
void writeHeadersNotAllowed(int fd, const char* method);
void writeHeadersServerError(int fd, const char* format, ...) __attribute__((format(printf, 2, 3)));
// A request whose parameters are missing or wrong: 400 with the logged message as a text body.
void writeHeadersBadParam(int fd, const char* format, ...) __attribute__((format(printf, 2, 3)));
// A change that another program's write lock kept out: 503 with the logged message as a text body.
void writeHeadersBusy(int fd, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The whole answer: the status, the common headers and the message as a text body.
void writeTextAnswer(int fd, HttpResponse response, const std::string& message);

// At most a short prefix of a text a client sent, marked when cut, for log messages.
std::string clientTextPrefix(const char* text);

// The status line and headers are held and sent in one piece: at the end of the headers, before
// the first byte of a body, or when flushHead is called (the router does after every request).
void flushHead(int fd);
// Sends all the bytes; the length sent, or -1 when the send failed or an earlier one had.
int writeData(int fd, const char* data, int length);
void writeText(int fd, const char* text);
// Sends length bytes of an open file from its start; the length sent, or -1 as writeData.
int writeFileData(int fd, int file, size_t length);
// Sends the pending text and empties it once it holds at least atLeast bytes (0: whatever it
// holds), so a long answer leaves in chunks instead of being formed whole in memory.
void writeChunk(int fd, std::string& pending, size_t atLeast);
void writeDataToJson(int fd, const Data* data);
void writeSingleDataToJson(int fd, const Data* data);
// values ends with a null entry; a null key writes the bare array.
void writeTextArrayToJson(int fd, const char* key, char* const* values);
void writeTextValueToJson(int fd, const char* key, const char* value);
void writeNumValueToJson(int fd, const char* key, uint64_t value);
// Members of a JSON object: the key escaped, then a text quoted and escaped (a null one as
// "(null)") or a number as its digits.
void appendJsonTextPair(std::string& out, const char* key, const char* value);
void appendJsonNumPair(std::string& out, const char* key, const char* digits);
// A sample row's members "vl", "ts", "dr" and "fl", as every JSON answer of rows writes them.
void appendDataMembers(std::string& out, const Data* data);
// The decimal digits of an integer, as printf writes them, without printf's parsing of a format:
// the rows of a long answer are written by the thousand.
template <typename Number>
requires std::is_integral_v<Number>
void appendInteger(std::string& out, Number value) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}
template <typename Number>
requires std::is_integral_v<Number>
void appendJsonNumPair(std::string& out, const char* key, Number value) {
  appendJsonNumPair(out, key, std::to_string(value).c_str());
}
// A filter record as a JSON object. The filter editor's form (withExpr) holds every field, null
// where the record has none; the pages' form names the host of another host's filter only.
void appendFilterJson(std::string& out, const Filter* filter, int withExpr);
// The two lines of the sync format, appended to a text or written on their own.
void appendSyncData(std::string& out, const Data* data);
void writeSyncData(int fd, const Data* data);
void appendFilterData(std::string& out, const Filter* filter);
void writeFilterData(int fd, const Filter* filter);
