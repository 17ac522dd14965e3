#!/usr/bin/env bash
# Installs the kit from a build tree into a fresh prefix and checks the
# kernel's services there, with nothing of the source or build tree on any
# path:
#   headers: every service's header is installed, and every installed header
#            compiles alone (-Wall -Wextra -Werror), the kernel's through
#            KoRobotKit::KoRobotKernel only;
#   host:    a host linked to KoRobotKit::KoRobotKernel alone builds and runs
#            (INI values, a value group through an archive on a memory file,
#            BMP and JPEG files, Base64) without LD_LIBRARY_PATH.
#   KoInstalledKernel.sh headers|host BUILD_DIR PROJECT BUILD_TYPE [CXX_FLAGS]
set -uo pipefail
mode=$1
build=$2
project=$3
type=$4
flags=${5:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
die() { echo "FAIL: $*"; exit 1; }

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 || { cat "$work/install.log"; die "cmake --install failed"; }
include=$prefix/include/KoRobotKit

# The kernel's services as README lists them, each with the header a host
# includes for it.
services=(
  "counted objects and release helpers:IKoUnknown.h"
  "export macro:KoRobotKernelDefine.h"
  "element pool behind the value and surface pools:KoRobotPool.h"
  "block pools:IKoRobotMemoryBlock.h"
  "events and alarm clocks:IKoRobotEvent.h"
  "threads:IKoRobotThread.h"
  "tasks and task pools:IKoRobotTask.h"
  "signals:IKoRobotSignal.h"
  "log helpers:KoRobotLogUtils.h"
  "the log library's logger:IKoRobotLogger.h"
  "data values from the value pool:IKoRobotDataValue.h"
  "value groups:IKoRobotDataValueGroup.h"
  "memory data stream:IKoRobotMemDataStream.h"
  "class registry (KO_REG_CLASS):KoRobotObject.h"
  "archive:IKoRobotArchive.h"
  "disk and memory files:IKoRobotFile.h"
  "surfaces and surface pools:IKoRobotSurface.h"
  "image records:KoRobotImageDefine.h"
  "image helpers:KoRobotImageUtils.h"
  "rectangle helpers:KoRobotRectUtils.h"
  "SQL filter text:KoRobotSQLUtils.h"
  "directory and file helpers:KoRobotUtils.h"
  "INI values:KoRobotIniFileUtils.h"
  "string helpers:KoRobotStringUtils.h"
  "Base64:KoRobotTextCodec.h"
  "geometry:KoRobotGeometryUtils.h"
)

configure() {
  cmake -S "$project" -B "$work/host" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" "$@" \
    >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; die "the project does not configure"; }
  cmake --build "$work/host" -j 4 >"$work/build.log" 2>&1 || { cat "$work/build.log"; die "the project does not build"; }
}

case "$mode" in
headers)
  names=()
  for entry in "${services[@]}"; do
    header=${entry##*:}
    [ -f "$include/$header" ] || die "${entry%:*}: $header is not installed"
    names+=("$header")
  done
  kernel=$(IFS=';'; echo "${names[*]}")
  configure -DKOROBOT_KERNEL_HEADERS="$kernel"
  count=$(find "$work/host" -name 'alone_*.cpp.o' | wc -l)
  total=$(find "$include" -maxdepth 1 -name '*.h' | wc -l)
  [ "$count" -eq "$total" ] || die "$count of $total installed headers were compiled"
  echo "each of the $total installed headers compiles alone"
  ;;
host)
  configure
  host=$work/host/KoKernelHost
  grep -q "$build" <(readelf -d "$host") && die "the host refers to the build tree"
  mkdir "$work/run"
  (cd "$work/run" && env -u LD_LIBRARY_PATH "$host" "$work/run")
  rc=$?
  [ "$rc" -eq 0 ] || die "the host exited with $rc"
  ;;
*)
  die "unknown mode $mode"
  ;;
esac
