#!/usr/bin/env bash
# Builds libjpeg-turbo for the Windows cross build from Debian's source
# package, the same version as the libjpeg62-turbo the Linux build links:
#
#   bash scripts/jpeg-turbo-win.sh <folder> <toolchain file>
#
# apt works from a list, state and cache of its own under <folder>/apt: the
# list holds the machine's own apt entries turned into source entries, so the
# archive is whichever mirror the machine already uses, and nothing under
# /etc/apt changes. The static library is installed into
# <folder>/<version>-<simd|nosimd>, and a later run that finds it there
# reuses it without reaching the archive. The last line printed on success is
# that install folder.
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 <folder> <toolchain file>" >&2
  exit 2
fi
mkdir -p "$1"
top=$(cd "$1" && pwd)
toolchain=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
say() { echo "jpeg-turbo-win: $*" >&2; }
fail() { say "$*"; exit 1; }

# The machine's own libjpeg62-turbo-dev: one of another architecture beside
# it would otherwise add its version to this one's.
source "$(dirname "${BASH_SOURCE[0]}")/dpkg-lookup.sh"
own_arch=$(dpkg_own_arch)
dpkg_own_installed libjpeg62-turbo-dev &&
  version=$(dpkg_own_query '${source:Version}' libjpeg62-turbo-dev) ||
  fail "libjpeg62-turbo-dev:$own_arch is not installed (bash scripts/setup.sh installs it); its version picks the source package"
# A version that is not one (two run together, or none) would send apt
# after a source package that does not exist; say so here instead.
[[ $version =~ ^([0-9]+:)?[0-9][A-Za-z0-9.+~-]*$ ]] ||
  fail "dpkg-query gave '$version' as the source version of libjpeg62-turbo-dev:$own_arch, which is not one Debian version"
