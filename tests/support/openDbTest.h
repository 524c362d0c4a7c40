// A test whose cases each run on a new database, open through the access layer.
#pragma once
#include <gtest/gtest.h>

#include "shared/src/db.h"
#include "tests/support/testDb.h"

class OpenDbTest : public testing::Test {
 protected:
  void SetUp() override { conn = openDb(); }
  void TearDown() override {
    if (isDbOpen()) closeDb();
  }
  TestDb fixture;
  sqlite3* conn = nullptr;
};
