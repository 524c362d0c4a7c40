/*
 * Checks the paths the programs work with, the text logged for system error codes and the stop
 * flag set by a signal. The path functions fill a buffer of PATH_BUF_SIZE given by the caller, and
 * their limits are tested with texts at or beyond the longest that fits. An overlong database path
 * is refused, while an overlong web folder is replaced by the built-in one.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "shared/src/log.h"
#include "shared/src/platform.h"

namespace {

TEST(PlatformTest, DatabasePathComesFromTheEnvironmentOrTheDataFolder) {
  char path[PATH_BUF_SIZE];
  setenv("KAVRIN_DB", "/some/where/else.db", 1);
  EXPECT_EQ(1, getDbPath(path));
  EXPECT_STREQ("/some/where/else.db", path);
  unsetenv("KAVRIN_DB");
  EXPECT_EQ(1, getDbPath(path));
  EXPECT_EQ(std::string(KAVRIN_DATA_DIR) + "/kavrin.db", path);

  // The slash and MAX_PATH_LEN - 1 letters make exactly the longest path accepted; one more letter
  // is refused with 0.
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
  char path[PATH_BUF_SIZE];
  getWebRootPath(nullptr, path);
  EXPECT_EQ(std::string(KAVRIN_WEB_DIR) + "/", path);
  getWebRootPath("/srv/kavrin", path);
  EXPECT_STREQ("/srv/kavrin/", path);
  getWebRootPath("/srv/kavrin/", path);
  EXPECT_STREQ("/srv/kavrin/", path);
  testing::internal::CaptureStderr();
  getWebRootPath(("/" + std::string(300, 'w')).c_str(), path);
  // The limit is 254 here, one less than for the database path, to leave room for the slash that
  // is added.
  EXPECT_EQ("The db config value web.dir is longer than 254 characters, using " +
                std::string(KAVRIN_WEB_DIR) + "/ instead\r\n",
            testing::internal::GetCapturedStderr());
  EXPECT_EQ(std::string(KAVRIN_WEB_DIR) + "/", path);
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
  // raise returns after the handler has run; without installStopHandlers, SIGTERM would end the
  // test program here.
  raise(SIGTERM);
  EXPECT_EQ(1, isStopRequested());
}

}  // namespace
