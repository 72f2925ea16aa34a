#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause
# make test-arm64: the system-call filter's unit tests and one real capture
# by the confined monitor, on an emulated arm64 machine.
#   tools/arm64-vm.sh [BUILD]        (default: build)
# Boots Debian's arm64 kernel under qemu-system-aarch64 with an initramfs of
# statically linked cross-built binaries (tests/arm64-vm/: the machine's
# init, the datagram it sends and the report expected of it). The kernel and
# busybox come from the Debian archive this machine's apt uses, through an
# apt of their own under BUILD/arm64-vm (the host's architectures and
# package lists stay as they are). Downloads and builds are kept there; a
# later run reuses them.
# Exits 0 when both pass, 1 when either fails, 77 (a skip, with its reason
# on standard output) when the emulated machine can't be had: no emulator,
# no kernel to be fetched, or no boot within ARM64_VM_BOOT_SECONDS. With
# ARM64_REQUIRED=1 (as CI sets it) that is a failure instead, with the same
# reason.
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
out=$(mkdir -p "${1:-build}/arm64-vm" && cd "${1:-build}/arm64-vm" && pwd)
boot_seconds=${ARM64_VM_BOOT_SECONDS:-180}
run_seconds=${ARM64_VM_RUN_SECONDS:-900}
jobs=${JOBS:-4}

skip() {
  if [ "${ARM64_REQUIRED:-}" = 1 ]; then
    echo "arm64-vm: FAILED: ARM64_REQUIRED=1, and the arm64 filter run can't be had: $*" >&2
    exit 1
  fi
  echo "SKIPPED: arm64 filter run: $*"
  exit 77
}
fail() {
  echo "arm64-vm: $*" >&2
  exit 1
}

command -v qemu-system-aarch64 >/dev/null 2>&1 ||
  skip "no qemu-system-aarch64 (Debian package qemu-system-arm)"

# The kernel and busybox, once. The archive is the host's own: its sources
# are copied, never named here.
fetch() {
  apt_dir=$out/apt
  rm -rf "$apt_dir" "$out/debs"
  mkdir -p "$apt_dir/etc/sources.list.d" "$apt_dir/etc/preferences.d" \
    "$apt_dir/state/lists/partial" "$apt_dir/cache/archives/partial" "$out/debs"
  : > "$apt_dir/state/status"
  [ -f /etc/apt/sources.list ] && cp /etc/apt/sources.list "$apt_dir/etc/"
  for f in /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && cp "$f" "$apt_dir/etc/sources.list.d/"
  done
  set -- -o "Dir::Etc=$apt_dir/etc" -o Dir::Etc::TrustedParts=/etc/apt/trusted.gpg.d \
    -o "Dir::State=$apt_dir/state" -o "Dir::State::status=$apt_dir/state/status" \
    -o "Dir::Cache=$apt_dir/cache" -o APT::Architecture=arm64 -o APT::Architectures::=arm64 \
    -o Debug::NoLocking=1 -o APT::Sandbox::User=root
  apt-get "$@" -qq update >"$out/apt.log" 2>&1 || return 1
  # The metapackage names the current kernel; its image is what is fetched.
  image=$(apt-cache "$@" depends linux-image-arm64 2>>"$out/apt.log" |
    sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*-arm64\)$/\1/p' | head -n 1)
  [ -n "$image" ] || return 1
  echo "arm64-vm: fetching $image and busybox-static (arm64)"
  (cd "$out/debs" && apt-get "$@" -qq download "$image" busybox-static) >>"$out/apt.log" 2>&1 ||
    return 1
  rm -rf "$out/kernel" "$out/busybox"
  mkdir -p "$out/kernel" "$out/busybox"
  dpkg-deb -x "$out/debs/$image"_*.deb "$out/kernel/root" &&
    dpkg-deb -x "$out/debs"/busybox-static_*.deb "$out/busybox/root" || return 1
  cp "$out/kernel/root/boot/vmlinuz-"* "$out/kernel/vmlinuz" &&
    cp "$out/busybox/root/bin/busybox" "$out/busybox/busybox" || return 1
  echo "${image#linux-image-}" > "$out/kernel/release"
  rm -rf "$out/kernel/root" "$out/busybox/root" "$out/debs"
}
if [ ! -f "$out/kernel/vmlinuz" ] || [ ! -f "$out/busybox/busybox" ]; then
  fetch || {
    tail -n 5 "$out/apt.log" 2>/dev/null | sed 's/^/  /'
    rm -rf "$out/kernel" "$out/busybox"
    skip "no arm64 kernel and busybox could be fetched from the Debian archive (see above)"
  }
fi

# GoogleTest from its Debian source, then the filter's test and the monitor,
# all for arm64 and static.
toolchain=$src/tests/arm64-vm/toolchain.cmake
if [ ! -f "$out/gtest/lib/libgtest.a" ]; then
  echo "arm64-vm: building GoogleTest for arm64"
  cmake -S /usr/src/googletest -B "$out/gtest-build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
    -DCMAKE_INSTALL_PREFIX="$out/gtest" >"$out/gtest-build.log" 2>&1 &&
    cmake --build "$out/gtest-build" -j "$jobs" >>"$out/gtest-build.log" 2>&1 &&
    cmake --install "$out/gtest-build" >>"$out/gtest-build.log" 2>&1 ||
    { tail -n 20 "$out/gtest-build.log"; fail "GoogleTest did not build for arm64"; }
