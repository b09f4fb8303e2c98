# Cross toolchain for the 64-bit Arm gateways: Debian's g++-aarch64-linux-gnu with the arm64
# multiarch builds of libmodbus, tinyxml2 and GoogleTest; test binaries run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# The arm64 libraries live in the host's multiarch folders (/usr/lib/aarch64-linux-gnu), the C
# library the compiler links against in the cross toolchain's own root. Libraries and packages are
# looked up only under these roots and, through CMAKE_LIBRARY_ARCHITECTURE, in the aarch64
# folders, so the host's x86_64-linux-gnu libraries are never picked up.
set(MBM_AARCH64_SYSROOT /usr/aarch64-linux-gnu CACHE PATH "Root of the cross toolchain's C library")
set(CMAKE_FIND_ROOT_PATH ${MBM_AARCH64_SYSROOT} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must read the arm64 .pc files, not the host's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# CTest and gtest_discover_tests run every test binary through the emulator. The run-time root is
# the multiarch one: libc6:arm64 (pulled in by the arm64 -dev packages) puts its loader at
# /lib/ld-linux-aarch64.so.1 beside the multiarch libraries. The cross toolchain's own root is a
# different glibc build; its loader with the multiarch libc hangs at the first thread.
set(MBM_AARCH64_RUNTIME_ROOT / CACHE PATH "QEMU_LD_PREFIX for running the arm64 binaries")
find_program(MBM_QEMU_AARCH64 NAMES qemu-aarch64 qemu-aarch64-static)
if(MBM_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/env QEMU_LD_PREFIX=${MBM_AARCH64_RUNTIME_ROOT}
      ${MBM_QEMU_AARCH64})
endif()
