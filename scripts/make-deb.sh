#!/usr/bin/env bash
# Builds a Debian package of the installed files:
#   make-deb.sh LIBDIR OUTDIR
# The packages go where Debian puts architecture-dependent Tcl extensions
# (/usr/lib/tcltk/<multiarch>, on Tcl's package path from the start), the
# manual page to section n. Depends comes from the shared objects themselves
# (dpkg-shlibdeps), plus Tk, which they reach through its stub table and so
# do not name as a needed library.
set -euo pipefail

libdir=$(cd "${1:?usage: make-deb.sh LIBDIR OUTDIR}" && pwd)
outdir=${2:?OUTDIR missing}
here=$(cd "$(dirname "$0")/.." && pwd)

name=tk-pixltiff
version=$(sed -n 's/^package ifneeded pixl::tiff \([^ ]*\) .*/\1/p' "$libdir/pixltiff/pkgIndex.tcl")
[ -n "$version" ] || { echo "deb: cannot read the version from $libdir/pixltiff/pkgIndex.tcl" >&2; exit 1; }
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)

mkdir -p "$outdir"
outdir=$(cd "$outdir" && pwd)
work=$(mktemp -d "$outdir/stage.XXXXXX")
trap 'rm -rf "$work"' EXIT
root=$work/root

bash "$here/scripts/install.sh" install "$libdir" "$root" /usr "/usr/lib/tcltk/$multiarch" /usr/share/man >/dev/null
gzip -9n "$root/usr/share/man/mann/pixl_tiff.n"
# As Debian ships shared objects: without debugging symbols, not executable.
find "$root" -name '*.so' -exec strip --strip-unneeded --remove-section=.comment \
  --remove-section=.note {} + -exec chmod 0644 {} +

# The bundled TIFF library's licence asks for its notice in every copy.
doc=$root/usr/share/doc/$name
install -d "$doc"
{
  echo "pixl::tiff: TIFF photo image format for Tk, with its own Deflate, JPEG and"
  echo "PixarLog codecs."
  echo
  echo "The package rastpak carries libtiff, statically linked, under this notice:"
  echo
  lic=$here/build/fetch/libtiff-src/LICENSE.md
  [ -f "$lic" ] || lic=$(dirname "$libdir")/fetch/libtiff-src/LICENSE.md
  if [ -f "$lic" ]; then cat "$lic"; else echo "(see libtiff's LICENSE.md)"; fi
} > "$doc/copyright"
chmod 0644 "$doc/copyright"

# dpkg-shlibdeps wants a source tree with debian/control naming the package.
mkdir -p "$work/debian"
printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$name" "$name" > "$work/debian/control"
objects=$(find "$root" -name '*.so' | sort)
shlibs=$(cd "$work" && dpkg-shlibdeps -O $(for o in $objects; do printf -- '-e%s ' "$o"; done) 2>"$work/shlibdeps.log" \
         | sed -n 's/^shlibs:Depends=//p') || { cat "$work/shlibdeps.log" >&2; exit 1; }
[ -n "$shlibs" ] || { echo "deb: dpkg-shlibdeps found no dependencies" >&2; cat "$work/shlibdeps.log" >&2; exit 1; }
depends="$shlibs, tk8.6"

size=$(du -sk "$root" | cut -f1)
install -d "$root/DEBIAN"
cat > "$root/DEBIAN/control" <<CONTROL
Package: $name
Version: $version
Architecture: $arch
Maintainer: pixl::tiff developers <pixltiff@localhost>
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

deb=$outdir/${name}_${version}_${arch}.deb
dpkg-deb --root-owner-group --build "$root" "$deb" >/dev/null
echo "$deb"
