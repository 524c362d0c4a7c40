// Any bytes as a peer's answer to a sync request, read from a socket by the sync client into a
// database made by the installer step: a refused answer leaves the database exactly as it was,
// and an accepted one leaves no sample under a filter the answer did not name.
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/fuzzDb.h"
#include "krsync/src/peerConnection.h"
#include "krsync/src/sync.h"
#include "krsync/src/syncPoint.h"
#include "shared/src/db.h"

#define HOST_ID "peer"

namespace {

sqlite3* checker = nullptr;

std::string dbState() {
  std::string state;
  auto append = [](void* out, int columns, char** values, char**) {
    for (int i = 0; i < columns; i++)
      *static_cast<std::string*>(out) += values[i] ? values[i] : "-";
    *static_cast<std::string*>(out) += ";";
    return 0;
  };
  sqlite3_exec(checker,
               "SELECT count(*), total(ts), total(dr), total(vl), total(fl) FROM data;"
               "SELECT count(*), group_concat(id || name || desc || expr || ifnull(host, '')) "
               "FROM filter;"
               "SELECT group_concat(key || value) FROM config;",
               append, &state, nullptr);
  return state;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  checker = connectFuzzDb(makeFuzzDb());
  // The client's progress lines go to the console.
  if (!freopen("/dev/null", "w", stdout)) abort();
  openDb();
  setReceiveTimeout(1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The whole answer must fit in the socket's buffer, as nothing reads while it is written.
  if (size > 65536) return 0;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) abort();
  if (size && write(fds[1], data, size) != static_cast<ssize_t>(size)) abort();
  close(fds[1]);
  std::string before = dbState();
  int rows = -1;
  int ok = parseData(fds[0], HOST_ID, getSyncPoint(HOST_ID), &rows);
  close(fds[0]);
  if (!ok && (rows != 0 || dbState() != before)) abort();
  if (ok) {
    // Every sample of the host is under one of its filters.
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(checker, "SELECT count(*) FROM data WHERE fl NOT IN (SELECT id FROM filter)",
                       -1, &stmt, nullptr);
    if (sqlite3_step(stmt) != SQLITE_ROW || sqlite3_column_int(stmt, 0) != 0) abort();
    sqlite3_finalize(stmt);
    if (rows < 0) abort();
  }
  return 0;
}
