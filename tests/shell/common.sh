# Shared set-up of the shell tests: the build folder the tests' packages come
# from, a way to run tclsh like the Tcl suites do, and failure reporting.
set -eu
build=$(dirname "$PIXL_LIB_DIR")
src=$PIXL_SOURCE_DIR
# make runs nested under ctest under make: never inherit the outer jobserver.
unset MAKEFLAGS MFLAGS MAKELEVEL || true

fail() { echo "FAIL: $*" >&2; exit 1; }

# The Tcl under test, and the file name of a package's library for it: Tcl
# 9's libraries carry a "tcl9" prefix.
tcl_version=$(echo 'puts [info tclversion]' | "$TCLSH")
libname() {
  case $tcl_version in
    8.*) echo "lib$1.so" ;;
    *) echo "libtcl9$1.so" ;;
  esac
}

# tclsh with Tk, the sanitizer runtime preloaded as the Tcl suites have it.
tk_run() {
  if [ -n "${PIXL_PRELOAD:-}" ]; then
    LD_PRELOAD=$PIXL_PRELOAD "$TCLSH" "$@"
  else
    "$TCLSH" "$@"
  fi
}

# A script that loads pixl::tiff in a fresh Tk whose package path is exactly
# the folders given (none: Tcl's default path), round-trips an image through
# TIFF data, and prints the shared object each package was loaded from.
load_script() {
  cat <<TCL
package require Tk
wm withdraw .
if {[llength {$*}]} { set ::auto_path [list $*] }
# Tk's own loading has read every index on the default path already.
foreach p {pixl::tiff pixl::base rastpak dctpak flatepak} { package forget \$p }
puts "version [package require pixl::tiff]"
image create photo src -width 6 -height 4
src put #102030 -to 0 0 6 4
src put #f0e0d0 -to 2 1 4 3
image create photo back -data [src data -format {tiff -compression lzw}]
if {[back data -format ppm] ne [src data -format ppm]} { puts "round trip differs"; exit 1 }
foreach l [info loaded] { puts "loaded [lindex \$l 1] [lindex \$l 0]" }
exit 0
TCL
}
