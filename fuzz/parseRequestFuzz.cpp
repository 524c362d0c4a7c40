// Any bytes as a request text: the parser must neither crash nor read past the text, and must
// always give a method and a path.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shared/src/log.h"
#include "webserver/src/httpRequest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  setLogLevel(LOG_ERR + 1);
  std::string text(reinterpret_cast<const char*>(data), size);
  Request* request = parseRequest(text.data());
  if (!request->method || !request->path) abort();
  for (const NameValuePair* p = request->params; p; p = p->next) {
    if (!p->name || !p->value) abort();
  }
  for (const NameValuePair* p = request->headers; p; p = p->next) {
    if (!p->name || !p->value) abort();
  }
  freeRequest(request);
  std::string value(reinterpret_cast<const char*>(data), size);
  free(unescapeValue(value.c_str()));
  return 0;
}
