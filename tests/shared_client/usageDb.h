// Fixture of the usage query tests: a fresh database opened through the access layer, samples
// written straight into it, and a fixed time zone so that calendar steps are predictable.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "shared/src/data.h"
#include "shared/src/db.h"
#include "tests/support/testDb.h"
#include "tests/support/testTime.h"

struct Row {
  long long ts;
  long long dr;
  uint64_t vl;
  int fl;
  bool operator==(const Row&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Row& r) {
  return out << "{ts " << r.ts << ", dr " << r.dr << ", vl " << r.vl << ", fl " << r.fl << "}";
}

// Copies a Data list into comparable rows and frees it.
inline std::vector<Row> takeRows(Data* list) {
  std::vector<Row> rows;
  for (Data* d = list; d; d = d->next) rows.push_back({d->ts, d->dr, d->vl, d->fl});
  freeData(list);
  return rows;
}

class UsageDbTest : public testing::Test {
 protected:
  void SetUp() override {
    setTimeZone("UTC");
    openDb();
  }
  void TearDown() override { closeDb(); }

  void addSample(int ts, int dr, uint64_t vl, int fl) {
    ASSERT_TRUE(db.exec("INSERT INTO data (ts, dr, vl, fl) VALUES (" + std::to_string(ts) + "," +
                        std::to_string(dr) + "," + std::to_string(vl) + "," + std::to_string(fl) +
                        ")"));
  }
  void addRemoteFilter(int id, const char* name, const char* host) {
    ASSERT_TRUE(db.exec("INSERT INTO filter (id, desc, name, expr, host) VALUES (" +
                        std::to_string(id) + ", 'remote', '" + name + "', 'ip', '" + host + "')"));
  }

  TestDb db;
};
