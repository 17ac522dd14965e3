#!/usr/bin/env bash
# Installs the kit from a build tree into a fresh prefix, builds a host
# program against the prefix alone with find_package(KoRobotKit), and runs
# it against the installed simulated controller (bin/KoRobotSimulator) on
# port 8088 without LD_LIBRARY_PATH: the libraries must find each other, and
# the kernel the log library, in the prefix. The host is the demo (run with
# its request log on), the README's host program (run as it stands), or a
# host that stops arm 1 with the README's stop code beside a started
# application (HOST_SOURCE then names both files, separated by a
# semicolon; the simulator traces what it receives, and the stop must be in
# the trace).
#   KoInstalledKit.sh demo|example|stop BUILD_DIR HOST_PROJECT HOST_SOURCE BUILD_TYPE [CXX_FLAGS]
set -uo pipefail
kind=$1
build=$2
project=$3
source=$4
type=$5
flags=${6:-}
# The demo asks the movement library for its exports and runs with its
# request log on: its lines on standard error show that the kernel found the
# log library in the prefix. The README's host links the application alone;
# the stop code needs the movement library too.
sim_args=(--port 8088)
case $kind in
  demo) movement=ON; run=(--seconds 0.5 --timeout 60000 --debug) ;;
  example) movement=OFF; run=() ;;
  stop) movement=ON; run=(); sim_args+=(--verbose) ;;
  *) echo "FAIL: unknown host kind '$kind'"; exit 1 ;;
esac
source "$(dirname "$0")/../Support/KoTestSimulator.sh"
die() { echo "FAIL: $*"; exit 1; }

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 || { cat "$work/install.log"; die "cmake --install failed"; }

# The shared objects with their SONAME links, the log library and the package.
for f in bin/KoRobotSimulator bin/KoRobotDemo lib/libKoRobotKernel.so.1 lib/libKoRobotMovement.so.1 lib/libKoQMRobotMachine.so.1 lib/libKoRobotLog.so \
         include/KoRobotKit/KoQMRobotMachine.h include/KoRobotKit/KoRobotMovement.h \
         lib/cmake/KoRobotKit/KoRobotKitConfig.cmake lib/cmake/KoRobotKit/KoRobotKitConfigVersion.cmake; do
  [ -e "$prefix/$f" ] || die "$f is not installed"
done
for link in libKoRobotKernel.so libKoRobotMovement.so libKoQMRobotMachine.so; do
  [ "$(readlink "$prefix/lib/$link")" = "$link.1" ] || die "lib/$link is not a link to $link.1"
done

sim=$prefix/bin/KoRobotSimulator
[ -x "$sim" ] || die "bin/KoRobotSimulator is not executable"
grep -q "$build" <(readelf -d "$sim") && die "the installed simulator refers to the build tree"
grep -q "$build" <(readelf -d "$prefix/bin/KoRobotDemo") && die "the installed demo refers to the build tree"

# The host's build sees only the prefix.
cmake -S "$project" -B "$work/host" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DCMAKE_PREFIX_PATH="$prefix" \
  -DKOROBOT_HOST_SOURCE="$source" -DKOROBOT_HOST_MOVEMENT=$movement -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
  >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; die "the host project does not configure"; }
cmake --build "$work/host" >"$work/build.log" 2>&1 || { cat "$work/build.log"; die "the host does not build"; }
host=$work/host/KoRobotHost
grep -q "$build" <(readelf -d "$host") && die "the host refers to the build tree"

start_simulator "$sim" "$work/sim.log" "${sim_args[@]}"

env -u LD_LIBRARY_PATH "$host" ${run[@]+"${run[@]}"} >"$work/host.out" 2>"$work/host.err"
rc=$?
cat "$work/host.out"
[ "$rc" -eq 0 ] || { tail -n 40 "$work/host.err"; die "the host exited with $rc"; }
if [ "$kind" = demo ]; then
  grep -q "failures              0" "$work/host.out" || die "the host's summary reports failures"
  grep -qE '^[0-9-]+ [0-9:.]+ \[3\] ' "$work/host.err" || { tail -n 20 "$work/host.err"; die "no request log lines: the kernel did not load libKoRobotLog.so from the prefix"; }
elif [ "$kind" = example ]; then
  [ "$(tail -n 1 "$work/host.out")" = done ] || die "the host did not end with done"
  grep -qE '^arm 1, joint 1: last report -?[0-9.]+ rad, [1-9][0-9]* reports$' "$work/host.out" ||
    die "the host heard no joint-position report of arm 1"
else
  [ "$(tail -n 1 "$work/host.out")" = done ] || die "the host did not end with done"
  grep -qx 'stop limb 1: taken, answer 0' "$work/host.out" || die "the stop code did not stop arm 1"
  # Arm 1's stop on the wire: a register write (cmd 1, opera 1) of register
  # 203 to motor 255 of group 1, without data, once.
  stops=$(grep -cE '^sim: conn [0-9]+ cmd 1 sub 203 opera 1 group 1 motor 255 seq [0-9]+ len 0$' "$work/sim.log")
  [ "$stops" -eq 1 ] || { grep -E 'sub 20[0-9]' "$work/sim.log"; die "the controller received $stops stops of arm 1, not 1"; }
fi
echo "the installed kit builds and runs a host"
