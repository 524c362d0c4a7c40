#!/usr/bin/env bash
# Sync benchmark on loopback: a peer KavrinWeb over a history with the installer's keep limits
# (hour rows for five years, minute rows for the week after them, second rows for the last
# hour, four filters, ending now) and krsync pulling it into an empty database. It measures the
# first sync, then idle syncs (nothing new on the peer), as bytes the peer sent (counted by a
# relay) and wall time; one /sync?ts=0 answer's time, size and the server's peak memory; and a
# sync an hour later, after the peer merged its seconds into minutes and counted new ones.
# Given a second build directory it runs both side by side, interleaved, and prints the ratios.
# Usage: bench/sync-bench.sh BUILD_DIR [OTHER_BUILD_DIR]   (needs sqlite3, python3, curl)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/bench/lib.sh"
builds=("$@")
[ ${#builds[@]} -ge 1 ] || { echo "usage: $0 BUILD_DIR [OTHER_BUILD_DIR]" >&2; exit 2; }
ROUNDS=${ROUNDS:-5}
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

now=$(date +%s)
peer=$work/peer.db
"$root/scripts/create-db" "$peer"
secStart=$((now - 3600))
minEnd=$((secStart / 60 * 60))
hourEnd=$(((minEnd - 7 * 86400) / 3600 * 3600))
sqlite3 -batch -bail "$peer" <<SQL
BEGIN;
CREATE TEMP TABLE f (fl);
INSERT INTO f VALUES (1), (2), (3), (4);
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 3599)
INSERT INTO data SELECT $now - i, 1, abs(random()) % 200000, fl FROM n, f;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 7 * 1440 - 1)
INSERT INTO data SELECT $minEnd - 60 * i, 60, abs(random()) % 12000000, fl FROM n, f;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 5 * 8760 - 1)
INSERT INTO data SELECT $hourEnd - 3600 * i, 3600, abs(random()) % 720000000, fl FROM n, f;
COMMIT;
SQL

# A relay in front of a peer: adds the bytes the peer sends on each connection to a file.
cat >"$work/relay.py" <<'PY'
import socket, sys, threading
listen, target, countFile = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", listen))
server.listen(8)
lock = threading.Lock()
def pump(src, dst, counted):
    total = 0
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
            total += len(data)
        dst.shutdown(socket.SHUT_WR)
    except OSError:  # krsync drops an answer it need not read to its end
        pass
    if counted:
        with lock:
            old = int(open(countFile).read() or 0)
            open(countFile, "w").write(str(old + total))
while True:
    client, _ = server.accept()
    upstream = socket.create_connection(("127.0.0.1", target))
    threading.Thread(target=pump, args=(client, upstream, False)).start()
    threading.Thread(target=pump, args=(upstream, client, True)).start()
PY

# One peer server and relay per build, each over its own copy of the peer file.
for i in "${!builds[@]}"; do
  b=$(cd "${builds[$i]}" && pwd)
  builds[$i]=$b
  cp "$peer" "$work/peer$i.db"
  webPort=$(freePort)
  sqlite3 "$work/peer$i.db" "UPDATE config SET value=$webPort WHERE key='web.port';
    INSERT INTO config VALUES ('cap.logpath', '$work/web$i.log');"
  KAVRIN_DB=$work/peer$i.db "$b/webserver/KavrinWeb" >/dev/null 2>&1 &
  pids+=($!)
  webPids[$i]=$!
  webPorts[$i]=$webPort
  waitForPort "$webPort"
  relayPorts[$i]=$(freePort)
  : >"$work/count$i"
  python3 "$work/relay.py" "${relayPorts[$i]}" "$webPort" "$work/count$i" &
  pids+=($!)
  waitForPort "${relayPorts[$i]}"
  "$root/scripts/create-db" "$work/local$i.db"
done

