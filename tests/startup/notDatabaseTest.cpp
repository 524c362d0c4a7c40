#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/krdb/processRun.h"
#include "tests/support/testDb.h"

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The programs that log to a file write to the default log when it can be opened, and to the
// console otherwise; the message is looked for in both.
const std::string defaultLog = std::string(KAVRIN_DATA_DIR) + "/kavrin.log";

TEST(NotDatabaseTest, EveryProgramEndsWithOneMessageAndStatusOne) {
  TempDir dir;
  std::string random;
  for (int i = 0; i < 4096; i++) random += static_cast<char>((i * 7919 + 13) % 251);
  const struct {
    const char* name;
    std::string bytes;
  } files[] = {
      {"empty.db", ""},
      {"random.db", random},
  };
  // A real database of something else: tables, but no config.
  TestDb other;
  ASSERT_EQ(1, other.exec("DROP TABLE config"));

  const char* programs[] = {KAVRIN_CAPTURE_BIN,
                            KAVRIN_CAPTURE_SERVICE_BIN,
                            KAVRIN_WEB_BIN,
                            KAVRIN_WEB_SERVICE_BIN,
                            KRCLIENT_BIN,
                            KRSYNC_BIN,
                            KRDB_BIN};
  std::vector<std::string> paths;
  for (const auto& f : files) {
    paths.push_back(dir.path() + "/" + f.name);
    writeFile(paths.back(), f.bytes);
  }
  paths.push_back(other.path());

  for (const std::string& path : paths) {
    setenv("KAVRIN_DB", path.c_str(), 1);
    for (const char* program : programs) {
      size_t logBefore = readFile(defaultLog).size();
      ProcessResult r = runProgram(program, {}, "", 20);
      std::string console = r.out + r.err;
      std::string logged = readFile(defaultLog).substr(logBefore);
      std::string expected = "The file " + path + " is not a Kavrin OS database.\r\n";
      EXPECT_EQ(1, r.status) << program << " on " << path;
      // Once in each place it went to: the log, the console, or both for a console program.
      for (const std::string& said : {console, logged}) {
        EXPECT_EQ(said.find("is not a Kavrin OS database"),
                  said.rfind("is not a Kavrin OS database"))
            << program << " said: " << said;
      }
      EXPECT_NE(std::string::npos, (console + logged).find(expected))
          << program << " said: " << console << logged;
      if (program == std::string(KAVRIN_WEB_BIN) || program == std::string(KAVRIN_CAPTURE_BIN)) {
        EXPECT_NE(std::string::npos, r.err.find(expected)) << program << " said: " << r.err;
      }
    }
  }
}

}  // namespace
