#include "tests/support/testDb.h"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

TempDir::TempDir() {
  char pattern[] = "/tmp/kavrin-test.XXXXXX";
  const char* made = mkdtemp(pattern);
  path_ = made ? made : "";
}

TempDir::~TempDir() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

int createDbFile(const std::string& path) {
  pid_t pid = fork();
  if (pid == 0) {
    execl(KAVRIN_CREATE_DB, KAVRIN_CREATE_DB, path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return 0;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TestDb::TestDb() {
  char pattern[] = "/tmp/kavrin-db.XXXXXX";
  const char* made = mkdtemp(pattern);
  // Without a folder of its own the test has nowhere to put its file, and the destructor must
  // never remove a folder it did not make.
  if (!made) {
    perror("mkdtemp");
    abort();
  }
  dir_ = made;
  path_ = dir_ + "/kavrin.db";
  createDbFile(path_);
  setenv("KAVRIN_DB", path_.c_str(), 1);
}

TestDb::~TestDb() {
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

int TestDb::exec(const std::string& sql) const {
  sqlite3* conn = nullptr;
  int ok = sqlite3_open_v2(path_.c_str(), &conn, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
  if (ok) {
    sqlite3_busy_timeout(conn, 30000);
    ok = sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  sqlite3_close(conn);
  return ok;
}

std::string TestDb::scalar(const std::string& sql) const {
  sqlite3* conn = nullptr;
  std::string result;
  if (sqlite3_open_v2(path_.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0)) {
      result = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(conn);
  return result;
}

LockHolder::LockHolder(const std::string& path) {
  sqlite3_open_v2(path.c_str(), &conn_, SQLITE_OPEN_READWRITE, nullptr);
  // A program under test may be writing at this moment: wait for it, as another program would,
  // and fail the test aloud if the lock still cannot be had, since every check after this one
  // assumes it is held.
  sqlite3_busy_timeout(conn_, 30000);
  if (sqlite3_exec(conn_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "could not take the write lock of " << path << ": " << sqlite3_errmsg(conn_);
  }
}

void LockHolder::release() {
  sqlite3_close_v2(conn_);
  conn_ = nullptr;
}

std::string wholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