fi
echo "arm64-vm: building confine_test, udp_sniffer and send_datagram for arm64"
if [ ! -f "$out/build/CMakeCache.txt" ]; then
  cmake -S "$src" -B "$out/build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DGTest_DIR="$out/gtest/lib/cmake/GTest" >"$out/build.log" 2>&1 ||
    { tail -n 20 "$out/build.log"; fail "the arm64 build did not configure"; }
fi
# glibc's warnings that a static getpwnam and getaddrinfo would load NSS
# modules are expected: the machine's user database is a plain file.
cmake --build "$out/build" -j "$jobs" --target confine_test udp_sniffer >"$out/build.log" 2>&1 ||
  { tail -n 30 "$out/build.log"; fail "the arm64 build failed"; }
aarch64-linux-gnu-g++ -std=c++20 -O2 -Wall -Wextra -Wpedantic -static-pie -fPIE \
  -o "$out/send_datagram" "$src/tests/arm64-vm/send_datagram.cpp"

# The machine's root: busybox, the three binaries (stripped: the image is
# smaller and boots sooner), the init, the expected report and a user
# database with the `nobody` the monitor becomes.
root=$out/root
rm -rf "$root"
mkdir -p "$root/bin" "$root/etc" "$root/proc" "$root/sys" "$root/dev" "$root/tmp"
cp "$out/busybox/busybox" "$root/bin/"
# (Looked up by name: where a target's binary lands follows the source tree.)
for name in confine_test udp_sniffer; do
  binary=$(find "$out/build" -name "$name" -type f -perm -u+x | head -n 1)
  [ -n "$binary" ] || fail "the arm64 build made no $name"
  aarch64-linux-gnu-strip -o "$root/bin/$name" "$binary"
done
aarch64-linux-gnu-strip -o "$root/bin/send_datagram" "$out/send_datagram"
cp "$src/tests/arm64-vm/init" "$root/init"
cp "$src/tests/arm64-vm/expected_log.txt" "$root/"
# The last status line the init expects, of its 101 UDP datagrams, as the
# tests' model of the line builds it (without its carriage return).
python3 -B -c 'import sys; sys.path.insert(0, sys.argv[1]); import reference_report as ref
sys.stdout.buffer.write(ref.status_line(udp=101, total=101).rstrip(b"\r") + b"\n")' \
  "$src/tests/e2e" > "$root/expected_tally.txt"
chmod 755 "$root/init"
# confine_test runs /bin/true with an empty argument list, from which
# busybox can't tell which of its programs to be.
printf '#!/bin/sh\nexit 0\n' > "$root/bin/true"
chmod 755 "$root/bin/true"
printf '%s\n' 'root:x:0:0:root:/:/bin/sh' 'nobody:x:65534:65534:nobody:/nonexistent:/bin/false' \
  > "$root/etc/passwd"
printf '%s\n' 'root:x:0:' 'nogroup:x:65534:' > "$root/etc/group"
(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc --quiet -R 0:0 | gzip -1) \
  > "$out/initramfs.gz"

# The machine: two emulated cores, no network card, no disk, its console
# on the serial port, powered off by the init (or at once on a panic).
console=$out/console.log
: > "$console"
echo "arm64-vm: booting Linux $(cat "$out/kernel/release") under qemu-system-aarch64"
qemu-system-aarch64 -machine virt -cpu max -smp 2 -m 1024 -nographic -no-reboot -nic none \
  -kernel "$out/kernel/vmlinuz" -initrd "$out/initramfs.gz" \
  -append "console=ttyAMA0 panic=-1 quiet" </dev/null >"$console" 2>&1 &
qemu=$!
trap 'kill "$qemu" 2>/dev/null || true' EXIT
trap 'exit 1' INT TERM
started=$(date +%s)
booted=no
while kill -0 "$qemu" 2>/dev/null; do
  elapsed=$(($(date +%s) - started))
  if [ "$booted" = no ] && grep -q '^arm64-vm: booted' "$console"; then
    booted=yes
    echo "arm64-vm: booted after ${elapsed} s"
  fi
  if [ "$booted" = no ] && [ "$elapsed" -ge "$boot_seconds" ]; then
    kill "$qemu"
    wait "$qemu" || true
    tail -n 20 "$console" | tr -d '\r' | sed 's/^/  /'
    skip "the emulated machine did not boot within $boot_seconds s"
  fi
  if [ "$elapsed" -ge "$run_seconds" ]; then
    kill "$qemu"
    wait "$qemu" || true
    tr -d '\r' < "$console"
    fail "the run did not end within $run_seconds s"
  fi
  sleep 1
done
status=0
wait "$qemu" || status=$?
tr -d '\r' < "$console" > "$console.txt"
if ! grep -q '^arm64-vm: booted' "$console.txt"; then
  sed 's/^/  /' "$console.txt"
  skip "the emulator ended (status $status) before the machine booted"
fi
cat "$console.txt"
echo "arm64-vm: the run took $(($(date +%s) - started)) s"
result=$(sed -n 's/^arm64-vm: done //p' "$console.txt")
tests_passed=no
grep -q '^\[  PASSED  \] ' "$console.txt" && ! grep -q '^\[  FAILED  \] ' "$console.txt" &&
  tests_passed=yes
if [ "$result" = "confine_test=0 capture=0" ] && [ "$tests_passed" = yes ]; then
  echo "arm64-vm: PASSED: the filter's unit tests and the capture check, on arm64"
  exit 0
fi
fail "FAILED on arm64: ${result:-the machine never finished its run}"
