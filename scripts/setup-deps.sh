#!/usr/bin/env bash
# Installs the Debian packages the build (and, with "test", the test suite)
# needs. As root it installs what is missing; otherwise it names the missing
# packages and the command that installs them, and fails.
set -euo pipefail
. "$(dirname "$0")/apt-quiet.sh"

what=${1:-build}
# TCL (the Makefile's) chooses the Tcl/Tk: 8.6 is Debian 12's, 9.0 Debian 13's.
tcl=${TCL:-8.6}
case $tcl in
  8.6) tcl_pkgs="tcl-dev tk-dev" thread_pkg=tcl-thread ;;
  9.0) tcl_pkgs="tcl9.0-dev tk9.0-dev" thread_pkg=tcl9.0-thread ;;
  *) echo "setup: TCL must be 8.6 or 9.0, not $tcl" >&2; exit 2 ;;
esac
build_pkgs="cmake make g++ dpkg-dev $tcl_pkgs libjpeg62-turbo-dev zlib1g-dev libdeflate-dev"
# The libraries of the schemes the bundled libtiff decodes by itself.
build_pkgs="$build_pkgs liblzma-dev libzstd-dev libwebp-dev libjbig-dev liblerc-dev"
demo_pkgs="xvfb xauth"
# lintian: the Debian package test checks the package with it; tcl-vfs:
# writes to virtual file systems; e2fsprogs: chattr, for a folder nothing
# can be made in (a minimal system, such as the Tcl 9 test root, lacks it);
# attr and acl: setfattr and setfacl, for the attributes a replaced file keeps.
test_pkgs="xvfb xauth libgtest-dev libtiff-dev libtiff-tools python3-pil imagemagick $thread_pkg man-db groff-base lintian tcl-vfs e2fsprogs attr acl"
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
  apt_quiet apt-get update -qq
  if [ "$tcl" = 9.0 ] && ! apt-cache show tcl9.0-dev >/dev/null 2>&1; then
    echo "setup: this system has no Tcl 9.0 packages (Debian 13 has them);" \
         "make test-tk9 builds and tests for 9.0 in a Debian 13 root" >&2
    exit 1
  fi
  # shellcheck disable=SC2086
  apt_quiet apt-get install -y -qq --no-install-recommends $missing
else
  echo "setup: missing Debian packages:$missing" >&2
  echo "setup: install them with: sudo apt-get install$missing" >&2
  exit 1
fi
