#!/usr/bin/env python3
"""Read benchmark over five years of history (web-bench-db): KavrinWeb's summary, a year of
/query by days, the alert status, the feed, the live monitor (also while a client reads /export
slowly) and krclient -m summary, each beside the SQLite floor (the same totals as one
hand-written query of the stored totals on the same file; for the monitor, of the recent
samples) and vnstat --json on a database of its own. Every round runs every measurement once,
in the same order, so that the machine's load falls on all of them alike; the figures are
medians (p95 for the monitor beside the slow export) and ratios.

Usage: read-bench.py KAVRIN_WEB KRCLIENT DB_PATH VNSTAT_CONF [ROUNDS]
The database must hold the bench history, three monthly alerts, web.port and web.rss.items 20.
"""
import socket
import sqlite3
import statistics
import subprocess
import sys
import threading
import time

web, krclient, dbPath, vnstatConf = sys.argv[1:5]
rounds = int(sys.argv[5]) if len(sys.argv) > 5 else 15
env = {"KAVRIN_DB": dbPath, "PATH": "/usr/bin:/bin", "TZ": "Europe/Berlin"}

conn = sqlite3.connect(dbPath)
port = conn.execute("SELECT value FROM config WHERE key='web.port'").fetchone()[0]
now = int(time.time())
yearAgo = now - 365 * 86400


def get(path):
    """One HTTP/1.0 exchange on loopback; the whole answer."""
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(("GET %s HTTP/1.0\r\nHost: 127.0.0.1:%d\r\n\r\n" % (path, port)).encode())
    chunks = []
    while True:
        data = s.recv(65536)
        if not data:
            break
        chunks.append(data)
    s.close()
    answer = b"".join(chunks)
    if not answer.startswith(b"HTTP/1.0 200"):
        raise SystemExit("read-bench: %s answered %r" % (path, answer[:60]))
    return answer


def timed(action):
    start = time.perf_counter()
    action()
    return (time.perf_counter() - start) * 1000.0


def floorQuery(sql, params):
    """The same totals as one hand-written query, on a connection of its own."""
    def run():
        c = sqlite3.connect(dbPath)
        c.execute(sql, params).fetchall()
        c.close()
    return run


def localStart(unit):
    t = time.localtime(now)
    fields = {"day": (t.tm_year, t.tm_mon, t.tm_mday), "month": (t.tm_year, t.tm_mon, 1),
              "year": (t.tm_year, 1, 1)}[unit]
    return int(time.mktime(fields + (0, 0, 0, 0, 0, -1)))


# The floors read the stored totals, as the server does: day buckets for the totals and the
# days of a range, hour buckets for hourly items.
summaryFloor = ("SELECT fl, SUM(CASE WHEN ts > ?1 THEN vl END), SUM(CASE WHEN ts > ?2 THEN vl "
                "END), SUM(CASE WHEN ts > ?3 THEN vl END), SUM(vl) FROM dataTotal WHERE span = 86400 "
                "GROUP BY fl")
summaryParams = (localStart("day"), localStart("month"), localStart("year"))
queryFloor = ("SELECT fl, ts, vl FROM dataTotal WHERE span = 86400 AND fl IN (1, 2, 3, 4) AND "
              "ts > ? AND ts <= ?")
alertFloor = ("SELECT fl, SUM(vl) FROM dataTotal WHERE span = 86400 AND fl IN (1, 2, 3) AND "
              "ts > ? AND ts <= ? GROUP BY fl")
rssFloor = "SELECT fl, ts, vl FROM dataTotal WHERE span = 86400 AND ts > ? AND ts <= ?"
rssHourlyFloor = "SELECT fl, ts, vl FROM dataTotal WHERE span = 3600 AND ts > ? AND ts <= ?"
monitorFloor = "SELECT ts, fl, SUM(vl) FROM data WHERE ts >= ? GROUP BY ts, fl ORDER BY ts DESC"


def setFeed(freq):
    c = sqlite3.connect(dbPath, timeout=30)
    c.execute("UPDATE config SET value=? WHERE key='web.rss.freq'", (freq,))
    c.commit()
    c.close()


