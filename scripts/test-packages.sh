#!/usr/bin/env bash
# Builds the Debian packages (scripts/package.sh, lintian included), and
# the same build again as packages of an older version, and installs them as
# a user would, with apt, from their folders as apt repositories, into a
# system that is not this machine's: a minimal Debian of this machine's
# release, made by debootstrap from this machine's own apt sources as apt
# reads them now. Inside it:
#   - apt installs libkorobotkit-dev by its name alone, with what it
#     depends on, then the older build's other packages;
#   - the README's host program builds with find_package(KoRobotKit) against
#     the development package, with no hint where the kit is;
#   - in a network of its own with only loopback up, the installed simulated
#     controller runs, the host drives it, and so does the installed demo
#     with its request log on (the kernel finds the log library);
#   - that system's python3 imports korobot and runs the Python example;
#   - apt upgrades the packages to this build's: every package is of the
#     new version, every file of them is the new one (dpkg --verify), apt
#     show libkorobotkit1 says that the controller's address is chosen at
#     run time, the log library is in the kernel's own folder only, and
#     the host built against the old packages, the demo and the Python
#     example run again;
#   - apt removes the packages, and none of their files is left.
# KOROBOT_OLD_PACKAGES=DIR takes the older packages from DIR instead (for
# instance those an earlier commit's scripts/package.sh built).
# It needs root that may make mount and network namespaces (debootstrap,
# chroot, unshare); elsewhere it says so and does nothing. The system is made in a new temporary folder, in a
# mount namespace of its own, and removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD

if [ "$(id -u)" -ne 0 ]; then
  echo "packages: the install test needs root (debootstrap, chroot, namespaces); not run"
  exit 0
fi
if ! unshare -m -n sh -c 'ip link set lo up' 2>/dev/null; then
  echo "packages: root here may not make mount and network namespaces; the install test did not run"
  exit 0
fi

kit_packages=(libkorobotkernel1 libkorobotmovement1 libkoqmrobotmachine1 libkorobotkit1 libkorobotkit-dev
  python3-korobot korobot-tools)

step() { echo "== packages: $* (at ${SECONDS} s)"; }
die() { echo "FAIL: $*" >&2; exit 1; }

