# SPDX-License-Identifier: BSD-2-Clause
# Cross build for the emulated arm64 machine (tools/arm64-vm.sh): Debian's
# aarch64 cross compiler, every executable linked static, so that the
# machine's root holds no library at all.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
# Static and still position-independent, as the hardened build is: at the
# end of the link line, where it overrides the -pie before it.
set(CMAKE_CXX_STANDARD_LIBRARIES_INIT -static-pie)
# The test binaries can't run here to list their tests.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
