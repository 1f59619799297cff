#!/usr/bin/env bash
# Fetches libtiff's Debian source package (with Debian's patches applied) into
# DEST/libtiff-src, once; later builds reuse the tree and need no network.
set -euo pipefail

dest=${1:?usage: fetch-libtiff.sh DEST}
tree="$dest/libtiff-src"
[ -f "$tree/.fetched" ] && exit 0

mkdir -p "$dest"
. "$(dirname "$0")/debsrc.sh"
ensure_deb_src tiff || { echo "fetch-libtiff: cannot fetch libtiff's source" >&2; exit 1; }

work=$(mktemp -d "$dest/fetch.XXXXXX")
log=$work.log
trap 'rm -rf "$work" "$log"' EXIT
# Newest first; a version whose files are gone from the archive is skipped.
versions=$(src_versions tiff)
for v in $versions; do
  echo "fetch-libtiff: trying tiff $v"
  if (cd "$work" && apt-get source -qq "tiff=$v" >"$log" 2>&1); then
    src=$(find "$work" -maxdepth 1 -type d -name 'tiff-*' | head -n1)
    if [ -n "$src" ] && [ -f "$src/libtiff/tiffiop.h" ]; then
      rm -rf "$tree"
      mv "$src" "$tree"
      echo "$v" > "$tree/.fetched"
      echo "fetch-libtiff: using tiff $v"
      exit 0
    fi
  fi
  rm -rf "${work:?}"/*
done
echo "fetch-libtiff: no version of the tiff source package could be downloaded" >&2
if [ -s "$log" ]; then
  echo "fetch-libtiff: apt said of the last one tried:" >&2
  apt_errors "$log"
fi
exit 1
