#!/usr/bin/env bash
# Capture benchmark: KavrinCapture with either backend, darkstat and vnstat counting the same
# bounded traffic on a veth pair between two network namespaces made here (and always removed). For each traffic case and
# meter: packets/s, the meter's CPU seconds per second of traffic, its peak resident memory,
# packets it reports dropped, the error of its byte totals against the kernel's interface
# counters, and the whole machine's extra busy time against the same traffic with no meter.
# Needs root. Settings through the environment:
#   CASES    traffic cases, each udpPAYLOAD@RATE (RATE 0 = as fast as the veth takes) or tcp
#   METERS   any of: none kavrin kavrin-kernel darkstat vnstat (none gives the machine's base
#            load; kavrin counts through libpcap's capture ring, kavrin-kernel in the kernel),
#            and who-none who-hosts who-apps who-both: the kernel counter of the stock filters
#            alone, with the per-host count, with the per-application programs, or with both
#            (bench/whoCostMeter of BUILD_DIR; its account of each run goes to WHO_COST_LOG)
#   SECONDS_PER_CASE  traffic time per case (default 10)
#   KAVRIN_CAPTURE    the KavrinCapture to measure (default: built into BUILD_DIR)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
CASES=${CASES:-"udp64@100000 udp64@200000 udp64@400000 udp64@800000 udp64@0 udp1400@0 tcp"}
METERS=${METERS:-"none kavrin-kernel kavrin darkstat vnstat"}
SECS=${SECONDS_PER_CASE:-10}
[ "$(id -u)" = 0 ] || { echo "capture-bench: run as root (namespaces, raw sockets)" >&2; exit 1; }

for tool in darkstat vnstat; do
  [[ " ${METERS} " == *" $tool "* ]] || continue
  if ! command -v $tool >/dev/null; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $tool >/dev/null
  fi
done
if [ -z "${KAVRIN_CAPTURE:-}" ]; then
  build=${BUILD_DIR:-$root/build-bench}
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" --target KavrinCapture -j "$(nproc)" >/dev/null
  KAVRIN_CAPTURE=$build/capture/KavrinCapture
fi

work=$(mktemp -d)
nsA=kvbench$$a
nsB=kvbench$$b
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  ip netns del "$nsA" 2>/dev/null || true
  ip netns del "$nsB" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
g++ -O2 -o "$work/blast" "$root/bench/captureBlast.cpp"

# A (the meter, device va) and B (the traffic source, vb): addresses outside the private ranges
# so that all four stock filters match, static neighbours so no resolution traffic is counted.
macA=02:00:00:be:00:0a
macB=02:00:00:be:00:0b
ip netns add "$nsA"
ip netns add "$nsB"
ip link add va address $macA netns "$nsA" type veth peer name vb address $macB netns "$nsB"
for side in A B; do
  if [ $side = A ]; then ns=$nsA dev=va me=198.18.0.1 peer=198.18.0.2 mac=$macB
  else ns=$nsB dev=vb me=198.18.0.2 peer=198.18.0.1 mac=$macA; fi
  ip -n "$ns" link set $dev addrgenmode none
  ip -n "$ns" addr add $me/15 dev $dev
  ip -n "$ns" neigh add $peer lladdr $mac dev $dev nud permanent
  ip -n "$ns" link set lo up
  ip -n "$ns" link set $dev up
done
sleep 1

counters() {  # rx_bytes rx_packets tx_bytes tx_packets of va
  local d=/sys/class/net/va/statistics
  ip netns exec "$nsA" cat $d/rx_bytes $d/rx_packets $d/tx_bytes $d/tx_packets | tr '\n' ' '
}
# Up to four senders and the sink each get a core of their own among the last five, and only
# those cores' kernel time is measured, so other work on the machine stays mostly out of the
# figures: the kernel does the veth's receive work (filters, ring copies) on the senders' cores.
# The meter is not pinned (as in real use, it may move off a busy core); its own CPU time is
# read from its process.
cores=$(nproc)
if [ "$cores" -ge 8 ]; then
  sendCores=($((cores - 1)) $((cores - 2)) $((cores - 3)) $((cores - 4)))
  pinSink="taskset -c $((cores - 5))"
  cpuPattern="^cpu($((cores - 1))|$((cores - 2))|$((cores - 3))|$((cores - 4))|$((cores - 5))) "
else
  sendCores=() pinSink= cpuPattern="^cpu "
