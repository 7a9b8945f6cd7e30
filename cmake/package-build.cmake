# Initial cache (cmake -C) of the builds that go into the Debian packages, for both architectures:
# Debian's own optimisation and hardening flags (what dpkg-buildflags gives with hardening=+all:
# -O2, stack protector, _FORTIFY_SOURCE, format checks, RELRO with immediate binding; PIE is the
# compiler's default) without debug information, and unused sections dropped at link time, which
# keeps the stripped binary small. Warnings stay errors.
set(CMAKE_BUILD_TYPE Release CACHE STRING "")
set(GW_WERROR ON CACHE BOOL "")
set(GW_BUILD_BENCH OFF CACHE BOOL "")
# No test hooks in the shipped binary.
set(GW_TEST_HOOKS OFF CACHE BOOL "")
set(gw_package_flags
    "-O2 -DNDEBUG -D_FORTIFY_SOURCE=2 -fstack-protector-strong -Wformat -Werror=format-security -ffunction-sections -fdata-sections")
set(CMAKE_C_FLAGS_RELEASE "${gw_package_flags}" CACHE STRING "")
set(CMAKE_CXX_FLAGS_RELEASE "${gw_package_flags}" CACHE STRING "")
set(CMAKE_EXE_LINKER_FLAGS_RELEASE "-Wl,-z,relro -Wl,-z,now -Wl,--gc-sections -Wl,--as-needed"
    CACHE STRING "")
