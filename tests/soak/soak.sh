#!/usr/bin/env bash
# Soak: two instances in network namespaces A and B joined by a veth pair, each running the
# capture service and the web server on its own database; steady UDP traffic both ways, B
# pulling A's history with krsync every few seconds, and wrk loading A's JSON endpoints on
# loopback, all for SECONDS (default 600). Afterwards: no process died, the logs hold no error,
# every process's memory stayed flat after the warm-up, each database's totals equal the kernel's
# counts, B's copy of A equals A, and wrk saw no failed request. Needs root:
# tests/soak/soak.sh BUILD_DIR [SECONDS]
source "$(dirname "$0")/../faults/lib.sh"
seconds=${2:-600}
warmup=$((seconds / 5))
command -v wrk >/dev/null || skip "wrk is missing"
port=2605

makePair
dbA=$work/a.db
dbB=$work/b.db
for side in A B; do
  db=$work/$(echo $side | tr AB ab).db
  makeDb "$db"
  sqlite3 "$db" "UPDATE config SET value = '$work/$side.log' WHERE key = 'cap.logpath';
                 UPDATE config SET value = 1 WHERE key = 'web.allow_remote';
                 INSERT INTO config (key, value) VALUES ('web.dir', '$build/web/');"
done
ip netns exec "$nsB" python3 -c "
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(('$ipB', $udpPort))
while True:
    s.recv(65536)
" &
pids+=($!)

# run NS NAME DB PROGRAM: a program of the build in a namespace, its pid in the pid table.
declare -A pidOf
run() {
  ip netns exec "$1" env KAVRIN_DB="$3" "$build/$4" >"$work/$2.out" 2>&1 &
  pidOf[$2]=$!
  pids+=($!)
}
run "$nsA" captureA "$dbA" capture/KavrinCaptureService
run "$nsB" captureB "$dbB" capture/KavrinCaptureService
run "$nsA" webA "$dbA" webserver/KavrinWebService
run "$nsB" webB "$dbB" webserver/KavrinWebService
sleep 3
rxB() { ip netns exec "$nsB" cat /sys/class/net/vb/statistics/rx_bytes; }
txB() { ip netns exec "$nsB" cat /sys/class/net/vb/statistics/tx_bytes; }
rxA0=$(rxBytes)
txA0=$(txBytes)
rxB0=$(rxB)
txB0=$(txB)
say "soak for ${seconds}s"

traffic "$seconds" 200 400
trafficAB() {
  ip netns exec "$nsA" python3 -c "
import socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(('$ipA', 0))
end = time.monotonic() + $seconds
while time.monotonic() < end:
    s.sendto(b'u' * 900, ('$ipB', $udpPort))
    time.sleep(0.02)
" &
  pids+=($!)
}
trafficAB

syncs=0
syncFailures=0
(
  end=$(($(date +%s) + seconds))
  while [ "$(date +%s)" -lt "$end" ]; do
    rc=0
    ip netns exec "$nsB" env KAVRIN_DB="$dbB" "$build/krsync/krsync" -p $port -a hostA "$ipA" \
      >>"$work/krsync.out" 2>&1 || rc=$?
    echo "$rc" >>"$work/krsync.status"
    sleep 5
  done
) &
syncLoop=$!
pids+=($syncLoop)

ip netns exec "$nsA" wrk -t 2 -c 4 -d "${seconds}s" --timeout 10s \
  "http://127.0.0.1:$port/summary" >"$work/wrk.summary" 2>&1 &
wrk1=$!
pids+=($wrk1)
ip netns exec "$nsA" wrk -t 2 -c 4 -d "${seconds}s" --timeout 10s \
  "http://127.0.0.1:$port/monitor?ts=0&fl=1,2,3,4" >"$work/wrk.monitor" 2>&1 &
wrk2=$!
pids+=($wrk2)

