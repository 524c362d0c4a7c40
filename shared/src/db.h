// The database connection: opening and the level check, the file it opened, prepared statements
// (cached or per use, chosen when the program is linked) and nested transactions.
#pragma once
#include <sqlite3.h>

#define DB_VERSION 8
#define BUSY_WAIT_MS 30000
// How long saving a setting waits for another program's write lock before the person saving is
// told that the database is busy.
#define SETTING_WAIT_MS 800

sqlite3* openDb();
// Opens the database at its path again, quietly: the connection, or null (nothing open) while
// the path names no Kavrin database at the current level.
sqlite3* reopenDb();
// What became of the open database's file: still there and writable; deleted, renamed or
// replaced by another file at its path; or there but not writable now (a read-only file
// system, an unwritable file), when a write could not be stored or, through the mapped
// write-ahead-log index, would end the program with SIGBUS.
#define DB_FILE_OK 1
#define DB_FILE_GONE 2
#define DB_FILE_UNWRITABLE 3
int checkDbFile();
// Closes a database whose file is gone (DB_FILE_GONE) without leaving its write-ahead log for
// a file that takes its path later.
void closeGoneDb();
// Closes a database whose files cannot be written (DB_FILE_UNWRITABLE) without touching them.
void closeUnwritableDb();
int isDbOpen();
// The web server's workers keep their connection from request to request: openKeptDb opens the
// database unless this thread holds it open already, and opens it anew when its path now names
// another file or none. endDbUse ends one request's use: a transaction left open is rolled back
// (and logged), every statement reset, the busy wait as at opening.
sqlite3* openKeptDb();
void endDbUse();
void setBusyWait(int milliseconds);
int getBusyWait();
void dbVersionCheck();
int getDbVersion();
void prepareSql(sqlite3_stmt** stmt, const char* sql);
sqlite3_stmt* getStmt(const char* sql);
void finishedStmt(sqlite3_stmt* stmt);
void freeStmtList();
int executeSql(const char* sql, int (*callback)(void*, int, char**, char**));
// Transactions nest: only the outermost begin, commit and rollback reach the database, and a
// nested begin answers as the outermost one did. Every begin, also one that failed, is ended by
// a commit or a rollback: the level it opened stays open until then.
int beginTrans(int immediate);
// An immediate begin that tells a write lock held by another program apart: 1 begun; -1 when
// the lock stayed taken through the busy wait, without a message; 0 on any other failure,
// logged. Ended as beginTrans is.
int tryBeginTrans();
// 1 when the last tryBeginTrans, or a setting's write, found the write lock taken throughout.
int isDbBusy();
int commitTrans();
int rollbackTrans();
const char* getDbError();
void closeDb();

// Returns what getStmt lent on every path, reset for its next use.
class StmtUse {
 public:
  explicit StmtUse(const char* sql) : stmt_(getStmt(sql)) {}
  ~StmtUse() { finishedStmt(stmt_); }
  StmtUse(const StmtUse&) = delete;
  StmtUse& operator=(const StmtUse&) = delete;
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_;
};
