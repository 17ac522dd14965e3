# Lookups of installed Debian packages that answer for this machine's own
# architecture only. Sourced by the scripts that ask dpkg about a package:
#
#   source scripts/dpkg-lookup.sh
#   dpkg_own_query '${source:Version}' libjpeg62-turbo-dev
#   dpkg_own_installed nasm
#
# A package of another architecture installed beside the machine's own
# (multiarch: an :arm64 one for a cross build, an :i386 one beside a 32-bit
# wine) is a second record of the same name, and dpkg-query asked by the
# bare name prints a line for each, with nothing between them when the
# format has no newline: two versions read as one, or a foreign package
# read as ours. So every lookup names the architecture: the machine's own
# (dpkg --print-architecture), or "all" for a package that is the same on
# every architecture, which dpkg-query does not find under the machine's.

# The machine's own architecture.
dpkg_own_arch() {
  dpkg --print-architecture
}

# dpkg_own_query FORMAT PACKAGE: dpkg-query -W -f=FORMAT for the machine's
# own PACKAGE, whether built for its architecture or for all; fails, saying
# nothing, where dpkg knows no such package of either.
dpkg_own_query() {
  local format=$1 package=$2 arch
  arch=$(dpkg_own_arch) || return 1
  dpkg-query -W -f="$format" "$package:$arch" 2>/dev/null ||
    dpkg-query -W -f="$format" "$package:all" 2>/dev/null
}

# dpkg_own_installed PACKAGE: succeeds where the machine's own PACKAGE is
# installed (held or not; a package of another architecture does not count).
dpkg_own_installed() {
  local status
  status=$(dpkg_own_query '${db:Status-Status}' "$1") || return 1
  [ "$status" = installed ]
}
