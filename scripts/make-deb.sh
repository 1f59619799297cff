#!/usr/bin/env bash
# Builds a Debian package of the installed files:
#   make-deb.sh LIBDIR OUTDIR
# Its files are exactly what `make install PREFIX=/usr` puts in place (the
# packages in /usr/lib/tcltk/<multiarch>, the manual page in section 3tk,
# copyright and changelog), as install.sh stages them. Version and
# Maintainer come from debian/changelog, whose latest entry must be the
# package's version. Depends comes from the shared objects themselves
# (dpkg-shlibdeps), plus Tk (8.6, 9.0 or either, after the builds LIBDIR
# holds), which they reach through its stub table and so do not name as a
# needed library.
set -euo pipefail

libdir=$(cd "${1:?usage: make-deb.sh LIBDIR OUTDIR}" && pwd)
outdir=${2:?OUTDIR missing}
here=$(cd "$(dirname "$0")/.." && pwd)

name=tk-pixltiff
version=$(sed -n 's/^ *package ifneeded pixl::tiff \([^ ]*\) .*/\1/p' "$libdir/pixltiff/pkgIndex.tcl" | head -n 1)
[ -n "$version" ] || { echo "deb: cannot read the version from $libdir/pixltiff/pkgIndex.tcl" >&2; exit 1; }
changelog=$here/debian/changelog
logged=$(dpkg-parsechangelog -l "$changelog" -S Version)
[ "$logged" = "$version" ] || { echo "deb: debian/changelog's latest entry is $logged, the package is $version: add an entry for $version" >&2; exit 1; }
maintainer=$(dpkg-parsechangelog -l "$changelog" -S Maintainer)
arch=$(dpkg --print-architecture)

mkdir -p "$outdir"
outdir=$(cd "$outdir" && pwd)
work=$(mktemp -d "$outdir/stage.XXXXXX")
trap 'rm -rf "$work"' EXIT
root=$work/root

env -u PIXL_INSTALL_RECORD bash "$here/scripts/install.sh" install "$libdir" "$root" /usr >/dev/null
# As Debian ships shared objects: without debugging symbols, not executable.
find "$root" -name '*.so' -exec strip --strip-unneeded --remove-section=.comment \
  --remove-section=.note {} + -exec chmod 0644 {} +

# dpkg-shlibdeps wants a source tree with debian/control naming the package.
mkdir -p "$work/debian"
printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$name" "$name" > "$work/debian/control"
objects=$(find "$root" -name '*.so' | sort)
shlibs=$(cd "$work" && dpkg-shlibdeps -O $(for o in $objects; do printf -- '-e%s ' "$o"; done) 2>"$work/shlibdeps.log" \
         | sed -n 's/^shlibs:Depends=//p') || { cat "$work/shlibdeps.log" >&2; exit 1; }
[ -n "$shlibs" ] || { echo "deb: dpkg-shlibdeps found no dependencies" >&2; cat "$work/shlibdeps.log" >&2; exit 1; }
# The Tk of each build in LIBDIR: either one runs the package.
tks=""
[ -n "$(find "$libdir/pixltiff" -name 'libtkpixltiff*.so')" ] && tks="tk8.6"
[ -n "$(find "$libdir/pixltiff" -name 'libtcl9tkpixltiff*.so')" ] && tks="${tks:+$tks | }tk9.0"
[ -n "$tks" ] || { echo "deb: no pixl::tiff library in $libdir/pixltiff" >&2; exit 1; }
depends="$shlibs, $tks"

size=$(du -sk "$root" | cut -f1)
install -d "$root/DEBIAN"
cat > "$root/DEBIAN/control" <<CONTROL
Package: $name
Version: $version
Architecture: $arch
Maintainer: $maintainer
Installed-Size: $size
Depends: $depends
Section: libs
Priority: optional
Description: TIFF photo image format for Tk
 Loaded with "package require pixl::tiff", it lets Tk's photo images read
 and write TIFF files and data: every compression the bundled libtiff
 decodes, and Deflate, JPEG and PixarLog through codecs of its own, which it
 registers with that libtiff for every user in the process.
CONTROL

(cd "$root" && find usr -type f | LC_ALL=C sort | xargs md5sum) >"$root/DEBIAN/md5sums"
chmod 0644 "$root/DEBIAN/md5sums"

deb=$outdir/${name}_${version}_${arch}.deb
dpkg-deb --root-owner-group --build "$root" "$deb" >/dev/null
echo "$deb"
