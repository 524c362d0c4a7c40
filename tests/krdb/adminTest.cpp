// The service runner: a program is started by its absolute path with a fixed argument list
// and awaited; one that cannot be started, or ends with a status other than 0, is reported and
// answers 0.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "krdb/src/admin.h"
#include "tests/support/testDb.h"

TEST(AdminTest, RunCmdWaitsForTheProgramAndPassesItsArgumentsUnchanged) {
  TempDir dir;
  std::string marker = dir.path() + "/done; rm -rf x";
  const char* const argv[] = {"/usr/bin/touch", marker.c_str(), nullptr};
  EXPECT_EQ(1, runCmd(argv));
  // Awaited: the file exists as soon as runCmd returns, named exactly as passed.
  EXPECT_TRUE(std::ifstream(marker).good());
}

TEST(AdminTest, RunCmdFailsWhenTheProgramEndsWithAStatusOtherThanZero) {
  const char* const argv[] = {"/bin/false", "stop", nullptr};
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, runCmd(argv));
  EXPECT_EQ("Error, the command failed: /bin/false stop\n", testing::internal::GetCapturedStdout());
}

TEST(AdminTest, RunCmdReportsAProgramThatCannotBeStarted) {
  const char* const argv[] = {"/nonexistent/systemctl", "stop", "KavrinWebService", nullptr};
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, runCmd(argv));
  EXPECT_EQ("Error, failed to execute command: /nonexistent/systemctl stop KavrinWebService\n",
            testing::internal::GetCapturedStdout());
}

TEST(AdminTest, RunCmdNeverSearchesThePath) {
  const char* const argv[] = {"true", nullptr};
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, runCmd(argv));
  EXPECT_EQ("Error, failed to execute command: true\n", testing::internal::GetCapturedStdout());
}
