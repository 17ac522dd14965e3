#!/usr/bin/env bash
# The scripts' package lookups on a machine with packages of a second
# architecture installed beside its own (multiarch), against stand-in dpkg,
# dpkg-query, apt-get and sudo first on PATH: dpkg-query answers from a
# table as the real one does, a line per installed architecture under a bare
# name and none under an architecture a package is not built for; apt-get
# and sudo only write down what they were asked, so nothing is installed or
# downloaded. The machine's architecture is amd64, whatever this one's is.
#
#   bash KoDpkgLookupCheck.sh <scripts folder>
set -uo pipefail
scripts=$(cd "$1" && pwd)
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The stand-ins are written into a new folder only: never over the real tools.
work=$(mktemp -d "${TMPDIR:-/tmp}/ko-dpkg-lookup.XXXXXX") && [ -d "$work" ] || { echo "FAIL: no temporary folder"; exit 1; }
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin" || exit 1
export KO_FAKE_DPKG_TABLE=$work/table KO_FAKE_LOG=$work/asked

cat >"$work/bin/dpkg" <<'EOF'
#!/usr/bin/env bash
[ "$*" = --print-architecture ] && { echo amd64; exit 0; }
echo "stand-in dpkg: only --print-architecture is known, not: $*" >&2
exit 2
EOF
# The table has a line per installed package and architecture:
#   name architecture version status...
# "all" is the architecture of a package built once for every machine.
cat >"$work/bin/dpkg-query" <<'EOF'
#!/usr/bin/env bash
format='${binary:Package}\t${Version}\n'
patterns=()
while [ $# -gt 0 ]; do
  case $1 in
    -W|--show) ;;
    -f|--showformat) format=$2; shift ;;
    -f=*) format=${1#-f=} ;;
    -f*) format=${1#-f} ;;
    --showformat=*) format=${1#--showformat=} ;;
    -*) echo "stand-in dpkg-query: unknown option $1" >&2; exit 2 ;;
    *) patterns+=("$1") ;;
  esac
  shift
