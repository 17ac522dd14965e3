#!/usr/bin/env bash
# Builds the kit's Debian packages for this machine's Debian release and
# architecture into build-deb/packages/, and checks each with lintian:
#   libkorobotkernel1     libKoRobotKernel.so.1, and the log library it loads
#   libkorobotmovement1   libKoRobotMovement.so.1
#   libkoqmrobotmachine1  libKoQMRobotMachine.so.1
#   libkorobotkit1        the three above, as one name to install
#   libkorobotkit-dev     headers, the CMake package, the unversioned links
#   python3-korobot       the Python module
#   korobot-tools         the simulated controller and the demo
# Beside them: a .buildinfo of the build, and a Packages index, so that the
# folder is an apt repository from which apt installs any one package with
# what it needs. The libraries are checked against their symbols files in
# packaging/: a symbol added or removed fails the run until the file is
# changed on purpose. The build lives in build-deb/tree; the packages' trees
# are made anew on every run. CMAKE_BUILD_PARALLEL_LEVEL=N builds with N
# jobs (default: one per processor). KOROBOT_PACKAGE_VERSION=V gives the
# packages version V instead of the one docs/PACKAGES.md describes (the
# package test makes older packages with it). What lintian may still say,
# and why, is in docs/PACKAGES.md; any other warning or error fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD

bash scripts/setup.sh

build=$src/build-deb
tree=$build/tree
stage=$build/stage
out=$build/packages
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
source_name=korobot-kit
maintainer="KoRobot kit maintainers <maintainers@users.noreply.c-seed-ce6ed8ab.example>"
kernel=libkorobotkernel1
movement=libkorobotmovement1
machine=libkoqmrobotmachine1
runtime=libkorobotkit1
dev=libkorobotkit-dev
python=python3-korobot
tools=korobot-tools

# Whether the source is a git checkout of its own: a source unpacked inside
# another project's checkout must not take that project's commit.
in_git=false
[ "$(git -C "$src" rev-parse --show-toplevel 2>/dev/null)" != "$(pwd -P)" ] || in_git=true

# Dates inside the packages (file times, the changelog) are the last
# commit's: they tell which source a package holds, not when it was built.
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=
  ! $in_git || SOURCE_DATE_EPOCH=$(git -C "$src" log -1 --format=%ct 2>/dev/null || true)
  [ -n "$SOURCE_DATE_EPOCH" ] || SOURCE_DATE_EPOCH=$(date +%s)
fi
export SOURCE_DATE_EPOCH

# Debian's own hardening and optimisation flags; CMake reads no CPPFLAGS,
# so _FORTIFY_SOURCE goes in with the compiler flags.
eval "$(dpkg-buildflags --export=sh)"
export CFLAGS="$CPPFLAGS $CFLAGS" CXXFLAGS="$CPPFLAGS $CXXFLAGS"

# Libraries in the multiarch folder, where find_package looks with no hint;
# the log library in the kernel's own folder for it, where the kernel looks
# first. No run path: in /usr the loader finds the libraries in the system
# folders, and Debian allows no other. Built as installed (no build-tree run
# path either), since the length of a stripped run path stays in the
# string table, and a build in another folder would differ by it.
cmake -S "$src" -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKOROBOT_BUILD_TESTS=OFF -DKOROBOT_BUILD_BENCH=OFF -DKOROBOT_BUILD_PYTHON=ON \
  -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR="lib/$multiarch" -DKOROBOT_INSTALL_LOG_IN_FOLDER=ON \
  -DCMAKE_SKIP_INSTALL_RPATH=ON -DCMAKE_BUILD_WITH_INSTALL_RPATH=ON >"$build.configure.log" 2>&1 ||
  { cat "$build.configure.log"; echo "package: the build does not configure" >&2; exit 1; }
rm -f "$build.configure.log"
cmake --build "$tree" -j "$jobs" >"$build.build.log" 2>&1 ||
  { tail -n 60 "$build.build.log"; echo "package: the build failed" >&2; exit 1; }
grep -i 'warning' "$build.build.log" || true
rm -f "$build.build.log"

