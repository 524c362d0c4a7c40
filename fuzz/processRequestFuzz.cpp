// Any request text through the router and every handler, over a small fixture database and web
// folder; the answer goes to a socket whose other end a thread keeps draining.
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "shared/src/log.h"
#include "tests/support/testDb.h"
#include "webserver/src/handleFile.h"
#include "webserver/src/http.h"

namespace {

int answerFd = -1;

void writeFile(const std::string& path, const char* content) {
  FILE* file = fopen(path.c_str(), "w");
  if (!file) abort();
  fputs(content, file);
  fclose(file);
}

// A database made by the installer step, with a day of samples for the standard filters.
void makeDatabase(const std::string& path) {
  if (!createDbFile(path)) abort();
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) abort();
  sqlite3_exec(db,
               "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<23) "
               "INSERT INTO data (ts, dr, vl, fl) SELECT 1700000000+3600*i, 3600, 1000*i+f, f "
               "FROM n, (SELECT 1 AS f UNION SELECT 2 UNION SELECT 3 UNION SELECT 4);"
               "INSERT INTO data VALUES (1700090000, 1, 5, 1);",
               nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

void makeWebRoot(const std::string& root) {
  mkdir(root.c_str(), 0755);
  mkdir((root + "/m").c_str(), 0755);
  writeFile(root + "/index.html", "<html>index</html>\r\n");
  writeFile(root + "/m/index.xml", "<page/>\n");
  writeFile(root + "/m/about.xml", "<v><!--[version]--></v>\n");
  writeFile(root + "/m/monitor.xml", "<m><!--[monitor]--></m>\n");
  writeFile(root + "/m/summary.xml", "<s><!--[summary]--></s>\n");
  writeFile(root + "/rss.xml", "<rss><!--[items]--></rss>\n");
}

void drain(int fd) {
  char buffer[65536];
  while (read(fd, buffer, sizeof buffer) > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/kavrin-fuzz.XXXXXX";
  if (!mkdtemp(pattern)) abort();
  std::string dir = pattern;
  makeDatabase(dir + "/kavrin.db");
  makeWebRoot(dir + "/web");
  setenv("KAVRIN_DB", (dir + "/kavrin.db").c_str(), 1);
  setLogToFile(0);
  setLogLevel(LOG_ERR + 1);
  setWebRoot((dir + "/web").c_str());
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) abort();
  answerFd = fds[0];
  std::thread(drain, fds[1]).detach();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The receiver never hands over more than 4095 bytes.
  if (size > 4095) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  processRequest(answerFd, text.data(), 1);
  return 0;
}
