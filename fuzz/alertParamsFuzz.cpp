// Any bytes as the bound and, after the first line feed, the periods of an alert created through
// the alert endpoint, then listed and read back as the alert store keeps it; the answers go to a
// socket whose other end a thread keeps draining.
#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzzDb.h"
#include "shared/src/db.h"
#include "shared/src/nameValuePair.h"
#include "webserver/src/handleAlert.h"
#include "webserver/src/http.h"
#include "webserver/src/httpRequest.h"

namespace {

int answerFd = -1;
sqlite3* checker = nullptr;

int alertCount() {
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(checker, "SELECT count(*) FROM alert", -1, &stmt, nullptr);
  int count = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int(stmt, 0) : -1;
  sqlite3_finalize(stmt);
  return count;
}

void callAlert(const char* const (*params)[2], int count) {
  Request request{};
  request.method = const_cast<char*>("GET");
  request.path = const_cast<char*>("/alert");
  for (int i = 0; i < count; i++) {
    appendNameValuePair(&request.params, makeNameValuePair(params[i][0], params[i][1]));
  }
  // The web server opens the database for each request and closes it afterwards.
  openDb();
  processAlertRequest(answerFd, &request, 1);
  closeDb();
  freeNameValuePairs(request.params);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  checker = connectFuzzDb(makeFuzzDb());
  answerFd = openDrainedSocket();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4095) return 0;
  std::string input(reinterpret_cast<const char*>(data), size);
  input = input.substr(0, input.find('\0'));
  size_t split = input.find('\n');
  std::string bound = input.substr(0, split);
  std::string periods = split == std::string::npos ? "[]" : input.substr(split + 1);
  const char* const create[][2] = {{"action", "create"},
                                   {"name", "fuzz"},
                                   {"active", "1"},
                                   {"filter", "1"},
                                   {"amount", "1000"},
                                   {"bound", bound.c_str()},
                                   {"periods", periods.c_str()}};
  const char* const list[][2] = {{"action", "list"}};
  const char* const status[][2] = {{"action", "status"}};
  callAlert(create, 7);
  if (alertCount() > 1) abort();
  callAlert(list, 1);
  callAlert(status, 1);
  sqlite3_exec(checker, "DELETE FROM alert; DELETE FROM interval; DELETE FROM alert_interval;",
               nullptr, nullptr, nullptr);
  return 0;
}
