#!/usr/bin/env bash
# Installs the Debian packages that the named targets need, where they are missing:
#   host  the Wii and GameCube builds and their tests (what `make run` needs)
#   ppc   the big-endian PowerPC build: its cross compiler and the emulator its tests run in
# With --list, prints the packages instead and installs nothing.
set -euo pipefail
declare -A needs=(
  [host]="cmake make g++ pkg-config googletest libsndfile1-dev libncurses-dev"
  [ppc]="g++-powerpc-linux-gnu qemu-user"
)
list=0
packages=()
for arg in "$@"; do
  case "$arg" in
    --list) list=1 ;;
    host|ppc) read -ra more <<<"${needs[$arg]}"; packages+=("${more[@]}") ;;
    *) echo "install-deps.sh: '$arg' is not one of host, ppc, --list" >&2; exit 2 ;;
  esac
done
if [ ${#packages[@]} -eq 0 ]; then
  echo "usage: install-deps.sh [--list] host|ppc..." >&2
  exit 2
fi
if [ $list = 1 ]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "missing Debian packages: ${missing[*]} (install them as root: apt-get install ${missing[*]})" >&2
  exit 1
fi
echo "installing: ${missing[*]}"
apt-get update -qq
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
