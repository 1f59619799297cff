# Sourced by the fetch scripts and the Tcl 9 root's set-up: what apt's
# sources say about Debian's archives.
#
# ensure_deb_src PACKAGE: succeeds when apt knows the source package; as
# root, adds a deb-src entry for every configured deb entry and updates
# apt's lists first when it does not.
#
# apt_archive [APT_DIR]: prints the archive the first deb entry of apt's
# sources (APT_DIR, /etc/apt by default) takes a Debian release from,
# nothing when there is none.
. "$(dirname "${BASH_SOURCE[0]}")/apt-quiet.sh"

# (no grep -q on a pipe: with pipefail its early exit would fail the pipeline)
have_src() { apt-cache showsrc "$1" 2>/dev/null | grep -c '^Version:' >/dev/null; }

ensure_deb_src() {
  local pkg=$1
  have_src "$pkg" && return 0
  if ! grep -rqs -E '^(deb-src|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    if [ "$(id -u)" -ne 0 ]; then
      echo "no deb-src entry in apt's sources; as root the set-up adds one" >&2
      return 1
    fi
    # Mirror every configured deb entry as a deb-src entry.
    local out=/etc/apt/sources.list.d/pixl-deb-src.sources f
    : > "$out.tmp"
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] || continue
      sed -n 's/^Types: *deb *$/Types: deb-src/; p' "$f" >> "$out.tmp"
      echo >> "$out.tmp"
    done
    if [ -f /etc/apt/sources.list ]; then
      grep -E '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' > /etc/apt/sources.list.d/pixl-deb-src.list || true
    fi
    mv "$out.tmp" "$out"
  fi
  if [ "$(id -u)" -eq 0 ]; then apt_quiet apt-get update -qq; fi
  have_src "$pkg" || { echo "apt knows no source package '$pkg'" >&2; return 1; }
}

# The versions of a source package that apt knows, newest first.
src_versions() {
  apt-cache showsrc "$1" | sed -n 's/^Version: //p' | sort -u -r -V
}

# A release's own suite is a bare name (bookworm, stable): the -updates and
# -security suites serve a part of a release only, and a flat archive's
# suite is a path. Entries switched off (Enabled: no) and deb-src-only ones
# do not count.
apt_archive() {
  local dir=${1:-/etc/apt} f found=""
  for f in "$dir"/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    found=$(awk 'BEGIN { RS = ""; FS = "\n" }
      {
        types = ""; uris = ""; suites = ""; enabled = "yes"
        for (i = 1; i <= NF; i++) {
          if ($i ~ /^[ \t]*#/ || $i !~ /:/) continue
          key = tolower(substr($i, 1, index($i, ":") - 1))
          value = substr($i, index($i, ":") + 1)
          if (key == "types") types = value
          else if (key == "uris") uris = value
          else if (key == "suites") suites = value
          else if (key == "enabled") enabled = value
        }
        if (tolower(enabled) ~ /no/ || (" " types " ") !~ /[ \t]deb[ \t]/) next
        n = split(suites, s, /[ \t]+/)
        for (j = 1; j <= n; j++) {
          if (s[j] != "" && s[j] !~ /[-\/]/) {
            split(uris, u, /[ \t]+/)
            print (u[1] != "" ? u[1] : u[2])
            exit
          }
        }
      }' "$f")
    [ -z "$found" ] || { echo "$found"; return 0; }
  done
  if [ -f "$dir/sources.list" ]; then
    # deb [options] URI SUITE COMPONENT...; the options may hold spaces.
    found=$(awk '$1 == "deb" {
        i = 2
        if ($i ~ /^\[/) { while (i < NF && $i !~ /\]$/) i++; i++ }
        if ($(i + 1) !~ /[-\/]/) { print $i; exit }
      }' "$dir/sources.list")
    [ -z "$found" ] || echo "$found"
  fi
  return 0
}
