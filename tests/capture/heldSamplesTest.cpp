// The samples the capture holds while it cannot store them: summed per second and filter,
// merged into minute rows once an hour old, dropped with their filter.
#include <gtest/gtest.h>

#include <string>

#include "capture/src/heldSamples.h"

namespace {

// The held samples as "ts/dr/vl/fl" lines, oldest first.
std::string held() {
  DataOwner rows(copyHeldSamples());
  std::string text;
  for (const Data* d = rows.get(); d; d = d->next) {
    text += std::to_string(d->ts) + "/" + std::to_string(d->dr) + "/" + std::to_string(d->vl) +
            "/" + std::to_string(d->fl) + "\n";
  }
  return text;
}

class HeldSamplesTest : public testing::Test {
 protected:
  void SetUp() override { clearHeldSamples(); }
  void TearDown() override { clearHeldSamples(); }
};

TEST_F(HeldSamplesTest, SamplesOfOneSecondAndFilterAddUp) {
  holdSample(1000, 1, 500, 2);
  holdSample(1000, 1, 700, 2);
  holdSample(999, 1, 1, HELD_SEEN_FL);
  holdSample(1000, 1, 9, 1);
  EXPECT_EQ("999/1/1/-1\n1000/1/9/1\n1000/1/1200/2\n", held());
  EXPECT_EQ(3, heldSampleCount());
}

// A second that ends on a minute boundary is the last of that minute; only seconds an hour old
// or older are merged, and a minute merged in two steps stays one row per filter.
TEST_F(HeldSamplesTest, SecondsAnHourOldBecomeMinuteRows) {
  const int minute = 1800000000;  // a multiple of 60
  holdSample(minute - 59, 1, 10, 1);
  holdSample(minute, 1, 20, 1);
  holdSample(minute, 1, 1, HELD_SEEN_FL);
  holdSample(minute + 1, 1, 40, 1);
  holdSample(minute + 2, 1, 80, 1);
  holdSample(minute + 2, 1, 5, 2);
  mergeHeldSamples(minute + HELD_SECONDS_LIMIT - 1);
  EXPECT_EQ(6, heldSampleCount());
  mergeHeldSamples(minute + HELD_SECONDS_LIMIT + 1);
  EXPECT_EQ(std::to_string(minute) + "/60/1/-1\n" + std::to_string(minute) + "/60/30/1\n" +
                std::to_string(minute + 2) + "/1/80/1\n" + std::to_string(minute + 2) + "/1/5/2\n" +
                std::to_string(minute + 60) + "/60/40/1\n",
            held());
  mergeHeldSamples(minute + HELD_SECONDS_LIMIT + 2);
  EXPECT_EQ(std::to_string(minute) + "/60/1/-1\n" + std::to_string(minute) + "/60/30/1\n" +
                std::to_string(minute + 60) + "/60/120/1\n" + std::to_string(minute + 60) +
                "/60/5/2\n",
            held());
}

TEST_F(HeldSamplesTest, ARemovedFilterLeavesNothingHeld) {
  holdSample(1000, 1, 500, 7);
  holdSample(1001, 1, 600, 2);
  holdSample(1002, 60, 700, 7);
  dropHeldSamples(7);
  EXPECT_EQ("1001/1/600/2\n", held());
}

}  // namespace
