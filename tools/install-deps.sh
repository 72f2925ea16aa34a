#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause
# Installs, when missing, the Debian packages one group of make targets needs:
#   tools/install-deps.sh [build|test|...]   (default: build)
# Does nothing when everything is already there.
set -e
group=${1:-build}
need=""
# An executable file on PATH: a shell's builtin (kill, say) is no program
# that a test can run.
have_cmd() { (IFS=:; for dir in $PATH; do [ -f "$dir/$1" ] && [ -x "$dir/$1" ] && exit 0; done; exit 1); }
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
    # Every command a test runs, by the package that has it, Essential or
    # not: `make test` installs this group and `package` (whose tools the
    # package tests run), and a test that still misses one fails, saying so.
    # The commands the container tests run in there are this machine's too,
    # since that container boots an overlay of this root.
    want_pkg libgtest-dev
    want_cmd python3 python3
    want_cmd git git
    want_cmd xz xz-utils
    want_cmd ip iproute2
    for cmd in setpriv unshare nsenter flock prlimit findmnt pivot_root fallocate; do
      want_cmd $cmd util-linux
    done
    want_cmd mount mount
    want_cmd umount mount
    want_cmd setcap libcap2-bin
    want_cmd getcap libcap2-bin
    want_cmd setfacl acl
    want_cmd logrotate logrotate
    want_cmd mkfs.ext4 e2fsprogs
    want_cmd tcpdump tcpdump
    want_cmd tshark tshark
    want_cmd nm binutils
    want_cmd readelf binutils
    want_cmd groff groff-base
    want_cmd man man-db
    want_cmd useradd passwd
    want_cmd userdel passwd
    want_cmd groupdel passwd
    want_cmd delgroup adduser
    want_cmd getent libc-bin
    want_cmd pidof sysvinit-utils
    want_cmd kill procps
    want_cmd systemd-nspawn systemd-container
    for cmd in systemd-analyze systemctl journalctl; do
      want_cmd $cmd systemd
    done
    want_cmd dpkg-statoverride dpkg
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
  fresh-root)
    want_cmd mmdebstrap mmdebstrap
    want_cmd git git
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
