#!/usr/bin/env bash
# Builds the Debian packages twice, here and in a copy of this source in
# another folder (a clone of the same commit, with this working tree's
# files laid over it), and checks that every .deb of the two builds is the
# same, byte for byte. The build folder's path must leave no trace in the
# packages: a run path's length, a file name in the code, a time.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD

step() { echo "== reproducible: $* (at ${SECONDS} s)"; }
die() { echo "FAIL: $*" >&2; exit 1; }

SECONDS=0
work=$(mktemp -d "${TMPDIR:-/tmp}/korobot-reproducible.XXXXXX")
trap 'rm -rf "$work"' EXIT

step "build in $src"
bash scripts/package.sh >"$work/first.log" 2>&1 || { tail -n 40 "$work/first.log"; die "the first build failed"; }
first=$src/build-deb/packages

# The copy: the same commit, so the same version and dates, and the same
# files as this working tree, changes not yet committed included.
copy=$work/another-folder/src
git clone -q "$src" "$copy"
git -C "$copy" checkout -q --detach "$(git -C "$src" rev-parse HEAD)"
git -C "$src" ls-files -z --cached --others --exclude-standard |
  tar -C "$src" --null --no-recursion --ignore-failed-read -T - -cf - 2>/dev/null | tar -xf - -C "$copy"
git -C "$src" ls-files -z --deleted | (cd "$copy" && xargs -0 -r rm -f --)
step "build in $copy"
bash "$copy/scripts/package.sh" >"$work/second.log" 2>&1 || { tail -n 40 "$work/second.log"; die "the second build failed"; }
second=$copy/build-deb/packages

names_first=$(cd "$first" && ls -- *.deb)
names_second=$(cd "$second" && ls -- *.deb)
[ "$names_first" = "$names_second" ] ||
  die "the two builds made different packages: $(echo $names_first) and $(echo $names_second)"
differ=0
for deb in $names_first; do
  if ! cmp -s "$first/$deb" "$second/$deb"; then
    echo "differs: $deb"
    # Which of its files differ, and how, for the text files among them.
    rm -rf "$work/a" "$work/b"
    dpkg-deb -R "$first/$deb" "$work/a"
    dpkg-deb -R "$second/$deb" "$work/b"
    diff -r "$work/a" "$work/b" | head -n 40 || true
    differ=$((differ + 1))
  fi
done
[ "$differ" -eq 0 ] || die "$differ of the $(wc -w <<<"$names_first") packages differ between the two folders"
echo "reproducible: the $(wc -w <<<"$names_first") packages of the builds in two folders are byte for byte the same (${SECONDS} s)"