def rssHourly():
    setFeed(2)
    try:
        get("/rss.xml")
    finally:
        setFeed(1)


measurements = [
    ("/summary", lambda: get("/summary"), floorQuery(summaryFloor, summaryParams)),
    ("/query, one year by days, filters 1-4",
     lambda: get("/query?from=%d&to=%d&group=2&fl=1,2,3,4" % (yearAgo, now)),
     floorQuery(queryFloor, (yearAgo, now + 86400))),
    ("/alert?action=status, 3 monthly alerts", lambda: get("/alert?action=status"),
     floorQuery(alertFloor, (localStart("month"), now))),
    ("/rss.xml, 20 daily items", lambda: get("/rss.xml"),
     floorQuery(rssFloor, (now - 21 * 86400, now))),
    ("/rss.xml, 20 hourly items", rssHourly, floorQuery(rssHourlyFloor, (now - 21 * 3600, now))),
    ("/monitor?ts=60&fl=1,2,3,4", lambda: get("/monitor?ts=60&fl=1,2,3,4"),
     floorQuery(monitorFloor, (now - 60,))),
    ("krclient -m summary (process)",
     lambda: subprocess.run([krclient, "-m", "summary"], env=env, stdout=subprocess.DEVNULL,
                            check=True),
     floorQuery(summaryFloor, summaryParams)),
]


def vnstatJson():
    subprocess.run(["vnstat", "--config", vnstatConf, "--json"], stdout=subprocess.DEVNULL,
                   check=True)


class SlowExport(threading.Thread):
    """Reads /export at 4 KB per 10 ms for as long as the benchmark runs."""

    def __init__(self):
        super().__init__(daemon=True)
        self.stop = False

    def run(self):
        s = socket.create_connection(("127.0.0.1", port))
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.sendall(("GET /export HTTP/1.0\r\nHost: 127.0.0.1:%d\r\n\r\n" % port).encode())
        while not self.stop and s.recv(4096):
            time.sleep(0.01)
        s.close()


results = {name: [] for name, _, _ in measurements}
floors = {name: [] for name, _, _ in measurements}
vnstat = []
monitorBesideExport = []
for _ in range(rounds):
    for name, ours, floor in measurements:
        results[name].append(timed(ours))
        floors[name].append(timed(floor))
        vnstat.append(timed(vnstatJson))
    slow = SlowExport()
    slow.start()
    time.sleep(0.2)
    for _ in range(10):
        monitorBesideExport.append(timed(lambda: get("/monitor?ts=60&fl=1,2,3,4")))
    slow.stop = True

vn = statistics.median(vnstat)
print("%d rows; %d interleaved rounds; medians in ms" %
      (conn.execute("SELECT COUNT(*) FROM data").fetchone()[0], rounds))
print("%-42s %9s %9s %9s %10s %10s" % ("request", "kavrin", "floor", "vnstat", "kavrin/flr",
                                        "kavrin/vn"))
for name, _, _ in measurements:
    ours = statistics.median(results[name])
    floor = statistics.median(floors[name])
    print("%-42s %9.2f %9.2f %9.2f %10.3f %10.2f" % (name, ours, floor, vn, ours / floor, ours / vn))

# krclient's dump of the whole file to a pipe, fixed-width beside csv, interleaved.
def dump(*options):
    return lambda: subprocess.run([krclient, "-m", "dump", *options], env=env,
                                  stdout=subprocess.DEVNULL, check=True)


fixed, csv = [], []
for _ in range(3):
    fixed.append(timed(dump()))
    csv.append(timed(dump("-o", "csv")))
print("%-42s %9.2f %9.2f %21s %10.2f" % ("krclient -m dump: fixed, csv (ms), ratio", statistics.median(fixed),
                                         statistics.median(csv), "", statistics.median(fixed) / statistics.median(csv)))
p95 = statistics.quantiles(monitorBesideExport, n=20)[-1]
print("%-42s %9.2f  (p95 of %d, while one client reads /export at 4 KB per 10 ms)" %
      ("/monitor beside a slow /export", p95, len(monitorBesideExport)))
