#!/usr/bin/env bash
# Builds the kit's Debian packages for this machine's Debian release and
# architecture into build-deb/packages/, and checks each with lintian:
#   libkorobotkit1      the three kit libraries and the log library
#   libkorobotkit-dev   headers, the CMake package, the unversioned links
#   python3-korobot     the Python module
#   korobot-tools       the simulated controller and the demo
# The build lives in build-deb/tree; the packages' trees are made anew on
# every run. CMAKE_BUILD_PARALLEL_LEVEL=N builds with N jobs (default: one
# per processor). What lintian may still say, and why, is in
# docs/PACKAGES.md; any other warning or error fails the run.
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
runtime=libkorobotkit1
dev=libkorobotkit-dev
python=python3-korobot
tools=korobot-tools

# Dates inside the packages (file times, the changelog) are the last
# commit's: they tell which source a package holds, not when it was built.
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$src" log -1 --format=%ct 2>/dev/null || date +%s)
fi
export SOURCE_DATE_EPOCH

# Debian's own hardening and optimisation flags; CMake reads no CPPFLAGS,
# so _FORTIFY_SOURCE goes in with the compiler flags.
eval "$(dpkg-buildflags --export=sh)"
export CFLAGS="$CPPFLAGS $CFLAGS" CXXFLAGS="$CPPFLAGS $CXXFLAGS"

# Libraries in the multiarch folder, where find_package looks with no hint.
# No run path: in /usr the loader finds the libraries, and the kernel the
# log library, in the system folders, and Debian allows no other.
cmake -S "$src" -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKOROBOT_BUILD_TESTS=OFF -DKOROBOT_BUILD_BENCH=OFF -DKOROBOT_BUILD_PYTHON=ON \
  -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR="lib/$multiarch" \
  -DCMAKE_SKIP_INSTALL_RPATH=ON >"$build.configure.log" 2>&1 ||
  { cat "$build.configure.log"; echo "package: the build does not configure" >&2; exit 1; }
rm -f "$build.configure.log"
cmake --build "$tree" -j "$jobs" >"$build.build.log" 2>&1 ||
  { tail -n 60 "$build.build.log"; echo "package: the build failed" >&2; exit 1; }
grep -i 'warning' "$build.build.log" || true
rm -f "$build.build.log"

# The one version of every package: the project's, as CMake wrote it into
# the CMake package's version file.
version=$(sed -n 's/^set(PACKAGE_VERSION "\([^"]*\)")$/\1/p' "$tree/KoRobotKitConfigVersion.cmake")
[ -n "$version" ] || { echo "package: no version in $tree/KoRobotKitConfigVersion.cmake" >&2; exit 1; }

rm -rf "$stage" "$out"
mkdir -p "$stage/debian" "$out"

# The source package the binary packages come from, as dpkg's tools read it.
cat >"$stage/debian/changelog" <<EOF
$source_name ($version) unstable; urgency=medium

  * The KoRobot kit $version.

 -- $maintainer  $(date -u -R -d "@$SOURCE_DATE_EPOCH")
EOF
cat >"$stage/debian/control" <<EOF
Source: $source_name
Section: libs
Priority: optional
Maintainer: $maintainer

Package: $runtime
Architecture: any
Multi-Arch: same
Depends: \${shlibs:Depends}
Description: KoRobot kit: libraries that drive a humanoid robot
 C++ libraries with which a host program drives a humanoid robot (two
 arms, head, waist, two legs and two seven-finger hands) over one TCP
 connection to the robot's motion controller.
 .
 This package holds the host-facing application library
 (libKoQMRobotMachine.so), the movement library, the kernel under both and
 the log library that the kernel loads at run time.

Package: $dev
Section: libdevel
Architecture: any
Depends: $runtime (= \${binary:Version})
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
Depends: $runtime (= \${binary:Version}), python3-numpy, \${python3:Depends}, \${shlibs:Depends}
Description: KoRobot kit: Python module
 C++ libraries with which a host program drives a humanoid robot over one
 TCP connection to the robot's motion controller.
 .
 This package holds the Python module korobot, which drives the robot
 through the kit's libraries.