fi
pinSend() { [ ${#sendCores[@]} -gt 0 ] && echo "taskset -c ${sendCores[$1]}"; true; }
kernelBusy() {  # system, irq and softirq ticks of the measured cores
  awk -v p="$cpuPattern" '$0 ~ p {s += $4+$7+$8} END {print s}' /proc/stat
}
proccpu() {  # a process's user+system ticks
  awk '{print $14+$15}' "/proc/$1/stat"
}
hwm() { awk '/VmHWM/{print $2}' "/proc/$1/status"; }
hz=$(getconf CLK_TCK)

startMeter() {  # sets meterPid
  local meter=$1
  meterPid=
  case $meter in
    kavrin*)
      local backend=ring
      [ "$meter" = kavrin-kernel ] && backend=kernel
      rm -f "$work"/k.db* "$work/k.log"
      "$root/scripts/create-db" "$work/k.db"
      sqlite3 "$work/k.db" "INSERT INTO config VALUES ('cap.logpath', '$work/k.log'), ('cap.loglevel', 2), ('cap.backend', '$backend');"
      KAVRIN_DB=$work/k.db ip netns exec "$nsA" "$KAVRIN_CAPTURE" >/dev/null 2>&1 &
      meterPid=$!
      for _ in $(seq 100); do
        [ "$(grep -c 'Adding filter' "$work/k.log" 2>/dev/null)" = 4 ] && break
        sleep 0.1
      done ;;
    who-*)
      local out=$work/who.out
      : >"$out"
      "${WHO_COST_METER:-${BUILD_DIR:-$root/build}/bench/whoCostMeter}" "${meter#who-}" \
        "/var/run/netns/$nsA" va 198.18.0.1 "${HOST_SLOTS:-16384}" >"$out" 2>&1 &
      meterPid=$!
      for _ in $(seq 100); do
        grep -q ready "$out" && break
        sleep 0.1
      done ;;
    darkstat)
      mkdir -p "$work/ds"
      ip netns exec "$nsA" darkstat -i va --no-daemon -b 127.0.0.1 -p 8667 --no-dns \
        --chroot "$work/ds" --user root >/dev/null 2>&1 &
      meterPid=$! ;;
    vnstat)
      # Reads the interface counters every two seconds; the last read lands after the traffic.
      # Without MaxBandwidth 0 it drops intervals faster than the link speed it guessed.
      rm -rf "$work/vn" && mkdir -p "$work/vn"
      printf 'DatabaseDir "%s"\nUpdateInterval 2\nPollInterval 2\nSaveInterval 1\nUseLogging 0\nMaxBandwidth 0\nBandwidthDetection 0\n' \
        "$work/vn" >"$work/vn.conf"
      ip netns exec "$nsA" vnstatd -n --config "$work/vn.conf" --alwaysadd --sync >/dev/null 2>&1 &
      meterPid=$! ;;
  esac
  sleep 1.5
}

# Prints "bytes dropped" as the meter saw them. Called in a command substitution, where the
# meter is no child to wait for: the meter's end is awaited by its pid.
stopMeter() {
  local meter=$1
  case $meter in
    kavrin*)
      kill -INT "$meterPid"
      while kill -0 "$meterPid" 2>/dev/null; do sleep 0.1; done
      local dl ul drops
      dl=$(sqlite3 "$work/k.db" "SELECT IFNULL(SUM(vl),0) FROM data WHERE fl=1")
      ul=$(sqlite3 "$work/k.db" "SELECT IFNULL(SUM(vl),0) FROM data WHERE fl=2")
      drops=$(grep -o 'dropped [0-9]* packets of filter .dl' "$work/k.log" | awk '{s+=$2} END {print s+0}')
      drops=$((drops + $(grep -o 'dropped [0-9]* packets of filter .ul' "$work/k.log" | awk '{s+=$2} END {print s+0}')))
      echo "$((dl + ul)) $drops" ;;
    who-*)
      kill -INT "$meterPid"
      while kill -0 "$meterPid" 2>/dev/null; do sleep 0.1; done
      grep -v '^ready' "$work/who.out" >>"${WHO_COST_LOG:-/dev/stderr}"
      echo "- -" ;;
    darkstat)
      local page
      page=$(ip netns exec "$nsA" curl -s http://127.0.0.1:8667/ | sed 's/<[^>]*>//g' | tr -s ' \n' ' ')
      kill "$meterPid"; wait "$meterPid" || true
      echo "$page" | sed -E 's/.*Seen ([0-9,]+) bytes.* ([0-9,]+) dropped.*/\1 \2/' | tr -d ',' ;;
    vnstat)
      kill -TERM "$meterPid"; wait "$meterPid" || true
      ip netns exec "$nsA" vnstat --config "$work/vn.conf" -i va --json |
        grep -o '"total":{"rx":[0-9]*,"tx":[0-9]*}' | tr -dc '0-9,' | awk -F, '{printf "%.0f -\n", $1 + $2}' ;;
    none) echo "- -" ;;
  esac
}