done
rc=0
for pattern in "${patterns[@]}"; do
  name=${pattern%%:*}
  want=
  [ "$name" = "$pattern" ] || want=${pattern#*:}
  found=0
  while read -r pkg arch version status; do
    [ "$pkg" = "$name" ] || continue
    [ -z "$want" ] || [ "$want" = "$arch" ] || continue
    found=1
    binary=$pkg
    [ "$arch" = all ] || binary=$pkg:$arch
    out=$format
    out=${out//'${binary:Package}'/$binary}
    out=${out//'${Package}'/$pkg}
    out=${out//'${Architecture}'/$arch}
    out=${out//'${Version}'/$version}
    out=${out//'${source:Version}'/$version}
    out=${out//'${Status}'/$status}
    out=${out//'${db:Status-Status}'/${status##* }}
    out=${out//'\n'/$'\n'}
    out=${out//'\t'/$'\t'}
    printf '%s' "$out"
  done <"$KO_FAKE_DPKG_TABLE"
  if [ "$found" -eq 0 ]; then
    echo "dpkg-query: no packages found matching $pattern" >&2
    rc=1
  fi
done
exit $rc
EOF
# An update leaves a source index behind, so that a script goes on to say
# which source package it wanted.
cat >"$work/bin/apt-get" <<'EOF'
#!/usr/bin/env bash
echo "apt-get $*" >>"$KO_FAKE_LOG"
for a in "$@"; do
  case $a in Dir::State::Lists=*) lists=${a#*=} ;; esac
done
[ "${*: -1}" != update ] || [ -z "${lists:-}" ] || : >"$lists/stand-in_Sources"
EOF
cat >"$work/bin/sudo" <<'EOF'
#!/usr/bin/env bash
exec "$@"
EOF
chmod +x "$work/bin"/*
fake_path=$work/bin:$PATH

# The Windows build's libjpeg-turbo: the version of the machine's own
# libjpeg62-turbo-dev names the library's folder. A folder of that version
# is there already, so the script reuses it and reaches for no archive; a
# version read wrong asks apt, which here only writes the question down.
jpeg_case() {
  local what=$1 table=$2 want=$3 out rc top
  top=$work/jpeg
  rm -rf "$top" "$KO_FAKE_LOG"
  for simd in simd nosimd; do
    mkdir -p "$top/2.1.5-2-$simd/lib" "$top/2.1.5-2-$simd/include"
    : >"$top/2.1.5-2-$simd/lib/libjpeg.a"
    : >"$top/2.1.5-2-$simd/include/jpeglib.h"
  done
  printf '%s\n' "$table" >"$KO_FAKE_DPKG_TABLE"
  out=$(PATH=$fake_path bash "$scripts/jpeg-turbo-win.sh" "$top" "$scripts/../cmake/KoRobotMingw64.cmake" 2>&1)
  rc=$?
  if [ "$want" = fail ]; then
    [ "$rc" -ne 0 ] || fail "jpeg-turbo-win, $what: succeeded, wanted a failure: $out"
    [ ! -s "$KO_FAKE_LOG" ] || fail "jpeg-turbo-win, $what: asked apt: $(cat "$KO_FAKE_LOG")"
    case $out in
      *"libjpeg62-turbo-dev:amd64 is not installed"*) ;;
      *) fail "jpeg-turbo-win, $what: the failure does not say what is missing: $out" ;;
    esac
    return
  fi
  [ "$rc" -eq 0 ] || fail "jpeg-turbo-win, $what: exit $rc: $out"
  # The script builds with SIMD where nasm is there, and names the folder so.
  want=$want-simd
  command -v nasm >/dev/null 2>&1 || want=${want%-simd}-nosimd
  [ "${out##*$'\n'}" = "$top/$want" ] || fail "jpeg-turbo-win, $what: wanted $top/$want last: $out"
  [ ! -s "$KO_FAKE_LOG" ] || fail "jpeg-turbo-win, $what: asked apt for a source package: $(grep -o 'source .*' "$KO_FAKE_LOG")"
}
jpeg_case "amd64 alone" \
  "libjpeg62-turbo-dev amd64 1:2.1.5-2 install ok installed" 2.1.5-2
jpeg_case "amd64 and arm64 (a cross build)" \
  "libjpeg62-turbo-dev amd64 1:2.1.5-2 install ok installed
libjpeg62-turbo-dev arm64 1:2.1.5-2 install ok installed" 2.1.5-2
jpeg_case "i386 beside amd64, i386 listed first" \
  "libjpeg62-turbo-dev i386 1:2.1.5-2 install ok installed
libjpeg62-turbo-dev amd64 1:2.1.5-2 install ok installed" 2.1.5-2
jpeg_case "only arm64, amd64's removed" \
  "libjpeg62-turbo-dev amd64 1:2.1.5-2 deinstall ok config-files
libjpeg62-turbo-dev arm64 1:2.1.5-2 install ok installed" fail
jpeg_case "only arm64" \
  "libjpeg62-turbo-dev arm64 1:2.1.5-2 install ok installed" fail

# setup.sh installs what the machine itself lacks. Every package it names is
# installed for all, then a case puts its own lines in their place.
mapfile -t needed < <(bash "$scripts/setup.sh" --list)
setup_case() {
  local what=$1 table=$2 want=$3 base out rc asked p names
  names=$(printf '%s\n' "$table" | awk '{ print $1 }' | sort -u)
  base=$(for p in "${needed[@]}"; do
    grep -qxF "$p" <<<"$names" || echo "$p all 1.0 install ok installed"
  done)
  printf '%s\n%s\n' "$base" "$table" >"$KO_FAKE_DPKG_TABLE"
  rm -f "$KO_FAKE_LOG"
  out=$(PATH=$fake_path bash "$scripts/setup.sh" 2>&1)
  rc=$?
  asked=$(grep -E '^apt-get .*install' "$KO_FAKE_LOG" 2>/dev/null | sed 's/.*--no-install-recommends *//')
  if [ -z "$want" ]; then
    [ "$rc" -eq 0 ] && [ -z "$asked" ] || fail "setup, $what: wanted nothing installed, apt was asked for '$asked' (exit $rc): $out"
  else
    [ "$asked" = "$want" ] || fail "setup, $what: wanted apt asked for '$want', it was asked for '$asked': $out"
  fi
}
setup_case "all there, libjpeg62-turbo-dev for two architectures" \
  "libjpeg62-turbo-dev amd64 1:2.1.5-2 install ok installed
libjpeg62-turbo-dev arm64 1:2.1.5-2 install ok installed" ""
setup_case "a package built for all, and one held" \
  "pybind11-dev all 2.10.3-1 install ok installed
cmake amd64 3.25.1-1 hold ok installed" ""
setup_case "nasm for arm64 only" \
  "nasm arm64 2.16.01-1 install ok installed" "nasm"
setup_case "wine64 removed, its i386 twin installed" \
  "wine64 i386 8.0~repack-4 install ok installed
wine64 amd64 8.0~repack-4 deinstall ok config-files" "wine64"
setup_case "libjpeg62-turbo-dev for i386 beside a half-installed amd64" \
  "libjpeg62-turbo-dev i386 1:2.1.5-2 install ok installed
libjpeg62-turbo-dev amd64 1:2.1.5-2 install ok half-installed" "libjpeg62-turbo-dev"

if [ "$failures" -ne 0 ]; then
  echo "$failures package lookups went wrong"
  exit 1
fi
echo "every package lookup named this machine's architecture"