rss() { awk '/VmRSS/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }
declare -A warm peak ended
start=$(date +%s)
while [ $(($(date +%s) - start)) -lt "$seconds" ]; do
  sleep 10
  elapsed=$(($(date +%s) - start))
  line="t=${elapsed}s"
  for name in captureA captureB webA webB; do
    kb=$(rss "${pidOf[$name]}")
    [ "$kb" = 0 ] && [ -z "${ended[$name]:-}" ] && { ended[$name]=$elapsed; say "$name ended at ${elapsed}s"; }
    line="$line $name=${kb}kB"
    if [ "$elapsed" -ge "$warmup" ]; then
      [ -z "${warm[$name]:-}" ] && warm[$name]=$kb
      [ "$kb" -gt "${peak[$name]:-0}" ] && peak[$name]=$kb
    fi
  done
  echo "$line" >>"$work/rss.log"
done
wait "$wrk1" "$wrk2" || true
wait "$syncLoop" || true
# A quiet moment, the kernel's counts, then the captures stop: nothing crosses the link between.
sleep 5
rxA1=$(rxBytes)
txA1=$(txBytes)
rxB1=$(rxB)
txB1=$(txB)
alive=1
for name in captureA captureB webA webB; do
  kill -0 "${pidOf[$name]}" 2>/dev/null || { alive=0; echo "$name died"; }
done
for name in captureA captureB; do kill -TERM "${pidOf[$name]}" 2>/dev/null || true; done
for name in captureA captureB; do
  waitExit "${pidOf[$name]}" 15
  [ "$status" = 0 ] || { alive=0; echo "$name stopped with status $status"; }
done

# A last sync with A's capture stopped: B's copy of A must then equal A.
ip netns exec "$nsB" env KAVRIN_DB="$dbB" "$build/krsync/krsync" -p $port -a hostA "$ipA" \
  >>"$work/krsync.out" 2>&1
echo "$?" >>"$work/krsync.status"
for name in webA webB; do kill -TERM "${pidOf[$name]}" 2>/dev/null || true; done
for name in webA webB; do
  waitExit "${pidOf[$name]}" 15
  [ "$status" = 0 ] || { alive=0; echo "$name stopped with status $status"; }
done

db=$dbA
storedDl=$(dbBytes 1)
storedUl=$(dbBytes 2)
db=$dbB
ownB="f.host IS NULL AND f.name"
storedDlB=$(sql "SELECT ifnull(sum(vl), 0) FROM data d JOIN filter f ON d.fl = f.id WHERE $ownB = 'dl'")
storedUlB=$(sql "SELECT ifnull(sum(vl), 0) FROM data d JOIN filter f ON d.fl = f.id WHERE $ownB = 'ul'")
copyA=$(sqlite3 "$dbA" "SELECT f.name, sum(d.vl) FROM data d JOIN filter f ON d.fl = f.id WHERE f.host IS NULL GROUP BY f.name ORDER BY f.name" | tr '\n' ' ')
copyB=$(sqlite3 "$dbB" "SELECT f.name, sum(d.vl) FROM data d JOIN filter f ON d.fl = f.id WHERE f.host = 'hostA' GROUP BY f.name ORDER BY f.name" | tr '\n' ' ')
syncs=$(wc -l <"$work/krsync.status")
syncFailures=$(grep -vc '^0$' "$work/krsync.status" || true)
requests() { awk '/requests in/ { print $1 }' "$1"; }
# wrk counts a read error for every answer that ends with the connection's close, which is how
# this server ends each one; failures are refused or timed-out connections, failed writes and
# answers other than 2xx.
failed() {
  awk '/Socket errors/ { gsub(",", ""); s += $4 + $8 + $10 } /Non-2xx/ { s += $NF } END { print s + 0 }' "$1"
}
readErrors() { awk '/Socket errors/ { gsub(",", ""); print $6 }' "$1"; }
echo "--- figures"
echo "A download: kernel $((rxA1 - rxA0)) bytes, stored $storedDl"
echo "A upload:   kernel $((txA1 - txA0)) bytes, stored $storedUl"
echo "B download: kernel $((rxB1 - rxB0)) bytes, stored $storedDlB"
echo "B upload:   kernel $((txB1 - txB0)) bytes, stored $storedUlB"
echo "A's totals: $copyA"
echo "B's copy:   $copyB"
echo "krsync: $syncs runs, $syncFailures failed"
for f in summary monitor; do
  echo "wrk /$f: $(requests "$work/wrk.$f") requests, $(failed "$work/wrk.$f") failed, $(readErrors "$work/wrk.$f") closed by the server; $(grep -E 'Requests/sec|Latency' "$work/wrk.$f" | tr -s ' ' | tr '\n' ';')"
done
for name in captureA captureB webA webB; do
  echo "RSS $name: ${warm[$name]:-0} kB after warm-up, peak ${peak[$name]:-0} kB afterwards"
done
# A connection closed before it sent a request is logged as "recv() returned 0"; wrk opens one
# such connection beside each answer that ends with the close. The log folds the repeats of a
# message within a minute into one line "... repeated N times", which stands for N more.
closedPattern='recv() returned 0\.\?\( \.\.\. repeated [0-9]* times\)\?.\?$'
closedEarly() {
  local n=0
  [ -e "$1" ] && n=$(grep "$closedPattern" "$1" |
    awk '{ n += match($0, /repeated [0-9]+ times/) ? substr($0, RSTART + 9) + 0 : 1 } END { print n + 0 }')
  echo "$n"
}
otherLines() { grep -v "$closedPattern" "$1" 2>/dev/null || true; }
for side in A B; do
  echo "log $side: $(cat "$work/$side.log" 2>/dev/null | wc -l) lines; $(closedEarly "$work/$side.log") connections closed before a request"
  otherLines "$work/$side.log" | head -5
done

check "every process ran to the end" [ "$alive" = 1 ]
check "A's downloads equal the kernel's count" [ "$storedDl" = "$((rxA1 - rxA0))" ]
check "A's uploads equal the kernel's count" [ "$storedUl" = "$((txA1 - txA0))" ]
check "B's downloads equal the kernel's count" [ "$storedDlB" = "$((rxB1 - rxB0))" ]
check "B's uploads equal the kernel's count" [ "$storedUlB" = "$((txB1 - txB0))" ]
check "B's copy of A equals A" [ "$copyA" = "$copyB" ]
check "every krsync run succeeded" [ "$syncFailures" = 0 ]
check "wrk saw no failed request" [ "$(failed "$work/wrk.summary")" = 0 -a "$(failed "$work/wrk.monitor")" = 0 ]
check "no error in the logs" [ -z "$(otherLines "$work/A.log")$(otherLines "$work/B.log")" ]
# A sanitizer build keeps freed memory in quarantine, so its RSS says nothing about leaks.
sanitized=0
grep -q "^KAVRIN_SANITIZE:BOOL=ON" "$build/CMakeCache.txt" 2>/dev/null && sanitized=1
for name in captureA captureB webA webB; do
  [ "$sanitized" = 1 ] && break
  check "$name memory flat after warm-up (under 10% and 2 MB growth)" \
    [ $((peak[$name] - warm[$name])) -le $((warm[$name] / 10 > 2048 ? warm[$name] / 10 : 2048)) ]
done
mkdir -p "${SOAK_KEEP:-/tmp}" && cp "$work/rss.log" "${SOAK_KEEP:-/tmp}/kavrin-soak-rss.log" 2>/dev/null || true
finish
