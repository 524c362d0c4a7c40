#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "shared/src/schema.h"

namespace {

// Every table and index, those of a new file and those made on first use, has its statement in
// the one list, and each statement makes what it names in an empty database.
TEST(SchemaTest, EveryTableAndIndexHasAStatementThatMakesIt) {
  static const char* const names[] = {
      "config", "data",         "idxDataFl",          "idxDataFlTs",    "idxDataTsDr",
      "filter", "alert",        "interval",           "alert_interval", "dataTotal",
      "who",    "captureState", "captureFilterState", "alertNotice"};
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(":memory:", &db));
  for (const char* name : names) {
    const char* sql = schemaStatement(name);
    ASSERT_NE(nullptr, sql) << name;
    EXPECT_EQ(std::string::npos, std::string(sql).find(';')) << sql;
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, sql, nullptr, nullptr, nullptr)) << sql;
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = ?", -1, &stmt, nullptr);
    sqlite3_bind_text(stmt, 1, name, -1, SQLITE_STATIC);
    ASSERT_EQ(SQLITE_ROW, sqlite3_step(stmt));
    EXPECT_EQ(1, sqlite3_column_int(stmt, 0)) << name;
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  EXPECT_EQ(nullptr, schemaStatement("dat"));
  EXPECT_EQ(nullptr, schemaStatement("dataTotalInsert"));
  EXPECT_EQ(nullptr, schemaStatement(nullptr));
}

}  // namespace
