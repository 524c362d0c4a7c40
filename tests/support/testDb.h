// Test fixtures: fresh databases made by the installer's own step, each in a private folder.
#pragma once
#include <string>

struct sqlite3;

class TestDb {
 public:
  // Makes a new level-8 database and points KAVRIN_DB at it.
  TestDb();
  ~TestDb();
  TestDb(const TestDb&) = delete;
  TestDb& operator=(const TestDb&) = delete;
  const std::string& path() const { return path_; }
  const std::string& dir() const { return dir_; }
  // Runs SQL on the file through a connection of its own (not the access layer's); 1/0.
  int exec(const std::string& sql) const;
  // The first column of the first row of a query as text, "" when there is none.
  std::string scalar(const std::string& sql) const;

 private:
  std::string dir_;
  std::string path_;
};

// A private temporary folder, removed with everything in it at the end of the scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Another program's connection to the file at path, holding the write lock until released.
class LockHolder {
 public:
  explicit LockHolder(const std::string& path);
  ~LockHolder() { release(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  void release();

 private:
  sqlite3* conn_ = nullptr;
};

// Runs the installer step for the database file at path; 1 when it made the file.
int createDbFile(const std::string& path);

// The whole content of the file at path; "" when it cannot be read.
std::string wholeFile(const std::string& path);
