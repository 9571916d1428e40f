#!/usr/bin/env bash
# Builds the Debian package from this build tree, checks it and its -dbgsym package with
# lintian (when installed), installs both, runs the installed service as its system user,
# then removes and purges them. Needs root and dpkg; skipped (77) otherwise, and on a machine
# where tarvel is already installed, so a real installation is never touched.
set -euo pipefail
build_dir=$1

skip() { echo "SKIP: $*"; exit 77; }
[[ $(id -u) -eq 0 ]] || skip "needs root"
command -v dpkg >/dev/null && command -v cpack >/dev/null || skip "needs dpkg and cpack"
dpkg-query -W -f='${Status}' tarvel 2>/dev/null | grep -q installed && skip "tarvel is installed here"
getent passwd tarvel >/dev/null && skip "a tarvel user exists here"
[[ -e /var/lib/tarvel ]] && skip "/var/lib/tarvel exists here"

tmp=$(mktemp -d)
pid=""
cleanup() {
  [[ -n $pid ]] && kill "$pid" 2>/dev/null || true
  dpkg --purge tarvel-dbgsym tarvel >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

(cd "$build_dir" && cpack -G DEB -B "$tmp" >/dev/null)
deb=$(ls "$tmp"/tarvel_*.deb)
dbgsym=$(ls "$tmp"/tarvel-dbgsym_*.ddeb 2>/dev/null) ||
  fail "no debug symbol package beside the package"

# lintian as the release ships it: no error on either package, and no warning but those
# named here with the reason they stay (none at present). Its notes (I:) are not looked at.
declare -A accepted_warnings=(
  # [tag]="why it stays"
)
if command -v lintian >/dev/null; then
  lintian --tag-display-limit 0 "$deb" "$dbgsym" >"$tmp/lintian" 2>&1 || true
  errors=$(grep '^E: ' "$tmp/lintian" || true)
  [[ -z $errors ]] || fail "lintian errors:"$'\n'"$errors"
  while read -r _ _ tag _; do
    [[ -n ${accepted_warnings[$tag]+set} ]] || fail "lintian warning without a reason here: $tag"
  done < <(grep '^W: ' "$tmp/lintian" || true)
else
  echo "lintian is not installed (scripts/install-deps installs it): its checks skipped"
fi

# The binary is shipped stripped: its debug information is in the -dbgsym package.
dpkg-deb -x "$deb" "$tmp/unpacked"
readelf -S "$tmp/unpacked/usr/bin/tarvel" | grep -q '\.debug_info' && fail "the packaged binary is not stripped"
readelf -S "$tmp/unpacked/usr/bin/tarvel" | grep -q '\.symtab' && fail "the packaged binary keeps its symbol table"

contents=$(dpkg-deb -c "$deb")
for f in ./usr/bin/tarvel ./usr/share/tarvel/defaults/config.json \
         ./usr/share/tarvel/defaults/app-manifest.json ./usr/lib/systemd/system/tarvel.service \
         ./usr/share/man/man8/tarvel.8.gz ./usr/share/doc/tarvel/copyright \
         ./usr/share/doc/tarvel/changelog.gz; do
  grep -q " $f\$" <<<"$contents" || fail "package lacks $f"
done
version=$(dpkg-deb -f "$deb" Version)
changelog_version=$(zcat "$tmp/unpacked/usr/share/doc/tarvel/changelog.gz" | head -1 |
  sed -n 's/^tarvel (\([^)]*\)).*/\1/p')
[[ $changelog_version == "$version" ]] ||
  fail "the changelog's last entry is $changelog_version, the package $version"
zcat "$tmp/unpacked/usr/share/man/man8/tarvel.8.gz" | grep -q "^\.SH EXIT STATUS" ||
  fail "the manual page has no exit status section"
depends=$(dpkg-deb -f "$deb" Depends)
# Whatever the release names its cpp-httplib package (libcpp-httplib0.11 on Debian 12).
for lib in libmosquitto1 libcpp-httplib adduser; do
  grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done

dpkg -i "$deb" "$dbgsym" >/dev/null
getent passwd tarvel >/dev/null || fail "no tarvel user after install"
# Every installed file as its md5sums lists it: the debug file under its package path.
verify=$(dpkg --verify tarvel tarvel-dbgsym 2>&1) || true
[[ -z $verify ]] || fail "dpkg --verify: $verify"
# Enabled through deb-systemd-helper, whether systemd runs here or not.
wants=/etc/systemd/system/multi-user.target.wants/tarvel.service
[[ -L $wants ]] || fail "the unit is not enabled after install"
[[ $(stat -c %U /var/lib/tarvel/data) == tarvel ]] || fail "data directory not the service's"
[[ $(readlink /var/lib/tarvel/defaults) == /usr/share/tarvel/defaults ]] || fail "defaults link"

# The installed service seeds its configuration and logs to its log directory. No broker
# listens, so it stays in its connection retries until it is stopped.
runuser -u tarvel -- /usr/bin/tarvel -c /var/lib/tarvel >"$tmp/out" 2>&1 &
pid=$!
for _ in $(seq 100); do
  [[ -s /var/log/velmoranth/tarvel/tarvel.log ]] && break
  sleep 0.1
done
kill "$pid"; wait "$pid" 2>/dev/null || true; pid=""
cmp -s /var/lib/tarvel/data/config.json /usr/share/tarvel/defaults/config.json ||
  fail "configuration not seeded from the defaults"
[[ $(stat -c %U /var/lib/tarvel/data/config.json) == tarvel ]] || fail "config not the user's"
[[ $(stat -c %a /var/lib/tarvel/data/config.json) == 660 ]] || fail "config mode $(stat -c %a /var/lib/tarvel/data/config.json)"
grep -q "Starting tarvel" /var/log/velmoranth/tarvel/tarvel.log || fail "no start line in the log"

echo '{"kept":true}' >/var/lib/tarvel/data/marker.json
dpkg -r tarvel-dbgsym tarvel >/dev/null
[[ ! -e /usr/bin/tarvel ]] || fail "binary left after remove"
[[ -f /var/lib/tarvel/data/config.json && -f /var/lib/tarvel/data/marker.json ]] ||
  fail "configuration lost on remove"

dpkg --purge tarvel >/dev/null
[[ ! -e /var/lib/tarvel ]] || fail "work directory left after purge"
getent passwd tarvel >/dev/null && fail "user left after purge"
[[ ! -e $wants && ! -L $wants && ! -L /etc/systemd/system/tarvel.service ]] ||
  fail "unit links left after purge"
echo "package installs, runs, removes and purges cleanly"
