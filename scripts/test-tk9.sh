#!/usr/bin/env bash
# make test-tk9: the whole suite against Tcl/Tk 9.0. Debian 12 has no Tcl 9,
# so the build and the tests run in a Debian 13 root made with debootstrap
# (once; later runs reuse it), into which this tree is bind-mounted:
#   test-tk9.sh ROOT JOBS [asan]
# With "asan" the run is the whole suite of the 9.0 build again, built with
# AddressSanitizer and UBSan (make test-tk9-asan). SUITES, as the Makefile
# takes it, narrows either run to the suites with those labels.
# The mounts live in a mount namespace of their own, so they vanish with the
# run however it ends, and removing ROOT never reaches into the tree.
# Debian 13 serves no source packages here: libtiff's source is the Debian 12
# one the 8.6 build uses, fetched on this machine into build/fetch first.
set -euo pipefail

root=${1:?usage: test-tk9.sh ROOT JOBS [asan]}
jobs=${2:-$(nproc)}
suites=${SUITES:-}
# Labels are words: the value goes into the command run inside the root.
case $suites in *[!a-z0-9\ -]*) echo "test-tk9: SUITES takes ctest labels, not '$suites'" >&2; exit 2 ;; esac
if [ "${3:-}" = asan ]; then
  steps="make test-asan TCL=9.0 BUILD=build/tk9/tcl9.0 JOBS=$jobs SUITES='$suites'"
else
  steps="make build TCL=8.6 BUILD=build/tk9/tcl8.6 JOBS=$jobs
    PIXL_OTHER_LIB_DIR=/src/build/tk9/tcl8.6/lib make test TCL=9.0 BUILD=build/tk9/tcl9.0 JOBS=$jobs SUITES='$suites'"
fi
here=$(cd "$(dirname "$0")/.." && pwd)
suite=trixie

# The root comes from the Debian archive this machine's apt uses already.
. "$here/scripts/debsrc.sh"
mirror=${DEBIAN_MIRROR:-$(apt_archive)}
stamp=$root/.pixl-root
started=$(date +%s)

[ "$(id -u)" -eq 0 ] || { echo "test-tk9: debootstrap, mount and chroot need root; run it as root" >&2; exit 1; }
[ -n "$mirror" ] || { echo "test-tk9: apt's sources name no Debian archive; give one in DEBIAN_MIRROR" >&2; exit 1; }

if ! command -v debootstrap >/dev/null; then
  echo "test-tk9: installing debootstrap"
  apt_quiet apt-get update -qq
  apt_quiet env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap
fi

bash "$here/scripts/fetch-libtiff.sh" "$here/build/fetch"

if [ ! -f "$stamp" ]; then
  # A root that debootstrap did not finish is no root: start again.
  rm -rf "$root" "$root.partial"
  mkdir -p "$(dirname "$root")"
  echo "test-tk9: making a Debian 13 ($suite) root in $root"
  if ! debootstrap --variant=minbase "$suite" "$root.partial" "$mirror" >"$root.log" 2>&1; then
    tail -n 20 "$root.log" >&2
    echo "test-tk9: debootstrap failed, see $root.log" >&2
    exit 1
  fi
  mv "$root.partial" "$root"
  echo "$suite $mirror" > "$stamp"
  echo "test-tk9: root made in $(( $(date +%s) - started )) s"
fi
cp /etc/resolv.conf "$root/etc/resolv.conf"
mkdir -p "$root/src"

# Everything the run needs from this machine: the tree, processes, devices,
# and a /tmp of its own for Xvfb's sockets and the suites' locks. Inside,
# the Makefile's own set-up installs what each build and the tests need.
# The 8.6 build made there too serves the test that one installed folder
# holds both builds; then the 9.0 build runs the whole suite.
unshare --mount --propagation private -- bash -euo pipefail -c '
  root=$1 here=$2 steps=$3
  mount --bind "$here" "$root/src"
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  mount -t tmpfs tmpfs "$root/tmp"
  if [ ! -x "$root/usr/bin/make" ]; then
    . "$here/scripts/apt-quiet.sh"
    apt_quiet chroot "$root" apt-get update -qq
    apt_quiet env DEBIAN_FRONTEND=noninteractive chroot "$root" apt-get install -y -qq --no-install-recommends make
  fi
  exec chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
    LANG=C.UTF-8 TERM="${TERM:-dumb}" ${CI:+CI=$CI} bash -euo pipefail -c "cd /src
      $steps"
' test-tk9 "$root" "$here" "$steps"
echo "test-tk9: done in $(( $(date +%s) - started )) s"
