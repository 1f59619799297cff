#!/usr/bin/env bash
# The set-up installs what is missing quietly, and when the install fails it
# shows why: apt's and dpkg's own error lines, not only the last one
# ("dpkg returned an error code (1)"). A stand-in apt-get on the PATH plays
# the archive, and stand-ins for dpkg-query and id make every package but
# one look installed and the caller root.
. "$(dirname "$0")/common.sh"

work=$(mktemp -d "$PIXL_TEST_TMP/setup-apt.XXXXXX")
trap 'rm -rf "$work"' EXIT
bin=$work/bin
mkdir -p "$bin"
cat > "$bin/id" <<'SH'
#!/bin/sh
[ "$1" = -u ] && { echo 0; exit 0; }
exec /usr/bin/id "$@"
SH
cat > "$bin/dpkg-query" <<'SH'
#!/bin/sh
# Every package is installed but cmake.
for a in "$@"; do pkg=$a; done
[ "$pkg" = cmake ] && exit 1
printf 'install ok installed'
SH
# apt-get: chatter on stdout and stderr; with APT_FAIL set, the install
# fails as a broken package script makes it fail, an apt error far above the
# last line and the script's own reason on stdout.
cat > "$bin/apt-get" <<'SH'
#!/bin/sh
echo "apt-get $*" >> "$APT_CALLS"
echo "Reading package lists..."
echo "W: chatter on stderr" >&2
case " $* " in *" install "*) ;; *) exit 0 ;; esac
[ -n "${APT_FAIL:-}" ] || { echo "Setting up cmake ..."; exit 0; }
echo "E: cmake-data: the first reason, early on" >&2
i=0
while [ $i -lt 40 ]; do echo "Unpacking filler $i ..."; i=$((i + 1)); done
echo "Setting up cmake ..."
echo "cmake.postinst: cannot write /usr/share/cmake: No space left on device"
echo "dpkg: error processing package cmake (--configure):" >&2
echo " installed cmake package post-installation script subprocess returned error exit status 1" >&2
echo "Errors were encountered while processing:"
echo " cmake"
echo "E: Sub-process /usr/bin/dpkg returned an error code (1)" >&2
exit 100
SH
chmod +x "$bin"/*
export APT_CALLS=$work/calls

run_setup() { PATH="$bin:$PATH" bash "$src/scripts/setup-deps.sh" build >"$work/out" 2>"$work/err"; }

# Success: one line naming what is installed, nothing of apt's.
: > "$APT_CALLS"
run_setup || fail "setup failed with a working apt-get: $(cat "$work/err")"
[ "$(cat "$work/out" "$work/err")" = "setup: installing: cmake" ] \
  || fail "a successful install said more than what it installs: $(cat "$work/out" "$work/err")"
grep -q "install .* cmake" "$APT_CALLS" || fail "apt-get was not asked for cmake: $(cat "$APT_CALLS")"

# Failure: the status, the early E: line, dpkg's lines and apt's last line.
: > "$APT_CALLS"
if APT_FAIL=1 run_setup; then fail "setup succeeded though the install failed"; fi
for want in "E: cmake-data: the first reason, early on" \
            "cmake.postinst: cannot write /usr/share/cmake: No space left on device" \
            "dpkg: error processing package cmake (--configure):" \
            "post-installation script subprocess returned error exit status 1" \
            "E: Sub-process /usr/bin/dpkg returned an error code (1)"; do
  grep -qF -- "$want" "$work/err" || fail "the failure does not show \"$want\": $(cat "$work/err")"
done
# The filler between them is cut, not shown whole.
[ "$(grep -c "Unpacking filler" "$work/err")" -lt 40 ] || fail "the whole of apt's output was shown"
echo "setup-apt: ok"
