#!/usr/bin/env bash
# make deb builds a Debian package that dpkg installs where Tcl finds it by
# itself; the installed copy loads in a fresh Tk and is removed again, so it
# never shadows the build's own packages in later tests.
. "$(dirname "$0")/common.sh"

name=tk-pixltiff
[ "$(id -u)" -eq 0 ] || fail "this test installs a Debian package with dpkg -i and must run as root"

work=$(mktemp -d "$PIXL_TEST_TMP/deb.XXXXXX")
cleanup() {
  if dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q 'install ok'; then
    dpkg -r "$name" >/dev/null 2>&1 || echo "could not remove $name: run dpkg -r $name" >&2
  fi
  rm -rf "$work"
}

# While the package is installed every tclsh on the machine sees it: wait
# until no Tcl suite of any checkout runs (they hold this lock shared, see
# tests/tcl/run.sh), and keep them waiting until it is removed again.
lock=/tmp/pixltiff-deb-test.lock
[ -e "$lock" ] || : >>"$lock"
exec 9<"$lock"
flock -x -w 900 9 || fail "Tcl suites or another run of this test held $lock for 15 minutes"

if dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q 'install ok'; then
  fail "$name is installed already; remove it (dpkg -r $name) so that this test does not remove a copy it did not install"
fi
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

deb=$(make -s -C "$src" TCL="$tcl_version" deb NOBUILD=1 BUILD="$build" | tail -n 1) || fail "make deb"
[ -f "$deb" ] || fail "make deb named no package: $deb"

# Depends comes from the objects: the JPEG library, zlib, libdeflate, the C
# and C++ run-time; Tk is named by hand, since it is reached through its
# stubs.
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libstdc++6 libgcc-s1 libjpeg62-turbo zlib1g libdeflate0 "tk$tcl_version"; do
  echo "$depends" | tr ',|' '\n\n' | awk '{print $1}' | grep -qxF "$lib" || fail "Depends lacks $lib: $depends"
done
[ "$(dpkg-deb -f "$deb" Version)" = "1.4" ] || fail "version $(dpkg-deb -f "$deb" Version)"

# Exactly the files `make install PREFIX=/usr` puts in place, in the same
# folders.
stage=$work/stage
make -s -C "$src" TCL="$tcl_version" install NOBUILD=1 BUILD="$build" DESTDIR="$stage" PREFIX=/usr >/dev/null \
  || fail "make install PREFIX=/usr"
want=$(cd "$stage" && find . -type f | sed 's|^\.||' | sort)
make -s -C "$src" TCL="$tcl_version" uninstall BUILD="$build" DESTDIR="$stage" PREFIX=/usr >/dev/null
contents=$(dpkg-deb -c "$deb" | awk '{print $NF}' | sed 's|^\.||' | grep -v '/$' | sort)
[ "$contents" = "$want" ] || fail "package contents differ from make install PREFIX=/usr:
$(diff <(echo "$want") <(echo "$contents"))"
dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/share/doc/$name/copyright | grep -q 'Sam Leffler' \
  || fail "copyright lacks libtiff's notice"

# lintian finds no error and no warning. What it may still say, as
# information: the objects are linked without -z now and two of them call
# no fortified libc function, since the build uses its own flags rather than
# Debian's package build flags (dpkg-buildflags). Anything else it says is
# new, and fails the test.
command -v lintian >/dev/null || fail "lintian is missing (make deps-test installs it)"
lintian --pedantic --display-info --display-experimental --fail-on error,warning "$deb" \
  >"$work/lintian.log" 2>"$work/lintian.err" || fail "lintian: $(cat "$work/lintian.log" "$work/lintian.err")"
unexpected=$(grep -vE '^I: [^:]+: hardening-no-(bindnow|fortify-functions) ' "$work/lintian.log" || true)
[ -z "$unexpected" ] || fail "lintian: $unexpected"

# The folder Debian keeps compiled Tcl extensions in.
tcldir=/usr/lib/tcltk/$(dpkg-architecture -qDEB_HOST_MULTIARCH)
dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || fail "dpkg -i: $(cat "$work/dpkg.log")"

# Tcl's default path, no TCLLIBPATH: the installed copy is what loads.
out=$(load_script | (unset TCLLIBPATH; tk_run) 2>&1) || fail "loading the installed package: $out"
echo "$out" | grep -qx 'version 1.4' || fail "no version line: $out"
for pkg in Pixlbase:pixlbase/$(libname pixlbase1404) Rastpak:rastpak/$(libname rastpak394) \
           Dctpak:dctpak/$(libname dctpak82) Flatepak:flatepak/$(libname flatepak12503) \
           Tkpixltiff:pixltiff/$(libname tkpixltiff1404); do
  echo "$out" | grep -qx "loaded ${pkg%%:*} $tcldir/${pkg#*:}" || fail "${pkg%%:*} not loaded from $tcldir: $out"
done
page=$(man -w 3tk pixl_tiff 2>&1) || fail "man -w: $page"
[ "$page" = /usr/share/man/man3/pixl_tiff.3tk.gz ] || fail "man found $page"

dpkg -r "$name" >"$work/dpkg.log" 2>&1 || fail "dpkg -r: $(cat "$work/dpkg.log")"
for f in $want; do
  [ ! -e "$f" ] || fail "$f is still there after dpkg -r"
done
echo "deb: ok"