# Inside the mount namespace: every mount made here ends with it.
if [ "${1:-}" = --inside ]; then
  root=$2
  debs=$3
  old_debs=$4
  codename=$5
  mirror=$6
  SECONDS=$7
  in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive "$@"; }

  # Downloads that hang end the test, not the whole run.
  step "debootstrap $codename (minbase)"
  timeout 1200 debootstrap --variant=minbase "$codename" "$root" "$mirror" >"$root.debootstrap.log" 2>&1 ||
    { tail -n 30 "$root.debootstrap.log"; die "debootstrap failed"; }
  mount -t proc proc "$root/proc"

  # apt in the new system reads the same archives as this machine's, with
  # the same acquire settings; the machine's name resolution comes along.
  cp "$root.sources.list" "$root/etc/apt/sources.list"
  cp "$root.apt.conf" "$root/etc/apt/apt.conf.d/00korobot-test"
  cp /etc/resolv.conf "$root/etc/resolv.conf"

  # The two builds' folders, each an apt repository; the system's apt reads
  # the older one first.
  mkdir "$root/tmp/new" "$root/tmp/old" "$root/tmp/host" "$root/tmp/support"
  cp "$debs"/*.deb "$debs/Packages" "$root/tmp/new/"
  cp "$old_debs"/*.deb "$old_debs/Packages" "$root/tmp/old/"
  chmod -R a+rX "$root/tmp/new" "$root/tmp/old"
  echo "deb [trusted=yes] file:/tmp/old ./" >"$root/etc/apt/sources.list.d/korobot.list"
  cp "$src/Tests/Install/Host/CMakeLists.txt" "$root/tmp/host/"
  cp "$src/Tools/KoRobotHostExample/KoRobotHostExample.cpp" "$root/tmp/host/"
  cp "$src/Tests/Support/KoTestSimulator.sh" "$root/tmp/support/"
  cp "$src/Tools/KoRobotHostExample/host_example.py" "$root/tmp/host/"

  # The packages are this machine's architecture's, and each lookup names
  # it: dpkg-query and dpkg -L answer once for every architecture installed
  # under a bare name.
  arch=$(dpkg --print-architecture)
  # <version> <package>...: each package is installed, of that version.
  installed_as() {
    local want=$1 p; shift
    for p in "$@"; do
      [ "$(in_root dpkg-query -W -f='${Status} ${Version}' "$p:$arch")" = "install ok installed $want" ] ||
        die "$p:$arch is not installed as $want: $(in_root dpkg-query -W -f='${Status} ${Version}' "$p:$arch" 2>&1)"
    done
  }
  old_version=$(dpkg-deb -f "$(ls "$old_debs"/libkorobotkit1_*.deb)" Version)
  new_version=$(dpkg-deb -f "$(ls "$debs"/libkorobotkit1_*.deb)" Version)

  # The older build's packages, which KOROBOT_OLD_PACKAGES may make those of
  # another layout.
  old_packages=()
  for f in "$old_debs"/*.deb; do old_packages+=("$(dpkg-deb -f "$f" Package)"); done
  # What libkorobotkit-dev of the older build depends on, by name.
  mapfile -t dev_needs < <(dpkg-deb -f "$(ls "$old_debs"/libkorobotkit-dev_*.deb)" Depends | tr ',' '\n' |
    sed -n 's/^ *\([a-z0-9.+-]*\).*/\1/p')

  step "apt installs libkorobotkit-dev alone, then the other packages, of version $old_version"
  in_root timeout 600 apt-get update -qq >"$root.apt.log" 2>&1 || { tail -n 30 "$root.apt.log"; die "apt-get update failed"; }
  in_root timeout 1200 apt-get install -y -qq --no-install-recommends g++ cmake make libkorobotkit-dev \
    >>"$root.apt.log" 2>&1 || { tail -n 30 "$root.apt.log"; die "apt could not install libkorobotkit-dev"; }
  installed_as "$old_version" libkorobotkit-dev "${dev_needs[@]}"
  echo "libkorobotkit-dev came with ${dev_needs[*]}"
  in_root timeout 1200 apt-get install -y -qq --no-install-recommends "${old_packages[@]}" \
    >>"$root.apt.log" 2>&1 || { tail -n 30 "$root.apt.log"; die "apt could not install the packages"; }
  installed_as "$old_version" "${old_packages[@]}"
  installed=()
  for p in "${old_packages[@]}"; do installed+=("$p:$arch"); done
  echo "installed: ${installed[*]}"
  # What the packages put there, to look for once they are removed.
  in_root dpkg -L "${installed[@]}" | grep -vxE '/\.|' | sort -u >"$root.files"
  multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)

  step "the README's host builds with find_package and no hint"
  in_root cmake -S /tmp/host -B /tmp/host/build -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKOROBOT_HOST_SOURCE=/tmp/host/KoRobotHostExample.cpp -DKOROBOT_HOST_MOVEMENT=OFF \
    >"$root.host.log" 2>&1 || { cat "$root.host.log"; die "the host does not configure"; }
  grep -q "/usr/lib/$multiarch/cmake/KoRobotKit" \
    "$root/tmp/host/build/CMakeCache.txt" || die "find_package did not find the kit in the multiarch folder"
  in_root cmake --build /tmp/host/build >>"$root.host.log" 2>&1 || { cat "$root.host.log"; die "the host does not build"; }

  # Run in the new system, in a network of its own: the simulator, the host
  # against it, the demo with its request log, and the Python example.
  cat >"$root/tmp/run.sh" <<'RUN'
set -uo pipefail
source /tmp/support/KoTestSimulator.sh
die() { echo "FAIL: $*"; exit 1; }
start_simulator /usr/bin/KoRobotSimulator "$work/sim.log" --port 8088

/tmp/host/build/KoRobotHost >"$work/host.out" 2>"$work/host.err"
rc=$?
cat "$work/host.out"
[ "$rc" -eq 0 ] || { tail -n 40 "$work/host.err"; die "the host exited with $rc"; }
[ "$(tail -n 1 "$work/host.out")" = done ] || die "the host did not end with done"
grep -qE '^arm 1, joint 1: last report -?[0-9.]+ rad, [1-9][0-9]* reports$' "$work/host.out" ||
  die "the host heard no joint-position report of arm 1"

