#!/usr/bin/env bash
# Installs or removes the five packages and the manual page.
#   install.sh install   LIBDIR DESTDIR PREFIX [TCLDIR] [MANDIR]
#   install.sh uninstall LIBDIR DESTDIR PREFIX [TCLDIR] [MANDIR]
# LIBDIR is the build's lib/ folder. The packages go to TCLDIR (default
# PREFIX/lib/tcltk), one folder each, as Tcl's package search looks one level
# below every folder on its path; on Debian /usr/lib/tcltk and
# /usr/local/lib/tcltk are on that path from the start. The page goes to
# MANDIR/mann (default PREFIX/share/man), section n being where Tcl's and
# Tk's own command pages live.
set -euo pipefail

action=${1:?usage: install.sh install|uninstall LIBDIR DESTDIR PREFIX [TCLDIR] [MANDIR]}
libdir=${2:?LIBDIR missing}
destdir=${3:-}
prefix=${4:-/usr/local}
tcldir=${5:-$prefix/lib/tcltk}
mandir=${6:-$prefix/share/man}
here=$(cd "$(dirname "$0")/.." && pwd)

# The folders under lib/, the page's source and the name it is installed
# under: "tiff" alone would shadow libtiff's own tiff(3tiff) overview for
# anyone who types "man tiff", since section n is searched before 3.
folders="pixlbase rastpak dctpak flatepak pixltiff"
page_src=$here/doc/tiff.n
page_name=pixl_tiff.n

# What lies in one package folder of the build: its shared object(s) and the
# index. Nothing else is installed, so nothing else is removed.
package_files() {
  local f=$1
  [ -f "$libdir/$f/pkgIndex.tcl" ] || { echo "install: $libdir/$f/pkgIndex.tcl is missing; build first (make build)" >&2; exit 1; }
  (cd "$libdir/$f" && ls pkgIndex.tcl *.so)
}

case $action in
  install)
    for f in $folders; do
      files=$(package_files "$f")
      install -d "$destdir$tcldir/$f"
      for file in $files; do
        mode=0644
        case $file in *.so) mode=0755 ;; esac
        install -m "$mode" "$libdir/$f/$file" "$destdir$tcldir/$f/$file"
      done
      echo "installed $destdir$tcldir/$f"
    done
    install -d "$destdir$mandir/mann"
    install -m 0644 "$page_src" "$destdir$mandir/mann/$page_name"
    echo "installed $destdir$mandir/mann/$page_name"
    # A prefix outside Tcl's package path needs TCLLIBPATH; say so rather
    # than leave a silent "can't find package".
    if [ -z "$destdir" ] && command -v tclsh8.6 >/dev/null; then
      if ! echo 'puts [join $auto_path \n]' | tclsh8.6 | grep -qxF "$tcldir"; then
        echo "note: $tcldir is not on Tcl's package path; use TCLLIBPATH=$tcldir"
      fi
    fi
    ;;
  uninstall)
    for f in $folders; do
      dir=$destdir$tcldir/$f
      [ -d "$dir" ] || continue
      # The installed index names the object it loads; remove that and the
      # index, then the folder if nothing foreign was put into it.
      for so in $(sed -n 's/.*file join \$dir \([^]]*\)].*/\1/p' "$dir/pkgIndex.tcl" 2>/dev/null); do
        rm -f "$dir/$so"
      done
      rm -f "$dir/pkgIndex.tcl"
      rmdir "$dir" 2>/dev/null || echo "uninstall: $dir kept: it holds files not installed here" >&2
      echo "removed $dir"
    done
    if [ -f "$destdir$mandir/mann/$page_name" ]; then
      rm -f "$destdir$mandir/mann/$page_name"
      echo "removed $destdir$mandir/mann/$page_name"
    fi
    ;;
  *) echo "install.sh: unknown action $action" >&2; exit 2 ;;
esac
