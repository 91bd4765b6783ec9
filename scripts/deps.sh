#!/usr/bin/env bash
# Installs the Debian packages that building and testing Pellorin need, if
# any are missing: with apt-get when run as root, otherwise it prints the
# one command to run.
set -euo pipefail

# umockdev: the tests' emulated ALSA sound cards. man-db: the tests render
# the manual page with man. bash-completion: the completion is tried in an
# interactive bash. dpkg-dev: cpack -G DEB works out Depends with
# dpkg-shlibdeps.
packages=(g++ cmake ninja-build pkg-config libasound2-dev libgtest-dev libsndfile1-dev
  umockdev gir1.2-umockdev-1.0 libumockdev0 libumockdev-dev man-db bash-completion dpkg-dev)
for extra in "$@"; do
  case "$extra" in
    --fuzz) packages+=(clang libclang-rt-14-dev) ;;
    *) packages+=("$extra") ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  echo "Installing: ${missing[*]}" >&2
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
else
  echo "Missing Debian packages. Run:" >&2
  echo "  sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
