#include "shared/src/storedTotals.h"

#include <string>
#include <vector>

#include "shared/src/log.h"

namespace {

// The bucket sizes, each a multiple of the one before: hour, UTC day, 32 days. The bucket of a
// span keyed ts holds the samples with ts - span < sample ts <= ts, the convention of the range
// queries, so a range whose ends are multiples of the span is a whole number of its buckets.
const long long SPANS[] = {3600, 86400, 2764800};
const int SPAN_COUNT = 3;
// Above this many samples the build logs its progress.
const long long PROGRESS_ROWS = 100000;

const char* const READY_SQL =
    "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('dataTotal', 'dataTotalInsert', "
    "'dataTotalDelete', 'dataTotalUpdate')";
const char* const HAS_DATA_SQL = "SELECT COUNT(*) FROM sqlite_master WHERE name = 'data'";
const char* const EXTENT_SQL = "SELECT COUNT(*), MIN(ts), MAX(ts) FROM data";
const char* const PLAIN_FILTER_SQL = "SELECT SUM(vl) AS vl FROM data WHERE fl=? AND ts>? AND ts<=?";
const char* const PLAIN_BY_FILTER_SQL =
    "SELECT SUM(vl) AS vl, fl AS fl FROM data WHERE ts>? AND ts<=? GROUP BY fl ORDER BY fl";

const char* const DROP_SQL[] = {
    "DROP TRIGGER IF EXISTS dataTotalInsert",
    "DROP TRIGGER IF EXISTS dataTotalDelete",
    "DROP TRIGGER IF EXISTS dataTotalUpdate",
    "DROP TABLE IF EXISTS dataTotal",
};
const char* const CREATE_TABLE_SQL =
    "CREATE TABLE dataTotal (span INTEGER NOT NULL, ts INTEGER NOT NULL, fl INTEGER NOT NULL, "
    "vl INTEGER NOT NULL, n INTEGER NOT NULL, PRIMARY KEY (span, ts, fl)) WITHOUT ROWID";

// The end of the bucket of the span that holds a sample ending at ts, for either sign of ts
// (SQLite's % keeps the sign of its left side).
std::string bucketOf(const std::string& ts, long long span) {
  std::string s = std::to_string(span);
  return ts + " - " + ts + " % " + s + " + (" + ts + " % " + s + " > 0) * " + s;
}

// Adds a row to its buckets of every span. A row without a time or a filter id belongs to no
// range and no filter, and is left out.
std::string addRowSql(const std::string& row) {
  std::string values;
  for (int i = 0; i < SPAN_COUNT; i++) {
    if (i) values += ", ";
    values += "(" + std::to_string(SPANS[i]) + ", " + bucketOf(row + ".ts", SPANS[i]) + ", " + row +
              ".fl, IFNULL(" + row + ".vl, 0), 1)";
  }
  return "INSERT INTO dataTotal (span, ts, fl, vl, n) SELECT * FROM (VALUES " + values +
         ") WHERE " + row + ".fl IS NOT NULL AND " + row +
         ".ts IS NOT NULL ON CONFLICT DO UPDATE SET vl = vl + excluded.vl, n = n + 1;";
}

// Takes a row out of its buckets, one key lookup per span; a row without a time or filter id
// matches none.
std::string removeRowSql(const std::string& row) {
  std::string sql;
  for (int i = 0; i < SPAN_COUNT; i++) {
    sql += "UPDATE dataTotal SET vl = vl - IFNULL(" + row +
           ".vl, 0), n = n - 1 WHERE span = " + std::to_string(SPANS[i]) +
           " AND ts = " + bucketOf(row + ".ts", SPANS[i]) + " AND fl = " + row + ".fl; ";
  }
  return sql;
}

std::vector<std::string> createSql() {
  return {
      CREATE_TABLE_SQL,
      "CREATE TRIGGER dataTotalInsert AFTER INSERT ON data BEGIN " + addRowSql("NEW") + " END",
      "CREATE TRIGGER dataTotalDelete AFTER DELETE ON data BEGIN " + removeRowSql("OLD") + " END",
      "CREATE TRIGGER dataTotalUpdate AFTER UPDATE ON data BEGIN " + removeRowSql("OLD") + " " +
          addRowSql("NEW") + " END",
  };
}

// One hour bucket per filter from the samples of (?1, ?2].
std::string fillHoursSql() {
  return "INSERT INTO dataTotal (span, ts, fl, vl, n) SELECT 3600, " + bucketOf("ts", 3600) +
         " AS bucket, fl, IFNULL(SUM(vl), 0), COUNT(*) FROM data WHERE ts>?1 AND ts<=?2 AND fl IS "
         "NOT NULL GROUP BY bucket, fl";
}

// The buckets of span i from those of the span below it.
std::string fillSpanSql(int i) {
  return "INSERT INTO dataTotal (span, ts, fl, vl, n) SELECT " + std::to_string(SPANS[i]) + ", " +
         bucketOf("ts", SPANS[i]) + " AS bucket, fl, SUM(vl), SUM(n) FROM dataTotal WHERE span=" +
         std::to_string(SPANS[i - 1]) + " GROUP BY bucket, fl";
}

// The pieces of a range: the partial hours at both ends read from data, then the partial days
// and 32-day blocks in hours and days, and the whole blocks in the middle.
std::string rangeArms(const std::string& columns, const std::string& rawColumns,
                      const char* filterTerm) {
  std::string sql;
  int param = 1;
  auto arm = [&](const std::string& select) {
    if (!sql.empty()) sql += " UNION ALL ";
    sql += select + " ts>?" + std::to_string(param) + " AND ts<=?" + std::to_string(param + 1) +
           filterTerm;
    param += 2;
  };
  arm("SELECT " + rawColumns + " FROM data WHERE");
  arm("SELECT " + rawColumns + " FROM data WHERE");
  for (int i = 0; i < SPAN_COUNT; i++) {
    std::string select =
        "SELECT " + columns + " FROM dataTotal WHERE span=" + std::to_string(SPANS[i]) + " AND";
    arm(select);
    if (i + 1 < SPAN_COUNT) arm(select);
  }
  return sql;
}

const std::string& storedFilterSql() {
  static const std::string sql =
      "SELECT SUM(vl) AS vl FROM (" + rangeArms("vl", "vl", " AND fl=?15") + ")";
  return sql;
}

const std::string& storedByFilterSql() {
  static const std::string sql = "SELECT SUM(vl) AS vl, fl AS fl FROM (" +
                                 rangeArms("vl, fl, n", "vl, fl, 1 AS n", " AND fl IS NOT NULL") +
                                 ") GROUP BY fl HAVING SUM(n) > 0 ORDER BY fl";
  return sql;
}

const int PIECES = 2 * SPAN_COUNT + 1;
struct Piece {
  long long after;
  long long until;
};

long long floorTo(long long ts, long long span) {
  long long r = ts % span;
  return r < 0 ? ts - r - span : ts - r;
}

long long ceilTo(long long ts, long long span) {
  long long r = ts % span;
  return r > 0 ? ts - r + span : ts - r;
}

// Cuts (after, until] into the pieces of rangeArms, in their order; unused pieces stay empty.
void cutRange(long long after, long long until, Piece pieces[PIECES]) {
  for (int i = 0; i < PIECES; i++) pieces[i] = {0, 0};
  if (until <= after) return;
  long long lo = after;
  long long hi = until;
  for (int i = 0; i < SPAN_COUNT; i++) {
    long long innerLo = ceilTo(lo, SPANS[i]);
    long long innerHi = floorTo(hi, SPANS[i]);
    if (innerLo >= innerHi) {
      pieces[2 * i] = {lo, hi};
      return;
    }
    pieces[2 * i] = {lo, innerLo};
    pieces[2 * i + 1] = {innerHi, hi};
    lo = innerLo;
    hi = innerHi;
  }
  pieces[PIECES - 1] = {lo, hi};
}

void bindPieces(sqlite3_stmt* stmt, long long after, long long until) {
  Piece pieces[PIECES];
  cutRange(after, until, pieces);
  for (int i = 0; i < PIECES; i++) {
    sqlite3_bind_int64(stmt, 2 * i + 1, pieces[i].after);
    sqlite3_bind_int64(stmt, 2 * i + 2, pieces[i].until);
  }
}

// A statement of the build, finalized on every path.
class BuildStmt {
 public:
  explicit BuildStmt(const std::string& sql) { prepareSql(&stmt_, sql.c_str()); }
  ~BuildStmt() { sqlite3_finalize(stmt_); }
  BuildStmt(const BuildStmt&) = delete;
  BuildStmt& operator=(const BuildStmt&) = delete;
  sqlite3_stmt* get() const { return stmt_; }
  bool run() {
    int rc = sqlite3_step(stmt_);
    sqlite3_reset(stmt_);
    if (rc == SQLITE_DONE || rc == SQLITE_ROW) return true;
    logMsg(LOG_ERR, "Unable to build the stored totals rc=%d error=%s", rc, getDbError());
    return false;
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

bool runAll(const std::vector<std::string>& statements) {
  for (const std::string& sql : statements) {
    if (!BuildStmt(sql).run()) return false;
  }
  return true;
}

bool dropTotals() {
  return runAll(std::vector<std::string>(std::begin(DROP_SQL), std::end(DROP_SQL)));
}

long long countOf(const char* sql) {
  StmtUse stmt(sql);
  if (sqlite3_step(stmt.get()) != SQLITE_ROW) return -1;
  return sqlite3_column_int64(stmt.get(), 0);
}

// Hour buckets from every sample, one 32-day block of time after the other so that a large
// file shows how far the build has got.
bool fillHours() {
  long long rows;
  long long first;
  long long last;
  {
    StmtUse extent(EXTENT_SQL);
    if (sqlite3_step(extent.get()) != SQLITE_ROW) return false;
    rows = sqlite3_column_int64(extent.get(), 0);
    if (rows == 0 || sqlite3_column_type(extent.get(), 1) == SQLITE_NULL) return true;
    first = sqlite3_column_int64(extent.get(), 1);
    last = sqlite3_column_int64(extent.get(), 2);
  }
  bool showProgress = rows >= PROGRESS_ROWS;
  if (showProgress) logMsg(LOG_INFO, "Building the stored totals of %lld samples", rows);
  const long long step = SPANS[SPAN_COUNT - 1];
  long long from = floorTo(first - 1, step);
  long long to = ceilTo(last, step);
  BuildStmt fill(fillHoursSql());
  int shown = 0;
  for (long long lo = from; lo < to; lo += step) {
    sqlite3_bind_int64(fill.get(), 1, lo);
    sqlite3_bind_int64(fill.get(), 2, lo + step);
    if (!fill.run()) return false;
    int done = static_cast<int>((lo + step - from) * 100 / (to - from));
    if (showProgress && done / 10 > shown / 10) {
      logMsg(LOG_INFO, "Stored totals: %d%% done", done);
      shown = done;
    }
  }
  return true;
}

bool buildTotals() {
  std::vector<std::string> create = createSql();
  if (!dropTotals() || !runAll(create) || !fillHours()) return false;
  for (int i = 1; i < SPAN_COUNT; i++) {
    if (!BuildStmt(fillSpanSql(i)).run()) return false;
  }
  return true;
}

}  // namespace

int storedTotalsReady() { return countOf(READY_SQL) == 4 ? 1 : 0; }

int ensureStoredTotals() {
  if (storedTotalsReady()) return 1;
  if (countOf(HAS_DATA_SQL) != 1) return 0;
  if (!beginTrans(1)) return 0;
  // Another program may have built them while this one waited for the write lock.
  if (storedTotalsReady()) return commitTrans();
  if (!buildTotals()) {
    rollbackTrans();
    return 0;
  }
  return commitTrans();
}

int purgeSamples() {
  if (!beginTrans(1)) return 0;
  // Without the triggers the samples go at once, not one row at a time; the empty totals and
  // their triggers return in the same transaction.
  if (!dropTotals() || !executeSql("DELETE FROM data", nullptr) || !runAll(createSql())) {
    rollbackTrans();
    return 0;
  }
  return commitTrans();
}

Data* sumRangeByFilter(long long after, long long until) {
  if (!storedTotalsReady()) {
    StmtUse plain(PLAIN_BY_FILTER_SQL);
    sqlite3_bind_int64(plain.get(), 1, after);
    sqlite3_bind_int64(plain.get(), 2, until);
    return runSelect(plain.get());
  }
  StmtUse stmt(storedByFilterSql().c_str());
  bindPieces(stmt.get(), after, until);
  return runSelect(stmt.get());
}

RangeSum::RangeSum()
    : stored_(storedTotalsReady() == 1),
      stmt_(stored_ ? storedFilterSql().c_str() : PLAIN_FILTER_SQL) {}

uint64_t RangeSum::sum(int fl, long long after, long long until) {
  sqlite3_stmt* stmt = stmt_.get();
  if (stored_) {
    bindPieces(stmt, after, until);
    sqlite3_bind_int(stmt, 2 * PIECES + 1, fl);
  } else {
    sqlite3_bind_int(stmt, 1, fl);
    sqlite3_bind_int64(stmt, 2, after);
    sqlite3_bind_int64(stmt, 3, until);
  }
  uint64_t total = 0;
  int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) {
    total = static_cast<uint64_t>(sqlite3_column_int64(stmt, 0));
  } else {
    logMsg(LOG_ERR, "runSelect caused sqlite3_step to return %d.", rc);
  }
  sqlite3_reset(stmt);
  return total;
}
