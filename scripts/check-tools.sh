#!/bin/sh
# Checks that every program the Makefile and fuzz/run.sh call is installed by a package of
# scripts/install-deps.sh (or by what those packages depend on, or by Debian's required base), so
# that a tool that merely happens to be on this machine cannot hide a missing install step.
set -eu
cd "$(dirname "$0")/.."
# Keep in step with the Makefile and fuzz/run.sh. The compilers meson picks count too.
tools="sh make /usr/bin/python3 meson ninja c++ pkg-config clang clang++ clang-format-14
dpkg-query apt-get apt-cache id find sed grep awk tail cat ls mkdir rm sort dirname readlink"

# Everything the list pulls in (virtual names too), and the base every Debian system has.
# shellcheck disable=SC2046
allowed=$(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
  --no-replaces --no-enhances $(sh scripts/install-deps.sh --list) | grep -v '^ ' | sort -u)
base=$(dpkg-query -W -f='${Package} ${Essential} ${Priority}\n' | awk '$2 == "yes" || $3 == "required" { print $1 }')

# The package owning a path, following links (alternatives) until an owner is found.
owner() {
  f=$1
  for _ in 1 2 3 4 5 6; do
    # With a merged /usr, dpkg knows /usr/bin/sed as /bin/sed.
    pkg=$(dpkg-query -S "$f" "${f#/usr}" 2>/dev/null | grep -v '^diversion' | sed -n '1s/[:,].*//p') || true
    [ -n "$pkg" ] && { echo "$pkg"; return; }
    [ -L "$f" ] || break
    next=$(readlink "$f")
    case $next in /*) f=$next ;; *) f=$(dirname "$f")/$next ;; esac
  done
}

status=0
for t in $tools; do
  path=$(command -v "$t" 2>/dev/null) || { echo "check-tools: $t is not installed" >&2; status=1; continue; }
  pkg=$(owner "$path")
  if [ -z "$pkg" ]; then
    echo "check-tools: $t ($path) comes from no Debian package" >&2; status=1
  elif ! printf '%s\n%s\n' "$allowed" "$base" | grep -qx "$pkg"; then
    echo "check-tools: $t ($path) comes from $pkg, which scripts/install-deps.sh does not install" >&2; status=1
  fi
done
[ $status = 0 ] && echo "check-tools: every program the build and the tests call comes from the install list"
exit $status