# syncOnce I: one krsync run of build I; prints "bytes milliseconds".
syncOnce() {
  : >"$work/count$1"
  local start=$(date +%s%N)
  KAVRIN_DB=$work/local$1.db "${builds[$1]}/krsync/krsync" -p "${relayPorts[$1]}" -a peer 127.0.0.1 \
    >"$work/out$1" || { cat "$work/out$1"; exit 1; }
  local took=$((($(date +%s%N) - start) / 1000000))
  sleep 0.2  # the relay writes its count when the connection closes
  echo "$(cat "$work/count$1") $took"
}
# fullAnswer I: /sync?ts=0 from a fresh server of build I; sets bytes, ms and peakKb.
fullAnswer() {
  kill "${webPids[$1]}"
  while kill -0 "${webPids[$1]}" 2>/dev/null; do sleep 0.05; done
  KAVRIN_DB=$work/peer$1.db "${builds[$1]}/webserver/KavrinWeb" >/dev/null 2>&1 &
  webPids[$1]=$!
  pids+=($!)
  waitForPort "${webPorts[$1]}"
  local start=$(date +%s%N)
  bytes=$(curl -s "http://127.0.0.1:${webPorts[$1]}/sync?ts=0" | wc -c)
  ms=$((($(date +%s%N) - start) / 1000000))
  peakKb=$(awk '/VmHWM/ {print $2}' "/proc/${webPids[$1]}/status")
}
ratio() { python3 -c "print('%.3g' % ($1 / $2) if $2 else 'n/a')"; }

for i in "${!builds[@]}"; do
  read -r bytes ms <<<"$(syncOnce "$i")"
  echo "build $i (${builds[$i]}): first sync $bytes bytes, $ms ms"
done
declare -A sum
for round in $(seq "$ROUNDS"); do
  for i in "${!builds[@]}"; do
    read -r bytes ms <<<"$(syncOnce "$i")"
    sum[b$i]=$((${sum[b$i]:-0} + bytes))
    sum[t$i]=$((${sum[t$i]:-0} + ms))
    fullAnswer "$i"
    sum[fb$i]=$bytes
    sum[ft$i]=$((${sum[ft$i]:-0} + ms))
    sum[fm$i]=$((${sum[fm$i]:-0} + peakKb))
  done
done
# An hour later: the peer has merged its hour of seconds into minutes, as its compressor does,
# and counted a new hour of seconds.
for i in "${!builds[@]}"; do
  sqlite3 -batch -bail "$work/peer$i.db" <<SQL
BEGIN;
INSERT INTO data SELECT (ts + 59) / 60 * 60, 60, SUM(vl), fl FROM data WHERE dr = 1 GROUP BY (ts + 59) / 60, fl;
DELETE FROM data WHERE dr = 1;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3600)
INSERT INTO data SELECT $now + i, 1, abs(random()) % 200000, fl FROM n, (SELECT 1 AS fl UNION SELECT 2 UNION SELECT 3 UNION SELECT 4);
COMMIT;
SQL
  read -r bytes ms <<<"$(syncOnce "$i")"
  sum[h$i]=$bytes
  sum[ht$i]=$ms
  echo "build $i: sync an hour later $bytes bytes, $ms ms"
done
for i in "${!builds[@]}"; do
  echo "build $i: idle sync $((${sum[b$i]} / ROUNDS)) bytes, $((${sum[t$i]} / ROUNDS)) ms;" \
    "/sync?ts=0 ${sum[fb$i]} bytes, $((${sum[ft$i]} / ROUNDS)) ms, server peak $((${sum[fm$i]} / ROUNDS)) KB" \
    "(means of $ROUNDS)"
done
if [ ${#builds[@]} -ge 2 ]; then
  echo "build 1 / build 0: idle bytes $(ratio "${sum[b1]}" "${sum[b0]}"), idle time $(ratio "${sum[t1]}" "${sum[t0]}")," \
    "/sync?ts=0 time $(ratio "${sum[ft1]}" "${sum[ft0]}"), server peak $(ratio "${sum[fm1]}" "${sum[fm0]}"),"\
    "an hour later bytes $(ratio "${sum[h1]}" "${sum[h0]}")"
fi
