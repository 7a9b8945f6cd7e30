# Project-wide compiler settings and helpers for libraries, tests, benchmarks and fuzz targets.

add_compile_options(-Wall -Wextra -Wpedantic)
if(GW_WERROR)
  add_compile_options(-Werror)
endif()
add_compile_definitions(BOOST_BEAST_USE_STD_STRING_VIEW BOOST_ASIO_NO_DEPRECATED)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # Checks the thread-safety annotations of common/concurrency (GW_GUARDED_BY, GW_REQUIRES, ...).
  add_compile_options(-Wthread-safety)
endif()
# clang before 17 ends the temporaries of a statement that also makes an immediate (consteval)
# call, such as fmt's compile-time check of a format string with an lvalue argument, at the end
# of the enclosing block instead of the statement (LLVM issue 60709): a switch case entered below
# such a statement destroys an object that was never made (the WebSocket writer's "ping sent"
# released the logger a second time). Those builds check format strings when they are used
# instead; the GCC builds still check them at compile time. tests/common/format_string_test.cpp
# tells whether a compiler needs this.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 17)
  add_compile_definitions(FMT_CONSTEVAL=)
endif()

option(GW_PCH "Precompile the standard and third-party headers that most files include" ON)
# Unity builds: a target's sources are compiled in batches, each batch one translation unit, so
# that the templates the files share (the Result types, Asio, fmt, json, GoogleTest) are
# instantiated and compiled once per batch instead of once per file; at -O0 with the sanitizers
# that code generation is most of the build. Every executable and test stays as it is. A file
# whose file-local names clash with another one's of its target is kept out of the batches with
# SKIP_UNITY_BUILD_INCLUSION (tests/peers), or its target with UNITY_BUILD OFF (tests/plc).
option(GW_UNITY_BUILD "Compile each target's sources in batches (CMake's unity build)" ON)
if(GW_UNITY_BUILD)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE 16)
endif()

