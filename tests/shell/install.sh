#!/usr/bin/env bash
# make install puts exactly the five package folders and the manual page under
# DESTDIR/PREFIX, where Tcl and man find them; make uninstall takes exactly
# that away again.
. "$(dirname "$0")/common.sh"

dest=$(mktemp -d "$PIXL_TEST_TMP/install.XXXXXX")
trap 'rm -rf "$dest"' EXIT

tcl_default_path=$(echo 'puts [join $auto_path \n]' | "$TCLSH")

# The files one install must produce, relative to PREFIX.
expected_files() {
  for f in pixlbase rastpak dctpak flatepak pixltiff; do
    (cd "$build/lib/$f" && ls pkgIndex.tcl *.so) | sed "s|^|lib/tcltk/$f/|"
  done
  echo share/man/mann/pixl_tiff.n
}

# PREFIX defaults to /usr/local; /usr is the other prefix Tcl searches.
for prefix in "" /usr; do
  root=$dest/root
  make -s -C "$src" install NOBUILD=1 BUILD="$build" DESTDIR="$root" ${prefix:+PREFIX=$prefix} >/dev/null \
    || fail "make install ${prefix:+PREFIX=$prefix}"
  p=${prefix:-/usr/local}
  got=$(cd "$root$p" && find . -type f | sed 's|^\./||' | sort)
  want=$(expected_files | sort)
  [ "$got" = "$want" ] || fail "installed files under $p differ:
$(diff <(echo "$want") <(echo "$got"))"
  [ -z "$(cd "$root" && find . -type f -not -path ".$p/*")" ] || fail "files outside $p"
  [ -x "$root$p/lib/tcltk/pixltiff/libtkpixltiff1404.so" ] || fail "shared object not executable"

  # Tcl searches $p/lib/tcltk by itself: no auto_path change needed there.
  echo "$tcl_default_path" | grep -qxF "$p/lib/tcltk" || fail "$p/lib/tcltk is not on Tcl's default package path"

  # Loaded in a fresh Tk from that folder alone, every package comes from it.
  tcldir=$root$p/lib/tcltk
  out=$(load_script "$tcldir" | tk_run 2>&1) || fail "loading from $tcldir: $out"
  echo "$out" | grep -qx 'version 1.4' || fail "no version line: $out"
  for pkg in Pixlbase Rastpak Dctpak Flatepak Tkpixltiff; do
    echo "$out" | grep -q "^loaded $pkg $tcldir/" || fail "$pkg not loaded from $tcldir: $out"
  done

  # man finds the page in section n under the installed man folder.
  page=$(MANPATH=$root$p/share/man man -w n pixl_tiff 2>&1) || fail "man -w: $page"
  [ "$page" = "$root$p/share/man/mann/pixl_tiff.n" ] || fail "man found $page"

  make -s -C "$src" uninstall BUILD="$build" DESTDIR="$root" ${prefix:+PREFIX=$prefix} >/dev/null \
    || fail "make uninstall ${prefix:+PREFIX=$prefix}"
  left=$(cd "$root" && find . -type f)
  [ -z "$left" ] || fail "uninstall left files: $left"
  for f in pixlbase rastpak dctpak flatepak pixltiff; do
    [ ! -e "$tcldir/$f" ] || fail "uninstall left $tcldir/$f"
  done
  rm -rf "$root"
done

# An installed copy on the package path does not shadow the build in the
# Tcl suites, neither in the suite's own interpreter nor in its children.
root=$dest/root
make -s -C "$src" install NOBUILD=1 BUILD="$build" DESTDIR="$root" >/dev/null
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
lib=$PIXL_LIB_DIR/pixltiff/libtkpixltiff1404.so
echo "$out" | grep -qxF "suite $lib" || fail "the suite loaded another copy: $out"
echo "$out" | grep -qxF "child $lib" || fail "a child loaded another copy: $out"
make -s -C "$src" uninstall BUILD="$build" DESTDIR="$root" >/dev/null
rm -rf "$root"

# Uninstall keeps a folder into which something foreign was put, and says so.
root=$dest/root
make -s -C "$src" install NOBUILD=1 BUILD="$build" DESTDIR="$root" >/dev/null
touch "$root/usr/local/lib/tcltk/pixltiff/notes.txt"
msg=$(make -s -C "$src" uninstall BUILD="$build" DESTDIR="$root" 2>&1 >/dev/null)
[ -f "$root/usr/local/lib/tcltk/pixltiff/notes.txt" ] || fail "uninstall removed a foreign file"
[ ! -e "$root/usr/local/lib/tcltk/pixltiff/pkgIndex.tcl" ] || fail "uninstall kept the index"
echo "$msg" | grep -q "pixltiff kept" || fail "no note about the kept folder: $msg"
echo "install: ok"
