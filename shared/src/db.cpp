// One source for both connection modes: built with KAVRIN_THREAD_CONNECTIONS for the web
// server, whose worker threads each keep a connection and its statements across requests, and
// without it for the single-threaded programs, which keep one connection and its statements.
#include "shared/src/db.h"

#include <assert.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "shared/src/common.h"
#include "shared/src/log.h"
#include "shared/src/platform.h"
#include "shared/src/vlSum.h"

#ifdef KAVRIN_THREAD_CONNECTIONS
// Each worker thread of the web server holds a connection of its own, so requests read the
// database side by side and SQLite's locking orders their writes.
#define CONNECTION_STATE thread_local
// A connection only its own thread uses needs no mutex of SQLite's around each call.
#define OPEN_FLAGS (SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX)
#else
#define CONNECTION_STATE
#define OPEN_FLAGS SQLITE_OPEN_READWRITE
#endif

static CONNECTION_STATE sqlite3* db = nullptr;
static CONNECTION_STATE int dbOpen = 0;
static CONNECTION_STATE int transactionDepth = 0;
// Whether the outermost begin succeeded; a failed begin has nothing to commit or roll back.
static CONNECTION_STATE int transactionBegun = 0;
// Whether the last tryBeginTrans found another program's write lock taken throughout its wait.
static CONNECTION_STATE int lockWasBusy = 0;

#ifndef KAVRIN_THREAD_CONNECTIONS
// The statement cache, searched from its head by exact text; entries live until closeDb.
static std::vector<std::pair<std::string, sqlite3_stmt*>> stmtList;
#else
// The thread's statements, searched by exact text; entries live until closeDb. One that is lent
// out is never lent again before it comes back, so a read nested in another of the same text
// gets a statement of its own.
struct CachedStmt {
  std::string sql;
  sqlite3_stmt* stmt;
  bool lent;
};
static thread_local std::vector<CachedStmt> stmtCache;
#endif

static const char* const configValueSql = "SELECT value FROM config WHERE key=?";

// Opening does not read the file: an empty file, random bytes or a database of something else
// would only fail at the first statement. Every database at every level has the config table.
static int isDatabase(int* rc, std::string* error) {
  sqlite3_stmt* probe = nullptr;
  *rc = sqlite3_prepare_v2(db, configValueSql, -1, &probe, nullptr);
  sqlite3_finalize(probe);
  if (*rc == SQLITE_OK) return 1;
  *error = sqlite3_errmsg(db);
  return 0;
}

// The file the connection opened, so that a program holding it open can tell when the path
// names another file or none.
static CONNECTION_STATE struct stat openedFile;
static CONNECTION_STATE int haveOpenedFile = 0;

// Opens the database at path; 1, or 0 with the SQLite code and text and nothing left open.
static int openAt(const char* path, int* rc, std::string* error) {
  *rc = sqlite3_open_v2(path, &db, OPEN_FLAGS, nullptr);
  if (*rc != SQLITE_OK) {
    *error = db ? sqlite3_errmsg(db) : sqlite3_errstr(*rc);
    sqlite3_close(db);
    db = nullptr;
    return 0;
  }
  dbOpen = 1;
  transactionDepth = 0;
  transactionBegun = 0;
  lockWasBusy = 0;
  setBusyWait(BUSY_WAIT_MS);
  registerVlSum(db);
  if (strcmp(path, ":memory:") == 0) return 1;
  if (!isDatabase(rc, error)) {
    closeDb();
    return 0;
  }
  haveOpenedFile = stat(path, &openedFile) == 0;
  return 1;
}

sqlite3* openDb() {
  assert(!dbOpen);
  char path[PATH_BUF_SIZE];
  if (!getDbPath(path)) exit(1);
  if (strcmp(path, ":memory:") != 0 && access(path, F_OK) != 0) {
    logMsg(LOG_ERR, "The database file %s does not exist", path);
    exit(1);
  }
  int rc;
  std::string error;
  if (!openAt(path, &rc, &error)) {
    // Not a database, or one without the config table: one sentence a user can act on. Other
    // failures (a lock held past the wait, a read error) keep SQLite's code and text.
    if (rc == SQLITE_NOTADB || rc == SQLITE_ERROR) {
      logMsg(LOG_ERR, "The file %s is not a Kavrin OS database.", path);
    } else {
      logMsg(LOG_ERR, "Unable to open database %s rc=%d error=%s", path, rc, error.c_str());
    }
    exit(1);
  }
  return db;
}

sqlite3* reopenDb() {
  assert(!dbOpen);
  char path[PATH_BUF_SIZE];
  if (!getDbPath(path) || access(path, F_OK) != 0) return nullptr;
  int rc;
  std::string error;
  if (!openAt(path, &rc, &error)) return nullptr;
  if (getDbVersion() != DB_VERSION) {
    closeDb();
    return nullptr;
  }
  return db;
}

// A file the connection uses is writable when it can be opened for writing, or when it does not
// exist yet (the write-ahead log and its index appear with the first write).
static int mayWrite(const std::string& path) {
  return access(path.c_str(), W_OK) == 0 || errno == ENOENT;
}

