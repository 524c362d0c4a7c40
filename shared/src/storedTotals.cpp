#include "shared/src/stmtRun.h"
#include "shared/src/storedTotals.h"

#include <string>
#include <vector>

#include "shared/src/log.h"
#include "shared/src/schema.h"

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
const char* const PLAIN_FILTER_SQL =
    "SELECT vlsum(vl) AS vl FROM data WHERE fl=?1 AND ts>?2 AND ts<=?3";
const char* const PLAIN_BY_FILTER_SQL =
    "SELECT vlsum(vl) AS vl, fl AS fl FROM data WHERE ts>? AND ts<=? GROUP BY fl ORDER BY fl";

const char* const DROP_SQL[] = {
    "DROP TRIGGER IF EXISTS dataTotalInsert",
    "DROP TRIGGER IF EXISTS dataTotalDelete",
    "DROP TRIGGER IF EXISTS dataTotalUpdate",
    "DROP TABLE IF EXISTS dataTotal",
};
// 1 when the totals are keyed by filter before time, so that one filter's range reads only its
// own buckets; a file made before keeps them keyed by time first until it is rebuilt.
const char* const KEYED_BY_FILTER_SQL =
    "SELECT COUNT(*) FROM pragma_index_info('sqlite_autoindex_dataTotal_1') WHERE seqno = 1 AND "
    "name = 'fl'";
// The filters that have totals, one index seek each: with the key led by (span, fl), a range
// over every filter walks them and reads each one's buckets of the range.
const char* const TOTAL_FILTERS_CTE =
    "WITH RECURSIVE totalFilter(fl) AS MATERIALIZED (SELECT MIN(fl) FROM dataTotal WHERE span = 2764800 UNION "
    "ALL SELECT (SELECT MIN(fl) FROM dataTotal WHERE span = 2764800 AND fl > totalFilter.fl) FROM "
    "totalFilter WHERE totalFilter.fl IS NOT NULL) ";

// The end of the bucket of the span that holds a sample ending at ts, for either sign of ts
// (SQLite's % keeps the sign of its left side).
std::string bucketOf(const std::string& ts, long long span) {
  std::string s = std::to_string(span);
  return ts + " - " + ts + " % " + s + " + (" + ts + " % " + s + " > 0) * " + s;
}

// The bytes a row adds to a total, as the sums count them: its value as a whole number, a
// negative one or none as nothing. Plain SQL, as are the triggers: every program and tool that
// writes the file runs them, also one without the programs' own functions.
std::string bytesOf(const std::string& row) {
  return "MAX(IFNULL(CAST(" + row + ".vl AS INTEGER), 0), 0)";
}

// Adds a row to its buckets of every span; a bucket stops at the largest 64-bit value instead of
// failing the writer's insert. A row without a time or a filter id belongs to no range and no
// filter, and is left out.
std::string addRowSql(const std::string& row) {
  std::string values;
  for (int i = 0; i < SPAN_COUNT; i++) {
    if (i) values += ", ";
    values += "(" + std::to_string(SPANS[i]) + ", " + bucketOf(row + ".ts", SPANS[i]) + ", " + row +
              ".fl, " + bytesOf(row) + ", 1)";
  }
  return "INSERT INTO dataTotal (span, ts, fl, vl, n) SELECT * FROM (VALUES " + values +
         ") WHERE " + row + ".fl IS NOT NULL AND " + row +
         ".ts IS NOT NULL ON CONFLICT DO UPDATE SET vl = CASE WHEN vl > 9223372036854775807 - "
         "excluded.vl THEN 9223372036854775807 ELSE vl + excluded.vl END, n = n + 1;";
}

// Takes a row out of its buckets, one key lookup per span; a row without a time or filter id
// matches none.
std::string removeRowSql(const std::string& row) {
  std::string sql;
  for (int i = 0; i < SPAN_COUNT; i++) {
    sql += "UPDATE dataTotal SET vl = MAX(vl - " + bytesOf(row) +
           ", 0), n = n - 1 WHERE span = " + std::to_string(SPANS[i]) +
           " AND ts = " + bucketOf(row + ".ts", SPANS[i]) + " AND fl = " + row + ".fl; ";
  }
  return sql;
}

