# Shared steps of the fault scripts: a private work folder, a database made by the installer
# step, two network namespaces joined by a veth pair with quiet links (no IPv6, fixed neighbour
# entries), counted UDP traffic, the kernel's byte counters, and a cleanup that stops every
# process the script started and removes namespaces, mounts and files. Sourced with the build
# folder as the script's first argument.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${1:?usage: $0 BUILD_DIR}
build=$(cd "$build" && pwd)
skip() {
  echo "$(basename "$0"): skipped, $*"
  exit 77
}
# A script that runs as any user (on loopback only) sets faultsAnyUser=1 before sourcing.
if [ "${faultsAnyUser:-0}" != 1 ]; then
  [ "$(id -u)" = 0 ] || skip "needs root"
  command -v ip >/dev/null || skip "ip is missing"
fi
for tool in sqlite3 python3; do command -v $tool >/dev/null || skip "$tool is missing"; done

work=$(mktemp -d /tmp/kavrin-fault.XXXXXX)
tag=kvf$$
nsA=${tag}a  # the measured side: the capture's adapter va, 10.203.0.1
nsB=${tag}b  # the peer: vb, 10.203.0.2
ipA=10.203.0.1
ipB=10.203.0.2
udpPort=40100
pids=()
mounts=()
failures=0

cleanup() {
  set +e
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  sleep 0.5
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null; done
  wait 2>/dev/null
  chattr -R -i "$work" 2>/dev/null
  for m in "${mounts[@]}"; do umount -l "$m" 2>/dev/null; done
  ip netns del "$nsA" 2>/dev/null
  ip netns del "$nsB" 2>/dev/null
  # What a script set up beyond these (a cgroup, say) it removes in cleanupMore.
  declare -F cleanupMore >/dev/null && cleanupMore
  # KAVRIN_KEEP_WORK=1 keeps the databases, logs and outputs for a look afterwards.
  if [ "${KAVRIN_KEEP_WORK:-0}" = 1 ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

say() { echo "[$(date +%H:%M:%S)] $*"; }
check() {  # check TEXT COMMAND...: runs the command, prints PASS or FAIL with the text
  local text=$1
  shift
  if "$@"; then
    echo "PASS $text"
  else
    echo "FAIL $text"
    failures=$((failures + 1))
  fi
}
finish() {
  if [ "$failures" -eq 0 ]; then
    say "$(basename "$0"): all checks passed"
    exit 0
  fi
  say "$(basename "$0"): $failures check(s) failed"
  exit 1
}

# makeDb PATH: a fresh database that logs to $work/kavrin.log (kept outside any test mount);
# CAP_BACKEND in the environment chooses the capture's counting backend (kernel, ring, auto).
makeDb() {
  "$root/scripts/create-db" "$1" >/dev/null
  sqlite3 "$1" "INSERT INTO config (key, value) VALUES ('cap.logpath', '$work/kavrin.log')"
  if [ -n "${CAP_BACKEND:-}" ]; then
    sqlite3 "$1" "INSERT INTO config (key, value) VALUES ('cap.backend', '$CAP_BACKEND')"
  fi
}
sql() { sqlite3 -cmd ".timeout 60000" "$db" "$@"; }
integrityOk() { [ "$(sql 'PRAGMA integrity_check')" = ok ]; }
dbBytes() { sql "SELECT ifnull(sum(vl), 0) FROM data WHERE fl = $1"; }

makePair() {
  ip netns add "$nsA"
  ip netns add "$nsB"
  ip link add va netns "$nsA" address 02:00:00:20:30:0a type veth peer name vb netns "$nsB" \
    address 02:00:00:20:30:0b
  local ns dev self peer mac
  for side in A B; do
    if [ $side = A ]; then ns=$nsA dev=va self=$ipA peer=$ipB mac=02:00:00:20:30:0b; else
      ns=$nsB dev=vb self=$ipB peer=$ipA mac=02:00:00:20:30:0a; fi
    ip netns exec "$ns" sysctl -q -w net.ipv6.conf.all.disable_ipv6=1 \
      net.ipv6.conf.default.disable_ipv6=1
    ip -n "$ns" addr add "$self/24" dev $dev
    ip -n "$ns" neigh add "$peer" lladdr $mac dev $dev nud permanent
    ip -n "$ns" link set lo up
    ip -n "$ns" link set $dev up
  done
  # A receiver, so that no port-unreachable answers add traffic of their own.
  ip netns exec "$nsA" python3 -c "
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(('$ipA', $udpPort))
while True:
    s.recv(65536)
" &
  pids+=($!)
  sleep 1
}

# rxBytes / txBytes: what the kernel counted on the capture's adapter.
rxBytes() { ip netns exec "$nsA" cat /sys/class/net/va/statistics/rx_bytes; }
txBytes() { ip netns exec "$nsA" cat /sys/class/net/va/statistics/tx_bytes; }

# traffic SECONDS RATE SIZE: datagrams of SIZE payload bytes from B to A, RATE a second, in the
# background; its pid is in trafficPid.
traffic() {
  ip netns exec "$nsB" python3 -c "
import socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(('$ipB', 0))
end = time.monotonic() + $1
payload = b'k' * $3
while time.monotonic() < end:
    s.sendto(payload, ('$ipA', $udpPort))
    time.sleep(1.0 / $2)
" &
  trafficPid=$!
  pids+=($trafficPid)
}

# startCapture PROGRAM: runs KavrinCapture or KavrinCaptureService in namespace A on $db; its
# pid is in capturePid.
startCapture() {
  ip netns exec "$nsA" env KAVRIN_DB="$db" "$build/capture/$1" >"$work/$1.out" 2>&1 &
  capturePid=$!
  pids+=($capturePid)
}

# waitExit PID SECONDS: sets status to the exit status of the process, or to 124 when it still
# runs after SECONDS. (Not in a subshell: only this shell can collect its children.)
waitExit() {
  local i
  status=124
  for ((i = 0; i < $2 * 10; i++)); do
    if ! kill -0 "$1" 2>/dev/null; then
      status=0
      wait "$1" || status=$?
      return
    fi
    sleep 0.1
  done
}

# stopCapture: SIGTERM; status as waitExit sets it, within 15 seconds.
stopCapture() {
  kill -TERM "$capturePid" 2>/dev/null || true
  waitExit "$capturePid" 15
}

# probe SECONDS PATH: asks the web server on $port for PATH every half second; sets asked,
# answered (status 200) and slowest (ms).
probe() {
  asked=0
  answered=0
  slowest=0
  local end=$(($(date +%s) + $1)) out code ms
  while [ "$(date +%s)" -lt "$end" ]; do
    asked=$((asked + 1))
    out=$(curl -s -o /dev/null -m 15 -w "%{http_code} %{time_total}" "http://127.0.0.1:$port$2" || true)
    code=${out%% *}
    ms=$(awk -v t="${out##* }" 'BEGIN { printf "%d", t * 1000 }')
    [ "$code" = 200 ] && answered=$((answered + 1))
    [ "$ms" -gt "$slowest" ] && slowest=$ms
    sleep 0.5
  done
}

# verdict NAME LIMIT_MS: the checks of one probed phase: the web server ($webPid) still runs,
# every probe was answered, the slowest within LIMIT_MS.
verdict() {
  echo "$1: $answered of $asked probes answered, slowest ${slowest} ms"
  check "$1: the web server still runs" kill -0 "$webPid"
  check "$1: every probe is answered" [ "$answered" = "$asked" ]
  check "$1: the slowest probe takes under $2 ms" [ "$slowest" -lt "$2" ]
}
