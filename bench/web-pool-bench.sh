#!/usr/bin/env bash
# The web server's fixed costs, side by side in one interleaved run over five years of history
# (web-bench-db): small answers (the alert status with three monthly alerts, /metrics) one
# client at a time beside the floor of the alert totals as one query over a fresh connection;
# a 16 KB static file with every connection closed, 16 clients, beside nginx (once through wrk,
# once through four ab processes of four clients each: wrk opens a second connection for every
# answer that ends at the close and leaves it unused, so its own connects bound that row, while
# ab reads such answers as they are); /summary under 2,000 clients at once (rate, p99, requests
# without an answer); and the server's memory after the load and after ten idle seconds, with
# its threads then. Every round measures every server once, in the same order. Installs wrk, ab
# (apache2-utils) and nginx by name when they are missing.
# Settings through the environment:
#   KAVRIN_WEB  the KavrinWeb to measure (default: built into BUILD_DIR, default build-web-bench)
#   BASELINE    another KavrinWeb measured beside it in the same rounds (optional; e.g. a build
#               of an earlier commit)
#   ROUNDS      interleaved rounds (default 3)
#   DURATION    seconds per wrk run (default 5)
#   CLIENTS     clients of the /summary load (default 2000)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/bench/lib.sh"
ROUNDS=${ROUNDS:-3}
DURATION=${DURATION:-5}
CLIENTS=${CLIENTS:-2000}

