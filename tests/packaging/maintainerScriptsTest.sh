#!/usr/bin/env bash
# The package's maintainer scripts with the real deb-systemd-helper on a root of the test's own
# (DPKG_ROOT), where systemctl and deb-systemd-invoke only write down how they were called:
# the first installation enables and starts both services, an upgrade after the administrator
# disabled one neither enables it again nor starts it by systemctl, removal masks the units and
# a reinstallation unmasks them as they were, and after a purge a new installation is a first
# one again. The steps that make the database and the account (configure only) are not run:
# abort-remove and abort-upgrade take the same way through the units.
# maintainerScriptsTest.sh POSTINST POSTRM UNIT_DIR...; exit 77 (skipped) without the helper.
set -euo pipefail
postinst=$1 postrm=$2
shift 2
command -v deb-systemd-helper >/dev/null || { echo "deb-systemd-helper is missing"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
mkdir -p "$root/usr/lib/systemd/system" "$root/run/systemd/system" "$work/bin"
for unit in "$@"; do cp "$unit" "$root/usr/lib/systemd/system/"; done
for tool in systemctl deb-systemd-invoke; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\n' "$tool" "$work" >"$work/bin/$tool"
  chmod 755 "$work/bin/$tool"
done
# As dpkg runs them: the helper refuses to work for anything else.
export DPKG_ROOT=$root DPKG_MAINTSCRIPT_PACKAGE=kavrin-os PATH=$work/bin:$PATH
wants=$root/etc/systemd/system/multi-user.target.wants
failed=0
fail() { echo "FAIL: $*"; failed=1; }
run() { : >"$work/calls"; sh "$@"; }
enabled() { [ -L "$wants/$1" ]; }
masked() { [ "$(readlink "$root/etc/systemd/system/$1" 2>/dev/null)" = /dev/null ]; }

run "$postinst" abort-remove
for unit in KavrinCaptureService.service KavrinWebService.service; do
  enabled "$unit" || fail "the first installation did not enable $unit"
done
grep -qx "deb-systemd-invoke start KavrinCaptureService.service KavrinWebService.service" \
  "$work/calls" || fail "the first installation did not start the services: $(cat "$work/calls")"

# The administrator disables the web service (systemctl disable removes its link).
rm "$wants/KavrinWebService.service"
run "$postinst" abort-upgrade 0.8.0
enabled KavrinWebService.service && fail "an upgrade enabled the disabled web service again"
enabled KavrinCaptureService.service || fail "an upgrade disabled the capture"
grep -q "^systemctl .*\(enable\|start\|restart\)" "$work/calls" &&
  fail "an upgrade called systemctl to enable or start: $(cat "$work/calls")"
grep -qx "deb-systemd-invoke restart KavrinCaptureService.service KavrinWebService.service" \
  "$work/calls" || fail "an upgrade did not restart through deb-systemd-invoke: $(cat "$work/calls")"

run "$postrm" remove
masked KavrinCaptureService.service || fail "removal left the capture unmasked"
run "$postinst" abort-remove
masked KavrinCaptureService.service && fail "a reinstallation left the capture masked"
enabled KavrinWebService.service && fail "a reinstallation enabled the disabled web service"

run "$postrm" remove
run "$postrm" purge
masked KavrinCaptureService.service && fail "a purge left the capture masked"
run "$postinst" abort-remove
enabled KavrinWebService.service || fail "an installation after a purge did not enable the web service"
exit $failed
