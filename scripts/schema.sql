-- A new installation's database at schema level 8: the tables, the four standard filters of
-- this computer, every configuration value the upgrades write, and the capture's own defaults.
PRAGMA journal_mode=WAL;
BEGIN;
CREATE TABLE config (key, value);
CREATE TABLE data (ts, dr, vl, fl);
CREATE INDEX idxDataFl ON data(fl);
CREATE INDEX idxDataFlTs ON data(fl, ts);
CREATE INDEX idxDataTsDr ON data(ts, dr);
CREATE TABLE filter (id INTEGER PRIMARY KEY AUTOINCREMENT, desc, name, expr, host);
CREATE TABLE alert (id, name, active, bound, filter, amount);
CREATE TABLE interval (id, yr, mn, dy, wk, hr);
CREATE TABLE alert_interval (alert_id, interval_id);

INSERT INTO filter (id, desc, name, expr) VALUES (1, 'All Downloads', 'dl', 'dst host {adapter}');
INSERT INTO filter (id, desc, name, expr) VALUES (2, 'All Uploads', 'ul', 'src host {adapter}');
INSERT INTO filter (id, desc, name, expr) VALUES (3, 'Internet Downloads', 'idl', 'dst host {adapter} and not (src net {lan})');
INSERT INTO filter (id, desc, name, expr) VALUES (4, 'Internet Uploads', 'iul', 'src host {adapter} and not (dst net {lan})');

INSERT INTO config (key, value) VALUES ('db.version', 8);
INSERT INTO config (key, value) VALUES ('web.monitor_interval', 1000);
INSERT INTO config (key, value) VALUES ('web.summary_interval', 10000);
INSERT INTO config (key, value) VALUES ('web.history_interval', 10000);
INSERT INTO config (key, value) VALUES ('web.alerts_interval', 10000);
INSERT INTO config (key, value) VALUES ('web.allow_remote', 0);
INSERT INTO config (key, value) VALUES ('web.heavy_reads', 8);
INSERT INTO config (key, value) VALUES ('web.server_name', '');
INSERT INTO config (key, value) VALUES ('web.colour_dl', '#ff0000');
INSERT INTO config (key, value) VALUES ('web.colour_ul', '#00ff00');
INSERT INTO config (key, value) VALUES ('web.rss.host', '');
INSERT INTO config (key, value) VALUES ('web.rss.freq', 1);
INSERT INTO config (key, value) VALUES ('web.rss.items', 10);
INSERT INTO config (key, value) VALUES ('web.timezone', '');
INSERT INTO config (key, value) VALUES ('web.unit_base', 1000);
INSERT INTO config (key, value) VALUES ('web.port', 2605);
-- The secret the web server's own pages send with each change: no other site's page can read it.
INSERT INTO config (key, value) VALUES ('web.token', lower(hex(randomblob(32))));
-- One hour of 1-second rows feeds the live monitor and recent queries; minute rows stay a week.
INSERT INTO config (key, value) VALUES ('cap.keep_sec_limit', 3600);
INSERT INTO config (key, value) VALUES ('cap.keep_min_limit', 604800);
INSERT INTO config (key, value) VALUES ('cap.compress_interval', 300);
-- The capture counts each of this computer's filters; more than this many are refused.
INSERT INTO config (key, value) VALUES ('cap.max_filters', 256);
-- Each minute and hour keeps this many applications and remote hosts; the rest is summed.
INSERT INTO config (key, value) VALUES ('cap.top_items', 50);
-- The remote hosts the kernel tells apart between two passes (each about 72 bytes and 16 per CPU).
INSERT INTO config (key, value) VALUES ('cap.host_slots', 16384);
COMMIT;
/* The tables the programs make on first use, so that a database of any age gains them when it
   needs them: this file is where they are defined, and the build hands each program these
   statements. The stored totals of the samples (their triggers are built with the table):
CREATE TABLE dataTotal (span INTEGER NOT NULL, ts INTEGER NOT NULL, fl INTEGER NOT NULL, vl INTEGER NOT NULL, n INTEGER NOT NULL, PRIMARY KEY (span, fl, ts)) WITHOUT ROWID;
   The applications and remote hosts of each minute and hour:
CREATE TABLE IF NOT EXISTS who (kind INTEGER NOT NULL, ts INTEGER NOT NULL, dr INTEGER NOT NULL, key TEXT NOT NULL, name TEXT, down INTEGER NOT NULL, up INTEGER NOT NULL, PRIMARY KEY (kind, ts, dr, key)) WITHOUT ROWID;
   What the running capture reports of each adapter and each of its filters:
CREATE TABLE IF NOT EXISTS captureState (adapter TEXT PRIMARY KEY, backend TEXT NOT NULL, packets INTEGER, drops INTEGER, updated INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS captureFilterState (adapter TEXT NOT NULL, filter INTEGER NOT NULL, backend TEXT NOT NULL, PRIMARY KEY (adapter, filter));
   The notices of the alerts that crossed a level:
CREATE TABLE IF NOT EXISTS alertNotice (alert INTEGER NOT NULL, windowStart INTEGER NOT NULL, level INTEGER NOT NULL, name TEXT, total INTEGER, amount INTEGER, windowEnd INTEGER, forecast INTEGER, crossed INTEGER NOT NULL, webhookState INTEGER NOT NULL, webhookTries INTEGER NOT NULL DEFAULT 0, webhookNext INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (alert, windowStart, level));
*/