# Rebuilds across build folders and branches come from the compiler cache when one is installed.
# With precompiled headers ccache caches only when told to skip the checks that a precompiled
# header defeats (macros defined before it, __TIME__, the header's fresh time stamps).
find_program(GW_CCACHE ccache)
if(GW_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(gw_launcher ${GW_CCACHE})
  if(GW_PCH)
    set(gw_launcher env CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
        ${GW_CCACHE})
  endif()
  set(CMAKE_C_COMPILER_LAUNCHER ${gw_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${gw_launcher})
endif()

if(GW_SANITIZE)
  add_compile_options(-fsanitize=${GW_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${GW_SANITIZE})
  if(GW_SANITIZE MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC 12 warns that ThreadSanitizer does not model the fences in Asio's handler invocation;
    # they are Boost's, and Asio's queues synchronise through mutexes that it does model.
    add_compile_options(-Wno-tsan)
  endif()
endif()
if(GW_BUILD_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
# The sanitized builds link some sixty large test executables: LLVM's lld links them in half the
# time of the default linker. The packages' builds keep the default one.
find_program(GW_LLD ld.lld)
if(GW_LLD AND (GW_SANITIZE OR GW_BUILD_FUZZ) AND NOT CMAKE_CROSSCOMPILING)
  add_link_options(-fuse-ld=lld)
endif()

# Precompiled headers (GW_PCH): every file parsed the same standard, Boost.Outcome, Asio, fmt,
# nlohmann-json and GoogleTest headers again (with GCC 3 to 15 % of a file's time). They are
# compiled once per build folder into two headers, one for src/ (libraries, the binary, the fuzz
# targets) and one for the tests, which every target of that kind reuses. A reused header is valid
# only with the same compiler flags: the flags are the build folder's own, and every user links the
# header's libraries, so it has their definitions too; GCC's -Winvalid-pch, an error with -Werror,
# catches a header that does not fit. Beast stays out: few files use it.
set(gw_pch_headers
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <deque>
  <filesystem> <functional> <map> <memory> <mutex> <optional> <set> <sstream> <string>
  <string_view> <thread> <unordered_map> <utility> <variant> <vector>
  <boost/outcome/result.hpp> <boost/outcome/try.hpp> <boost/system/error_code.hpp>
  <boost/asio/executor_work_guard.hpp> <boost/asio/io_context.hpp> <boost/asio/post.hpp>
  <fmt/format.h> <nlohmann/json.hpp>)

# gw_use_pch(<target> src|test): the target reuses the precompiled header of its kind.
function(gw_use_pch target kind)
  if(NOT GW_PCH)
    return()
  endif()
  set(host gw_pch_${kind})
  if(NOT TARGET ${host})
    set(source ${PROJECT_BINARY_DIR}/${host}.cpp)
    file(CONFIGURE OUTPUT ${source} CONTENT "// Builds the precompiled header of ${host}.\n")
    add_library(${host} OBJECT ${source})
    target_link_libraries(${host} PRIVATE Boost::headers fmt::fmt nlohmann_json::nlohmann_json)
    set(headers ${gw_pch_headers})
    if(kind STREQUAL "test")
      target_link_libraries(${host} PRIVATE GTest::gmock GTest::gtest)
      list(APPEND headers <gtest/gtest.h> <gmock/gmock.h>)
    endif()
    target_precompile_headers(${host} PRIVATE ${headers})
    if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
      # Without its time stamps in it the header is the same on every build, as ccache needs.
      target_compile_options(${host} PRIVATE -Xclang -fno-pch-timestamp)
    endif()
  endif()
  # The header's libraries come with it, and so do their definitions.
  target_link_libraries(${target} PRIVATE Boost::headers fmt::fmt nlohmann_json::nlohmann_json)
  target_precompile_headers(${target} REUSE_FROM ${host})
endfunction()

# gw_add_library(<name> [PUBLIC_LIBS ...] [PRIVATE_LIBS ...] SOURCES ...)
# A static library rooted at src/ for includes ("common/result.hpp").
function(gw_add_library name)
  cmake_parse_arguments(A "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${A_PUBLIC_LIBS} PRIVATE ${A_PRIVATE_LIBS})
  gw_use_pch(${name} src)
endfunction()

# gw_add_test(<name> SOURCES ... [LIBS ...] [LABELS unit|peer|system ...] [TIMEOUT s])
# One CTest test per executable. Label "unit": fast, no outside peers, also run under sanitizers.
# Label "peer": needs the Node.js peers of tests/peers. Label "system": runs the gateway binary.
# Label "portable" (with "unit"): needs no network, so it is also built for armhf and run under
# qemu-arm-static (scripts/build-armhf).
function(gw_add_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  target_compile_definitions(${name} PRIVATE
    GW_SOURCE_DIR="${PROJECT_SOURCE_DIR}" GW_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gw_use_pch(${name} test)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT})
  foreach(label IN LISTS A_LABELS)
    if(NOT TARGET ${label}_tests)
      add_custom_target(${label}_tests)
    endif()
    add_dependencies(${label}_tests ${name})
  endforeach()
endfunction()

# gw_add_system_test(<name> SOURCES ... [LIBS ...] [TIMEOUT s]): a test of the gateway binary,
# label "system"; GW_GATEWAY_BINARY names the binary it runs.
function(gw_add_system_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT TARGET velto-substrate-delivery)
    return()
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  gw_add_test(${name} SOURCES ${A_SOURCES} LIBS ${A_LIBS} LABELS system TIMEOUT ${A_TIMEOUT})
  add_dependencies(${name} velto-substrate-delivery)
  target_compile_definitions(${name} PRIVATE
    GW_GATEWAY_BINARY="$<TARGET_FILE:velto-substrate-delivery>")
endfunction()

# gw_add_fuzz(<name> SOURCES ... LIBS ...): a libFuzzer target, built only with GW_BUILD_FUZZ.
function(gw_add_fuzz name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  gw_use_pch(${name} src)
  # All fuzz targets side by side in <build>/fuzz, where scripts/test looks for them.
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
  if(NOT TARGET fuzz_targets)
    add_custom_target(fuzz_targets)
  endif()
  add_dependencies(fuzz_targets ${name})
endfunction()

# gw_add_subdirectories(): adds every direct subfolder of the current source folder that has a
# CMakeLists.txt, in name order. Layers and modules add themselves this way, so a new module needs
# no edit of its parent.
function(gw_add_subdirectories)
  file(GLOB dirs LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT dirs)
  foreach(dir IN LISTS dirs)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${dir} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()
