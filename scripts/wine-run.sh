#!/usr/bin/env bash
# Runs one Windows program of the cross build under wine. The wine prefix
# lives in the build folder unless WINEPREFIX names another; test.sh boots it
# once and stops its server after the suites.
set -euo pipefail
if [ -z "${WINEPREFIX:-}" ]; then
  WINEPREFIX="$(cd "$(dirname "$1")/.." && pwd)/wineprefix"
  export WINEPREFIX
fi
export WINEDEBUG=-all
exec /usr/lib/wine/wine64 "$@"
