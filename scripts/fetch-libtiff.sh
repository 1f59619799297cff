#!/usr/bin/env bash
# Fetches libtiff's Debian source package (with Debian's patches applied) into
# DEST/libtiff-src, once; later builds reuse the tree and need no network.
set -euo pipefail

dest=${1:?usage: fetch-libtiff.sh DEST}
tree="$dest/libtiff-src"
[ -f "$tree/.fetched" ] && exit 0

mkdir -p "$dest"
# (no grep -q on a pipe: with pipefail its early exit would fail the pipeline)
have_src() { apt-cache showsrc tiff 2>/dev/null | grep -c '^Version:' >/dev/null; }

if ! have_src; then
  if ! grep -rqs -E '^(deb-src|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    if [ "$(id -u)" -ne 0 ]; then
      echo "fetch-libtiff: no deb-src entry in apt's sources; as root this script adds one" >&2
      exit 1
    fi
    # Mirror every configured deb entry as a deb-src entry.
    out=/etc/apt/sources.list.d/pixl-deb-src.sources
    : > "$out.tmp"
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] || continue
      sed -n 's/^Types: *deb *$/Types: deb-src/; p' "$f" >> "$out.tmp"
      echo >> "$out.tmp"
    done
    if [ -f /etc/apt/sources.list ]; then
      grep -E '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' > /etc/apt/sources.list.d/pixl-deb-src.list || true
    fi
    mv "$out.tmp" "$out"
  fi
  if [ "$(id -u)" -eq 0 ]; then apt-get update -qq; fi
fi
have_src || { echo "fetch-libtiff: apt knows no source package 'tiff'" >&2; exit 1; }

work=$(mktemp -d "$dest/fetch.XXXXXX")
trap 'rm -rf "$work"' EXIT
# Newest first; a version whose files are gone from the archive is skipped.
versions=$(apt-cache showsrc tiff | sed -n 's/^Version: //p' | sort -u -r -V)
for v in $versions; do
  echo "fetch-libtiff: trying tiff $v"
  if (cd "$work" && apt-get source -qq "tiff=$v" >/dev/null 2>&1); then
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
exit 1
