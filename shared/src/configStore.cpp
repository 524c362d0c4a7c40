/*
 * Reads and changes the rows of the config table over the connection that db.cpp holds, which must
 * be open before any call here. Reads by key go through lookupConfig, which hands the found row to
 * a small callback; the setters go through setConfigValue, which updates the row or inserts it
 * inside a transaction. Transactions are counted, so within a caller's own transaction the real
 * commit waits for the outermost one. Values are stored as given, without a check against the
 * rules in configKeys.
 */
#include "shared/src/configStore.h"

#include <assert.h>

#include <string>

#include "shared/src/common.h"
#include "shared/src/db.h"
#include "shared/src/log.h"
#include "shared/src/stmtRun.h"

static const char* const configValueSql = "SELECT value FROM config WHERE key=?";

// Steps the configuration query for key; calls read on the row, if there is one. The statement
// is released before the caller logs anything.
template <typename Read>
static int lookupConfig(const char* key, int* rc, Read read) {
  StmtUse use(configValueSql);
  sqlite3_bind_text(use.get(), 1, key, -1, SQLITE_TRANSIENT);
  *rc = sqlite3_step(use.get());
  // A missing key and a failed query both return 0; rc tells them apart, SQLITE_DONE (101) meaning
  // that there is no such row.
  if (*rc != SQLITE_ROW) return 0;
  read(use.get());
  return 1;
}

static void logMissingConfig(const char* key, int rc) {
  logMsg(LOG_ERR, "Unable to retrieve config value for '%s' rc=%d error=%s", key, rc, getDbError());
}

// A stored -1 looks the same as a missing key. SQLite converts text that is no number to 0, so
// that does not read as -1.
int getConfigInt(const char* key, int quiet) {
  assert(isDbOpen());
  int value = -1;
  int rc;
  if (lookupConfig(key, &rc, [&](sqlite3_stmt* s) { value = sqlite3_column_int(s, 0); })) {
    return value;
  }
  if (!quiet) logMissingConfig(key, rc);
  return -1;
}

long long getConfigInt64(const char* key, int quiet) {
  assert(isDbOpen());
  long long value = -1;
  int rc;
  if (lookupConfig(key, &rc, [&](sqlite3_stmt* s) { value = sqlite3_column_int64(s, 0); })) {
    return value;
  }
  if (!quiet) logMissingConfig(key, rc);
  return -1;
}

char* getConfigText(const char* key, int quiet) {
  assert(isDbOpen());
  char* value = nullptr;
  int rc;
  auto read = [&](sqlite3_stmt* s) {
    const unsigned char* text = sqlite3_column_text(s, 0);
    // The column's text belongs to the statement and is gone once that is reset, so it is copied
    // while the row is current. A NULL value becomes an empty text, which leaves null to mean that
    // no row was found.
    value = copyText(text ? reinterpret_cast<const char*>(text) : "");
  };
  if (lookupConfig(key, &rc, read)) return value;
  if (!quiet) logMissingConfig(key, rc);
  return nullptr;
}

NameValuePair* getConfigPairsWithPrefix(const char* prefix) {
  assert(isDbOpen());
  StmtUse use("SELECT key,value FROM config WHERE key like ?");
  // The prefix is part of a LIKE pattern: % and _ in it act as wildcards, and SQLite ignores the
  // case of ASCII letters by default.
  std::string pattern = std::string(prefix) + "%";
  sqlite3_bind_text(use.get(), 1, pattern.c_str(), -1, SQLITE_TRANSIENT);
  NameValuePair* list = nullptr;
  int rc;
  while ((rc = sqlite3_step(use.get())) == SQLITE_ROW) {
    const char* name = reinterpret_cast<const char*>(sqlite3_column_text(use.get(), 0));
    const char* value = reinterpret_cast<const char*>(sqlite3_column_text(use.get(), 1));
    appendNameValuePair(&list, makeNameValuePair(name, value));
  }
  // After an error the pairs read so far are still returned.
  if (rc != SQLITE_DONE) logMsg(LOG_ERR, "runSelect caused sqlite3_step to return %d.", rc);
  return list;
}

static int configKeyExists(const char* key) {
  int rc;
  return lookupConfig(key, &rc, [](sqlite3_stmt*) {});
}

// bindValue gets the statement and the place of the value, which is 2 in both statements.
template <typename Bind>
static int writeConfigValue(const char* key, Bind bindValue) {
  if (configKeyExists(key)) {
    StmtUse use("UPDATE config SET key=?, value=? WHERE key=?");
    sqlite3_bind_text(use.get(), 1, key, -1, SQLITE_TRANSIENT);
    bindValue(use.get(), 2);
    sqlite3_bind_text(use.get(), 3, key, -1, SQLITE_TRANSIENT);
    return runUpdate(use.get());
  }
  StmtUse use("INSERT INTO config (key, value) VALUES (?, ?)");
  sqlite3_bind_text(use.get(), 1, key, -1, SQLITE_TRANSIENT);
  bindValue(use.get(), 2);
  return runUpdate(use.get());
}

// The lookup and the write are one immediate transaction: two writers of the same new key (two
// requests of the web server, say) cannot both find it missing and insert it twice.
template <typename Bind>
static int setConfigValue(const char* key, Bind bindValue) {
  assert(isDbOpen());
  // tryBeginTrans raises the depth even when it fails, so rollbackTrans must follow to lower it
  // again; with no transaction begun it runs no SQL.
  if (tryBeginTrans() != 1) {
    rollbackTrans();
    return 0;
  }
  if (!writeConfigValue(key, bindValue)) {
    rollbackTrans();
    return 0;
  }
  return commitTrans();
}

int setConfigIntValue(const char* key, int value) {
  return setConfigValue(key, [value](sqlite3_stmt* s, int i) { sqlite3_bind_int(s, i, value); });
}

int setConfigInt64Value(const char* key, long long value) {
  return setConfigValue(key, [value](sqlite3_stmt* s, int i) { sqlite3_bind_int64(s, i, value); });
}

int setConfigTextValue(const char* key, const char* value) {
  return setConfigValue(key, [value](sqlite3_stmt* s, int i) {
    sqlite3_bind_text(s, i, value, -1, SQLITE_TRANSIENT);
  });
}

int rmConfigValue(const char* key) {
  assert(isDbOpen());
  if (tryBeginTrans() != 1) {
    rollbackTrans();
    return 0;
  }
  int removed;
  {
    // The block ends the statement's use before the transaction is committed or rolled back.
    StmtUse use("DELETE FROM config WHERE key=?");
    sqlite3_bind_text(use.get(), 1, key, -1, SQLITE_TRANSIENT);
    removed = runUpdate(use.get());
  }
  if (!removed) {
    rollbackTrans();
    return 0;
  }
  return commitTrans();
}