static int sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The write-ahead log and its index as last seen beside the file, while it was still there.
static CONNECTION_STATE struct stat seenWal, seenShm;
static CONNECTION_STATE int haveSeenWal = 0, haveSeenShm = 0;

int checkDbFile() {
  assert(dbOpen);
  char path[PATH_BUF_SIZE];
  if (!haveOpenedFile || !getDbPath(path)) return DB_FILE_OK;
  struct stat now;
  if (stat(path, &now) != 0 || !sameFile(now, openedFile) || now.st_nlink == 0) {
    return DB_FILE_GONE;
  }
  std::string file = path;
  haveSeenWal = stat((file + "-wal").c_str(), &seenWal) == 0;
  haveSeenShm = stat((file + "-shm").c_str(), &seenShm) == 0;
  std::string folder = file.substr(0, file.find_last_of('/') + 1);
  struct statvfs fs;
  if (statvfs(folder.empty() ? "." : folder.c_str(), &fs) == 0 && (fs.f_flag & ST_RDONLY)) {
    return DB_FILE_UNWRITABLE;
  }
  if (!mayWrite(file) || !mayWrite(file + "-wal") || !mayWrite(file + "-shm")) {
    return DB_FILE_UNWRITABLE;
  }
  return DB_FILE_OK;
}

int isDbOpen() { return dbOpen; }

static CONNECTION_STATE int busyWaitMs = 0;

void setBusyWait(int milliseconds) {
  assert(dbOpen);
  sqlite3_busy_timeout(db, milliseconds);
  busyWaitMs = milliseconds;
}

int getBusyWait() { return busyWaitMs; }

// The level is a setting like the others, read here so that opening needs nothing above it.
int getDbVersion() {
  assert(dbOpen);
  StmtUse use(configValueSql);
  sqlite3_bind_text(use.get(), 1, "db.version", -1, SQLITE_STATIC);
  int version = sqlite3_step(use.get()) == SQLITE_ROW ? sqlite3_column_int(use.get(), 0) : -1;
  return version > 0 ? version : 1;
}

void dbVersionCheck() {
  int version = getDbVersion();
  if (version == DB_VERSION) {
    logMsg(LOG_DEBUG, "DB version check ok, level is %d", version);
    return;
  }
  closeDb();
  char path[PATH_BUF_SIZE];
  getDbPath(path);
  logMsg(
      LOG_ERR,
      "Bad database version detected. This application requires a database at version %d but the file %s has version %d",
      DB_VERSION, path, version);
  exit(1);
}

void prepareSql(sqlite3_stmt** stmt, const char* sql) {
  assert(dbOpen);
  int rc = sqlite3_prepare_v2(db, sql, -1, stmt, nullptr);
  if (rc != SQLITE_OK) {
    logMsg(LOG_ERR, "Unable to prepare SQL '%s' rc=%d error=%s", sql, rc, sqlite3_errmsg(db));
    exit(1);
  }
}

#ifndef KAVRIN_THREAD_CONNECTIONS

sqlite3_stmt* getStmt(const char* sql) {
  assert(dbOpen);
  for (auto& entry : stmtList) {
    if (entry.first == sql) return entry.second;
  }
  sqlite3_stmt* stmt = nullptr;
  prepareSql(&stmt, sql);
  stmtList.emplace_back(sql, stmt);
  return stmt;
}

void finishedStmt(sqlite3_stmt* stmt) {
  assert(dbOpen);
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
}

void freeStmtList() {
  assert(dbOpen);
  for (auto& entry : stmtList) sqlite3_finalize(entry.second);
  stmtList.clear();
}

static void releaseStatements() { freeStmtList(); }

#else

sqlite3_stmt* getStmt(const char* sql) {
  assert(dbOpen);
  for (CachedStmt& entry : stmtCache) {
    if (!entry.lent && entry.sql == sql) {
      entry.lent = true;
      return entry.stmt;
    }
  }
  sqlite3_stmt* stmt = nullptr;
  prepareSql(&stmt, sql);
  stmtCache.push_back({sql, stmt, true});
  return stmt;
}

void finishedStmt(sqlite3_stmt* stmt) {
  assert(dbOpen);
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  for (CachedStmt& entry : stmtCache) {
    if (entry.stmt == stmt) entry.lent = false;
  }
}

void freeStmtList() { assert(dbOpen); }

static void releaseStatements() {
  while (sqlite3_stmt* stmt = sqlite3_next_stmt(db, nullptr)) sqlite3_finalize(stmt);
  stmtCache.clear();
}

#endif

sqlite3* openKeptDb() {
  // The check also notes the write-ahead log beside the file, so that a file moved or replaced
  // at the path later is closed without leaving that log to the file that takes its place.
  if (dbOpen) {
    if (checkDbFile() != DB_FILE_GONE) return db;
    closeGoneDb();
  }
  openDb();
  checkDbFile();
  return db;
}

