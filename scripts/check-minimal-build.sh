#!/usr/bin/env bash
# Shows that the packages build, install and package with the build
# packages alone: the build runs in its own folder with GoogleTest and the
# system's libtiff out of CMake's reach and, where this runs as root and may
# make a mount namespace, their headers hidden behind empty files, so that
# nothing of ours can compile against them by accident.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/minimal}
jobs=${JOBS:-$(nproc)}

run() {
  make BUILD="$build" JOBS="$jobs" \
    CMAKE_ARGS="-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_TIFF=ON" build
  stage=$(mktemp -d)
  trap 'rm -rf "$stage"' RETURN
  make BUILD="$build" NOBUILD=1 DESTDIR="$stage" PREFIX=/usr install
  make BUILD="$build" NOBUILD=1 deb
}

rm -rf "$build"
if [ "$(id -u)" -eq 0 ] && unshare -m true 2>/dev/null; then
  echo "check-minimal-build: system libtiff and GoogleTest headers hidden"
  export -f run
  export build jobs
  unshare -m bash -euo pipefail -c '
    empty=$(mktemp -d)
    for f in /usr/include/x86_64-linux-gnu/tiff*.h /usr/include/tiff*.h; do
      [ -e "$f" ] && mount --bind /dev/null "$f"
    done
    for d in /usr/include/gtest /usr/include/gmock /usr/lib/x86_64-linux-gnu/cmake/GTest; do
      [ -d "$d" ] && mount --bind "$empty" "$d"
    done
    run'
else
  echo "check-minimal-build: not root or no mount namespace: only CMake's search is cut off"
  run
fi

if grep -q '^PIXL_TESTS_MISSING\|add_test' "$build/cmake/CTestTestfile.cmake" 2>/dev/null; then
  echo "check-minimal-build: tests were configured without their packages" >&2
  exit 1
fi
for pkg in pixlbase rastpak dctpak flatepak pixltiff; do
  ls "$build/lib/$pkg/"*.so >/dev/null
done
ls "$build"/deb/*.deb >/dev/null
echo "check-minimal-build: packages, install and .deb built without the test packages"