# The archive's file names drop the epoch.
plain=${version#*:}
upstream=${plain%-*}

# Debian's nasm assembles the SIMD code; the plain C build is taken only
# where nasm is missing, and says so.
if command -v nasm >/dev/null 2>&1; then
  simd=simd
else
  simd=nosimd
  say "nasm not found: building without SIMD (bash scripts/setup.sh installs nasm)"
fi
prefix=$top/$plain-$simd
if [ -f "$prefix/lib/libjpeg.a" ] && [ -f "$prefix/include/jpeglib.h" ]; then
  say "reusing libjpeg-turbo $version ($simd) in $prefix"
  echo "$prefix"
  exit 0
fi
start=$(date +%s)

# The private apt set-up: source entries made from the machine's own binary
# entries, one-line lists and deb822 files alike.
apt_dir=$top/apt
rm -rf "$apt_dir/sources.list.d"
mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$top/download"
: >"$apt_dir/sources.list"
shopt -s nullglob
for list in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$list" ] || continue
  sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$list" >>"$apt_dir/sources.list"
done
n=0
for file in /etc/apt/sources.list.d/*.sources; do
  n=$((n + 1))
  # Each paragraph whose types name deb gets deb-src instead; paragraphs
  # without deb are dropped (awk's paragraph mode splits on blank lines).
  awk 'BEGIN { RS = ""; ORS = "\n\n" }
       {
         keep = 0; out = ""
         m = split($0, lines, "\n")
         for (i = 1; i <= m; i++) {
           line = lines[i]
           if (line ~ /^Types:/) {
             if (line ~ /[[:space:]]deb([[:space:]]|$)/) keep = 1
             line = "Types: deb-src"
           }
           out = out line "\n"
         }
         if (keep) printf "%s\n", out
       }' "$file" >"$apt_dir/sources.list.d/$n-$(basename "$file")"
done
shopt -u nullglob
if ! grep -qs '^deb-src ' "$apt_dir/sources.list" && ! grep -qs '^Types: deb-src' "$apt_dir"/sources.list.d/*; then
  fail "no apt 'deb' entry found in /etc/apt/sources.list or /etc/apt/sources.list.d to make a source entry from"
fi

apt_opts=(
  -o "Dir::Etc::SourceList=$apt_dir/sources.list"
  -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
  -o "Dir::State::Lists=$apt_dir/lists"
  -o "Dir::Cache=$apt_dir/cache"
  -o "Dir::Cache::pkgcache=$apt_dir/cache/pkgcache.bin"
  -o "Dir::Cache::srcpkgcache=$apt_dir/cache/srcpkgcache.bin"
)
# As root apt downloads as its sandbox user, who cannot write into the
# build folder.
if [ "$(id -u)" -eq 0 ]; then
  apt_opts+=(-o "APT::Sandbox::User=root")
fi

say "fetching the source indexes of the machine's apt archives into $apt_dir"
unreachable="could not reach the Debian archive named by the machine's apt entries"
# apt-get update succeeds even when no archive answered; what counts is
# whether a source index is there afterwards.
if ! apt-get "${apt_opts[@]}" -q update >"$apt_dir/update.log" 2>&1 ||
  ! compgen -G "$apt_dir/lists/*_Sources*" >/dev/null; then
  grep -E '^(Err|W|E):|^ ' "$apt_dir/update.log" | sed 's/^/  /' >&2 || true
  fail "$unreachable (apt-get update above); the Windows build needs libjpeg-turbo's" \
    "source package once, then reuses the library it built in $top"
fi
# One archive out of reach is a warning only: another may still carry it.
grep -E '^(W|E):' "$apt_dir/update.log" | sed 's/^/  /' >&2 || true

say "downloading libjpeg-turbo $version (Debian source package)"
if ! (cd "$top/download" && apt-get "${apt_opts[@]}" -q source --download-only "libjpeg-turbo=$version") \
  >"$apt_dir/source.log" 2>&1; then
  sed 's/^/  /' "$apt_dir/source.log" >&2
  fail "could not download Debian's source package libjpeg-turbo $version (apt-get source above);" \
    "either the archive is out of reach or it no longer carries this version"
fi

# apt checked every file against the index it came from; check them again
# against the .dsc, so that a download apt let through is not built.
dsc=$top/download/libjpeg-turbo_$plain.dsc
[ -f "$dsc" ] || fail "apt-get source left no $dsc"
sums=$(awk '/^Checksums-Sha256:/ { on = 1; next } /^[^ ]/ { on = 0 } on && NF == 3 { print $1 "  " $3 }' "$dsc")
[ -n "$sums" ] || fail "$dsc lists no SHA-256 checksums"
if ! (cd "$top/download" && echo "$sums" | sha256sum --check --strict --quiet); then
  fail "the downloaded files of libjpeg-turbo $version do not match the checksums of $dsc"
fi

# dpkg-source checks the files once more and applies Debian's patches.
src=$top/src/$plain
rm -rf "$src"
mkdir -p "$top/src"
dpkg-source -x "$dsc" "$src" >"$top/unpack.log" 2>&1 || {
  sed 's/^/  /' "$top/unpack.log" >&2
  fail "dpkg-source could not unpack $dsc"
}

# The static library only, built with the kit's own cross compiler; no
# TurboJPEG API or shared library is wanted (the sample programs come
# along and stay unused).
build=$top/build-$plain-$simd
rm -rf "$build" "$prefix"
simd_opts=(-DWITH_SIMD=OFF)
if [ "$simd" = simd ]; then
  simd_opts=(-DWITH_SIMD=ON -DREQUIRE_SIMD=ON -DCMAKE_ASM_NASM_COMPILER="$(command -v nasm)")
fi
say "building libjpeg-turbo $upstream for Windows ($simd)"
if ! cmake -S "$src" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=OFF -DWITH_JPEG8=OFF \
  "${simd_opts[@]}" >"$top/build-$plain-$simd.log" 2>&1 ||
  ! cmake --build "$build" --target install -j "$(nproc)" >>"$top/build-$plain-$simd.log" 2>&1; then
  tail -n 40 "$top/build-$plain-$simd.log" | sed 's/^/  /' >&2
  fail "building libjpeg-turbo $version for Windows failed (log: $top/build-$plain-$simd.log)"
fi
# The library may land in lib or lib64 depending on the install layout.
if [ ! -f "$prefix/lib/libjpeg.a" ] && [ -f "$prefix/lib64/libjpeg.a" ]; then
  ln -s lib64 "$prefix/lib"
fi
[ -f "$prefix/lib/libjpeg.a" ] || fail "the libjpeg-turbo build installed no lib/libjpeg.a into $prefix"
rm -rf "$build"
say "libjpeg-turbo $version ($simd) built in $(($(date +%s) - start)) s into $prefix"
echo "$prefix"
