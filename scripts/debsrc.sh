# Sourced by the fetch scripts: makes apt know Debian's source packages.
#
# ensure_deb_src PACKAGE: succeeds when apt knows the source package; as
# root, adds a deb-src entry for every configured deb entry and updates
# apt's lists first when it does not.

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
  if [ "$(id -u)" -eq 0 ]; then apt-get update -qq; fi
  have_src "$pkg" || { echo "apt knows no source package '$pkg'" >&2; return 1; }
}

# The versions of a source package that apt knows, newest first.
src_versions() {
  apt-cache showsrc "$1" | sed -n 's/^Version: //p' | sort -u -r -V
}
