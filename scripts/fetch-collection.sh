#!/usr/bin/env bash
# Gathers the tests' collection of real TIFF files into DEST/tiff-collection,
# once: the .tif and .tiff files of Debian source packages of image, GIS and
# OCR libraries that carry TIFF test data, plus libtiff's own test images
# from the fetched libtiff tree. Only the TIFF files are kept (the source
# archives are dropped), all in files/, with MANIFEST saying where each came
# from: "<name> <package> <version> <path in the package>", tab-separated.
# Later runs reuse the folder and need no network; a change of the list
# below gathers it afresh.
#
# usage: fetch-collection.sh DEST
set -euo pipefail

dest=${1:?usage: fetch-collection.sh DEST}
out=$dest/tiff-collection
# Test data of Pillow (every layout and compression its TIFF plug-in
# meets), GraphicsMagick (every depth from 1 to 32 bits, palettes, mattes,
# planes and tiles), Leptonica (scans, fax pages, multi-page files),
# Tesseract (pages for OCR) and ExifTool (metadata-laden files). Files above
# the size cap are left out: they add time, not variety.
packages="pillow graphicsmagick leptonlib tesseract libimage-exiftool-perl"
cap_bytes=$((4 * 1024 * 1024))
spec="$packages cap=$cap_bytes"

mkdir -p "$dest"
exec 9>"$dest/.tiff-collection.lock"
flock 9
if [ -f "$out/.fetched" ] && [ "$(cat "$out/.fetched")" = "$spec" ]; then exit 0; fi

. "$(dirname "$0")/debsrc.sh"
libtiff_tree=$dest/libtiff-src
[ -f "$libtiff_tree/.fetched" ] || bash "$(dirname "$0")/fetch-libtiff.sh" "$dest"

work=$(mktemp -d "$dest/collection.XXXXXX")
trap 'rm -rf "$work"' EXIT
log=$work/apt.log
mkdir -p "$work/files"
: > "$work/MANIFEST"

# Adds one file: its name in files/ is the package and the path inside it,
# slashes turned into underscores, so that every name says where it is from.
add() {
  local file=$1 pkg=$2 version=$3 path=$4
  local name
  name="$pkg--$(printf '%s' "$path" | tr '/ ' '__')"
  cp "$file" "$work/files/$name"
  printf '%s\t%s\t%s\t%s\n' "$name" "$pkg" "$version" "$path" >> "$work/MANIFEST"
}
is_tiff_name() { [[ ${1,,} == *.tif || ${1,,} == *.tiff ]]; }

libtiff_version=$(cat "$libtiff_tree/.fetched")
for f in "$libtiff_tree"/test/images/*; do
  [ -f "$f" ] && is_tiff_name "$f" || continue
  add "$f" tiff "$libtiff_version" "test/images/$(basename "$f")"
done

for pkg in $packages; do
  ensure_deb_src "$pkg" || { echo "fetch-collection: cannot fetch $pkg" >&2; exit 1; }
  got=""
  : > "$log"
  # Newest first; a version whose files are gone from the archive is skipped.
  for v in $(src_versions "$pkg"); do
    mkdir -p "$work/src"
    if (cd "$work/src" && apt-get source --download-only -qq "$pkg=$v" >"$log" 2>&1); then
      got=$v
      break
    fi
    rm -rf "$work/src"
  done
  if [ -z "$got" ]; then
    echo "fetch-collection: no version of $pkg could be downloaded" >&2
    if [ -s "$log" ]; then
      echo "fetch-collection: apt said of the last one tried:" >&2
      apt_errors "$log"
    fi
    exit 1
  fi
  echo "fetch-collection: $pkg $got"
  for tarball in "$work"/src/*.tar.*; do
    [ -f "$tarball" ] || continue
    mkdir -p "$work/x"
    # Members by name, then only those up to the cap, extracted in one go.
    tar -tvf "$tarball" | awk -v cap="$cap_bytes" \
      '$1 ~ /^-/ && $3 <= cap { $1 = $2 = $3 = $4 = $5 = ""; sub(/^ +/, ""); print }' |
      grep -i -E '\.tiff?$' > "$work/members" || true
    if [ -s "$work/members" ]; then
      tar -xf "$tarball" -C "$work/x" -T "$work/members"
      while IFS= read -r member; do
        # The archive's top folder (package-version/) says nothing.
        add "$work/x/$member" "$pkg" "$got" "${member#*/}"
      done < "$work/members"
    fi
    rm -rf "$work/x"
  done
  rm -rf "$work/src"
done

sort -o "$work/MANIFEST" "$work/MANIFEST"
rm -rf "$out"
mkdir -p "$out"
mv "$work/files" "$work/MANIFEST" "$out/"
echo "$spec" > "$out/.fetched"
echo "fetch-collection: $(wc -l < "$out/MANIFEST") files in $out"
