#!/usr/bin/env bash
# Installs or removes the five packages, the manual page and the package's
# documents (copyright, changelog):
#   install.sh install   LIBDIR DESTDIR PREFIX [TCLDIR] [MANDIR]
#   install.sh uninstall LIBDIR DESTDIR PREFIX [TCLDIR] [MANDIR]
# LIBDIR is the build's lib/ folder. The same files go to the same folders
# whether a user installs with PREFIX=/usr or the Debian package does (it is
# built from this script's output):
#   TCLDIR/<package>/    TCLDIR defaults to PREFIX/lib/tcltk/<multiarch>
#                        where Tcl's package path holds that folder (Debian's
#                        place for compiled extensions under /usr), else to
#                        PREFIX/lib/tcltk; Tcl looks one level below each.
#   MANDIR/man3/pixl_tiff.3tk.gz   MANDIR defaults to PREFIX/share/man; the
#                        section Debian gives Tk's own command pages.
#   PREFIX/share/doc/tk-pixltiff/  copyright, changelog.gz
# With PIXL_INSTALL_RECORD set to a folder, install notes there the folders
# it had to create, and uninstall removes those again once they are empty;
# folders that were there before are never removed.
set -euo pipefail

action=${1:?usage: install.sh install|uninstall LIBDIR DESTDIR PREFIX [TCLDIR] [MANDIR]}
libdir=${2:?LIBDIR missing}
destdir=${3:-}
prefix=${4:-/usr/local}
here=$(cd "$(dirname "$0")/.." && pwd)

# The Tcl of the build (TCLSH, from the Makefile) decides where its package
# path looks.
tclsh=${TCLSH:-tclsh8.6}
default_tcldir() {
  local multiarch
  multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch 2>/dev/null || true)
  if [ -n "$multiarch" ] && command -v "$tclsh" >/dev/null \
     && echo 'puts [join $tcl_pkgPath \n]' | "$tclsh" | grep -qxF "$prefix/lib/tcltk/$multiarch"; then
    echo "$prefix/lib/tcltk/$multiarch"
  else
    echo "$prefix/lib/tcltk"
  fi
}
tcldir=${5:-$(default_tcldir)}
mandir=${6:-$prefix/share/man}
docdir=$prefix/share/doc/tk-pixltiff

# The folders under lib/, and the page's installed name: "tiff" alone would
# shadow libtiff's own tiff(3tiff) overview for anyone who types "man tiff".
folders="pixlbase rastpak dctpak flatepak pixltiff"
page_src=$here/doc/tiff.n
page=$mandir/man3/pixl_tiff.3tk.gz
changelog_src=$here/debian/changelog
copyright_src=$here/debian/copyright

record=
if [ -n "${PIXL_INSTALL_RECORD:-}" ]; then
  mkdir -p "$PIXL_INSTALL_RECORD"
  # One record per destination, so that installs into different places
  # (the tests run several at once) never share one.
  key=$(printf '%s\n' "$destdir" "$tcldir" "$mandir" "$docdir" | md5sum | cut -c1-16)
  record=$PIXL_INSTALL_RECORD/$key.dirs
fi

# What lies in one package folder of the build: its shared object(s) and the
# index. Nothing else is installed, so nothing else is removed.
package_files() {
  local f=$1
  [ -f "$libdir/$f/pkgIndex.tcl" ] || { echo "install: $libdir/$f/pkgIndex.tcl is missing; build first (make build)" >&2; exit 1; }
  (cd "$libdir/$f" && ls pkgIndex.tcl *.so)
}

# install -d that notes each folder it creates, outermost first.
created=()
make_dir() {
  local dir=$1 missing=() d
  d=$dir
  while [ ! -d "$d" ]; do missing=("$d" "${missing[@]}"); d=$(dirname "$d"); done
  install -d "$dir"
  created+=("${missing[@]}")
}

