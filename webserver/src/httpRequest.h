// Turns the text of one HTTP request into a Request: method, path, query parameters and headers.
#pragma once
#include <memory>

#include "shared/src/common.h"
#include "shared/src/nameValuePair.h"

struct Request {
  char* method;            // first word of the request line, never null
  char* path;              // second word up to its first question mark, not unescaped; never null
  NameValuePair* params;   // query parameters in order, values unescaped
  NameValuePair* headers;  // header lines in order, as received
};

// Splits the text in place (the caller must not use it afterwards); never fails.
Request* parseRequest(char* text);
// A heap copy with the few escapes the browser pages use decoded; the caller frees it.
char* unescapeValue(const char* text);
void logRequest(const Request* request);
void freeRequest(Request* request);
using RequestPtr = std::unique_ptr<Request, FreeWith<freeRequest>>;
