#!/usr/bin/env bash
# Installs the Debian packages the build (and, with "test", the test suite)
# needs. As root it installs what is missing; otherwise it names the missing
# packages and the command that installs them, and fails.
set -euo pipefail

what=${1:-build}
build_pkgs="cmake make g++ dpkg-dev tcl-dev tk-dev libjpeg62-turbo-dev zlib1g-dev libdeflate-dev"
# The libraries of the schemes the bundled libtiff decodes by itself.
build_pkgs="$build_pkgs liblzma-dev libzstd-dev libwebp-dev libjbig-dev liblerc-dev"
demo_pkgs="xvfb xauth"
# lintian: the Debian package test checks the package with it; tcl-vfs:
# writes to virtual file systems.
test_pkgs="xvfb xauth libgtest-dev libtiff-dev libtiff-tools python3-pil imagemagick tcl-thread man-db groff-base lintian tcl-vfs"
fuzz_pkgs="clang libclang-rt-14-dev"
# The bench counts the codecs' instructions with callgrind.
bench_pkgs="valgrind"

pkgs=$build_pkgs
case $what in
  build) ;;
  demo) pkgs="$pkgs $demo_pkgs" ;;
  test) pkgs="$pkgs $test_pkgs" ;;
  fuzz) pkgs="$pkgs $test_pkgs $fuzz_pkgs" ;;
  bench) pkgs="$pkgs $test_pkgs $bench_pkgs" ;;
  *) echo "usage: $0 [build|demo|test|fuzz|bench]" >&2; exit 2 ;;
esac

missing=""
for p in $pkgs; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  case $status in
    *"install ok installed"*) ;;
    *) missing="$missing $p" ;;
  esac
done

[ -z "$missing" ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  echo "setup: installing:$missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # shellcheck disable=SC2086
  apt-get install -y -qq --no-install-recommends $missing >/dev/null
else
  echo "setup: missing Debian packages:$missing" >&2
  echo "setup: install them with: sudo apt-get install$missing" >&2
  exit 1
fi
