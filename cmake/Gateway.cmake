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

# Rebuilds across build folders and branches come from the compiler cache when one is installed.
find_program(GW_CCACHE ccache)
if(GW_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_C_COMPILER_LAUNCHER ${GW_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${GW_CCACHE})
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


# gw_add_library(<name> [PUBLIC_LIBS ...] [PRIVATE_LIBS ...] SOURCES ...)
# A static library rooted at src/ for includes ("common/result.hpp").
function(gw_add_library name)
  cmake_parse_arguments(A "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${A_PUBLIC_LIBS} PRIVATE ${A_PRIVATE_LIBS})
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
