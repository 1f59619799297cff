#!/usr/bin/env bash
# The patch step on a fetched tree: applies our patches once, does nothing
# when they are in place, swaps a changed patch for its new version, takes
# a dropped one out again, and refuses (leaving the tree as it was) a patch
# that does not fit. A small tree of its own stands in for libtiff's.
. "$(dirname "$0")/common.sh"

work=$(mktemp -d "$PIXL_TEST_TMP/patch.XXXXXX")
trap 'rm -rf "$work"' EXIT
tree=$work/tree
patches=$work/patches
mkdir -p "$tree" "$patches"
printf 'one\ntwo\nthree\n' > "$tree/a.txt"
printf 'alpha\nbeta\n' > "$tree/b.txt"

# A patch of the tree's a.txt or b.txt, from the given old to the new text.
make_patch() {
  local file=$1 old=$2 new=$3 out=$4
  mkdir -p "$work/d/a" "$work/d/b"
  printf '%b' "$old" > "$work/d/a/$file"
  printf '%b' "$new" > "$work/d/b/$file"
  (cd "$work/d" && diff -u "a/$file" "b/$file" > "$out") || true
  rm -rf "$work/d"
}
run() { bash "$src/scripts/patch-libtiff.sh" "$tree" "$patches"; }
want() { [ "$(cat "$tree/$1")" = "$(printf '%b' "$2")" ] || fail "$3: $1 holds $(cat "$tree/$1")"; }

make_patch a.txt 'one\ntwo\nthree\n' 'one\nTWO\nthree\n' "$patches/01-a.patch"
make_patch b.txt 'alpha\nbeta\n' 'alpha\nBETA\n' "$patches/02-b.patch"
run > /dev/null || fail "first application"
want a.txt 'one\nTWO\nthree' "first application"
want b.txt 'alpha\nBETA' "first application"

[ -z "$(run)" ] || fail "a second run did something"
want a.txt 'one\nTWO\nthree' "second run"

# A new version of the first patch, written against the pristine file.
make_patch a.txt 'one\ntwo\nthree\n' 'one\ntwo\nTHREE\n' "$patches/01-a.patch"
run > /dev/null || fail "changed patch"
want a.txt 'one\ntwo\nTHREE' "changed patch"
want b.txt 'alpha\nBETA' "changed patch"

rm "$patches/02-b.patch"
run > /dev/null || fail "dropped patch"
want b.txt 'alpha\nbeta' "dropped patch"

# A patch whose context is not in the tree: refused, nothing half-done.
make_patch b.txt 'gamma\ndelta\n' 'gamma\nDELTA\n' "$patches/03-b.patch"
if run > /dev/null 2> "$work/err"; then fail "a patch that does not fit was applied"; fi
grep -q "cannot apply 03-b.patch" "$work/err" || fail "message: $(cat "$work/err")"
want b.txt 'alpha\nbeta' "refused patch"
find "$tree" -name '*.rej' -o -name '*.orig' | grep -q . && fail "rejects left behind"
echo "patch-libtiff: ok"