Package: $tools
Section: devel
Architecture: any
Depends: \${shlibs:Depends}
Description: KoRobot kit: simulated controller and demo
 C++ libraries with which a host program drives a humanoid robot over one
 TCP connection to the robot's motion controller.
 .
 This package holds KoRobotSimulator, a simulated motion controller that
 listens on 127.0.0.1:8088, and KoRobotDemo, which starts the kit against
 the controller at 127.0.0.1, streams a trajectory to both arms, sets both
 hands and prints a summary.
EOF

# The kit's source states no licence: the copyright file says so rather
# than name one. Its years are those of the history the packages come from.
first=$(git -C "$src" log --reverse --format=%ad --date=format:%Y 2>/dev/null | head -n 1 || true)
last=$(date -u -d "@$SOURCE_DATE_EPOCH" +%Y)
years=${first:-$last}
[ "$years" = "$last" ] || years="$years-$last"
cat >"$stage/debian/copyright" <<EOF
KoRobot kit $version

Copyright $years the KoRobot kit's authors.

The source from which these packages are built states no licence terms.
EOF

# <package> <component>: the component's files, as cmake --install puts
# them under /usr, with the package's documents; ELF files stripped as
# Debian's tools strip them and modes made Debian's.
fill() {
  local pkg=$1 component=$2 root=$stage/$1
  DESTDIR=$root cmake --install "$tree" --component "$component" >/dev/null
  [ -d "$root/usr" ] || { echo "package: the build installs nothing of $component for $pkg" >&2; exit 1; }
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
  dpkg-deb --root-owner-group -Zxz --build "$root" "$out/${pkg}_${version}_${arch}.deb" >/dev/null
}

fill "$runtime" Runtime
mkdir -p "$stage/$runtime/DEBIAN"
# Two of the libraries carry no version in their SONAME, which only a
# symbols file can tie to this package; the shlibs file names the other two
# for tools that read no symbols file. The loader's cache learns of new
# libraries through the ldconfig trigger.
(cd "$stage" && dpkg-gensymbols -q -p"$runtime" -P"$stage/$runtime" -v"$version" \
  -e"$stage/$runtime/usr/lib/$multiarch/lib*.so*" -O"$stage/$runtime/DEBIAN/symbols") >/dev/null
sed -i "/^[^ *]/a * Build-Depends-Package: $dev" "$stage/$runtime/DEBIAN/symbols"
echo "activate-noawait ldconfig" >"$stage/$runtime/DEBIAN/triggers"
for lib in "$stage/$runtime/usr/lib/$multiarch"/lib*.so.*; do
  soname=$(objdump -p "$lib" | sed -n 's/^ *SONAME *//p')
  echo "${soname%.so.*} ${soname##*.so.} $runtime (>= $version)"
done >"$stage/$runtime/DEBIAN/shlibs"
pack "$runtime"

fill "$dev" Development
pack "$dev"

fill "$tools" Tools
pack "$tools" -S"$stage/$runtime"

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
pack "$python" -S"$stage/$runtime"

ls -l "$out"

# lintian on every package: the warnings docs/PACKAGES.md keeps, with their
# reasons, are left out; any other warning or error fails the run.
kept=$(mktemp)
trap 'rm -f "$kept"' EXIT
sed -n '/^## lintian/,/^## /s/^| `\([a-z0-9-]*\)` |.*/\1/p' "$src/docs/PACKAGES.md" >"$kept"
echo "== lintian (kept warnings: $(wc -l <"$kept"), see docs/PACKAGES.md)"
lintian --fail-on error,warning --suppress-tags-from-file "$kept" "$out"/*.deb
echo "package: $(ls "$out" | wc -l) packages of version $version for $arch in $out, lintian has nothing to say"
