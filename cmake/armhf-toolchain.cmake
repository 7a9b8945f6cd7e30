# Cross build for the ARMv7 box (arm-linux-gnueabihf: ARMv7-A, hard float, Thumb-2) with Debian 12's
# cross toolchain (crossbuild-essential-armhf) against the armhf sysroot of scripts/armhf-sysroot,
# which holds Debian 12's own armhf libraries. Test executables run under qemu-arm-static with the
# sysroot as their root, so `ctest` works in the build folder without binfmt registration.
#
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/armhf-toolchain.cmake
#         [-DGW_ARMHF_SYSROOT=<dir>]   (default build-armhf/sysroot beside this file's folder)

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
# GCC notes on ARM that the passing of some arguments changed in GCC 7.1; everything here is
# built with one compiler, so the notes only bury real diagnostics.
set(CMAKE_C_FLAGS_INIT "-Wno-psabi")
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")

if(NOT GW_ARMHF_SYSROOT)
  set(GW_ARMHF_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../build-armhf/sysroot")
endif()
get_filename_component(GW_ARMHF_SYSROOT "${GW_ARMHF_SYSROOT}" ABSOLUTE)
if(NOT EXISTS "${GW_ARMHF_SYSROOT}/usr/include")
  message(FATAL_ERROR "No armhf sysroot in ${GW_ARMHF_SYSROOT}: run scripts/setup first")
endif()
# The compiler checks run in projects of their own; they need the same sysroot.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES GW_ARMHF_SYSROOT)

# Headers and libraries from the sysroot; the C library's own headers and start files from the
# cross toolchain. Programs (code generators, ccache) come from the build machine.
set(CMAKE_SYSROOT "${GW_ARMHF_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(GW_QEMU_ARM qemu-arm-static)
if(GW_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${GW_QEMU_ARM};-L;${GW_ARMHF_SYSROOT}")
endif()
