#!/bin/sh
# Installs the Debian packages that building and testing qv need, only those
# that are missing. Recommended packages are left out on purpose: they would
# bring in other cross tools that the tests must not depend on.
set -eu

packages="cmake ninja-build g++ make libgtest-dev zlib1g-dev gettext bison flex
clang-19 lld-19 llvm-19 llvm-19-linker-tools qemu-user srecord
libc6-dev-powerpc-cross libgcc-12-dev-powerpc-cross libstdc++-12-dev-powerpc-cross"

missing=""
for p in $packages; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
[ -z "$missing" ] && exit 0

echo "installing:$missing"
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then
    as_root="sudo"
  else
    echo "error: these packages are missing and installing them needs root:$missing" >&2
    exit 1
  fi
else
  as_root=""
fi
export DEBIAN_FRONTEND=noninteractive
$as_root apt-get update -qq
# shellcheck disable=SC2086
$as_root apt-get install -y -qq --no-install-recommends $missing