# The one version of every package: the project's, as CMake wrote it into
# the CMake package's version file, and what orders builds of it: the last
# commit's time (UTC, to the second, so that two commits of one day sort as
# they were made) and hash. Outside a git checkout the project's version
# with +0nogit, which sorts above the plain project version and below any
# build from git of it.
project_version=$(sed -n 's/^set(PACKAGE_VERSION "\([^"]*\)")$/\1/p' "$tree/KoRobotKitConfigVersion.cmake")
[ -n "$project_version" ] || { echo "package: no version in $tree/KoRobotKitConfigVersion.cmake" >&2; exit 1; }
if [ -n "${KOROBOT_PACKAGE_VERSION:-}" ]; then
  version=$KOROBOT_PACKAGE_VERSION
elif $in_git && commit=$(TZ=UTC0 git -C "$src" log -1 --format='%cd %H' --date=format-local:'%Y%m%d.%H%M%S' 2>/dev/null) &&
     [ -n "$commit" ]; then
  version="$project_version+git${commit% *}.$(cut -c1-7 <<<"${commit#* }")"
else
  version="$project_version+0nogit"
fi
dpkg --validate-version "$version" || { echo "package: $version is no Debian version" >&2; exit 1; }
# The version up to which one package, libkorobotkit1, held all four
# libraries: the library packages take its files over.
unsplit=1.0.0

rm -rf "$stage" "$out"
mkdir -p "$stage/debian" "$out"

# The source package the binary packages come from, as dpkg's tools read it.
cat >"$stage/debian/changelog" <<EOF
$source_name ($version) unstable; urgency=medium

  * The KoRobot kit $version.

 -- $maintainer  $(date -u -R -d "@$SOURCE_DATE_EPOCH")
EOF

# The address the libraries reach with nothing set at run time.
address=$(sed -n 's/^KOROBOT_CONTROLLER_ADDRESS:[A-Z]*=//p' "$tree/CMakeCache.txt")
[ -n "$address" ] || { echo "package: no KOROBOT_CONTROLLER_ADDRESS in $tree/CMakeCache.txt" >&2; exit 1; }
# The packages a source package would build them with, for the .buildinfo.
build_depends="cmake, ninja-build, g++, pkg-config, dpkg-dev, binutils, libjpeg62-turbo-dev, libsimpleini-dev, python3-dev, pybind11-dev"

# Each library in a package named after its SONAME, so that the next ABI's
# packages install beside these. The library packages, and the -dev package
# for the link libKoQMRobotMachine.so, take over the files that
# libkorobotkit1 held up to $unsplit; libkorobotkit1 now names the three.
lib_stanza() {
  local pkg=$1 what=$2
  cat <<STANZA

Package: $pkg
Architecture: any
Multi-Arch: same
Depends: \${shlibs:Depends}, \${misc:Depends}
Breaks: $runtime (<= $unsplit)
Replaces: $runtime (<= $unsplit)
Description: KoRobot kit: $what
 C++ libraries with which a host program drives a humanoid robot (two
 arms, head, waist, two legs and two seven-finger hands) over one TCP
 connection to the robot's motion controller.
STANZA
}
{
cat <<EOF
Source: $source_name
Section: libs
Priority: optional
Maintainer: $maintainer
Build-Depends: $build_depends

Package: $runtime
Section: metapackages
Architecture: any
Multi-Arch: same
Depends: $machine (= \${binary:Version}), $movement (= \${binary:Version}), $kernel (= \${binary:Version}), \${misc:Depends}
Description: KoRobot kit: libraries that drive a humanoid robot
 C++ libraries with which a host program drives a humanoid robot (two
 arms, head, waist, two legs and two seven-finger hands) over one TCP
 connection to the robot's motion controller.
 .
 The controller's address is chosen at run time: the environment variable
 KOROBOT_CONTROLLER_ADDRESS (an IPv4 address, or ADDRESS:PORT), read at
 each start, or from code (a call of the movement library; in Python
 korobot.Machine(address=..., port=...)). With nothing set, the libraries
 reach $address:8088, the address built into these packages.
 .
 This package installs the host-facing application library
 (libKoQMRobotMachine.so.1), the movement library and the kernel under
 both, with the log library that the kernel loads at run time.
EOF
lib_stanza "$machine" "host-facing application library"
cat <<EOF
 .
 This package holds libKoQMRobotMachine.so.1: start with a time-out, stop,
 stream joint trajectories in radians and metres, set the fingers, and
 receive joint positions through one callback.
EOF
lib_stanza "$movement" "movement library"
cat <<EOF
 .
 This package holds libKoRobotMovement.so.1, which speaks the controller's
 frame protocol and hands out the robot's devices.
EOF
lib_stanza "$kernel" "kernel library"
cat <<EOF
 .
 This package holds libKoRobotKernel.so.1, the infrastructure under the
 other libraries, and the log library it loads at run time, in a folder of
 the kernel's own.
EOF
cat <<EOF

Package: $dev
Section: libdevel
Architecture: any
Multi-Arch: same
Depends: $machine (= \${binary:Version}), $movement (= \${binary:Version}), $kernel (= \${binary:Version}), \${misc:Depends}
Breaks: $runtime (<= $unsplit)
Replaces: $runtime (<= $unsplit)
Description: KoRobot kit: headers and CMake package
 C++ libraries with which a host program drives a humanoid robot over one
 TCP connection to the robot's motion controller.
 .
 This package holds the headers, the links a linker looks for and the
 CMake package: a host's CMakeLists.txt says find_package(KoRobotKit 1
 REQUIRED) and links KoRobotKit::KoQMRobotMachine.

Package: $python
Section: python
Architecture: any
Depends: python3-numpy, \${python3:Depends}, \${shlibs:Depends}, \${misc:Depends}
Description: KoRobot kit: Python module
 C++ libraries with which a host program drives a humanoid robot over one
 TCP connection to the robot's motion controller.
 .
 This package holds the Python module korobot, which drives the robot
 through the kit's libraries.

Package: $tools
Section: devel
Architecture: any
Multi-Arch: foreign
Depends: \${shlibs:Depends}, \${misc:Depends}
Description: KoRobot kit: simulated controller and demo
 C++ libraries with which a host program drives a humanoid robot over one
 TCP connection to the robot's motion controller.
 .
 This package holds KoRobotSimulator, a simulated motion controller that
 listens on 127.0.0.1:8088, and KoRobotDemo, which starts the kit against
 the controller that KOROBOT_CONTROLLER_ADDRESS or --controller names
 ($address:8088 with nothing set), streams a trajectory to both arms, sets
 both hands and prints a summary.
EOF
} >"$stage/debian/control"

