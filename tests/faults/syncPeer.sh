#!/usr/bin/env bash
# krsync against a stand-in peer on loopback that misbehaves: it cuts its answer mid-body, resets
# the connection, sends garbage, or never answers. Each run must end with status 1 within the
# receive timeout and leave the local database exactly as it was; a well-behaved answer then
# still syncs. Runs as any user: tests/faults/syncPeer.sh BUILD_DIR (about 40 seconds).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
for tool in sqlite3 python3; do command -v $tool >/dev/null || { echo "skipped, no $tool"; exit 77; }; done
work=$(mktemp -d /tmp/kavrin-syncfault.XXXXXX)
peerPid=
cleanup() {
  [ -n "$peerPid" ] && kill "$peerPid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
check() {
  local text=$1
  shift
  if "$@"; then echo "PASS $text"; else echo "FAIL $text"; failures=$((failures + 1)); fi
}

db=$work/kavrin.db
"$root/scripts/create-db" "$db" >/dev/null
sqlite3 "$db" "INSERT INTO config (key, value) VALUES ('cap.logpath', '$work/kavrin.log');
               INSERT INTO filter (desc, name, expr, host) VALUES ('All Downloads', 'dl', 'x', 'peer');
               INSERT INTO data SELECT 1700000000, 3600, 1000, id FROM filter WHERE host = 'peer';"
state() { sqlite3 "$db" .dump | md5sum | cut -d' ' -f1; }

# The peer answers one connection at a time as its mode says; it listens on a free port that it
# writes to $work/port.
cat >"$work/peer.py" <<'PY'
import random, socket, sys, time
mode, portFile = sys.argv[1], sys.argv[2]
head = (b"HTTP/1.1 200 OK\r\nContent-Type: application/vnd.fenwork.kavrin-sync\r\n\r\n"
        b"filter:1,dl,All Downloads,dst host {adapter}\r\nfilter:2,ul,All Uploads,src host {adapter}\r\n")
rows = b"".join(b"%d,1,%d,%d\r\n" % (1800000000 + i, 100 + i, 1 + i % 2) for i in range(5000))
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", 0))
server.listen(4)
open(portFile, "w").write(str(server.getsockname()[1]))
while True:
    conn, _ = server.accept()
    conn.recv(4096)
    if mode == "good":
        conn.sendall(head + rows)
    elif mode == "cut":
        body = head + rows
        conn.sendall(body[: len(body) // 2 + 7])
    elif mode == "cutAfterHeaders":
        conn.sendall(head.split(b"\r\n\r\n")[0] + b"\r\n\r\n")
    elif mode == "reset":
        conn.sendall(head + rows[:40000])
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    elif mode == "garbage":
        rnd = random.Random(11)
        conn.sendall(bytes(rnd.randrange(256) for _ in range(20000)))
    elif mode == "garbageBody":
        rnd = random.Random(12)
        conn.sendall(head + b"1800000000,1,5,1\r\n" + bytes(rnd.randrange(256) for _ in range(5000)))
    elif mode == "silent":
        time.sleep(120)
    conn.close()
PY

# runSync MODE: krsync against a peer in that mode; sets rc and took (seconds).
runSync() {
  rm -f "$work/port"
  python3 "$work/peer.py" "$1" "$work/port" &
  peerPid=$!
  until [ -s "$work/port" ]; do sleep 0.05; done
  local start=$(date +%s%N)
  rc=0
  (cd "$work" && KAVRIN_DB="$db" timeout 90 "$build/krsync/krsync" -p "$(cat "$work/port")" -a peer \
    127.0.0.1 >"$work/$1.out" 2>&1) || rc=$?
  took=$((($(date +%s%N) - start) / 1000000))
  kill "$peerPid" 2>/dev/null
  wait "$peerPid" 2>/dev/null || true
  peerPid=
  echo "  $1: status $rc after ${took} ms: $(tr '\b' '\n' <"$work/$1.out" | grep -a -v '^ *$' | tail -1)"
}

before=$(state)
for mode in cut cutAfterHeaders reset garbage garbageBody silent; do
  runSync $mode
  check "$mode: krsync ends with status 1" [ "$rc" = 1 ]
  check "$mode: the database is unchanged" [ "$(state)" = "$before" ]
  check "$mode: ends within the receive timeout and a margin" [ "$took" -lt 40000 ]
done
check "the database is intact" [ "$(sqlite3 "$db" 'PRAGMA integrity_check')" = ok ]
runSync good
check "good: krsync ends with status 0" [ "$rc" = 0 ]
check "good: every row arrived" [ "$(sqlite3 "$db" "SELECT count(*) FROM data d JOIN filter f ON d.fl = f.id WHERE f.host = 'peer' AND d.ts >= 1800000000")" = 5000 ]
[ "$failures" -eq 0 ] && { echo "syncPeer.sh: all checks passed"; exit 0; }
echo "syncPeer.sh: $failures check(s) failed"
exit 1
