#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause
# Installs, when missing, the Debian packages one group of make targets needs:
#   tools/install-deps.sh [build|test|...]   (default: build)
# Does nothing when everything is already there.
set -e
group=${1:-build}
need=""
have_cmd() { command -v "$1" >/dev/null 2>&1; }
have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "ok installed"; }
want_cmd() { have_cmd "$1" || need="$need $2"; }
want_pkg() { have_pkg "$1" || need="$need $1"; }

want_cmd cmake cmake
want_cmd g++ g++
want_cmd make make
want_cmd gzip gzip
case "$group" in
  build) ;;
  test)
    want_pkg libgtest-dev
    want_cmd python3 python3
    want_cmd ip iproute2
    want_cmd setpriv util-linux
    want_cmd unshare util-linux
    want_cmd setcap libcap2-bin
    want_cmd logrotate logrotate
    want_cmd systemd-nspawn systemd-container
    want_cmd nsenter util-linux
    want_cmd flock util-linux
    want_cmd systemd-analyze systemd
    want_cmd mount mount
    want_cmd mkfs.ext4 e2fsprogs
    ;;
  fuzz)
    want_cmd clang++ clang
    want_pkg libclang-rt-14-dev
    ;;
  package)
    want_cmd dpkg-deb dpkg
    want_cmd dpkg-buildpackage dpkg-dev
    # dpkg-buildpackage refuses to build without it, whatever Build-Depends say.
    want_pkg build-essential
    # An ordinary user's build needs it where dpkg is older than 1.22.13,
    # whose Rules-Requires-Root defaults to binary-targets.
    want_cmd fakeroot fakeroot
    want_cmd dh debhelper
    want_pkg libgtest-dev
    want_cmd autopkgtest autopkgtest
    want_cmd mmdebstrap mmdebstrap
    want_cmd file file
    want_cmd groff groff-base
    want_cmd man man-db
    want_pkg libcap2-bin
    want_cmd lintian lintian
    want_cmd dpkg-statoverride dpkg
    want_cmd addgroup adduser
    want_cmd readelf binutils
    ;;
  lint)
    want_pkg libgtest-dev
    want_cmd clang-format clang-format
    want_cmd clang-tidy clang-tidy
    want_cmd python3 python3
    ;;
  bench)
    want_pkg libbenchmark-dev
    want_cmd python3 python3
    want_cmd ip iproute2
    want_cmd unshare util-linux
    want_cmd tcpdump tcpdump
    want_cmd valgrind valgrind
    ;;
  arm64)
    want_cmd aarch64-linux-gnu-g++ g++-aarch64-linux-gnu
    want_pkg googletest
    want_cmd cpio cpio
    want_cmd apt-get apt
    want_cmd dpkg-deb dpkg
    ;;
  arm64-emulator)
    want_cmd qemu-system-aarch64 qemu-system-arm
    ;;
  i386)
    want_cmd mmdebstrap mmdebstrap
    want_cmd arch-test arch-test
    ;;
  *) echo "install-deps: unknown group '$group'" >&2; exit 2 ;;
esac

[ -z "$need" ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages:$need (run as root, or install them with apt-get)" >&2
  exit 1
fi
echo "installing:$need"
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
# shellcheck disable=SC2086
apt-get install -y -q --no-install-recommends $need
