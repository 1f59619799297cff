# Sourced by the set-up scripts: apt-get quiet when it succeeds, and telling
# why when it fails. apt's last line is most often only "Sub-process
# /usr/bin/dpkg returned an error code (1)"; the reason stands above it, in
# dpkg's and the package scripts' lines and apt's own E: lines.
#
# apt_quiet COMMAND...: runs COMMAND (apt-get, or apt-get in a root) with
# its output kept aside; on failure prints what apt_errors prints and
# returns COMMAND's status.
#
# apt_errors LOG: apt's error lines (E:, Err:) from the whole of LOG, then
# LOG's last lines, to stderr.

apt_tail_lines=25

apt_errors() {
  local log=$1 lines
  lines=$(wc -l < "$log")
  # Error lines above the tail would be lost with the rest.
  if [ "$lines" -gt "$apt_tail_lines" ]; then
    head -n "$((lines - apt_tail_lines))" "$log" | grep -E '^(E|Err):' >&2 || true
    echo "..." >&2
  fi
  tail -n "$apt_tail_lines" "$log" >&2
}

apt_quiet() {
  local log status=0
  log=$(mktemp "${TMPDIR:-/tmp}/pixl-apt.XXXXXX")
  "$@" >"$log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    echo "setup: '$*' failed (exit $status); apt said:" >&2
    apt_errors "$log"
  fi
  rm -f "$log"
  return "$status"
}
