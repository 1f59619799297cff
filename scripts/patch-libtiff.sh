#!/usr/bin/env bash
# Applies our own patches (patches/libtiff/*.patch, in name order) to the
# fetched libtiff tree. The tree keeps a copy of each patch it carries in
# TREE/.pixl-patches: when those copies equal the repository's patches
# nothing happens; otherwise (a tree fetched before a patch existed, or a
# patch that changed since) the carried ones are reverted, newest first, and
# the current set applied. Builds sharing one fetched tree take a lock.
#
# usage: patch-libtiff.sh TREE PATCHDIR
set -euo pipefail

tree=${1:?usage: patch-libtiff.sh TREE PATCHDIR}
patches=${2:?usage: patch-libtiff.sh TREE PATCHDIR}
carried=$tree/.pixl-patches

exec 9>"$tree/.pixl-patches.lock"
flock 9

wanted=$(cd "$patches" && ls -- *.patch 2>/dev/null || true)
have=$(cd "$carried" 2>/dev/null && ls -- *.patch 2>/dev/null || true)
same=1
if [ "$wanted" != "$have" ]; then
  same=0
else
  for p in $wanted; do
    cmp -s "$patches/$p" "$carried/$p" || { same=0; break; }
  done
fi
[ "$same" -eq 1 ] && exit 0

fail() {
  echo "patch-libtiff: $1; remove $tree to fetch it afresh" >&2
  exit 1
}

for p in $(printf '%s\n' $have | sort -r); do
  # A dry run first, so that a patch that does not fit leaves no half.
  patch -d "$tree" -p1 -R -s -f --dry-run < "$carried/$p" >/dev/null ||
    fail "cannot revert $p"
  patch -d "$tree" -p1 -R -s -f --no-backup-if-mismatch < "$carried/$p" >/dev/null
  rm -f "$carried/$p"
  echo "patch-libtiff: reverted $p"
done
mkdir -p "$carried"
for p in $wanted; do
  patch -d "$tree" -p1 -N -s -f --dry-run < "$patches/$p" >/dev/null ||
    fail "cannot apply $p"
  patch -d "$tree" -p1 -N -s -f --no-backup-if-mismatch < "$patches/$p" >/dev/null
  cp "$patches/$p" "$carried/$p"
  echo "patch-libtiff: applied $p"
done