std::vector<std::string> createSql() {
  return {
      schemaStatement("dataTotal"),
      "CREATE TRIGGER dataTotalInsert AFTER INSERT ON data BEGIN " + addRowSql("NEW") + " END",
      "CREATE TRIGGER dataTotalDelete AFTER DELETE ON data BEGIN " + removeRowSql("OLD") + " END",
      "CREATE TRIGGER dataTotalUpdate AFTER UPDATE ON data BEGIN " + removeRowSql("OLD") + " " +
          addRowSql("NEW") + " END",
  };
}

// One hour bucket per filter from the samples of (?1, ?2].
std::string fillHoursSql() {
  return "INSERT INTO dataTotal (span, ts, fl, vl, n) SELECT 3600, " + bucketOf("ts", 3600) +
         " AS bucket, fl, IFNULL(vlsum(vl), 0), COUNT(*) FROM data WHERE ts>?1 AND ts<=?2 AND fl IS "
         "NOT NULL GROUP BY bucket, fl";
}

// The buckets of span i from those of the span below it.
std::string fillSpanSql(int i) {
  return "INSERT INTO dataTotal (span, ts, fl, vl, n) SELECT " + std::to_string(SPANS[i]) + ", " +
         bucketOf("ts", SPANS[i]) + " AS bucket, fl, vlsum(vl), SUM(n) FROM dataTotal WHERE span=" +
         std::to_string(SPANS[i - 1]) + " GROUP BY bucket, fl";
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

// Cuts (after, until] into pieces: the partial hours at both ends (read from data), the hours of
// the partial days, the days of the partial 32-day blocks, and the whole blocks in the middle.
// Piece p is read at level p / 2: the samples for level 0, the buckets of SPANS[level - 1]
// above. Unused pieces stay empty. 1 bit per piece that is not empty.
int cutRange(long long after, long long until, Piece pieces[PIECES]) {
  for (int i = 0; i < PIECES; i++) pieces[i] = {0, 0};
  if (until <= after) return 0;
  long long lo = after;
  long long hi = until;
  int i = 0;
  for (; i < SPAN_COUNT; i++) {
    long long innerLo = ceilTo(lo, SPANS[i]);
    long long innerHi = floorTo(hi, SPANS[i]);
    if (innerLo >= innerHi) break;
    pieces[2 * i] = {lo, innerLo};
    pieces[2 * i + 1] = {innerHi, hi};
    lo = innerLo;
    hi = innerHi;
  }
  pieces[2 * i] = {lo, hi};
  int mask = 0;
  for (int p = 0; p < PIECES; p++) {
    if (pieces[p].until > pieces[p].after) mask |= 1 << p;
  }
  return mask;
}

// The statement for the pieces in mask: one arm per piece, its bounds bound from ?2 on in
// piece order; ?1 is the filter id when byFilter is 0.
std::string rangeSql(int mask, bool byFilter) {
  std::string arms;
  int param = 2;
  for (int p = 0; p < PIECES; p++) {
    if (!(mask & 1 << p)) continue;
    int level = p / 2;
    if (!arms.empty()) arms += " UNION ALL ";
    if (level == 0) {
      arms += byFilter ? "SELECT vl, fl, 1 AS n FROM data WHERE" : "SELECT vl FROM data WHERE";
    } else {
      arms += std::string(byFilter ? "SELECT vl, dataTotal.fl AS fl, n FROM totalFilter, dataTotal "
                                     "WHERE dataTotal.fl = totalFilter.fl AND"
                                   : "SELECT vl FROM dataTotal WHERE fl=?1 AND") +
              " span=" + std::to_string(SPANS[level - 1]) + " AND";
    }
    arms += " ts>?" + std::to_string(param) + " AND ts<=?" + std::to_string(param + 1);
    if (level == 0) arms += byFilter ? " AND fl IS NOT NULL" : " AND fl=?1";
    param += 2;
  }
  if (byFilter) {
    return TOTAL_FILTERS_CTE + std::string("SELECT vlsum(vl) AS vl, fl AS fl FROM (") + arms +
           ") GROUP BY fl HAVING SUM(n) > 0 ORDER BY fl";
  }
  return "SELECT vlsum(vl) AS vl FROM (" + arms + ")";
}

void bindPieces(sqlite3_stmt* stmt, int mask, const Piece pieces[PIECES]) {
  int param = 2;
  for (int p = 0; p < PIECES; p++) {
    if (!(mask & 1 << p)) continue;
    sqlite3_bind_int64(stmt, param++, pieces[p].after);
    sqlite3_bind_int64(stmt, param++, pieces[p].until);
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

static int totalsCurrent() { return storedTotalsReady() && countOf(KEYED_BY_FILTER_SQL) == 1; }

int ensureStoredTotals() {
  if (totalsCurrent()) return 1;
  if (countOf(HAS_DATA_SQL) != 1) return 0;
  if (!beginTrans(1)) {
    rollbackTrans();
    return 0;
  }
  // Another program may have built them while this one waited for the write lock.
  if (totalsCurrent()) return commitTrans();
  if (!buildTotals()) {
    rollbackTrans();
    return 0;
  }
  return commitTrans();
}

// The triggers take a large delete out of the buckets one row at a time; a delete of every row
// of a filter is quicker with the triggers dropped and the filter's buckets deleted whole, in the
// caller's transaction, so that no other program ever sees the one without the other.
int deleteFilterSamples(int fl) {
  if (!storedTotalsReady()) {
    StmtUse plain("DELETE FROM data WHERE fl=?");
    sqlite3_bind_int(plain.get(), 1, fl);
    return runUpdate(plain.get());
  }
  if (!beginTrans(1)) {
    rollbackTrans();
    return 0;
  }
  std::vector<std::string> triggers = createSql();
  triggers.erase(triggers.begin());  // the table stays
  bool done = runAll({DROP_SQL[0], DROP_SQL[1], DROP_SQL[2]});
  for (const char* sql : {"DELETE FROM data WHERE fl=?", "DELETE FROM dataTotal WHERE fl=?"}) {
    if (!done) break;
    BuildStmt stmt(sql);
    sqlite3_bind_int(stmt.get(), 1, fl);
    done = stmt.run();
  }
  if (!done || !runAll(triggers)) {
    rollbackTrans();
    return 0;
  }
  return commitTrans();
}

int purgeSamples() {
  if (!beginTrans(1)) {
    rollbackTrans();
    return 0;
  }
  // Without the triggers the samples go at once, not one row at a time; the empty totals and
  // their triggers return in the same transaction.
  if (!dropTotals() || !executeSql("DELETE FROM data", nullptr) || !runAll(createSql())) {
    rollbackTrans();
    return 0;
  }
  return commitTrans();
}

// Whether setTotalsAside found totals to set aside, which restoreTotals then brings back.
static bool totalsSetAside = false;

int setTotalsAside() {
  if (totalsSetAside) return 1;
  totalsSetAside = storedTotalsReady() == 1;
  return !totalsSetAside || runAll({DROP_SQL[0], DROP_SQL[1], DROP_SQL[2]});
}

int restoreTotals() {
  if (!totalsSetAside) return 1;
  totalsSetAside = false;
  std::vector<std::string> triggers = createSql();
  triggers.erase(triggers.begin());  // the table stayed
  return runAll(triggers);
}

// The rows' bytes per bucket of span i and filter, as the triggers count them row by row.
static std::string bucketSumsSql(const char* rowsSql, int i) {
  return "SELECT " + bucketOf("ts", SPANS[i]) + " AS bucket, fl, vlsum(" + bytesOf("changed") +
         ") AS vl, COUNT(*) AS n FROM (" + rowsSql +
         ") AS changed WHERE fl IS NOT NULL AND ts IS NOT NULL GROUP BY bucket, fl";
}

// Adds to the buckets of the span that spanSql names what groupedSql gives as columns bucket,
// fl, vl and n.
static std::string addSql(const std::string& spanSql, const std::string& groupedSql) {
  return "INSERT INTO dataTotal (span, ts, fl, vl, n) SELECT " + spanSql +
         ", bucket, fl, vl, n FROM (" + groupedSql +
         ") WHERE 1 ON CONFLICT DO UPDATE SET vl = CASE WHEN vl > 9223372036854775807 - "
         "excluded.vl THEN 9223372036854775807 ELSE vl + excluded.vl END, n = n + excluded.n";
}

// Adds to the buckets of span i (sign 1) or takes out of them (-1) what groupedSql gives as
// columns bucket, fl, vl and n.
static std::string adjustSql(const std::string& groupedSql, int sign, int i) {
  std::string span = std::to_string(SPANS[i]);
  if (sign > 0) return addSql(span, groupedSql);
  return "UPDATE dataTotal SET vl = MAX(dataTotal.vl - g.vl, 0), n = dataTotal.n - g.n FROM (" +
         groupedSql + ") AS g WHERE dataTotal.span = " + span +
         " AND dataTotal.fl = g.fl AND dataTotal.ts = g.bucket";
}

static int runAdjust(const std::string& sql, const long long* params, int paramCount) {
  StmtUse stmt(sql.c_str());
  for (int p = 0; p < paramCount; p++) sqlite3_bind_int64(stmt.get(), p + 1, params[p]);
  int rc = sqlite3_step(stmt.get());
  if (rc == SQLITE_DONE) return 1;
  logMsg(LOG_ERR, "Unable to update the stored totals rc=%d error=%s", rc, getDbError());
  return 0;
}

int adjustTotals(const char* rowsSql, int sign, const long long* params, int paramCount) {
  if (!totalsSetAside) return 1;
  for (int i = 0; i < SPAN_COUNT; i++) {
    if (!runAdjust(adjustSql(bucketSumsSql(rowsSql, i), sign, i), params, paramCount)) return 0;
  }
  return 1;
}

// Many rows are grouped once, into their hours; the days and blocks add up the hours, as the
// build does.
int adjustManyTotals(const char* rowsSql, int sign) {
  if (!totalsSetAside) return 1;
  if (!runAll({"CREATE TEMP TABLE IF NOT EXISTS totalChange (hour INTEGER, fl INTEGER, vl "
               "INTEGER, n INTEGER)",
               "DELETE FROM temp.totalChange",
               "INSERT INTO temp.totalChange " + bucketSumsSql(rowsSql, 0)})) {
    return 0;
  }
  for (int i = 0; i < SPAN_COUNT; i++) {
    std::string grouped =
        i == 0 ? "SELECT hour AS bucket, fl, vl, n FROM temp.totalChange"
               : "SELECT " + bucketOf("hour", SPANS[i]) +
                     " AS bucket, fl, vlsum(vl) AS vl, SUM(n) AS n FROM temp.totalChange GROUP BY "
                     "1, 2";
    if (!runAdjust(adjustSql(grouped, sign, i), nullptr, 0)) return 0;
  }
  return 1;
}

int groupTotalsAhead(const char* rowsSql) {
  std::vector<std::string> sql = {
      "CREATE TEMP TABLE IF NOT EXISTS totalGroup (span INTEGER, bucket INTEGER, fl INTEGER, vl "
      "INTEGER, n INTEGER, PRIMARY KEY (span, fl, bucket)) WITHOUT ROWID",
      "DELETE FROM temp.totalGroup",
      "INSERT INTO temp.totalGroup SELECT 3600, bucket, fl, vl, n FROM (" +
          bucketSumsSql(rowsSql, 0) + ")"};
  for (int i = 1; i < SPAN_COUNT; i++) {
    sql.push_back("INSERT INTO temp.totalGroup SELECT " + std::to_string(SPANS[i]) + ", " +
                  bucketOf("bucket", SPANS[i]) +
                  " AS up, fl, vlsum(vl), SUM(n) FROM temp.totalGroup WHERE span = " +
                  std::to_string(SPANS[i - 1]) + " GROUP BY fl, up");
  }
  return runAll(sql);
}

int addGroupedTotals(const char* groupedSql) {
  if (!totalsSetAside) return 1;
  return runAdjust(addSql("span", groupedSql), nullptr, 0);
}

Data* sumRangeByFilter(long long after, long long until) {
  if (!storedTotalsReady()) {
    StmtUse plain(PLAIN_BY_FILTER_SQL);
    sqlite3_bind_int64(plain.get(), 1, after);
    sqlite3_bind_int64(plain.get(), 2, until);
    return runSelect(plain.get());
  }
  Piece pieces[PIECES];
  int mask = cutRange(after, until, pieces);
  if (!mask) return nullptr;
  StmtUse stmt(rangeSql(mask, true).c_str());
  bindPieces(stmt.get(), mask, pieces);
  return runSelect(stmt.get());
}

namespace {

// The pieces of many ranges that one tier holds: (range, after, until).
struct TierPiece {
  int range;
  long long after;
  long long until;
};

// One statement over every piece of a tier and every filter, grouped by range and filter: the
// pieces and the filters are bound as VALUES lists. Level 0 reads the samples, level L the
// buckets of SPANS[L - 1].
std::string tierSql(int level, size_t pieceCount, int flCount) {
  std::string sql = "WITH piece(r, a, u) AS (VALUES ";
  for (size_t i = 0; i < pieceCount; i++) sql += i ? ", (?, ?, ?)" : "(?, ?, ?)";
  sql += "), wanted(fl) AS (VALUES ";
  for (int i = 0; i < flCount; i++) sql += i ? ", (?)" : "(?)";
  sql += ") SELECT piece.r, wanted.fl, vlsum(t.vl) FROM piece, wanted, ";
  if (level == 0) {
    sql += "data AS t WHERE t.fl = wanted.fl";
  } else {
    sql += "dataTotal AS t WHERE t.span = " + std::to_string(SPANS[level - 1]) +
           " AND t.fl = wanted.fl";
  }
  return sql + " AND t.ts > piece.a AND t.ts <= piece.u GROUP BY piece.r, wanted.fl";
}

bool sumTier(int level, const std::vector<TierPiece>& pieces, const int* fls, int flCount,
             uint64_t* sums) {
  if (pieces.empty()) return true;
  StmtUse stmt(tierSql(level, pieces.size(), flCount).c_str());
  int param = 1;
  for (const TierPiece& piece : pieces) {
    sqlite3_bind_int(stmt.get(), param++, piece.range);
    sqlite3_bind_int64(stmt.get(), param++, piece.after);
    sqlite3_bind_int64(stmt.get(), param++, piece.until);
  }
  for (int f = 0; f < flCount; f++) sqlite3_bind_int(stmt.get(), param++, fls[f]);
  int rc;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    int range = sqlite3_column_int(stmt.get(), 0);
    int fl = sqlite3_column_int(stmt.get(), 1);
    uint64_t vl = static_cast<uint64_t>(sqlite3_column_int64(stmt.get(), 2));
    for (int f = 0; f < flCount; f++) {
      if (fls[f] != fl) continue;
      uint64_t& sum = sums[static_cast<size_t>(range) * flCount + f];
      sum = addVl(sum, vl);
    }
  }
  if (rc == SQLITE_DONE) return true;
  logMsg(LOG_ERR, "Unable to read the sums of the ranges rc=%d error=%s", rc, getDbError());
  return false;
}

}  // namespace

int sumRanges(const int* fls, int flCount, const TotalRange* ranges, int rangeCount,
              uint64_t* sums) {
  for (int i = 0; i < rangeCount * flCount; i++) sums[i] = 0;
  if (flCount == 0 || rangeCount == 0) return 1;
  RangeSum plain;
  if (!storedTotalsReady()) {
    for (int r = 0; r < rangeCount; r++) {
      for (int f = 0; f < flCount; f++) {
        sums[r * flCount + f] = plain.sum(fls[f], ranges[r].after, ranges[r].until);
      }
    }
    return 1;
  }
  std::vector<TierPiece> tiers[SPAN_COUNT + 1];
  for (int r = 0; r < rangeCount; r++) {
    Piece pieces[PIECES];
    int mask = cutRange(ranges[r].after, ranges[r].until, pieces);
    for (int p = 0; p < PIECES; p++) {
      if (mask & 1 << p) tiers[p / 2].push_back({r, pieces[p].after, pieces[p].until});
    }
  }
  for (int level = 0; level <= SPAN_COUNT; level++) {
    if (!sumTier(level, tiers[level], fls, flCount, sums)) {
      for (int i = 0; i < rangeCount * flCount; i++) sums[i] = 0;
      return 0;
    }
  }
  return 1;
}

// One read transaction for all the sums: one snapshot, and no locking and unlocking of the file
// around every step.
// Every begin is paired with a commit, even a failed one, to keep the nesting count.
RangeSum::RangeSum() : stored_((beginTrans(0), storedTotalsReady() == 1)) {}

RangeSum::~RangeSum() {
  statements_.clear();
  commitTrans();
}

// Each shape of range has its statement, prepared at its first use: a run of days or months
// has one or two shapes, and its arms read only the pieces that are there.
sqlite3_stmt* RangeSum::statementFor(int mask) {
  std::unique_ptr<StmtUse>& use = statements_[mask];
  if (!use) {
    use = std::make_unique<StmtUse>(stored_ ? rangeSql(mask, false).c_str() : PLAIN_FILTER_SQL);
  }
  return use->get();
}

uint64_t RangeSum::sum(int fl, long long after, long long until) {
  sqlite3_stmt* stmt;
  if (stored_) {
    Piece pieces[PIECES];
    int mask = cutRange(after, until, pieces);
    if (!mask) return 0;
    stmt = statementFor(mask);
    bindPieces(stmt, mask, pieces);
  } else {
    stmt = statementFor(0);
    sqlite3_bind_int64(stmt, 2, after);
    sqlite3_bind_int64(stmt, 3, until);
  }
  sqlite3_bind_int(stmt, 1, fl);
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