void endDbUse() {
  assert(dbOpen);
  if (transactionDepth > 0) {
    logMsg(LOG_ERR, "A request ended inside a transaction; it was rolled back");
    if (transactionBegun) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    transactionDepth = 0;
    transactionBegun = 0;
  }
  // A statement left stepping would hold its read open and keep the log from being checkpointed.
  for (sqlite3_stmt* stmt = sqlite3_next_stmt(db, nullptr); stmt;
       stmt = sqlite3_next_stmt(db, stmt)) {
    sqlite3_reset(stmt);
  }
#ifdef KAVRIN_THREAD_CONNECTIONS
  for (CachedStmt& entry : stmtCache) {
    sqlite3_clear_bindings(entry.stmt);
    entry.lent = false;
  }
#endif
  setBusyWait(BUSY_WAIT_MS);
}

void closeDb() {
  assert(dbOpen);
  releaseStatements();
  sqlite3_close(db);
  db = nullptr;
  dbOpen = 0;
  haveOpenedFile = 0;
  haveSeenWal = haveSeenShm = 0;
  transactionDepth = 0;
  transactionBegun = 0;
}

// Removes the file at path when it is still the one seen.
static void removeIfSeen(const std::string& path, int seen, const struct stat& as) {
  struct stat now;
  if (seen && stat(path.c_str(), &now) == 0 && sameFile(now, as)) unlink(path.c_str());
}

void closeGoneDb() {
  assert(dbOpen);
  // A connection whose file was moved does not checkpoint when it closes and leaves its log
  // behind: at the path, a database put there later would take that log for its own and be
  // corrupted by pages of another file. The log goes into the old file first (which another
  // link may still reach), then the log and its index are removed if they are still the ones
  // this connection used.
  sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  char path[PATH_BUF_SIZE];
  int havePath = getDbPath(path);
  int wal = haveSeenWal, shm = haveSeenShm;
  struct stat walSeen = seenWal, shmSeen = seenShm;
  closeDb();
  if (!havePath) return;
  removeIfSeen(std::string(path) + "-wal", wal, walSeen);
  removeIfSeen(std::string(path) + "-shm", shm, shmSeen);
}

void closeUnwritableDb() {
  assert(dbOpen);
  // Closing checkpoints and so stores into the mapped log index, which an unwritable file
  // answers with SIGBUS; the log stays for the next program that opens the file.
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  closeDb();
}

const char* getDbError() { return db ? sqlite3_errmsg(db) : "the database is not open"; }

int executeSql(const char* sql, int (*callback)(void*, int, char**, char**)) {
  assert(dbOpen);
  char* error = nullptr;
  int rc = sqlite3_exec(db, sql, callback, nullptr, &error);
  if (rc != SQLITE_OK) {
    printf("Unable to execute sql '%s'. rc=%d msg=%s\n", sql, rc, nullText(error));
    fflush(stdout);
    sqlite3_free(error);
    return 0;
  }
  return 1;
}

static int execTransactionSql(const char* sql, int* rc, std::string* error) {
  char* message = nullptr;
  *rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
  *error = nullText(message);
  sqlite3_free(message);
  return *rc == SQLITE_OK;
}

int beginTrans(int immediate) {
  assert(dbOpen);
  if (transactionDepth++ > 0) return transactionBegun;
  int rc;
  std::string error;
  transactionBegun = execTransactionSql(immediate == 1 ? "begin immediate" : "begin", &rc, &error);
  if (!transactionBegun) {
    logMsg(LOG_ERR, "Unable to begin new transaction. rc=%d msg=%s", rc, error.c_str());
  }
  return transactionBegun;
}

int tryBeginTrans() {
  assert(dbOpen);
  if (transactionDepth++ > 0) {
    lockWasBusy = 0;
    return transactionBegun;
  }
  int rc;
  std::string error;
  transactionBegun = execTransactionSql("begin immediate", &rc, &error);
  lockWasBusy = !transactionBegun && (rc & 0xff) == SQLITE_BUSY;
  if (transactionBegun) return 1;
  if (lockWasBusy) return -1;
  logMsg(LOG_ERR, "Unable to begin new transaction. rc=%d msg=%s", rc, error.c_str());
  return 0;
}

int isDbBusy() { return lockWasBusy; }

int commitTrans() {
  assert(dbOpen);
  if (transactionDepth <= 0) return 0;
  if (--transactionDepth > 0) return 1;
  if (!transactionBegun) return 0;
  transactionBegun = 0;
  int rc;
  std::string error;
  if (execTransactionSql("commit", &rc, &error)) return 1;
  logMsg(LOG_ERR, "Unable to commit transaction. rc=%d msg=%s", rc, error.c_str());
  // A failed commit leaves the transaction open; end it so the next begin starts clean.
  if (!sqlite3_get_autocommit(db)) execTransactionSql("rollback", &rc, &error);
  return 0;
}

int rollbackTrans() {
  assert(dbOpen);
  if (transactionDepth <= 0) return 0;
  if (--transactionDepth > 0) return 1;
  if (!transactionBegun) return 1;
  transactionBegun = 0;
  int rc;
  std::string error;
  if (execTransactionSql("rollback", &rc, &error)) return 1;
  logMsg(LOG_ERR, "Unable to rollback transaction. rc=%d msg=%s", rc, error.c_str());
  return 0;
}
