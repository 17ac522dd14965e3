#!/usr/bin/env bash
# Installs the kit from a build tree into a fresh prefix and runs the
# README's Python host from the prefix alone against the installed simulated
# controller: PYTHONPATH names the prefix's lib/python3/dist-packages, and
# without LD_LIBRARY_PATH the extension must find the kit's libraries
# through its own run path.
#   KoInstalledModule.sh BUILD_DIR PYTHON HOST_EXAMPLE
set -uo pipefail
build=$1
python=$2
example=$3
source "$(dirname "$0")/../../Tests/Support/KoTestSimulator.sh"
die() { echo "FAIL: $*"; exit 1; }

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 || { cat "$work/install.log"; die "cmake --install failed"; }
package=$prefix/lib/python3/dist-packages/korobot
for f in __init__.py __init__.pyi py.typed; do
  [ -f "$package/$f" ] || die "korobot/$f is not installed"
done
ext=$(ls "$package"/_korobot*.so 2>/dev/null)
[ -n "$ext" ] || die "the extension is not installed"
grep -q "$build" <(readelf -d "$ext") && die "the installed extension refers to the build tree"

start_simulator "$prefix/bin/KoRobotSimulator" "$work/sim.log"
mkdir "$work/run"
cd "$work/run" || die "no folder to run in"
out=$(env -u LD_LIBRARY_PATH PYTHONPATH="$prefix/lib/python3/dist-packages" PYTHONDONTWRITEBYTECODE=1 \
  "$python" -c "import korobot, sys; print(korobot.__file__); sys.argv = ['host']; exec(open('$example').read())" 2>&1)
rc=$?
echo "$out"
[ $rc -eq 0 ] || die "the host exited with $rc"
[ "$(head -n 1 <<<"$out")" = "$package/__init__.py" ] || die "python imported korobot from elsewhere"
tail -n 1 <<<"$out" | grep -q "; done$" || die "the host did not finish"
echo "PASS: the installed module ran the README's Python host"
