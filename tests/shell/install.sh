#!/usr/bin/env bash
# make install puts exactly the five package folders and the manual page under
# DESTDIR/PREFIX, where Tcl and man find them; make uninstall takes exactly
# that away again.
. "$(dirname "$0")/common.sh"

dest=$(mktemp -d "$PIXL_TEST_TMP/install.XXXXXX")
trap 'rm -rf "$dest"' EXIT

tcl_default_path=$(echo 'puts [join $auto_path \n]' | "$TCLSH")

multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)

# The files one install must produce, relative to PREFIX: under /usr the
# packages go where Debian keeps compiled Tcl extensions (and the Debian
# package has them), elsewhere one level below PREFIX/lib/tcltk, the folder
# Tcl searches.
tcl_folder() { if [ "$1" = /usr ]; then echo "lib/tcltk/$multiarch"; else echo lib/tcltk; fi; }
expected_files() {
  for f in pixlbase rastpak dctpak flatepak pixltiff; do
    (cd "$build/lib/$f" && ls pkgIndex.tcl *.so) | sed "s|^|$(tcl_folder "$1")/$f/|"
  done
  echo share/man/man3/pixl_tiff.3tk.gz
  echo share/doc/tk-pixltiff/copyright
  echo share/doc/tk-pixltiff/changelog.gz
}

folders_of() { (cd "$1" && find . -type d | sort); }

# PREFIX defaults to /usr/local; /usr is the other prefix Tcl searches.
for prefix in "" /usr; do
  p=${prefix:-/usr/local}
  root=$dest/root
  # As on a fresh Debian system: the man folder exists, nothing below it.
  mkdir -p "$root$p/share/man" "$root$p/bin"
  before=$(folders_of "$root")
  make -s -C "$src" TCL="$tcl_version" install NOBUILD=1 BUILD="$build" DESTDIR="$root" ${prefix:+PREFIX=$prefix} >/dev/null \
    || fail "make install ${prefix:+PREFIX=$prefix}"
  got=$(cd "$root$p" && find . -type f | sed 's|^\./||' | sort)
  want=$(expected_files "$p" | sort)
  [ "$got" = "$want" ] || fail "installed files under $p differ:
$(diff <(echo "$want") <(echo "$got"))"
  [ -z "$(cd "$root" && find . -type f -not -path ".$p/*")" ] || fail "files outside $p"
  tcldir=$root$p/$(tcl_folder "$p")
  [ -x "$tcldir/pixltiff/$(libname tkpixltiff1404)" ] || fail "shared object not executable"

  # Tcl searches that folder by itself: no auto_path change needed there.
  echo "$tcl_default_path" | grep -qxF "${tcldir#$root}" || fail "${tcldir#$root} is not on Tcl's default package path"

  # Loaded in a fresh Tk from that folder alone, every package comes from it.
  out=$(load_script "$tcldir" | tk_run 2>&1) || fail "loading from $tcldir: $out"
  echo "$out" | grep -qx 'version 1.4' || fail "no version line: $out"
  for pkg in Pixlbase Rastpak Dctpak Flatepak Tkpixltiff; do
    echo "$out" | grep -q "^loaded $pkg $tcldir/" || fail "$pkg not loaded from $tcldir: $out"
  done

  # man finds the page in section 3tk under the installed man folder, and
  # its header names that section.
  page=$(MANPATH=$root$p/share/man man -w 3tk pixl_tiff 2>&1) || fail "man -w: $page"
  [ "$page" = "$root$p/share/man/man3/pixl_tiff.3tk.gz" ] || fail "man found $page"
  zcat "$page" | grep -q '^\.TH pixl::tiff 3tk ' || fail "the page's .TH names another section"
  grep -q 'Sam Leffler' "$root$p/share/doc/tk-pixltiff/copyright" || fail "copyright lacks libtiff's notice"

  # Uninstall takes away the files and every folder the install made, and
  # no folder that was there before.
  make -s -C "$src" TCL="$tcl_version" uninstall BUILD="$build" DESTDIR="$root" ${prefix:+PREFIX=$prefix} >/dev/null \
    || fail "make uninstall ${prefix:+PREFIX=$prefix}"
  left=$(cd "$root" && find . -type f)
  [ -z "$left" ] || fail "uninstall left files: $left"
  after=$(folders_of "$root")
  [ "$after" = "$before" ] || fail "folders after uninstall differ from before install:
$(diff <(echo "$before") <(echo "$after"))"
  rm -rf "$root"
done

# An installed copy on the package path does not shadow the build in the
# Tcl suites, neither in the suite's own interpreter nor in its children.
root=$dest/root
make -s -C "$src" TCL="$tcl_version" install NOBUILD=1 BUILD="$build" DESTDIR="$root" >/dev/null
cat >"$dest/shadow.tcl" <<TCL
package require Tk
wm withdraw .
source [file join {$src} tests tcl common.tcl]
package require pixl::tiff
puts "suite [lindex [lsearch -inline -index 1 [info loaded] Tkpixltiff] 0]"
lassign [::pixl::child [list \$::pixl::libDir] {
    package require pixl::tiff
    puts [lindex [lsearch -inline -index 1 [info loaded] Tkpixltiff] 0]
}] code childOut
puts "child \$childOut"
exit 0
TCL
out=$(TCLLIBPATH="$root/usr/local/lib/tcltk" PIXL_TEST_TMP=$dest tk_run "$dest/shadow.tcl" 2>&1) || fail "shadow check: $out"
lib=$PIXL_LIB_DIR/pixltiff/$(libname tkpixltiff1404)
echo "$out" | grep -qxF "suite $lib" || fail "the suite loaded another copy: $out"
echo "$out" | grep -qxF "child $lib" || fail "a child loaded another copy: $out"
make -s -C "$src" TCL="$tcl_version" uninstall BUILD="$build" DESTDIR="$root" >/dev/null
rm -rf "$root"

# Uninstall keeps a folder into which something foreign was put, and says
# so; a later uninstall, once that file is gone, takes the folder and the
# ones around it that the install made. Installing twice changes nothing.
root=$dest/root
mkdir -p "$root/usr/local/share/man"
before=$(folders_of "$root")
for i in 1 2; do
  make -s -C "$src" TCL="$tcl_version" install NOBUILD=1 BUILD="$build" DESTDIR="$root" >/dev/null || fail "install $i"
done
touch "$root/usr/local/lib/tcltk/pixltiff/notes.txt"
msg=$(make -s -C "$src" TCL="$tcl_version" uninstall BUILD="$build" DESTDIR="$root" 2>&1 >/dev/null)
[ -f "$root/usr/local/lib/tcltk/pixltiff/notes.txt" ] || fail "uninstall removed a foreign file"
[ ! -e "$root/usr/local/lib/tcltk/pixltiff/pkgIndex.tcl" ] || fail "uninstall kept the index"
echo "$msg" | grep -q "pixltiff kept" || fail "no note about the kept folder: $msg"
[ "$(ls "$root/usr/local/lib/tcltk")" = pixltiff ] || fail "uninstall left: $(ls "$root/usr/local/lib/tcltk")"
rm "$root/usr/local/lib/tcltk/pixltiff/notes.txt"
make -s -C "$src" TCL="$tcl_version" uninstall BUILD="$build" DESTDIR="$root" >/dev/null || fail "second uninstall"
[ "$(folders_of "$root")" = "$before" ] || fail "folders left after the second uninstall:
$(diff <(echo "$before") <(folders_of "$root"))"
echo "install: ok"
