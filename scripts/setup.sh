#!/usr/bin/env bash
# Installs the Debian packages the kit needs to build, test and benchmark,
# skipping those already present. Run it as root or as a user: as root it
# calls apt-get itself, as a user through sudo; a user without sudo is told
# to run it as root (su -c 'bash scripts/setup.sh'). With --list it only
# prints the packages, one a line.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libjpeg62-turbo-dev libsimpleini-dev python3-pil
  binutils nettle-dev pkg-config libssl-dev
  iproute2 util-linux strace
  # The korobot Python module, its tests and its plotting example, for
  # Debian's own python3.
  python3-dev pybind11-dev python3-numpy python3-pytest python3-matplotlib
  # mypy checks the Python examples against the module's stubs.
  python3-mypy
  g++-mingw-w64-x86-64-posix wine64 googletest
  # The Windows build's libjpeg-turbo: dpkg-source unpacks Debian's source
  # package and nasm assembles its SIMD code.
  dpkg-dev nasm
  # The Debian packages: lintian checks them, and their test installs them
  # into a system that debootstrap makes.
  lintian debootstrap
)

if [ "${1:-}" = --list ]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

# Installed means installed for this machine's architecture: apt-get
# installs that one, and one of another architecture runs nothing here.
source "$(dirname "${BASH_SOURCE[0]}")/dpkg-lookup.sh"
missing=()
for p in "${packages[@]}"; do
  if ! dpkg_own_installed "$p"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all ${#packages[@]} packages the kit needs are installed"
  exit 0
fi

SUDO=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "setup: missing packages: ${missing[*]}" >&2
    echo "setup: installing them needs root and sudo is not here; run as root:" >&2
    echo "         su -c 'bash scripts/setup.sh'" >&2
    exit 1
  fi
  SUDO=(sudo)
fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" apt-get update -qq
"${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
echo "setup: installed ${#missing[@]} packages; all ${#packages[@]} the kit needs are there now"
