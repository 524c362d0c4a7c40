#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "shared/src/configStore.h"
#include "shared/src/db.h"
#include "shared/src/log.h"
#include "shared/src/logSettings.h"
#include "tests/support/testDb.h"

namespace {

const std::string defaultLog = std::string(KAVRIN_DATA_DIR) + "/kavrin.log";

TEST(LogSettingsTest, PathIsTheDefaultUntilTheDatabaseNamesOne) {
  TestDb fixture;
  EXPECT_EQ(defaultLog, getLogPath());
  openDb();
  readLogSettings();
  EXPECT_EQ(defaultLog, getLogPath());  // the new database sets none
  setConfigTextValue("cap.logpath", (fixture.dir() + "/other.log").c_str());
  readLogSettings();
  EXPECT_EQ(fixture.dir() + "/other.log", getLogPath());
  // A path longer than a path buffer keeps the default file.
  setConfigTextValue("cap.logpath", ("/" + std::string(300, 'l')).c_str());
  readLogSettings();
  EXPECT_EQ(defaultLog, getLogPath());
  closeDb();
}

// Read once: what changes in the database later, or a database closed since, leaves the file
// and its size limit as they were read.
TEST(LogSettingsTest, ReadOnceTheyNeedNoDatabase) {
  TestDb fixture;
  const std::string log = fixture.dir() + "/fixed.log";
  ASSERT_EQ(1, fixture.exec("INSERT INTO config VALUES ('cap.logpath', '" + log +
                            "'), ('cap.log_max_bytes', 4096)"));
  openDb();
  readLogSettings();
  setConfigTextValue("cap.logpath", (fixture.dir() + "/changed.log").c_str());
  setConfigIntValue("cap.log_max_bytes", 100000);
  closeDb();
  setLogToFile(1);
  for (int i = 0; i < 200; i++) logMsg(LOG_ERR, "line %03d of the size test", i);
  setLogToFile(0);
  setLogPath(nullptr);
  setLogMaxBytes(0);
  EXPECT_LE(wholeFile(log).size(), 4096u);
  EXPECT_GT(wholeFile(log + ".1").size(), 4000u);
  EXPECT_NE(0, access((fixture.dir() + "/changed.log").c_str(), F_OK));
}

TEST(LogSettingsTest, AReadThatCannotPrepareEndsTheProgram) {
  TestDb fixture;
  openDb();
  ASSERT_EQ(1, fixture.exec("DROP TABLE config"));
  ASSERT_EQ(1, executeSql("SELECT COUNT(*) FROM data", nullptr));  // sees the new schema
  // Its own failure is logged through the default file.
  EXPECT_EXIT(
      {
        setLogToFile(1);
        readLogSettings();
      },
      testing::ExitedWithCode(1), "");
  closeDb();
}

}  // namespace
