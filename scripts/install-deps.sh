#!/bin/sh
# Installs the Debian packages named on the command line, when any is missing; with no arguments,
# those the build, the tests and the benchmarks need. `--list` prints that list and installs nothing.
# Every program the Makefile and fuzz/run.sh call must come from this list (scripts/check-tools.sh).
set -eu
default="g++ make pkg-config ninja-build meson python3-dev python3-venv python3-pip python3-mesonpy
python3-pytest python3-pytest-xdist python3-numpy python3-hypothesis python3-scipy libicu-dev libdecaf-dev libssl-dev
nlohmann-json3-dev googletest libgtest-dev openssl clang libclang-rt-14-dev clang-format-14"
if [ "${1:-}" = "--list" ]; then echo $default; exit 0; fi
pkgs="${*:-$default}"
missing=""
for p in $pkgs; do
  dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
echo "installing:$missing"
if [ "$(id -u)" -eq 0 ]; then sudo=""; elif command -v sudo >/dev/null; then sudo="sudo"; else
  echo "missing Debian packages:$missing (run as root to install them)" >&2; exit 1
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
# shellcheck disable=SC2086
$sudo apt-get install -y -qq --no-install-recommends $missing >/dev/null