missing=()
command -v wrk >/dev/null || missing+=(wrk)
command -v ab >/dev/null || missing+=(apache2-utils)
[ -x /usr/sbin/nginx ] || missing+=(nginx)
if [ ${#missing[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
if [ -z "${KAVRIN_WEB:-}" ]; then
  build=${BUILD_DIR:-$root/build-web-bench}
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" --target KavrinWeb -j "$(nproc)" >/dev/null
  KAVRIN_WEB=$build/webserver/KavrinWeb
fi
# wrk's 2,000 connections and the servers' own need descriptors.
ulimit -n "$(ulimit -Hn)"

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT


now=$(date +%s)
"$root/bench/web-bench-db" "$work/template.db" "$now"
sqlite3 "$work/template.db" "INSERT INTO interval (id, yr, mn, dy, wk, hr) VALUES
    (1, '*', '*', '1', '*', '0'), (2, '*', '*', '1', '*', '0'), (3, '*', '*', '1', '*', '0');
  INSERT INTO alert (id, name, active, bound, filter, amount) VALUES (1, 'Downloads', 1, 1, 1,
    1000000000000), (2, 'Uploads', 1, 2, 2, 1000000000000), (3, 'Internet', 1, 3, 3, 500000000000);"
mkdir -p "$work/web"
head -c 16384 /dev/urandom | base64 -w 100 | head -c 16384 >"$work/web/static.js"
chmod 755 "$work" "$work/web"

# One server per program, each on a copy of the same history.
declare -A ports servers
names=(kavrin)
servers[kavrin]=$KAVRIN_WEB
if [ -n "${BASELINE:-}" ]; then
  names+=(baseline)
  servers[baseline]=$BASELINE
fi
for name in "${names[@]}"; do
  cp "$work/template.db" "$work/$name.db"
  ports[$name]=$(freePort)
  sqlite3 "$work/$name.db" "UPDATE config SET value=${ports[$name]} WHERE key='web.port';
    INSERT INTO config VALUES ('web.dir', '$work/web');
    INSERT INTO config VALUES ('cap.logpath', '$work/$name.log');"
  KAVRIN_DB=$work/$name.db "${servers[$name]}" >"$work/$name.out" 2>&1 &
  pids+=($!)
  echo $! >"$work/$name.pid"
  waitForPort "${ports[$name]}"
done
nginxPort=$(freePort)
cat >"$work/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  server { listen 127.0.0.1:$nginxPort; root $work/web; }
  client_body_temp_path $work/nginx-body;
  proxy_temp_path $work/nginx-proxy;
  fastcgi_temp_path $work/nginx-fastcgi;
  uwsgi_temp_path $work/nginx-uwsgi;
  scgi_temp_path $work/nginx-scgi;
}
CONF
/usr/sbin/nginx -c "$work/nginx.conf" -p "$work" &
pids+=($!)
waitForPort "$nginxPort"

# One wrk run: "rate p99 failed".
load() { # url connections [wrk arguments]
  local url=$1 conns=$2
  shift 2
  local out
  out=$(wrk -t 4 -c "$conns" -d "${DURATION}s" --latency --timeout 10s \
    -s "$root/bench/web-bench-count.lua" "$@" "$url")
  echo "$(awk '/^Requests\/sec/ {print $2}' <<<"$out") $(awk '$1 == "99%" {print $2}' <<<"$out") \
$(awk '/^answered/ {print $4}' <<<"$out")"
}


# Requests a second of four ab processes of four clients each, each connection closed.
closeLoad() { # url
  for _ in 1 2 3 4; do
    ab -q -c 4 -t "$DURATION" -n 100000000 "$1" 2>/dev/null | awk '/^Requests per second/ {print $4}' &
  done | awk '{sum += $1} END {printf "%.0f", sum}'
}

rssMb() { awk '/^VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$1/status"; }
threads() { awk '/^Threads/ {print $2}' "/proc/$1/status"; }

results=$work/results
: >"$results"
record() { echo "$1 $2 $3" >>"$results"; } # measure server value

echo "== $(sqlite3 "$work/template.db" 'SELECT COUNT(*) FROM data') rows; $ROUNDS rounds of ${DURATION}s runs on $(nproc) CPUs; load $(cut -d' ' -f1-3 /proc/loadavg)"
for round in $(seq "$ROUNDS"); do
  record "alert-status-ms" floor "$(latency 0 floor "$work/kavrin.db")"
  for name in "${names[@]}"; do
    port=${ports[$name]}
    pid=$(cat "$work/$name.pid")
    record "rss-fresh-MB" "$name" "$(rssMb "$pid")"
    record "alert-status-ms" "$name" "$(latency "$port" "/alert?action=status" "$work/kavrin.db")"
    record "metrics-ms" "$name" "$(latency "$port" /metrics "$work/kavrin.db")"
    read -r rate p99 failed <<<"$(load "http://127.0.0.1:$port/static.js" 16 -H "Connection: close")"
    record "static-close-c16-req/s" "$name" "$rate"
    waitIdle "$port"
    record "static-close-c16-ab-req/s" "$name" "$(closeLoad "http://127.0.0.1:$port/static.js")"
    waitIdle "$port"
    read -r rate p99 failed <<<"$(load "http://127.0.0.1:$port/summary" "$CLIENTS")"
    record "summary-c$CLIENTS-req/s" "$name" "$rate"
    record "summary-c$CLIENTS-p99" "$name" "$p99"
    record "summary-c$CLIENTS-failed" "$name" "$failed"
    record "rss-after-load-MB" "$name" "$(rssMb "$pid")"
    waitIdle "$port"
    sleep 10
    record "rss-idle-MB" "$name" "$(rssMb "$pid")"
    record "threads-idle" "$name" "$(threads "$pid")"
  done
  read -r rate p99 failed <<<"$(load "http://127.0.0.1:$nginxPort/static.js" 16 -H "Connection: close")"
  record "static-close-c16-req/s" nginx "$rate"
  record "static-close-c16-ab-req/s" nginx "$(closeLoad "http://127.0.0.1:$nginxPort/static.js")"
  echo "round $round done; load $(cut -d' ' -f1-3 /proc/loadavg)"
done
for name in "${names[@]}"; do
  kill -0 "$(cat "$work/$name.pid")" || { echo "web-pool-bench: $name ended during the run" >&2; exit 1; }
done

python3 - "$results" <<'PY'
import collections, re, statistics, sys
rows = collections.defaultdict(list)
for line in open(sys.argv[1]):
    measure, server, value = line.split()
    match = re.match(r"([\d.]+)(us|ms|s)?$", value)
    number = float(match.group(1)) if match else float("nan")
    unit = match.group(2) if match else None
    number *= {"us": 0.001, "ms": 1.0, "s": 1000.0}.get(unit, 1.0)
    rows[(measure, server)].append(number)
print("%-28s %-9s %10s %10s" % ("measure", "server", "min", "median"))
for (measure, server), values in sorted(rows.items()):
    print("%-28s %-9s %10.3f %10.3f" % (measure, server, min(values), statistics.median(values)))
def ratio(measure, a, b):
    if (measure, a) in rows and (measure, b) in rows:
        print("%s: %s / %s = %.2f (medians)" % (measure, a, b, statistics.median(rows[(measure, a)])
                                                 / statistics.median(rows[(measure, b)])))
for server in ("kavrin", "baseline"):
    ratio("alert-status-ms", server, "floor")
    ratio("static-close-c16-req/s", server, "nginx")
    ratio("static-close-c16-ab-req/s", server, "nginx")
ratio("summary-c%s-req/s" % "2000", "kavrin", "baseline")
PY
