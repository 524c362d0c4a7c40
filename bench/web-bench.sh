#!/usr/bin/env bash
# Web server benchmark on loopback: KavrinWeb over a five-year database (web-bench-db), measured
# with wrk for a static file, /summary, a year of /query by days and /monitor, and nginx serving
# the same static file for comparison; as a reference for the summary, the time of vnstat --json
# on a database of its own filled to its default retention. Installs wrk, nginx and vnstat by
# name when they are missing. Then the read benchmark (read-bench.py) on the same server.
# Settings through the environment:
#   DURATION     seconds per wrk run (default 10)
#   CONNECTIONS  concurrent connections of the load runs (default 200)
#   KAVRIN_WEB   the KavrinWeb to measure (default: built into BUILD_DIR, default build-web-bench)
#   KRCLIENT     the krclient to measure (default: beside KAVRIN_WEB's build)
#   ROUNDS       interleaved rounds of the read benchmark (default 15)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/bench/lib.sh"
DURATION=${DURATION:-10}
CONNECTIONS=${CONNECTIONS:-200}

missing=()
command -v wrk >/dev/null || missing+=(wrk)
[ -x /usr/sbin/nginx ] || missing+=(nginx)
command -v vnstat >/dev/null || missing+=(vnstat)
if [ ${#missing[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
if [ -z "${KAVRIN_WEB:-}" ]; then
  build=${BUILD_DIR:-$root/build-web-bench}
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" --target KavrinWeb krclient -j "$(nproc)" >/dev/null
  KAVRIN_WEB=$build/webserver/KavrinWeb
  KRCLIENT=${KRCLIENT:-$build/krclient/krclient}
fi
KRCLIENT=${KRCLIENT:-$(dirname "$KAVRIN_WEB")/../krclient/krclient}

work=$(mktemp -d)
webPid=
nginxPid=
cleanup() {
  [ -n "$webPid" ] && kill "$webPid" 2>/dev/null && wait "$webPid" 2>/dev/null
  [ -n "$nginxPid" ] && kill "$nginxPid" 2>/dev/null && wait "$nginxPid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT


now=$(date +%s)
"$root/bench/web-bench-db" "$work/kavrin.db" "$now"
mkdir -p "$work/web"
# The feed template, for the read benchmark.
cp "$root/web/rss.xml" "$work/web/"
# nginx's workers run as an unprivileged user.
chmod 755 "$work" "$work/web"
# A static file of the size of a page script.
head -c 16384 /dev/urandom | base64 -w 100 | head -c 16384 >"$work/web/static.js"
port=$(freePort)
sqlite3 "$work/kavrin.db" "UPDATE config SET value=$port WHERE key='web.port';
  INSERT INTO config VALUES ('web.dir', '$work/web'); INSERT INTO config VALUES ('cap.logpath', '$work/web.log');"
KAVRIN_DB=$work/kavrin.db "$KAVRIN_WEB" >"$work/web.out" 2>&1 &
webPid=$!
waitForPort "$port"

nginxPort=$(freePort)
cat >"$work/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  server {
    listen 127.0.0.1:$nginxPort;
    root $work/web;
  }
  client_body_temp_path $work/nginx-body;
  proxy_temp_path $work/nginx-proxy;
  fastcgi_temp_path $work/nginx-fastcgi;
  uwsgi_temp_path $work/nginx-uwsgi;
  scgi_temp_path $work/nginx-scgi;
}
CONF
/usr/sbin/nginx -c "$work/nginx.conf" -p "$work" &
nginxPid=$!
waitForPort "$nginxPort"

yearAgo=$((now - 365 * 86400))
declare -A paths=(
  [static]="/static.js"
  [summary]="/summary"
  [query]="/query?from=$yearAgo&to=$now&group=2&fl=1"
  [monitor]="/monitor?ts=60&fl=1,2,3,4"
)

# One wrk run: requests/s, p50, p99, and failed requests (error statuses, refused or timed-out
# connections, answers cut short).
measure() { # label url connections [extra wrk arguments]
  local label=$1 url=$2 conns=$3
  shift 3
  local threads=$((conns < 4 ? conns : 4))
  local out
  out=$(wrk -t "$threads" -c "$conns" -d "${DURATION}s" --latency --timeout 10s \
    -s "$root/bench/web-bench-count.lua" "$@" "$url")
  local rate p50 p99 failed
  rate=$(awk '/^Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  failed=$(awk '/^answered/ {print $4}' <<<"$out")
  printf '%-26s c=%-4s %10s req/s  p50 %-9s p99 %-9s failed %s\n' "$label" "$conns" "$rate" \
    "$p50" "$p99" "$failed"
  echo "$rate" >"$work/rate-${label// /_}-$conns"
}


echo "== $(sqlite3 "$work/kavrin.db" 'SELECT COUNT(*) FROM data') rows; ${DURATION}s per run on $(nproc) CPUs"
for name in static summary query monitor; do
  url="http://127.0.0.1:$port${paths[$name]}"
  curl -sf -o /dev/null "$url" || echo "web-bench: $name answered with an error status" >&2
  measure "kavrin $name" "$url" 1
  waitIdle "$port"
  measure "kavrin $name" "$url" "$CONNECTIONS"
  waitIdle "$port"
done
measure "nginx static (close)" "http://127.0.0.1:$nginxPort/static.js" "$CONNECTIONS" \
  -H "Connection: close"
measure "nginx static (keep-alive)" "http://127.0.0.1:$nginxPort/static.js" "$CONNECTIONS"
awk -v ours="$(cat "$work/rate-kavrin_static-$CONNECTIONS")" \
  -v theirs="$(cat "$work/rate-nginx_static_(close)-$CONNECTIONS")" \
  'BEGIN { printf "static rate: kavrin / nginx (both closing each connection) = %.2f\n", ours / theirs }'
kill -0 "$webPid" || { echo "web-bench: KavrinWeb ended during the run" >&2; exit 1; }

# vnstat keeps five-minute, hour, day, month and year rows up to its default retention; its
# JSON export of one interface with all of them, as a whole process run.
mkdir -p "$work/vnstat"
printf 'DatabaseDir "%s"\nUseLogging 0\n' "$work/vnstat" >"$work/vnstat.conf"
vnstatd --config "$work/vnstat.conf" --initdb >/dev/null
vnstat --config "$work/vnstat.conf" --add -i lo >/dev/null
sqlite3 "$work/vnstat/vnstat.db" <<'SQL'
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 575)
INSERT INTO fiveminute (interface, date, rx, tx) SELECT 1,
  datetime((strftime('%s', 'now') / 300 - i) * 300, 'unixepoch', 'localtime'),
  abs(random()) % 100000000, abs(random()) % 10000000 FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 95)
