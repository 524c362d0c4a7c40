#!/usr/bin/env bash
# What the web server's reads cost beside their floor, two KavrinWeb builds side by side in one
# interleaved run over five years of history (web-bench-db) with three monthly alerts: the
# small answers (/alert?action=status, /metrics, /summary), each the median of 200 requests on
# fresh connections and the server's CPU time per request, beside the floor of the month's day
# totals as one query over a fresh connection; and /query of a year by days with wrk at 1 and at
# 16 connections. Every round measures both builds and then the floor once, in turn. Prints min
# and median over the rounds, each small answer over the floor, c=16 over c=1, and the load
# average before and after.
# Usage: read-costs.sh BEFORE_KAVRINWEB AFTER_KAVRINWEB
# Settings through the environment: ROUNDS (default 3), DURATION seconds per wrk run (default 5),
# HEAVY_READS the server's web.heavy_reads (default: the server's own).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/bench/lib.sh"
[ $# -eq 2 ] || { echo "usage: read-costs.sh BEFORE_KAVRINWEB AFTER_KAVRINWEB" >&2; exit 2; }
declare -A servers=([before]=$1 [after]=$2)
names=(before after)
ROUNDS=${ROUNDS:-3}
DURATION=${DURATION:-5}
command -v wrk >/dev/null ||
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends wrk >/dev/null

work=$(mktemp -d)
webPid=
cleanup() {
  [ -n "$webPid" ] && kill "$webPid" 2>/dev/null && wait "$webPid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

now=$(date +%s)
"$root/bench/web-bench-db" "$work/kavrin.db" "$now" >/dev/null
port=$(freePort)
sqlite3 "$work/kavrin.db" "UPDATE config SET value=$port WHERE key='web.port';
  INSERT INTO config VALUES ('cap.logpath', '$work/web.log');
  INSERT INTO interval (id, yr, mn, dy, wk, hr) VALUES
    (1, '*', '*', '1', '*', '0'), (2, '*', '*', '1', '*', '0'), (3, '*', '*', '1', '*', '0');
  INSERT INTO alert (id, name, active, bound, filter, amount) VALUES (1, 'Downloads', 1, 1, 1,
    1000000000000), (2, 'Uploads', 1, 2, 2, 1000000000000), (3, 'Internet', 1, 3, 3, 500000000000);"
if [ -n "${HEAVY_READS:-}" ]; then
  sqlite3 "$work/kavrin.db" "INSERT OR REPLACE INTO config VALUES ('web.heavy_reads', '$HEAVY_READS');"
fi
query="http://127.0.0.1:$port/query?from=$((now - 365 * 86400))&to=$now&group=2&fl=1"

# CPU nanoseconds the server's threads have used: beside the latency, a cost the load of other
# programs on the machine does not stretch.
cpuNs() { # pid
  cat /proc/"$1"/task/*/schedstat | awk '{sum += $1} END {printf "%d", sum}'
}

serve() { # KavrinWeb
  KAVRIN_DB=$work/kavrin.db "$1" >"$work/web.out" 2>&1 &
  webPid=$!
  waitForPort "$port"
}

results=$work/results
: >"$results"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) CPUs"
for round in $(seq "$ROUNDS"); do
  for name in "${names[@]}"; do
    serve "${servers[$name]}"
    for path in "/alert?action=status" /metrics /summary; do
      cpuBefore=$(cpuNs "$webPid")
      echo "${path#/}-ms $name $(latency "$port" "$path" "$work/kavrin.db")" >>"$results"
      echo "${path#/}-cpu-us $name $((($(cpuNs "$webPid") - cpuBefore) / 200000))" >>"$results"
    done
    curl -s -o /dev/null "$query"
    for conns in 1 16; do
      rate=$(wrk -t "$conns" -c "$conns" -d "${DURATION}s" --timeout 10s "$query" |
        awk '/^Requests\/sec/ {print $2}')
      echo "query-c$conns-req/s $name $rate" >>"$results"
    done
    kill "$webPid" && wait "$webPid" 2>/dev/null || true
    webPid=
  done
  # After the servers, which make the stored totals on their first start.
  echo "floor-ms floor $(latency 0 floor "$work/kavrin.db")" >>"$results"
  echo "round $round done; load $(cut -d' ' -f1-3 /proc/loadavg)"
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

python3 - "$results" <<'PY'
import collections, statistics, sys
rows = collections.defaultdict(list)
for line in open(sys.argv[1]):
    measure, server, value = line.split()
    rows[(measure, server)].append(float(value))
print("%-28s %-7s %10s %10s" % ("measure", "build", "min", "median"))
for (measure, server), values in sorted(rows.items()):
    print("%-28s %-7s %10.3f %10.3f" % (measure, server, min(values), statistics.median(values)))
median = lambda key: statistics.median(rows[key])
for server in ("before", "after"):
    for measure in ("alert?action=status-ms", "metrics-ms", "summary-ms"):
        print("%s %s / floor = %.2f (medians)" % (server, measure[:-3],
              median((measure, server)) / median(("floor-ms", "floor"))))
    print("%s query c=16 / c=1 = %.2f (medians)" % (server,
          median(("query-c16-req/s", server)) / median(("query-c1-req/s", server))))
PY
