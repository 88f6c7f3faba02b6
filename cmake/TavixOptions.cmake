option(TAVIX_BUILD_TESTS "Build the test executables" ON)
option(TAVIX_BUILD_BENCH "Build the benchmarks" ON)
option(TAVIX_SANITIZE "Build with AddressSanitizer and UBSan" OFF)
# The release build is held to no warnings in our own targets. The sanitizer
# preset (dev) turns this off: its other optimisation level changes what
# GCC's flow-based warnings see, and such a warning must not stop the
# sanitizers' own run.
option(TAVIX_WERROR "Fail the build on a warning in our own targets" ON)

if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "" FORCE)
endif()

# The packaged WebRTC engine was built with its debug checks on; any target
# that sees its headers must agree or class layouts differ. We keep assertions
# everywhere (no NDEBUG) so that the whole tree is built one way.
string(REPLACE "-DNDEBUG" "" CMAKE_CXX_FLAGS_RELWITHDEBINFO "${CMAKE_CXX_FLAGS_RELWITHDEBINFO}")
string(REPLACE "-DNDEBUG" "" CMAKE_CXX_FLAGS_RELEASE "${CMAKE_CXX_FLAGS_RELEASE}")
string(REPLACE "-DNDEBUG" "" CMAKE_C_FLAGS_RELWITHDEBINFO "${CMAKE_C_FLAGS_RELWITHDEBINFO}")
string(REPLACE "-DNDEBUG" "" CMAKE_C_FLAGS_RELEASE "${CMAKE_C_FLAGS_RELEASE}")

find_program(TAVIX_CCACHE ccache)
if(TAVIX_CCACHE)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${TAVIX_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${TAVIX_CCACHE})
endif()

# Every test executable links the WebRTC engine statically and carries its
# debug info; compressed, a build tree is a third of the size, and stacks in
# logs and debuggers read the same.
add_link_options(-Wl,--compress-debug-sections=zlib)

# A sanitizer build's instrumentation leaves each test executable about half a
# gigabyte of pointers in its data, one relative relocation apiece; packed,
# the relocation table shrinks from the other half gigabyte to a few megabytes.
add_link_options(-Wl,-z,pack-relative-relocs)

# A sanitizer build's test executable takes the linker up to 7 GB resident
# (measured: tavix_commands_tests), a release one about 4 GB; as many links at
# once as there are cores would exhaust the memory of a small machine, so
# links share a pool sized by memory. Compiles need memory too: an
# instrumented translation unit takes cc1plus 1.6 GB on average and up to
# 2.4 GB, so fifteen sanitizer compiles alone (a change to a header the
# engine's tests include recompiles that many) had the kernel kill a compiler
# on 24 GB with no link running. A sanitizer build therefore sizes both pools:
# links first, from what is left once half the cores compile, then compiles,
# from what the links leave. A release compile averages 1.5 GB, and a release
# build at one compile per core peaked at 17 GB with four links beside it, so
# there compiles keep every core and only the links are pooled.
cmake_host_system_information(RESULT TAVIX_MEMORY_MB QUERY TOTAL_PHYSICAL_MEMORY)
cmake_host_system_information(RESULT TAVIX_CORES QUERY NUMBER_OF_LOGICAL_CORES)
math(EXPR TAVIX_BUILD_MB "${TAVIX_MEMORY_MB} - 1024")  # the system and the build tools themselves
if(TAVIX_SANITIZE)
  set(TAVIX_LINK_MB 7168)
  set(TAVIX_COMPILE_MB 2048)
  math(EXPR TAVIX_LINK_JOBS "(${TAVIX_BUILD_MB} - (${TAVIX_CORES} + 1) / 2 * ${TAVIX_COMPILE_MB}) / ${TAVIX_LINK_MB}")
  if(TAVIX_LINK_JOBS LESS 1)
    set(TAVIX_LINK_JOBS 1)
  endif()
  math(EXPR TAVIX_COMPILE_JOBS "(${TAVIX_BUILD_MB} - ${TAVIX_LINK_JOBS} * ${TAVIX_LINK_MB}) / ${TAVIX_COMPILE_MB}")
  if(TAVIX_COMPILE_JOBS LESS 1)
    set(TAVIX_COMPILE_JOBS 1)
  elseif(TAVIX_COMPILE_JOBS GREATER TAVIX_CORES)
    set(TAVIX_COMPILE_JOBS ${TAVIX_CORES})
  endif()
  set_property(GLOBAL APPEND PROPERTY JOB_POOLS tavix_compile=${TAVIX_COMPILE_JOBS})
  set(CMAKE_JOB_POOL_COMPILE tavix_compile)
else()
  set(TAVIX_LINK_MB 4500)
  math(EXPR TAVIX_LINK_JOBS "(${TAVIX_BUILD_MB} - 1024) / ${TAVIX_LINK_MB}")
  if(TAVIX_LINK_JOBS LESS 1)
    set(TAVIX_LINK_JOBS 1)
  endif()
endif()
set_property(GLOBAL APPEND PROPERTY JOB_POOLS tavix_link=${TAVIX_LINK_JOBS})
set(CMAKE_JOB_POOL_LINK tavix_link)
if(TAVIX_SANITIZE)
  message(STATUS "Tavix: ${TAVIX_COMPILE_JOBS} compile(s) and ${TAVIX_LINK_JOBS} link(s) at once")
else()
  message(STATUS "Tavix: ${TAVIX_LINK_JOBS} link(s) at once")
endif()

if(TAVIX_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Warnings for our own targets; third-party headers are included as SYSTEM.
# GCC 12 takes the frame of a coroutine over Asio's awaitable, which that
# class both allocates and frees, for a mismatched new and delete wherever
# a coroutine lambda ends; the warning is off for every target rather than
# one by one.
function(tavix_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow=local
    -Wnon-virtual-dtor -Wno-missing-field-initializers -Wno-mismatched-new-delete)
  if(TAVIX_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# A static library for one subsystem: tavix_library(NAME SOURCES ... [DEPS ...])
function(tavix_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  tavix_warnings(${name})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()
