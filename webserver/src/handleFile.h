// Answers every path that is not a named route from the web root: static files by extension,
// redirects of the start pages, and templates with their markers replaced; keeps the web root.
#pragma once
#include <cstdio>
#include <string>

#include "shared/src/nameValuePair.h"
#include "webserver/src/httpRequest.h"

struct MimeType {
  const char* fileExt;
  const char* contentType;
  int binary;
};

// Serves the request's path from the web root; subs (or null) replace the "<!--[name]-->"
// markers of the file with their values.
void processFileRequest(int fd, const Request* request, const NameValuePair* subs);
const MimeType* getMimeTypeForFile(const char* path);
// Opens a regular file at path inside the web root, or returns null (errno ENOENT when there
// is no such file).
FILE* openFile(const char* path, int binary);
void doSubs(int fd, FILE* file, const NameValuePair* subs);
// Canonicalises and keeps path as the web root; 0 when it does not exist. setupWeb calls it.
int setWebRoot(const char* path);
// Why the web folder cannot show charts, or "" when its library files are there.
std::string missingWebLibraryWarning();
