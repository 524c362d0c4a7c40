// scripts/run-foreground with the real web server and a stand-in capture: the address is told
// only by the web server that listens, and either program ending stops the other and fails the
// run, naming the one that ended.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/krdb/processRun.h"
#include "tests/support/testDb.h"
#include "tests/support/testPort.h"

namespace {

// A capture that runs until stopped, or that ends with its status once the web server answers.
std::string standInCapture(const std::string& dir, const std::string& body) {
  std::string path = dir + "/KavrinCapture";
  std::ofstream(path) << "#!/bin/bash\n" << body;
  chmod(path.c_str(), 0755);
  return path;
}

std::vector<std::string> sortedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

class RunForegroundTest : public testing::Test {
 protected:
  void SetUp() override {
    // A web folder with everything the pages need, so the server has nothing to warn of.
    web = db.dir() + "/web/";
    mkdir(web.c_str(), 0755);
    mkdir((web + "lib").c_str(), 0755);
    for (const char* file : {"lib/uPlot.iife.min.js", "lib/uPlot.min.css"}) {
      std::ofstream(web + file) << "x";
    }
    ASSERT_TRUE(
        db.exec("DELETE FROM config WHERE key IN ('web.port', 'web.dir', 'cap.logpath');"
                "INSERT INTO config (key, value) VALUES ('web.port', " +
                std::to_string(port) + "), ('web.dir', '" + web + "'), ('cap.logpath', '" +
                db.dir() + "/kavrin.log')"));
  }
  ProcessResult run(const std::string& capture) {
    return runProgram(KAVRIN_RUN_FOREGROUND, {capture, KAVRIN_WEB_BIN}, "", 30);
  }
  TestDb db;
  int port = freeLoopbackPort();
  std::string web;
};

TEST_F(RunForegroundTest, AWebServerThatCannotListenStopsTheCaptureAndIsNeverAnnounced) {
  // Another program holds the port.
  int other = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(other, reinterpret_cast<sockaddr*>(&address), sizeof address));
  ASSERT_EQ(0, listen(other, 1));
  ProcessResult r = run(standInCapture(db.dir(), "exec sleep 60\n"));
  close(other);
  EXPECT_EQ("KavrinWeb ended with status 1; stopping KavrinCapture.\n", r.out);
  EXPECT_EQ(
      "The port " + std::to_string(port) +
          " is in use by another program; choose another with krdb setconfig web.port N, or stop that program.\r\n",
      r.err);
  EXPECT_EQ(1, r.status);
}

TEST_F(RunForegroundTest, ACaptureThatEndsStopsTheWebServerWithItsStatus) {
  std::string waitForWeb = "until exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) +
                           "; do sleep 0.05; done 2>/dev/null\n"
                           "printf 'GET / HTTP/1.0\\r\\n\\r\\n' >&3; cat <&3 >/dev/null\nexit 3\n";
  ProcessResult r = run(standInCapture(db.dir(), waitForWeb));
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  // The two programs' lines interleave as they come; each is there exactly once.
  EXPECT_EQ(sortedLines("Kavrin OS 0.8.0\n\n"
                        "Web Server running at " +
                        url +
                        ", press Ctrl-C to quit...\r\n"
                        "Kavrin OS is at " +
                        url +
                        " (Ctrl-C stops it)\n"
                        "KavrinCapture ended with status 3; stopping KavrinWeb.\n"
                        "Web Server stopped.\r\n"),
            sortedLines(r.out));
  EXPECT_EQ("", r.err);
  EXPECT_EQ(3, r.status);
}

}  // namespace
