#!/usr/bin/env bash
# One installed folder serves Tcl/Tk 8.6 and 9.0: make install of both builds
# puts their libraries side by side in the same package folders, each tclsh
# loads the ones built for it from there, and make uninstall removes both.
# Needs the other version's build: PIXL_OTHER_LIB_DIR names its lib/ folder
# (make test-tk9 builds 8.6 beside 9.0 for it); without it the test is
# skipped.
. "$(dirname "$0")/common.sh"

other_lib=${PIXL_OTHER_LIB_DIR:-}
if [ -z "$other_lib" ]; then
  echo "both: no build for the other Tcl (PIXL_OTHER_LIB_DIR unset): skipped"
  exit 77
fi
case $tcl_version in
  8.*) other_version=9.0 ;;
  *) other_version=8.6 ;;
esac
other_tclsh=tclsh$other_version
command -v "$other_tclsh" >/dev/null || fail "$other_tclsh is missing"

dest=$(mktemp -d "$PIXL_TEST_TMP/both.XXXXXX")
trap 'rm -rf "$dest"' EXIT
for build_and_version in "$build $tcl_version" "$(dirname "$other_lib") $other_version"; do
  set -- $build_and_version
  make -s -C "$src" install NOBUILD=1 BUILD="$1" TCL="$2" DESTDIR="$dest" PREFIX=/usr/local \
    >/dev/null || fail "make install TCL=$2"
done
tcldir=$(dirname "$(find "$dest" -type d -name pixltiff)")

# Both libraries in each folder, and one index that both builds wrote alike.
for f in pixlbase:pixlbase1404 rastpak:rastpak394 dctpak:dctpak82 flatepak:flatepak12503 \
         pixltiff:tkpixltiff1404; do
  folder=${f%%:*} base=${f#*:}
  got=$(cd "$tcldir/$folder" && ls | sort)
  want=$(printf '%s\n' "lib$base.so" "libtcl9$base.so" pkgIndex.tcl | sort)
  [ "$got" = "$want" ] || fail "$folder holds: $got"
  cmp -s "$build/lib/$folder/pkgIndex.tcl" "$other_lib/$folder/pkgIndex.tcl" \
    || fail "the two builds wrote different indexes for $folder"
done

# Each Tcl loads its own libraries, and only from there.
for tclsh in "$TCLSH" "$other_tclsh"; do
  major=$(echo 'puts [lindex [split [info tclversion] .] 0]' | "$tclsh")
  prefix=lib
  [ "$major" -ge 9 ] && prefix=libtcl9
  out=$(load_script "$tcldir" | TCLSH=$tclsh tk_run 2>&1) || fail "$tclsh loading from $tcldir: $out"
  echo "$out" | grep -qx 'version 1.4' || fail "$tclsh: no version line: $out"
  for p in Pixlbase:pixlbase/pixlbase1404 Rastpak:rastpak/rastpak394 Dctpak:dctpak/dctpak82 \
           Flatepak:flatepak/flatepak12503 Tkpixltiff:pixltiff/tkpixltiff1404; do
    want="loaded ${p%%:*} $tcldir/$(dirname "${p#*:}")/$prefix$(basename "${p#*:}").so"
    echo "$out" | grep -qxF "$want" || fail "$tclsh: wanted \"$want\" in: $out"
  done
done

make -s -C "$src" uninstall BUILD="$build" TCL="$tcl_version" DESTDIR="$dest" PREFIX=/usr/local \
  >/dev/null || fail "make uninstall"
left=$(cd "$dest" && find . -path '*tcltk*' -type f)
[ -z "$left" ] || fail "uninstall left: $left"
echo "both: ok"
