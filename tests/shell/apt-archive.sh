#!/usr/bin/env bash
# The archive the Tcl 9 root is made from is the one this machine's apt
# takes its Debian release from: the first deb entry of a release's own
# suite, in the deb822 files or in sources.list, never an -updates or
# -security one, a switched-off entry or a source-only one.
. "$(dirname "$0")/common.sh"
. "$src/scripts/debsrc.sh"

work=$(mktemp -d "$PIXL_TEST_TMP/apt-archive.XXXXXX")
trap 'rm -rf "$work"' EXIT

# expect NAME ARCHIVE: what apt_archive must say of the sources in $etc.
expect() {
  local name=$1 want=$2 got
  got=$(apt_archive "$etc") || fail "$name: apt_archive failed"
  [ "$got" = "$want" ] || fail "$name: got '$got', wanted '$want'"
}
fresh() { etc=$work/$1; mkdir -p "$etc/sources.list.d"; }

fresh security-first
cat > "$etc/sources.list.d/debian.sources" <<'EOF'
# A header comment of its own.

Types: deb
# a comment inside the entry
URIs: http://security.example/debian-security
Suites: bookworm-security
Components: main

Types: deb
URIs: http://main.example/debian
Suites: bookworm bookworm-updates
Components: main
EOF
expect security-first http://main.example/debian

fresh switched-off
cat > "$etc/sources.list.d/debian.sources" <<'EOF'
Types: deb
URIs: http://off.example/debian
Suites: bookworm
Enabled: no

types: deb deb-src
uris: http://first.example/debian http://second.example/debian
suites: trixie
EOF
expect switched-off-and-lowercase http://first.example/debian

fresh later-file
printf 'Types: deb\nURIs: http://updates.example/debian\nSuites: bookworm-updates\n' \
  > "$etc/sources.list.d/a.sources"
printf 'Types: deb-src\nURIs: http://src.example/debian\nSuites: bookworm\n' \
  > "$etc/sources.list.d/b.sources"
printf 'Types: deb\nURIs: http://c.example/debian\nSuites: stable\n' \
  > "$etc/sources.list.d/c.sources"
printf 'Types: deb\nURIs: http://d.example/debian\nSuites: bookworm\n' \
  > "$etc/sources.list.d/d.sources.disabled"
expect later-file http://c.example/debian

fresh sources-list
printf 'Types: deb-src\nURIs: http://src.example/debian\nSuites: bookworm\n' \
  > "$etc/sources.list.d/src.sources"
cat > "$etc/sources.list" <<'EOF'
# deb http://commented.example/debian bookworm main
deb-src http://src.example/debian bookworm main
deb http://security.example/debian-security bookworm-security main
deb [ arch=amd64 signed-by=/usr/share/keyrings/k.gpg ] http://opts.example/debian bookworm main
deb http://plain.example/debian bookworm main
EOF
expect sources-list-with-options http://opts.example/debian

fresh flat-and-updates
printf 'deb http://flat.example/repo ./\ndeb http://u.example/debian bookworm-updates main\n' \
  > "$etc/sources.list"
expect none-of-a-release ""

fresh empty
expect no-sources ""

echo "apt-archive: ok"
