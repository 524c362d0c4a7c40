#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "capture/src/who.h"
#include "shared/src/configStore.h"
#include "shared/src/db.h"
#include "shared/src/whoHistory.h"
#include "tests/support/testDb.h"

namespace {

class WhoTest : public testing::Test {
 protected:
  void SetUp() override {
    openDb();
    ASSERT_EQ(1, ensureWhoTable());
    ASSERT_EQ(1, setConfigIntValue("cap.top_items", 2));
    // Each row the stores insert, change or delete.
    ASSERT_EQ(1, fixture.exec("CREATE TABLE writes (n INTEGER); "
                              "CREATE TRIGGER wi AFTER INSERT ON who BEGIN "
                              "INSERT INTO writes VALUES (1); END; "
                              "CREATE TRIGGER wu AFTER UPDATE ON who BEGIN "
                              "INSERT INTO writes VALUES (1); END; "
                              "CREATE TRIGGER wd AFTER DELETE ON who BEGIN "
                              "INSERT INTO writes VALUES (1); END"));
  }
  void TearDown() override {
    stopWhoCounting();
    closeDb();
  }
  TestDb fixture;
};

// "key:down:up, ..." as a chain of rows.
WhoRow* rowsOf(const std::string& text) {
  WhoRow* first = nullptr;
  WhoRow** tail = &first;
  for (size_t at = 0; at < text.size();) {
    size_t end = std::min(text.find(", ", at), text.size());
    const std::string item = text.substr(at, end - at);
    size_t a = item.find(':'), b = item.rfind(':');
    *tail = allocWhoRow(item.substr(0, a).c_str(), nullptr, std::stoull(item.substr(a + 1, b - a)),
                        std::stoull(item.substr(b + 1)));
    tail = &(*tail)->next;
    at = end + 2;
  }
  return first;
}

// Passes of one kind through minutes 120 and 180, keeping the top two keys: the stored minute is
// always its exact top two and the other share, whatever climbs into the top or falls out of it,
// a store writes only the rows that changed, a store that was rolled back is written whole by
// the next, and a capture started again inside a minute takes up the minute's stored rows, so
// nothing is counted twice (a key then in the other share stays there: /a's first 10 bytes).
TEST_F(WhoTest, TheStoredMinuteIsItsExactTopKeysAndTheOtherShare) {
  enum Then { commit, rollback };
  static const struct {
    bool restart;  // a new capture before the pass
    int64_t minute;
    const char* rows;
    Then then;
    const char* stored;  // ts,key,down,up, largest first
    int writes;
  } passes[] = {
      {false, 120, "/a:10:0, /b:5:0, /c:1:0", commit, "120,/a,10,0 120,/b,5,0 120,(other),1,0", 3},
      {false, 120, "/c:20:1", commit, "120,/c,21,1 120,/a,10,0 120,(other),5,0", 3},
      {false, 120, "/b:6:0, (not attributed):3:3", rollback,
       "120,/c,21,1 120,/a,10,0 120,(other),5,0", 0},
      {false, 120, "/d:2:0", commit,
       "120,/c,21,1 120,(other),12,0 120,/b,11,0 120,(not attributed),3,3", 4},
      {true, 120, "/a:30:0", commit,
       "120,/a,30,0 120,(other),23,0 120,/c,21,1 120,(not attributed),3,3", 3},
      {false, 180, "/e:5:0, /f:4:0, (other):2:0", commit,
       "120,/a,30,0 120,(other),23,0 120,/c,21,1 120,(not attributed),3,3 "
       "180,/e,5,0 180,/f,4,0 180,(other),2,0",
       3},
      {false, 180, "/g:1:0", commit,
       "120,/a,30,0 120,(other),23,0 120,/c,21,1 120,(not attributed),3,3 "
       "180,/e,5,0 180,/f,4,0 180,(other),3,0",
       1},
  };
  int step = 0;
  for (const auto& p : passes) {
    SCOPED_TRACE("pass " + std::to_string(++step));
    if (p.restart) stopWhoCounting();
    ASSERT_EQ(1, fixture.exec("DELETE FROM writes"));
    WhoRow* rows = rowsOf(p.rows);
    holdWhoRows(WHO_APP, p.minute, rows);
    freeWhoRows(rows);
    ASSERT_EQ(1, beginTrans(1));
    ASSERT_EQ(1, storeWhoHeld(p.minute - 30));
    if (p.then == commit) {
      ASSERT_EQ(1, commitTrans());
      clearWhoHeld();
    } else {
      rollbackTrans();
    }
    EXPECT_EQ(p.stored, fixture.scalar("SELECT group_concat(r, ' ') FROM (SELECT ts || ',' || key "
                                       "|| ',' || down || ',' || up AS r FROM who WHERE ts>0 "
                                       "ORDER BY ts, down + up DESC, key)"));
    EXPECT_EQ(std::to_string(p.writes), fixture.scalar("SELECT COUNT(*) FROM writes"));
  }
}

// A minute holds so many keys apart in memory; the keys that come after are in its other share,
// whatever their bytes, and the minute's sums stay exact.
TEST_F(WhoTest, KeysPastTheMinutesRoomAreInItsOtherShare) {
  std::string rows;
  for (int n = 0; n < 65536; n++) rows += "/k" + std::to_string(n) + ":1:0, ";
  for (const std::string& text : {rows + "/k1:1:0", std::string("/late:1000:0, /k0:0:5")}) {
    WhoRow* list = rowsOf(text);
    holdWhoRows(WHO_APP, 120, list);
    freeWhoRows(list);
  }
  ASSERT_EQ(1, beginTrans(1));
  ASSERT_EQ(1, storeWhoHeld(100));
  ASSERT_EQ(1, commitTrans());
  EXPECT_EQ("(other),66534,0 /k0,1,5 /k1,2,0",
            fixture.scalar("SELECT group_concat(r, ' ') FROM (SELECT key || ',' || down || ',' || "
                           "up AS r FROM who WHERE ts=120 ORDER BY down + up DESC, key)"));
}

// Reads go on while a pass's store commits. What a read adds to a minute after the store wrote
// it is stored by the next store, also when the read was in a later minute, which leaves the
// earlier one unfinished, and when the store was rolled back.
TEST_F(WhoTest, ReadsDuringAStoreAreStoredByTheNext) {
  static const struct {
    const char* steps;   // "hold MINUTE ROWS", store (begun), commit (and cleared), rollback
    const char* stored;  // ts,key,down,up
    int heldAfter;       // minutes still to store at the end
  } cases[] = {
      {"hold 120 /a:10:0|store|hold 120 /a:5:0, /b:1:0|commit", "120,/a,10,0", 1},
      {"hold 120 /a:10:0|store|hold 120 /a:5:0, /b:1:0|commit|store|commit",
       "120,/a,15,0 120,/b,1,0", 0},
      {"hold 120 /a:10:0|store|hold 120 /a:1:0|hold 180 /c:2:0|commit|store|commit",
       "120,/a,11,0 180,/c,2,0", 0},
      {"hold 120 /a:10:0|store|hold 120 /a:1:0|rollback|store|commit", "120,/a,11,0", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.steps);
    stopWhoCounting();
    ASSERT_EQ(1, fixture.exec("DELETE FROM who WHERE ts>0"));
    const std::string steps = c.steps;
    for (size_t at = 0; at < steps.size();) {
      size_t end = std::min(steps.find('|', at), steps.size());
      const std::string step = steps.substr(at, end - at);
      at = end + 1;
      if (step.rfind("hold ", 0) == 0) {
        WhoRow* rows = rowsOf(step.substr(9));
        holdWhoRows(WHO_APP, std::stoll(step.substr(5, 3)), rows);
        freeWhoRows(rows);
      } else if (step == "store") {
        ASSERT_EQ(1, beginTrans(1));
        ASSERT_EQ(1, storeWhoHeld(100));
      } else if (step == "commit") {
        ASSERT_EQ(1, commitTrans());
        clearWhoHeld();
      } else {
        rollbackTrans();
      }
    }
    EXPECT_EQ(c.stored, fixture.scalar("SELECT group_concat(r, ' ') FROM (SELECT ts || ',' || key "
                                       "|| ',' || down || ',' || up AS r FROM who WHERE ts>0 "
                                       "ORDER BY ts, down + up DESC, key)"));
    EXPECT_EQ(c.heldAfter, whoHeldCount());
  }
}

}  // namespace
