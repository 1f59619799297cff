#!/usr/bin/env bash
# The configure step says when the bundled libtiff's Debian source is older
# than the installed libtiff6, naming both versions, and says nothing
# otherwise; either way it succeeds.
. "$(dirname "$0")/common.sh"

note() {
  cmake -DPIXL_BUNDLED_LIBTIFF="$1" ${2:+-DPIXL_INSTALLED_LIBTIFF=$2} \
    -P "$src/cmake/LibtiffVersionNote.cmake" 2>&1 || fail "the note failed the configure step for $1 / $2"
}

# bundled, installed, whether a note is due. Debian's ordering, not the
# strings': ~ sorts before everything, and a revision 10 after 9.
while read -r bundled installed due; do
  out=$(note "$bundled" "$installed")
  if [ "$due" = yes ]; then
    for v in "$bundled" "$installed"; do
      echo "$out" | tr -s ' \n' '  ' | grep -qF " $v" || fail "the note for $bundled < $installed does not name $v: $out"
    done
  else
    [ -z "$out" ] || fail "a note for $bundled against $installed: $out"
  fi
done <<'CASES'
4.5.0-6+deb12u4 4.5.0-6+deb12u5 yes
4.5.0-6+deb12u9 4.5.0-6+deb12u10 yes
4.5.0-6~bpo1 4.5.0-6 yes
4.5.0-6+deb12u5 4.5.0-6+deb12u5 no
4.5.0-6+deb12u6 4.5.0-6+deb12u5 no
4.5.1-1 4.5.0-6+deb12u5 no
CASES

# The installed version comes from dpkg itself when not given: the build's
# own fetched source against this machine's libtiff6.
bundled=$(cat "$(dirname "$(dirname "$LIBTIFF_TEST_IMAGES")")/.fetched")
installed=$(dpkg-query -W -f='${Version}' libtiff6)
out=$(note "$bundled" "")
if dpkg --compare-versions "$bundled" lt "$installed"; then
  echo "$out" | grep -qF "$installed" || fail "no note naming the installed $installed: $out"
else
  [ -z "$out" ] || fail "a note although $bundled is not older than $installed: $out"
fi
echo "libtiff-version: ok"
