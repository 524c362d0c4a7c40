#include "krdb/src/upgrade.h"

#include <memory>
#include <string>
#include <vector>

#include "shared/src/common.h"
#include "shared/src/configStore.h"
#include "shared/src/db.h"
#include "shared/src/log.h"
#include "shared/src/schema.h"
#include "shared/src/storedTotals.h"

namespace {

using OwnedStmt = std::unique_ptr<sqlite3_stmt, FreeWith<sqlite3_finalize>>;
using OwnedValue = std::unique_ptr<sqlite3_value, FreeWith<sqlite3_value_free>>;

OwnedStmt prepare(const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  prepareSql(&stmt, sql);
  return OwnedStmt(stmt);
}

int executeAll(const char* const statements[]) {
  for (int i = 0; statements[i]; i++) {
    if (!executeSql(statements[i], nullptr)) return 0;
  }
  return 1;
}

}  // namespace

int setDbVersion(int level) { return setConfigIntValue("db.version", level); }

// Every distinct address is rewritten as upper-case hex text, whatever its length; the old
// value is matched with its own type and bytes.
int convertAddrValues() {
  std::vector<OwnedValue> oldValues;
  std::vector<std::string> hexValues;
  {
    OwnedStmt select = prepare("SELECT DISTINCT ad FROM data");
    while (sqlite3_step(select.get()) == SQLITE_ROW) {
      if (sqlite3_column_type(select.get(), 0) == SQLITE_NULL) continue;
      const unsigned char* bytes =
          static_cast<const unsigned char*>(sqlite3_column_blob(select.get(), 0));
      int length = sqlite3_column_bytes(select.get(), 0);
      std::string hex(2 * static_cast<size_t>(length) + 1, '\0');
      makeHexString(hex.data(), bytes, length);
      hex.resize(2 * static_cast<size_t>(length));
      oldValues.emplace_back(sqlite3_value_dup(sqlite3_column_value(select.get(), 0)));
      hexValues.push_back(std::move(hex));
    }
  }
  OwnedStmt update = prepare("UPDATE data SET ad=? WHERE ad=?");
  for (size_t i = 0; i < oldValues.size(); i++) {
    sqlite3_bind_text(update.get(), 1, hexValues[i].c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_value(update.get(), 2, oldValues[i].get());
    int rc = sqlite3_step(update.get());
    if (rc != SQLITE_DONE) {
      logMsg(LOG_ERR, "address update failed rc=%d error=%s", rc, getDbError());
      return 0;
    }
    sqlite3_reset(update.get());
  }
  return 1;
}

int upgrade2() {
  return setDbVersion(2) && setConfigIntValue("web.monitor_interval", 1000) &&
         setConfigIntValue("web.summary_interval", 10000) &&
         setConfigIntValue("web.history_interval", 10000) &&
         setConfigIntValue("web.allow_remote", 0) && convertAddrValues();
}

int upgrade3() {
  if (!setDbVersion(3)) return 0;
  OwnedStmt alter = prepare("ALTER TABLE data ADD COLUMN hs;");
  int rc = sqlite3_step(alter.get());
  if (rc != SQLITE_DONE) {
    logMsg(LOG_ERR, "add column failed rc=%d error=%s", rc, getDbError());
    return 0;
  }
  return 1;
}

int upgrade4() {
  return setDbVersion(4) && setConfigTextValue("web.server_name", "") &&
         setConfigTextValue("web.colour_dl", "#ff0000") &&
         setConfigTextValue("web.colour_ul", "#00ff00");
}

int upgrade5() {
  return setDbVersion(5) && executeSql("UPDATE data SET hs = '' WHERE hs IS NULL", nullptr);
}

int upgrade6() {
  static const char* const statements[] = {
      "CREATE TABLE alert (id, name, active, bound, direction, amount)",
      "CREATE TABLE interval (id, yr, mn, dy, wk, hr)",
      "CREATE TABLE alert_interval (alert_id, interval_id)", "CREATE INDEX idxDataTs ON data(ts)",
      nullptr};
  return setDbVersion(6) && executeAll(statements);
}

int upgrade7() {
  return setDbVersion(7) && setConfigTextValue("web.rss.host", "") &&
         setConfigIntValue("web.rss.freq", 1) && setConfigIntValue("web.rss.items", 10);
}

static int runStep(sqlite3_stmt* stmt, const char* what) {
  int rc = sqlite3_step(stmt);
  if (rc != SQLITE_DONE) {
    logMsg(LOG_ERR, "%s failed rc=%d error=%s", what, rc, getDbError());
    return 0;
  }
  return 1;
}

// One filter row and its copied samples for one direction of a synchronised host; the host
// reaches every statement as a bound value.
static int migrateHostDirection(sqlite3_value* host, int id, const char* descPrefix,
                                const char* namePrefix, const char* expr, const char* copySql) {
  const char* hostText = reinterpret_cast<const char*>(sqlite3_value_text(host));
  std::string desc = std::string(descPrefix) + " " + nullText(hostText);
  std::string name;
  appendf(name, "%s%d", namePrefix, id);
  OwnedStmt insertFilter =
      prepare("INSERT INTO filter (id, desc, name, expr, host) VALUES (?, ?, ?, ?, ?)");
  sqlite3_bind_int(insertFilter.get(), 1, id);
  sqlite3_bind_text(insertFilter.get(), 2, desc.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(insertFilter.get(), 3, name.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(insertFilter.get(), 4, expr, -1, SQLITE_STATIC);
  sqlite3_bind_text(insertFilter.get(), 5, nullText(hostText), -1, SQLITE_TRANSIENT);
  if (!runStep(insertFilter.get(), "host filter insert")) return 0;
  OwnedStmt copy = prepare(copySql);
  sqlite3_bind_int(copy.get(), 1, id);
  sqlite3_bind_value(copy.get(), 2, host);
  return runStep(copy.get(), "host data copy");
}

static int migrateHosts() {
  std::vector<OwnedValue> hosts;
  {
    OwnedStmt select = prepare("SELECT DISTINCT(hs) FROM data WHERE hs!=''");
    while (sqlite3_step(select.get()) == SQLITE_ROW) {
      hosts.emplace_back(sqlite3_value_dup(sqlite3_column_value(select.get(), 0)));
    }
  }
  int counter = 5;
  for (const OwnedValue& host : hosts) {
    int n = counter++;
    if (!migrateHostDirection(
            host.get(), n, "Downloads from", "dl", "dst host {adapter}",
            "INSERT INTO datatmp (ts,dr,vl,fl) SELECT ts,dr,dl,? FROM data WHERE hs=?"))
      return 0;
    int m = counter++;
    if (!migrateHostDirection(
            host.get(), m, "Uploads from", "ul", "src host {adapter}",
            "INSERT INTO datatmp (ts,dr,vl,fl) SELECT ts,dr,ul,? FROM data WHERE hs=?"))
      return 0;
  }
  return 1;
}

// The tables and indexes of the current level come from the schema, so an upgraded file holds
// what a new one does; the steps before it made the shapes of their own levels.
int upgrade8() {
  static const char* const createFilters[] = {
      schemaStatement("filter"),
      "INSERT INTO filter (id, desc,name,expr) VALUES (1, 'All Downloads', 'dl', 'dst host {adapter}')",
      "INSERT INTO filter (id, desc,name,expr) VALUES (2, 'All Uploads', 'ul', 'src host {adapter}')",
      "INSERT INTO filter (id, desc,name,expr) VALUES (3, 'Internet Downloads', 'idl', 'dst host {adapter} and not (src net {lan})')",
      "INSERT INTO filter (id, desc,name,expr) VALUES (4, 'Internet Uploads', 'iul', 'src host {adapter} and not (dst net {lan})')",
      "CREATE TABLE datatmp (ts,dr,vl,fl)",
      "INSERT INTO datatmp (ts,dr,vl,fl) SELECT ts,dr,dl,1 FROM data where hs=''",
      "INSERT INTO datatmp (ts,dr,vl,fl) SELECT ts,dr,ul,2 FROM data where hs=''",
      nullptr};
  static const char* const replaceData[] = {
      "CREATE TABLE preUpgrade8Data AS SELECT * FROM data",
      "DROP TABLE data",
      "CREATE TABLE data AS SELECT * FROM datatmp",
      schemaStatement("idxDataFl"),
      schemaStatement("idxDataFlTs"),
      schemaStatement("idxDataTsDr"),
      "DROP TABLE datatmp",
      "CREATE TABLE alerttmp (id, name, active, bound, filter, amount)",
      "INSERT INTO alerttmp (id, name, active, bound, filter, amount) SELECT id, name, active, bound, direction, amount FROM alert",
      "DROP TABLE alert",
      "ALTER TABLE alerttmp RENAME TO alert",
      "DELETE FROM alert WHERE filter > 2 OR filter < 1",
      nullptr};
  return setDbVersion(8) && setConfigIntValue("web.alerts_interval", 10000) &&
         executeAll(createFilters) && migrateHosts() && executeAll(replaceData);
}

int upgradeTo(int level) {
  static int (*const steps[])() = {upgrade2, upgrade3, upgrade4, upgrade5,
                                   upgrade6, upgrade7, upgrade8};
  if (level < 2 || level > MAX_DB_LEVEL) return 0;
  if (!beginTrans(0)) {
    rollbackTrans();
    return 0;
  }
  if (!steps[level - 2]()) {
    rollbackTrans();
    return 0;
  }
  if (!commitTrans()) return 0;
  printOut(COLOUR_UNCHANGED, "Database level upgraded to %d.", level);
  return 1;
}

int doUpgrade(FILE*, int argc, char** argv) {
  int requested = argc > 0 ? strToInt(argv[0], -1) : -1;
  int current = getDbVersion();
  if (requested == -1) {
    printOut(
        COLOUR_BRIGHT_RED,
        "Please specify a valid database level for the upgrade, the database is currently at level %d.",
        current);
  } else if (requested < current) {
    printOut(COLOUR_BRIGHT_RED,
             "Cannot upgrade database to level %d, the database is already at level %d.", requested,
             current);
  } else if (requested == current) {
    // The installer asks for the current level on every reinstall: that is no failure.
    printOut(COLOUR_UNCHANGED, "Database is already at level %d, nothing to do.\n", current);
    return 1;
  } else if (requested > MAX_DB_LEVEL) {
    printOut(COLOUR_BRIGHT_RED,
             "Cannot upgrade database to level %d, the maximum available upgrade level is %d.",
             requested, MAX_DB_LEVEL);
  } else {
    int ok = 1;
    for (int level = current + 1; ok && level <= requested; level++) ok = upgradeTo(level);
    printOut(COLOUR_UNCHANGED, "\n");
    // The new data table has no stored totals yet; the other programs would build them too.
    if (ok && requested == MAX_DB_LEVEL) ensureStoredTotals();
    return ok;
  }
  printOut(COLOUR_UNCHANGED, "\n");
  return 0;
}