INSERT INTO hour (interface, date, rx, tx) SELECT 1,
  datetime((strftime('%s', 'now') / 3600 - i) * 3600, 'unixepoch', 'localtime'),
  abs(random()) % 1000000000, abs(random()) % 100000000 FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 61)
INSERT INTO day (interface, date, rx, tx) SELECT 1, date('now', 'localtime', '-' || i || ' days'),
  abs(random()) % 10000000000, abs(random()) % 1000000000 FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 24)
INSERT INTO month (interface, date, rx, tx) SELECT 1,
  date('now', 'localtime', 'start of month', '-' || i || ' months'),
  abs(random()) % 100000000000, abs(random()) % 10000000000 FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 4)
INSERT INTO year (interface, date, rx, tx) SELECT 1,
  date('now', 'localtime', 'start of year', '-' || i || ' years'),
  abs(random()) % 1000000000000, abs(random()) % 100000000000 FROM n;
SQL
runs=20
start=$(date +%s%N)
for _ in $(seq $runs); do vnstat --config "$work/vnstat.conf" --json >/dev/null; done
echo "vnstat --json on its own database: $(( ($(date +%s%N) - start) / runs / 1000 )) us per run"

# The read benchmark on the same server and file: three monthly alerts and a feed of twenty items,
# each request beside the SQLite floor and vnstat --json, interleaved.
sqlite3 "$work/kavrin.db" "INSERT INTO interval (id, yr, mn, dy, wk, hr) VALUES
    (1, '*', '*', '1', '*', '0'), (2, '*', '*', '1', '*', '0'), (3, '*', '*', '1', '*', '0');
  INSERT INTO alert (id, name, active, bound, filter, amount) VALUES (1, 'Downloads', 1, 1, 1,
    1000000000000), (2, 'Uploads', 1, 2, 2, 1000000000000), (3, 'Internet', 1, 3, 3, 500000000000);
  UPDATE config SET value = 20 WHERE key = 'web.rss.items';"
python3 "$root/bench/read-bench.py" "$KAVRIN_WEB" "$KRCLIENT" "$work/kavrin.db" "$work/vnstat.conf" \
  "${ROUNDS:-15}"