/usr/bin/KoRobotDemo --seconds 0.5 --debug >"$work/demo.out" 2>"$work/demo.err"
rc=$?
[ "$rc" -eq 0 ] || { cat "$work/demo.out"; tail -n 40 "$work/demo.err"; die "the demo exited with $rc"; }
grep -q "failures              0" "$work/demo.out" || { cat "$work/demo.out"; die "the demo's summary reports failures"; }
grep -qE '^[0-9-]+ [0-9:.]+ \[3\] ' "$work/demo.err" ||
  { tail -n 20 "$work/demo.err"; die "no request log lines: the kernel did not load libKoRobotLog.so"; }
echo "the installed demo ran, with the kernel's request log"

# The system's python3, with no PYTHONPATH, finds the packaged module.
from=$(cd / && python3 -c 'import korobot; print(korobot.__file__)') || die "python3 does not import korobot"
[ "$from" = /usr/lib/python3/dist-packages/korobot/__init__.py ] || die "python3 imported korobot from $from"
(cd / && python3 /tmp/host/host_example.py) >"$work/py.out" 2>"$work/py.err"
rc=$?
cat "$work/py.out"
[ "$rc" -eq 0 ] || { tail -n 40 "$work/py.err"; die "the Python example exited with $rc"; }
tail -n 1 "$work/py.out" | grep -q '; done$' || die "the Python example did not finish"
echo "python3 imported korobot from $from and ran the Python example"
RUN
  run_kit() {
    unshare -n bash -c 'ip link set lo up && exec "$@"' run \
      chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 bash /tmp/run.sh ||
      die "the installed kit did not run"
  }
  step "the host, the demo and the Python example against the installed simulator, in a private network"
  run_kit

  # The upgrade a user makes: the newer build's repository among apt's
  # sources.
  step "apt upgrades the packages to $new_version"
  dpkg --compare-versions "$old_version" lt "$new_version" || die "$old_version does not sort below $new_version"
  echo "deb [trusted=yes] file:/tmp/new ./" >>"$root/etc/apt/sources.list.d/korobot.list"
  in_root timeout 600 apt-get update -qq >>"$root.apt.log" 2>&1 || { tail -n 30 "$root.apt.log"; die "apt-get update failed"; }
  # apt upgrades what is installed, and installs what the newer build's
  # packages add to it.
  in_root timeout 1200 apt-get install -y -qq --no-install-recommends "${kit_packages[@]}" >>"$root.apt.log" 2>&1 ||
    { tail -n 30 "$root.apt.log"; die "apt could not upgrade the packages"; }
  installed_as "$new_version" "${kit_packages[@]}"
  installed=()
  for p in "${kit_packages[@]}"; do installed+=("$p:$arch"); done
  # Every file of every package is the one the new package holds: dpkg
  # checks each against the new package's sums.
  in_root dpkg --verify "${installed[@]}" || die "files of the upgraded packages are not the new ones"
  in_root dpkg -L "${installed[@]}" | grep -vxE '/\.|' | sort -u >"$root.files.new"
  echo "upgraded: every package is of version $new_version, and dpkg --verify finds every file the new one"
  in_root apt-cache show "libkorobotkit1:$arch" | grep -q 'address is chosen at run time' ||
    die "apt show libkorobotkit1 does not say that the controller's address is chosen at run time"
  # The log library is in the kernel's own folder, not where the loader or
  # a linker would find another ABI's.
  grep -qx "/usr/lib/$multiarch/korobotkernel1/libKoRobotLog.so" "$root.files.new" ||
    die "the log library is not in /usr/lib/$multiarch/korobotkernel1/"
  [ ! -e "$root/usr/lib/$multiarch/libKoRobotLog.so" ] || die "a log library is in /usr/lib/$multiarch/"
  sort -u -o "$root.files" "$root.files" "$root.files.new"
  step "the host built against $old_version, the demo and the Python example, upgraded"
  run_kit

  step "apt removes the packages"
  in_root apt-get remove -y -qq "${installed[@]}" >>"$root.apt.log" 2>&1 ||
    { tail -n 30 "$root.apt.log"; die "apt could not remove the packages"; }
  for p in "${installed[@]}"; do
    status=$(in_root dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
    [ -z "$status" ] || [ "$status" = not-installed ] || die "$p is still known to dpkg as $status"
  done
  # A file of theirs must be gone; a folder may stay only where another
  # package still owns it.
  left=0
  while IFS= read -r f; do
    if [ -d "$root$f" ] && [ ! -L "$root$f" ]; then
      in_root dpkg -S "$f" >/dev/null 2>&1 && continue
      echo "left behind: the folder $f"; left=$((left + 1))
    elif [ -e "$root$f" ] || [ -L "$root$f" ]; then
      echo "left behind: $f"; left=$((left + 1))
    fi
  done <"$root.files"
  [ "$left" -eq 0 ] || die "$left of the packages' paths are left after apt removed them"
  echo "removed: none of the $(wc -l <"$root.files") paths of the packages is left"
  umount "$root/proc"
  exit 0
fi

SECONDS=0
work=$(mktemp -d "${TMPDIR:-/tmp}/korobot-packages.XXXXXX")
cleanup() {
  # The mounts were made in a namespace of their own and ended with it;
  # should one be seen here all the same, nothing under it is removed.
  if findmnt -rn -o TARGET | grep -q "^$work/"; then
    echo "packages: mounts are left under $work; it is not removed" >&2
    return
  fi
  rm -rf --one-file-system "$work"
  echo "packages: the new system is removed (at ${SECONDS} s)"
}
trap cleanup EXIT

# The older packages: this build under a version that sorts below every
# version package.sh gives the project's version, made first so that the
# folder package.sh leaves holds this build's own.
if [ -n "${KOROBOT_OLD_PACKAGES:-}" ]; then
  step "the older packages from $KOROBOT_OLD_PACKAGES"
  mkdir "$work/old"
  cp "$KOROBOT_OLD_PACKAGES"/*.deb "$work/old/"
  (cd "$work/old" && dpkg-scanpackages -m . 2>/dev/null >Packages)
else
  project_version=$(sed -nE 's/^project\(KoRobotKit VERSION ([0-9.]+) .*/\1/p' CMakeLists.txt)
  [ -n "$project_version" ] || die "no project version in CMakeLists.txt"
  step "build, as packages of version $project_version+0~old"
  KOROBOT_PACKAGE_VERSION="$project_version+0~old" bash scripts/package.sh >"$work/old-package.log" 2>&1 ||
    { tail -n 40 "$work/old-package.log"; die "the older packages were not built"; }
  cp -r "$src/build-deb/packages" "$work/old"
fi
step "build"
bash scripts/package.sh
debs=$src/build-deb/packages

# This machine's release and the archives its apt reads for it: the
# system is made from the release's own archive, and its apt gets every
# archive of the release (updates and security too), as this machine has.
. /etc/os-release
codename=${VERSION_CODENAME:?/etc/os-release names no release}
arch=$(dpkg --print-architecture)
mapfile -t targets < <(apt-get indextargets --format '$(SITE) $(RELEASE) $(COMPONENT)' \
  "Identifier: Packages" "Architecture: $arch" | sort -u)
mirror=""
: >"$work/root.sources.list"
for t in "${targets[@]}"; do
  read -r site release component <<<"$t"
  case $release in
    "$codename") [ -n "$mirror" ] || mirror=$site ;;
    "$codename"-*) ;;
    *) continue ;;
  esac
  echo "deb $site $release $component" >>"$work/root.sources.list"
done
[ -n "$mirror" ] || die "this machine's apt reads no archive of $codename"
apt-config dump | grep -E '^Acquire::(Check-Valid-Until|Check-Date|Retries|https?::)' >"$work/root.apt.conf" || true
echo "release $codename from $(wc -l <"$work/root.sources.list") of this machine's apt sources"

unshare -m --propagation private bash "$src/scripts/test-packages.sh" --inside "$work/root" "$debs" "$work/old" "$codename" "$mirror" "$SECONDS"
echo "packages: built, installed with apt, used and removed in a new $codename system in ${SECONDS} s"
