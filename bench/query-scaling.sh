#!/usr/bin/env bash
# How /query of a year by days scales with concurrent clients: two KavrinWeb builds side by side
# on the same five-year database (web-bench-db), each served in turn and measured with wrk at 1
# and at 16 connections, in interleaved rounds. Prints each build's requests/s (min and median
# over the rounds) at both, the ratio c=16 / c=1, and the load average before and after.
# Usage: query-scaling.sh BEFORE_KAVRINWEB AFTER_KAVRINWEB
# Settings through the environment: DURATION seconds per wrk run (default 5), ROUNDS (default 3).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
[ $# -eq 2 ] || { echo "usage: query-scaling.sh BEFORE_KAVRINWEB AFTER_KAVRINWEB" >&2; exit 2; }
builds=("$1" "$2")
names=(before after)
DURATION=${DURATION:-5}
ROUNDS=${ROUNDS:-3}
command -v wrk >/dev/null ||
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends wrk >/dev/null

work=$(mktemp -d)
webPid=
cleanup() {
  [ -n "$webPid" ] && kill "$webPid" 2>/dev/null && wait "$webPid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
now=$(date +%s)
"$root/bench/web-bench-db" "$work/kavrin.db" "$now" >/dev/null
sqlite3 "$work/kavrin.db" "UPDATE config SET value=$port WHERE key='web.port';
  INSERT INTO config VALUES ('cap.logpath', '$work/web.log');"
url="http://127.0.0.1:$port/query?from=$((now - 365 * 86400))&to=$now&group=2&fl=1"

serve() { # KavrinWeb
  KAVRIN_DB=$work/kavrin.db "$1" >"$work/web.out" 2>&1 &
  webPid=$!
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "query-scaling: nothing listens on port $port" >&2
  exit 1
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for round in $(seq "$ROUNDS"); do
  for i in 0 1; do
    serve "${builds[$i]}"
    curl -s -o /dev/null "$url"  # the first request reads the file into the cache
    for conns in 1 16; do
      rate=$(wrk -t "$conns" -c "$conns" -d "${DURATION}s" --timeout 10s "$url" |
        awk '/^Requests\/sec/ {print $2}')
      echo "$rate" >>"$work/${names[$i]}-$conns"
      printf 'round %d %-6s c=%-2d %10s req/s\n' "$round" "${names[$i]}" "$conns" "$rate"
    done
    kill "$webPid" && wait "$webPid" 2>/dev/null || true
    webPid=
  done
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

stats() { # file: min median
  sort -g "$1" | awk '{v[NR] = $1} END {printf "%.1f %.1f", v[1], v[int((NR + 1) / 2)]}'
}
printf '\n%-7s %21s %21s %14s\n' build "c=1 min/median" "c=16 min/median" "c16/c1 median"
for name in "${names[@]}"; do
  read -r min1 med1 <<<"$(stats "$work/$name-1")"
  read -r min16 med16 <<<"$(stats "$work/$name-16")"
  printf '%-7s %10s /%9s %10s /%9s %13.2fx\n' "$name" "$min1" "$med1" "$min16" "$med16" \
    "$(awk -v a="$med16" -v b="$med1" 'BEGIN {print a / b}')"
done