# Our own notice, then the bundled TIFF library's, whose licence asks for it
# in every copy.
write_copyright() {
  local lic=$here/build/fetch/libtiff-src/LICENSE.md
  [ -f "$lic" ] || lic=$(dirname "$libdir")/fetch/libtiff-src/LICENSE.md
  [ -f "$lic" ] || { echo "install: libtiff's LICENSE.md is missing (looked in build/fetch/libtiff-src)" >&2; exit 1; }
  cat "$copyright_src" "$lic" >"$1"
}

case $action in
  install)
    for f in $folders; do
      files=$(package_files "$f")
      make_dir "$destdir$tcldir/$f"
      for file in $files; do
        mode=0644
        case $file in *.so) mode=0755 ;; esac
        install -m "$mode" "$libdir/$f/$file" "$destdir$tcldir/$f/$file"
      done
      echo "installed $destdir$tcldir/$f"
    done
    make_dir "$destdir$(dirname "$page")"
    gzip -9n <"$page_src" >"$destdir$page"
    chmod 0644 "$destdir$page"
    echo "installed $destdir$page"
    make_dir "$destdir$docdir"
    write_copyright "$destdir$docdir/copyright"
    gzip -9n <"$changelog_src" >"$destdir$docdir/changelog.gz"
    chmod 0644 "$destdir$docdir/copyright" "$destdir$docdir/changelog.gz"
    echo "installed $destdir$docdir"
    if [ -n "$record" ]; then
      # A second install finds the folders of the first: keep their names.
      { [ -f "$record" ] && cat "$record"; printf '%s\n' "${created[@]}"; } | sed '/^$/d' | sort -u >"$record.tmp"
      mv "$record.tmp" "$record"
    fi
    # A prefix outside Tcl's package path needs TCLLIBPATH; say so rather
    # than leave a silent "can't find package".
    if [ -z "$destdir" ] && command -v "$tclsh" >/dev/null; then
      if ! echo 'puts [join $auto_path \n]' | "$tclsh" | grep -qxF "$tcldir"; then
        echo "note: $tcldir is not on Tcl's package path; use TCLLIBPATH=$tcldir"
      fi
    fi
    ;;
  uninstall)
    for f in $folders; do
      dir=$destdir$tcldir/$f
      [ -d "$dir" ] || continue
      # The installed index names the objects it loads (the 8.6 and the 9.0
      # build's); remove those and the index, then the folder if nothing
      # foreign was put into it.
      for so in $(sed -n 's/.*file join \$dir \([^]]*\)].*/\1/p' "$dir/pkgIndex.tcl" 2>/dev/null); do
        rm -f "$dir/$so"
      done
      rm -f "$dir/pkgIndex.tcl"
      if rmdir "$dir" 2>/dev/null; then
        echo "removed $dir"
      else
        echo "uninstall: $dir kept: it holds files not installed here" >&2
      fi
    done
    for file in "$destdir$page" "$destdir$docdir/copyright" "$destdir$docdir/changelog.gz"; do
      [ -f "$file" ] || continue
      rm -f "$file"
      echo "removed $file"
    done
    if [ -d "$destdir$docdir" ] && rmdir "$destdir$docdir" 2>/dev/null; then echo "removed $destdir$docdir"; fi
    # The folders the install made around those, innermost first, as far as
    # nothing else has been put into them since.
    if [ -n "$record" ] && [ -f "$record" ]; then
      kept=
      while IFS= read -r dir; do
        [ -d "$dir" ] || continue
        if rmdir "$dir" 2>/dev/null; then
          echo "removed $dir"
        else
          kept+="$dir"$'\n'   # still in use: a later uninstall tries again
        fi
      done < <(sort -r "$record")
      if [ -n "$kept" ]; then printf '%s' "$kept" >"$record"; else rm -f "$record"; fi
    fi
    ;;
  *) echo "install.sh: unknown action $action" >&2; exit 2 ;;
esac
