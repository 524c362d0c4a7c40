#!/usr/bin/env bash
# The database lives on a small tmpfs that fills up for 20 seconds while the service host counts
# steady traffic: the database stays intact, and once space returns the kept bytes are written,
# so the total equals the kernel's. Needs root: tests/faults/diskFull.sh BUILD_DIR (under a
# minute).
source "$(dirname "$0")/lib.sh"
mnt=$work/small
mkdir "$mnt"
mount -t tmpfs -o size=2m tmpfs "$mnt" || skip "cannot mount a tmpfs"
mounts+=("$mnt")

makePair
db=$mnt/kavrin.db
makeDb "$db"
startCapture KavrinCaptureService
sleep 3
rx0=$(rxBytes)
traffic 35 20 200
sleep 5
dd if=/dev/zero of="$mnt/filler" bs=4k status=none 2>/dev/null || true
say "tmpfs full: $(df --output=avail -k "$mnt" | tail -1 | tr -d ' ') KiB left"
sleep 20
alive=0
kill -0 "$capturePid" 2>/dev/null && alive=1
fullRows=$(sql "SELECT count(*) FROM data")
rm -f "$mnt/filler"
wait "$trafficPid" 2>/dev/null || true
sleep 4
rx1=$(rxBytes)
stopCapture
rc=$status
stored=$(dbBytes 1)
kernel=$((rx1 - rx0))
say "kernel counted $kernel bytes to A, the database holds $stored; exit $rc"
check "service host keeps running on a full disk" [ "$alive" = 1 ]
check "service host stops cleanly on SIGTERM" [ "$rc" = 0 ]
check "database intact after the disk was full" integrityOk
check "every byte the kernel counted is stored once space returned" [ "$stored" = "$kernel" ]
check "the failed writes were logged" grep -q . "$work/kavrin.log"
echo "--- log ($fullRows rows when full)"
head -5 "$work/kavrin.log" 2>/dev/null
finish
