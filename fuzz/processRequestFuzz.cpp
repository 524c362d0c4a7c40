// Any request text through the router and every handler, over a small fixture database and web
// folder; the answer goes to a socket whose other end a thread keeps draining.
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/fuzzDb.h"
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

// A day of samples for the standard filters.
void addSamples(const std::string& dir) {
  sqlite3* db = connectFuzzDb(dir);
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

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string dir = makeFuzzDb();
  addSamples(dir);
  makeWebRoot(dir + "/web");
  setWebRoot((dir + "/web").c_str());
  answerFd = openDrainedSocket();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The receiver never hands over more than 4095 bytes.
  if (size > 4095) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  processRequest(answerFd, text.data(), 1);
  return 0;
}