runTraffic() {  # one case's traffic from B to A
  local c=$1 sinkPid
  if [ "$c" = tcp ]; then
    $pinSink ip netns exec "$nsA" "$work/blast" tcp-sink 5001 & sinkPid=$!
    $(pinSend 0) ip netns exec "$nsB" "$work/blast" tcp 198.18.0.2 198.18.0.1 5001 "$SECS" >/dev/null
    wait "$sinkPid" || true
  else
    local payload=${c#udp}; payload=${payload%@*}; local rate=${c#*@}
    $pinSink ip netns exec "$nsA" "$work/blast" sink 5000 & sinkPid=$!
    pids+=("$sinkPid")
    sleep 0.2
    # One sender carries up to 150,000 packets/s; as fast as possible means four.
    local senders=4 each=0 spids=()
    if [ "$rate" != 0 ]; then
      senders=$(( (rate + 149999) / 150000 )); [ "$senders" -gt 4 ] && senders=4
      each=$((rate / senders))
    fi
    for i in $(seq 0 $((senders - 1))); do
      $(pinSend "$i") ip netns exec "$nsB" "$work/blast" udp 198.18.0.2 198.18.0.1 5000 \
        "$payload" "$each" "$SECS" >/dev/null & spids+=($!)
    done
    wait "${spids[@]}"
    kill "$sinkPid"; wait "$sinkPid" 2>/dev/null || true
  fi
}

row='%-13s %-13s %8s %8s %7s %9s %12s %8s %8s\n'
printf "$row" case meter "pkts/s" "cpu s/s" "rss MB" dropped "error B" "k+cores" "k+ns/pkt"
declare -A baseBusy basePerPacket
for c in $CASES; do
  for meter in $METERS; do
    startMeter "$meter"
    read -r rx0 rxp0 tx0 txp0 <<<"$(counters)"
    b0=$(kernelBusy)
    [ -n "$meterPid" ] && m0=$(proccpu "$meterPid")
    runTraffic "$c"
    b1=$(kernelBusy)
    read -r rx1 rxp1 tx1 txp1 <<<"$(counters)"
    sleep 2.5  # the last blocks and the last pass
    cpu=- rss=-
    if [ -n "$meterPid" ]; then
      m1=$(proccpu "$meterPid")
      cpu=$(awk -v d=$((m1 - m0)) -v hz="$hz" -v s="$SECS" 'BEGIN{printf "%.4f", d/hz/s}')
      rss=$(awk -v k="$(hwm "$meterPid")" 'BEGIN{printf "%.1f", k/1024}')
    fi
    read -r seen dropped <<<"$(stopMeter "$meter")"
    kernel=$(( (rx1 - rx0) + (tx1 - tx0) ))
    pps=$(( ( (rxp1 - rxp0) + (txp1 - txp0) ) / SECS ))
    err=-
    [ "$seen" != - ] && err=$((seen - kernel))
    packets=$(( (rxp1 - rxp0) + (txp1 - txp0) ))
    kcores=$(awk -v d=$((b1 - b0)) -v hz="$hz" -v s="$SECS" 'BEGIN{printf "%.3f", d/hz/s}')
    perPacket=$(awk -v d=$((b1 - b0)) -v hz="$hz" -v n="$packets" 'BEGIN{printf "%.0f", d/hz/n*1e9}')
    extra=- extraPerPacket=-
    if [ "$meter" = none ]; then
      baseBusy[$c]=$kcores basePerPacket[$c]=$perPacket
    elif [ -n "${baseBusy[$c]:-}" ]; then
      extra=$(awk -v a="$kcores" -v b="${baseBusy[$c]}" 'BEGIN{printf "%+.2f", a-b}')
      extraPerPacket=$(awk -v a="$perPacket" -v b="${basePerPacket[$c]}" 'BEGIN{printf "%+d", a-b}')
    fi
    printf "$row" "$c" "$meter" "$pps" "$cpu" "$rss" "$dropped" "$err" "$extra" "$extraPerPacket"
  done
done
echo "pkts/s: packets both ways on va as the kernel counted them; cpu s/s: the meter's CPU"
echo "seconds per second of traffic; error B: the meter's bytes minus the kernel's rx+tx bytes on"
echo "va; k+cores, k+ns/pkt: kernel time on the traffic's cores beyond the same case without a"
echo "meter, in cores and per packet (saturated cases show the cost as a lower rate instead)"
