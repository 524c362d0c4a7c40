#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "shared/src/captureState.h"
#include "shared/src/db.h"
#include "tests/support/testDb.h"

namespace {

// "adapter backend packets drops updated" per record, then " filter:backend" for each of its
// filters, joined by "; ".
std::string describe(const CaptureState* list) {
  std::string text;
  for (const CaptureState* s = list; s; s = s->next) {
    if (!text.empty()) text += "; ";
    text += std::string(s->adapter) + " " + s->backend + " " + std::to_string(s->packets) + " " +
            std::to_string(s->drops) + " " + std::to_string(s->updated);
    for (const CaptureFilterState* f = s->filters; f; f = f->next)
      text += " " + std::to_string(f->filter) + ":" + f->backend;
  }
  return text;
}

class CaptureStateTest : public testing::Test {
 protected:
  void SetUp() override { openDb(); }
  void TearDown() override { closeDb(); }
  TestDb fixture;
};

TEST_F(CaptureStateTest, BeforeTheCaptureMadeTheTableThereIsNothingAndNothingRuns) {
  EXPECT_EQ(nullptr, readCaptureState());
  EXPECT_EQ(0, captureIsRunning(1000));
  ASSERT_EQ(1, setupCaptureState());
  EXPECT_EQ(nullptr, readCaptureState());
  EXPECT_EQ(0, captureIsRunning(1000));
  ASSERT_EQ(1, setupCaptureState());  // a second start finds the table there
}

TEST_F(CaptureStateTest, EachWriteReplacesTheRowsWholeAndUnknownCountsReadAsMinusOne) {
  ASSERT_EQ(1, setupCaptureState());
  CaptureState* first = allocCaptureState("wlan0", "ring", 1200, 3, 500);
  appendCaptureFilter(first, 1, "ring");
  appendCaptureState(&first, allocCaptureState("eth0", "kernel", -1, -1, 500));
  // Written out of id order: the reader gives each adapter's filters by id.
  appendCaptureFilter(first->next, 9, "ring");
  appendCaptureFilter(first->next, 1, "kernel");
  CaptureStateList written(first);
  ASSERT_EQ(1, writeCaptureState(written.get()));
  EXPECT_EQ("-1", fixture.scalar("SELECT IFNULL(packets, -1) FROM captureState "
                                 "WHERE adapter='eth0' AND drops IS NULL"));
  EXPECT_EQ("eth0 kernel -1 -1 500 1:kernel 9:ring; wlan0 ring 1200 3 500 1:ring",
            describe(CaptureStateList(readCaptureState()).get()));

  // wlan0 went away and eth0 moved to the ring: no row of the old set is left.
  CaptureStateList second(allocCaptureState("eth0", "ring", 0, 0, 503));
  appendCaptureFilter(second.get(), 2, "ring");
  ASSERT_EQ(1, writeCaptureState(second.get()));
  EXPECT_EQ("eth0 ring 0 0 503 2:ring", describe(CaptureStateList(readCaptureState()).get()));
  ASSERT_EQ(1, writeCaptureState(nullptr));
  EXPECT_EQ(nullptr, readCaptureState());
  EXPECT_EQ("0", fixture.scalar("SELECT COUNT(*) FROM captureFilterState"));
}

// A capture of before the filters were told kept only the adapters' table.
TEST_F(CaptureStateTest, AnOlderCapturesRowsListNoFilters) {
  ASSERT_EQ(1, fixture.exec("CREATE TABLE captureState (adapter TEXT PRIMARY KEY, backend TEXT "
                            "NOT NULL, packets INTEGER, drops INTEGER, updated INTEGER NOT NULL);"
                            "INSERT INTO captureState VALUES ('eth0', 'kernel', NULL, 0, 700)"));
  EXPECT_EQ("eth0 kernel -1 0 700", describe(CaptureStateList(readCaptureState()).get()));
  // The next capture adds the filters' table beside the old one.
  ASSERT_EQ(1, setupCaptureState());
  EXPECT_EQ("0", fixture.scalar("SELECT COUNT(*) FROM captureFilterState"));
}

TEST_F(CaptureStateTest, RunningMeansARowFromTheLastFiveSeconds) {
  ASSERT_EQ(1, setupCaptureState());
  CaptureState* list = allocCaptureState("eth0", "kernel", -1, -1, 990);
  appendCaptureState(&list, allocCaptureState("eth1", "kernel", -1, -1, 1000));
  CaptureStateList rows(list);
  ASSERT_EQ(1, writeCaptureState(rows.get()));
  static const struct {
    int now;
    int running;
  } cases[] = {{1000, 1}, {1005, 1}, {1006, 0}, {2000, 0}};
  for (const auto& c : cases) EXPECT_EQ(c.running, captureIsRunning(c.now)) << c.now;
}

}  // namespace
