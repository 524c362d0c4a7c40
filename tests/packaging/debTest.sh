#!/usr/bin/env bash
# Builds the Debian package as the README says (a build folder of its own with the prefix /usr)
# and checks what it holds: stripped programs with their symbols in the -dbgsym package, a
# manual page per program, the web content under /usr/share and no database; then lintian,
# where it is installed, finds no error and no warning in either package.
# debTest.sh SOURCE_DIR WORK_DIR; exit 77 (skipped) without dpkg-deb.
set -euo pipefail
source_dir=$1 work=$2
command -v dpkg-deb >/dev/null || { echo "dpkg-deb is missing: no package to check"; exit 77; }
build=$work/build-deb
cmake -S "$source_dir" -B "$build" -DCMAKE_INSTALL_PREFIX=/usr -DKAVRIN_BUILD_TESTS=OFF \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j 4 >/dev/null
rm -f "$build"/*.deb "$build"/*.ddeb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/kavrin-os_*_*.deb)
ddeb=$(ls "$build"/kavrin-os-dbgsym_*_*.ddeb)
failed=0
fail() { echo "FAIL: $*"; failed=1; }

contents=$(dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|')
programs=$(grep '^/usr/bin/.' <<<"$contents")
[ "$(wc -l <<<"$programs")" -eq 7 ] || fail "the package holds other programs than the seven: $programs"
for program in $programs; do
  name=$(basename "$program")
  grep -qx "/usr/share/man/man1/$name.1.gz" <<<"$contents" || fail "no manual page for $name"
done
for file in /usr/share/kavrin-os/web/index.html /usr/share/kavrin-os/web/lib/uPlot.iife.min.js \
            /usr/share/kavrin-os/create-db /usr/share/doc/kavrin-os/copyright \
            /usr/share/doc/kavrin-os/changelog.gz; do
  grep -qx "$file" <<<"$contents" || fail "$file is not in the package"
done
grep -q '^/var/lib/KavrinOS/.' <<<"$contents" && fail "the package holds files in /var/lib/KavrinOS"

symbols=$(dpkg-deb -c "$ddeb")
unpacked=$work/unpacked
rm -rf "$unpacked"
dpkg-deb -x "$deb" "$unpacked"
for program in $programs; do
  [[ $(readelf -S "$unpacked$program") == *.debug_info* ]] && fail "$program is not stripped"
  id=$(readelf -n "$unpacked$program" | awk '/Build ID/ {print $3}')
  grep -q "/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug$" <<<"$symbols" ||
    fail "the symbols of $program are not in the -dbgsym package"
done
# The page says what -h says: a line of krsync's help text is on its page.
[[ $(zcat "$unpacked/usr/share/man/man1/krsync.1.gz") == *'krsync \-v|\-h|'* ]] ||
  fail "the manual page of krsync lacks its help text"

if command -v lintian >/dev/null; then
  lintian --fail-on error,warning --tag-display-limit 0 "$deb" "$ddeb" 2>/dev/null || fail "lintian"
else
  echo "lintian is missing (scripts/setup installs it): the packages are not checked with it"
fi
exit $failed
