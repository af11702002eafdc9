# Shared build rules for the project's own targets.

# Warnings are errors in our own code; third-party headers come in as SYSTEM.
# GCC 12 reports two false positives inside its own headers: -Wrestrict on
# std::string concatenation at -O3, and -Wmismatched-new-delete on coroutine
# frames under AddressSanitizer. They stay warnings there, not errors.
function(zubrik_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-error=restrict -Wno-error=mismatched-new-delete)
  endif()
endfunction()

# zubrik_library(NAME SOURCES ... [DEPS ...])
# A static library for one module; its headers are reached from the tree root
# (#include "lib/topics/topics.h").
function(zubrik_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  zubrik_warnings(${name})
endfunction()

# zubrik_test(NAME SOURCES ... [DEPS ...])
# A GoogleTest binary whose cases CTest discovers one by one.
function(zubrik_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main)
  zubrik_warnings(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
endfunction()

# zubrik_benchmark(NAME SOURCES ... [DEPS ...])
function(zubrik_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
  zubrik_warnings(${name})
endfunction()
