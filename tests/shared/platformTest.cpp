#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "shared/src/configStore.h"
#include "shared/src/db.h"
#include "shared/src/log.h"
#include "shared/src/platform.h"
#include "tests/support/testDb.h"

namespace {

TEST(PlatformTest, DatabasePathComesFromTheEnvironmentOrTheDataFolder) {
  char path[PATH_BUF_SIZE];
  setenv("KAVRIN_DB", "/some/where/else.db", 1);
  EXPECT_EQ(1, getDbPath(path));
  EXPECT_STREQ("/some/where/else.db", path);
  unsetenv("KAVRIN_DB");
  EXPECT_EQ(1, getDbPath(path));
  EXPECT_EQ(std::string(KAVRIN_DATA_DIR) + "/kavrin.db", path);

  std::string longest = "/" + std::string(MAX_PATH_LEN - 1, 'a');
  setenv("KAVRIN_DB", longest.c_str(), 1);
  EXPECT_EQ(1, getDbPath(path));
  EXPECT_EQ(longest, path);
  std::string tooLong = longest + "b";
  setenv("KAVRIN_DB", tooLong.c_str(), 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(0, getDbPath(path));
  EXPECT_EQ("The path in KAVRIN_DB is longer than 255 characters\r\n",
            testing::internal::GetCapturedStderr());
}

TEST(PlatformTest, WebRootAlwaysEndsWithASlash) {
  TestDb fixture;
  openDb();
  char path[PATH_BUF_SIZE];
  getWebRootPath(path);
  EXPECT_EQ(std::string(KAVRIN_WEB_DIR) + "/", path);
  setConfigTextValue("web.dir", "/srv/kavrin");
  getWebRootPath(path);
  EXPECT_STREQ("/srv/kavrin/", path);
  setConfigTextValue("web.dir", "/srv/kavrin/");
  getWebRootPath(path);
  EXPECT_STREQ("/srv/kavrin/", path);
  setConfigTextValue("web.dir", ("/" + std::string(300, 'w')).c_str());
  testing::internal::CaptureStderr();
  getWebRootPath(path);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::string(KAVRIN_WEB_DIR) + "/", path);
  closeDb();
}

TEST(PlatformTest, LogPathFallsBackToTheDefault) {
  TestDb fixture;
  char path[PATH_BUF_SIZE];
  getLogPath(path);
  EXPECT_EQ(std::string(KAVRIN_DATA_DIR) + "/kavrin.log", path);
  openDb();
  setConfigTextValue("cap.logpath", "/tmp/kavrin-other.log");
  getLogPath(path);
  EXPECT_STREQ("/tmp/kavrin-other.log", path);
  closeDb();
}

TEST(PlatformTest, LogPathLookupThatCannotPrepareEndsTheProgramOnce) {
  TestDb fixture;
  openDb();
  ASSERT_EQ(1, fixture.exec("DROP TABLE config"));
  ASSERT_EQ(1, executeSql("SELECT COUNT(*) FROM data", nullptr));  // sees the new schema
  // The lookup's own failure is logged through the default path, not by asking again.
  EXPECT_EXIT(
      {
        setLogToFile(1);
        logMsg(LOG_ERR, "first");
      },
      testing::ExitedWithCode(1), "");
  closeDb();
}

TEST(PlatformTest, ErrorCodesAreLoggedWithTheirText) {
  testing::internal::CaptureStderr();
  logWin32ErrMsg("Unable to open the device", 2);
  EXPECT_EQ("Unable to open the device. Code=2 Msg=No such file or directory\r\n",
            testing::internal::GetCapturedStderr());
}

TEST(PlatformTest, StopSignalOnlySetsTheFlag) {
  installStopHandlers();
  EXPECT_EQ(0, isStopRequested());
  raise(SIGTERM);
  EXPECT_EQ(1, isStopRequested());
}

}  // namespace

namespace {

// Last in this file: a fixed log path stays for the rest of the process.
TEST(PlatformTest, FixedLogPathNeedsNoDatabase) {
  TestDb fixture;
  openDb();
  setConfigTextValue("cap.logpath", "/tmp/kavrin-fixed.log");
  fixLogPath();
  setConfigTextValue("cap.logpath", "/tmp/kavrin-changed.log");
  closeDb();
  char path[PATH_BUF_SIZE];
  getLogPath(path);
  EXPECT_STREQ("/tmp/kavrin-fixed.log", path);
}

}  // namespace