# The kit's source states no licence: the copyright file says so rather
# than name one. Its years are those of the history the packages come from.
first=""
! $in_git || first=$(git -C "$src" log --reverse --format=%ad --date=format:%Y 2>/dev/null | head -n 1 || true)
last=$(date -u -d "@$SOURCE_DATE_EPOCH" +%Y)
years=${first:-$last}
[ "$years" = "$last" ] || years="$years-$last"
cat >"$stage/debian/copyright" <<EOF
KoRobot kit $version

Copyright $years the KoRobot kit's authors.

The source from which these packages are built states no licence terms.
EOF

# <package> <component>: the component's files, as cmake --install puts
# them under /usr, made ready (finish).
fill() {
  local pkg=$1 component=$2 root=$stage/$1
  DESTDIR=$root cmake --install "$tree" --component "$component" >/dev/null
  [ -d "$root/usr" ] || { echo "package: the build installs nothing of $component for $pkg" >&2; exit 1; }
  finish "$pkg"
}

# <package>: its files with the package's documents; ELF files stripped as
# Debian's tools strip them and modes made Debian's.
finish() {
  local pkg=$1 root=$stage/$1
  mkdir -p "$root/usr"
  local f
  while IFS= read -r -d '' f; do
    [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
    if [ -x "$f" ] && [[ $f != *.so* ]]; then
      strip --remove-section=.comment --remove-section=.note "$f"
    else
      strip --remove-section=.comment --remove-section=.note --strip-unneeded "$f"
    fi
  done < <(find "$root" -type f -print0)
  find "$root" -type d -exec chmod 0755 {} +
  find "$root" -type f -exec chmod 0644 {} +
  [ ! -d "$root/usr/bin" ] || find "$root/usr/bin" -type f -exec chmod 0755 {} +
  local doc=$root/usr/share/doc/$pkg
  mkdir -p "$doc"
  install -m 0644 "$stage/debian/copyright" "$doc/copyright"
  gzip -9n <"$stage/debian/changelog" >"$doc/changelog.gz"
  chmod 0644 "$doc/changelog.gz"
}

# <package> [dpkg-shlibdeps arguments...]: the control file, with the
# dependencies dpkg-shlibdeps finds for the package's ELF files (the kit's
# own libraries through the runtime package's symbols file), the file sums,
# and the package itself.
pack() {
  local pkg=$1 root=$stage/$1; shift
  local substvars=$stage/debian/$pkg.substvars
  cat "$stage/debian/$pkg.substvars.own" 2>/dev/null >"$substvars" || : >"$substvars"
  echo "misc:Depends=" >>"$substvars"
  mkdir -p "$root/DEBIAN"
  local elves=()
  local f
  while IFS= read -r -d '' f; do
    [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = '177ELF' ] && elves+=("$f")
  done < <(find "$root" -type f -print0)
  if [ ${#elves[@]} -gt 0 ]; then
    (cd "$stage" && dpkg-shlibdeps -T"$substvars" "$@" "${elves[@]}")
  else
    echo "shlibs:Depends=" >>"$substvars"
  fi
  (cd "$stage" && dpkg-gencontrol -p"$pkg" -P"$root" -T"$substvars" -f"$stage/debian/files" \
    -DArchitecture="$arch")
  (cd "$root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z |
    xargs -0 -r md5sum >DEBIAN/md5sums)
  chmod 0644 "$root/DEBIAN/"*
  local script
  for script in postinst prerm; do
    [ ! -f "$root/DEBIAN/$script" ] || chmod 0755 "$root/DEBIAN/$script"
  done
  # Every file, link and folder dated at the last commit: dpkg-deb lowers
  # later times to it, but a file CMake wrote at configure time, earlier,
  # would keep the time of that build.
  find "$root" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
  dpkg-deb --root-owner-group -Zxz --build "$root" "$out/${pkg}_${version}_${arch}.deb" >/dev/null
}

# <package> <library>: the symbols file of the library's package, from the
# one kept in packaging/, which names the version each export first came
# in. Dependencies on the package then ask for the version a program's
# symbols need, not for this build's. Any export added or removed fails the
# run (-c4) until the kept file is changed on purpose; the weak copies of
# standard-library templates the compiler emits are marked optional there.
symbols() {
  local pkg=$1 lib=$2 root=$stage/$1
  mkdir -p "$root/DEBIAN"
  (cd "$stage" && dpkg-gensymbols -c4 -p"$pkg" -P"$root" -v"$version" -I"$src/packaging/$pkg.symbols" \
    -e"$root/usr/lib/$multiarch/$lib" -O"$root/DEBIAN/symbols") >"$stage/$pkg.symbols.log" 2>&1 || {
    cat "$stage/$pkg.symbols.log"
    echo "package: the exports of $lib are not those packaging/$pkg.symbols lists (the difference is above)" >&2
    exit 1
  }
  # For tools that read no symbols file, the shlibs file asks for the
  # version of the newest symbol.
  local newest
  newest=$(sed -n 's/^ .* \([^ ]*\)$/\1/p' "$src/packaging/$pkg.symbols" | sort -V | tail -n 1)
  local soname=${lib%.so.*}
  echo "$soname ${lib##*.so.} $pkg (>= $newest)" >"$root/DEBIAN/shlibs"
  # The loader's cache learns of the new library through the ldconfig trigger.
  echo "activate-noawait ldconfig" >"$root/DEBIAN/triggers"
}

# The Runtime component holds the three libraries and the log library; each
# library goes to the package named after its SONAME, the log library stays
# with the kernel that loads it.
libdir=usr/lib/$multiarch
DESTDIR=$stage/$kernel cmake --install "$tree" --component Runtime >/dev/null
for pair in "$movement libKoRobotMovement.so.1" "$machine libKoQMRobotMachine.so.1"; do
  read -r pkg lib <<<"$pair"
  mkdir -p "$stage/$pkg/$libdir"
  mv "$stage/$kernel/$libdir/$lib" "$stage/$pkg/$libdir/"
  finish "$pkg"
done
finish "$kernel"
left=$(cd "$stage/$kernel" && find usr/lib -type f -o -type l | LC_ALL=C sort | tr '\n' ' ')
[ "$left" = "$libdir/korobotkernel1/libKoRobotLog.so $libdir/libKoRobotKernel.so.1 " ] ||
  { echo "package: the kernel's package would hold $left" >&2; exit 1; }
finish "$runtime"

symbols "$kernel" libKoRobotKernel.so.1
pack "$kernel"
symbols "$movement" libKoRobotMovement.so.1
pack "$movement" -S"$stage/$kernel"
symbols "$machine" libKoQMRobotMachine.so.1
pack "$machine" -S"$stage/$movement" -S"$stage/$kernel"
pack "$runtime"
shlib_dirs=(-S"$stage/$machine" -S"$stage/$movement" -S"$stage/$kernel")

fill "$dev" Development
pack "$dev"

fill "$tools" Tools
pack "$tools" "${shlib_dirs[@]}"

# The Python module, where Debian's python3 finds it without PYTHONPATH.
# Its extension is built for one Python version, which the package
# therefore depends on. Its byte code is compiled after it is installed and
# removed before it is removed, as Debian's Python packages do, so that apt
# leaves no cache behind.
fill "$python" Python
ext=$(find "$stage/$python" -name '_korobot.cpython-*.so' -print -quit)
pyver=$(basename "${ext:-none}" | sed -n 's/.*\.cpython-\([0-9]\)\([0-9]*\)-.*/\1.\2/p')
[ -n "$pyver" ] || { echo "package: the Python module has no extension for a CPython version" >&2; exit 1; }
echo "python3:Depends=python3 (>= $pyver~), python3 (<< ${pyver%.*}.$((${pyver#*.} + 1)))" \
  >"$stage/debian/$python.substvars.own"
mkdir -p "$stage/$python/DEBIAN"
cat >"$stage/$python/DEBIAN/postinst" <<EOF
#!/bin/sh
set -e
if [ "\$1" = configure ] && command -v py3compile >/dev/null 2>&1; then
	py3compile -p $python
fi
EOF
cat >"$stage/$python/DEBIAN/prerm" <<EOF
#!/bin/sh
set -e
if command -v py3clean >/dev/null 2>&1; then
	py3clean -p $python
else
	dpkg -L $python | sed -En -e '/^(.*)\/(.+)\.py\$/s,,rm "\\1/__pycache__/\\2".*,e'
	find /usr/lib/python3/dist-packages/ -type d -name __pycache__ -empty -print0 | xargs --null --no-run-if-empty rmdir
fi
EOF
pack "$python" "${shlib_dirs[@]}"

# What the packages were built with and from (the build dependencies'
# versions, the environment dpkg records), in Debian's .buildinfo format.
(cd "$stage" && dpkg-genbuildinfo --build=any -u"$out" -O"$out/${source_name}_${version}_${arch}.buildinfo") ||
  { echo "package: dpkg-genbuildinfo failed" >&2; exit 1; }
# The folder is an apt repository: with it among apt's sources, apt
# installs any one of the packages with what it depends on.
(cd "$out" && dpkg-scanpackages -m . 2>/dev/null >Packages) ||
  { echo "package: dpkg-scanpackages failed" >&2; exit 1; }

ls -l "$out"

# lintian on every package: the warnings docs/PACKAGES.md keeps, with their
# reasons, are left out; any other warning or error fails the run.
kept=$(mktemp)
trap 'rm -f "$kept"' EXIT
sed -n '/^## lintian/,/^## /s/^| `\([a-z0-9-]*\)` |.*/\1/p' "$src/docs/PACKAGES.md" >"$kept"
echo "== lintian (kept warnings: $(wc -l <"$kept"), see docs/PACKAGES.md)"
lintian --fail-on error,warning --suppress-tags-from-file "$kept" "$out"/*.deb
echo "package: $(ls "$out"/*.deb | wc -l) packages of version $version for $arch in $out, lintian has nothing to say"
