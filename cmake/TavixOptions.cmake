option(TAVIX_BUILD_TESTS "Build the test executables" ON)
option(TAVIX_BUILD_BENCH "Build the benchmarks" ON)
option(TAVIX_SANITIZE "Build with AddressSanitizer and UBSan" OFF)
# ThreadSanitizer is a build of its own: it cannot share a process with
# AddressSanitizer (each claims the address space's shadow), and its run
# covers only the suites whose threads are ours to see. The packaged WebRTC
# engine is an uninstrumented static archive: TSan sees neither its locks
# nor its atomics, so a suite that hands data through the engine's threads
# would report races that are not there (see the "tsan" label in
# TavixTesting.cmake for which suites run).
option(TAVIX_SANITIZE_THREAD "Build with ThreadSanitizer" OFF)
if(TAVIX_SANITIZE AND TAVIX_SANITIZE_THREAD)
  message(FATAL_ERROR "TAVIX_SANITIZE and TAVIX_SANITIZE_THREAD exclude each other: a process carries one sanitizer's shadow memory")
endif()
# The release build is held to no warnings in our own targets. The sanitizer
# preset (dev) turns this off: its other optimisation level changes what
# GCC's flow-based warnings see, and such a warning must not stop the
# sanitizers' own run. The ThreadSanitizer preset (tsan) turns it off too:
# GCC warns there, at every use of Asio's executors, that it cannot
# instrument the fence of their reference counts (-Wtsan).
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
# A launcher given on the command line (another cache, a measuring wrapper)
# is kept.
if(TAVIX_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${TAVIX_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${TAVIX_CCACHE})
endif()

# mold links a test executable that carries the WebRTC engine in about four
# seconds, where GNU ld took half a minute to a minute (and, at 7 GB
# resident, one at a time in a sanitizer build); both presets use it.
find_program(TAVIX_MOLD mold)
if(NOT TAVIX_MOLD)
  message(FATAL_ERROR "mold was not found: scripts/install-deps installs it")
endif()
add_link_options(-fuse-ld=mold)

# Every test executable links the WebRTC engine statically and carries its
# debug info; compressed, a build tree is a third of the size, and stacks in
# logs and debuggers read the same.
add_link_options(-Wl,--compress-debug-sections=zlib)

if(TAVIX_SANITIZE)
  # The instrumentation leaves a sanitizer build's test executable some twenty
  # million pointers in its data. Linked as a position-independent
  # executable, each is a relative relocation: half a gigabyte of relocation
  # table on disk, and twenty million relocations applied at every start of
  # every test case. Linked at a fixed address, there are none. (The
  # packed table GNU ld offers needs a version tag of glibc's that Debian's
  # mold does not write, and the loader refuses the executable without it.)
  # The release build stays position-independent: what users run keeps its
  # address randomisation, and it has few relocations to pack.
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
endif()

# Line tables and function names are what a sanitizer's report, a failing
# test's stack and a stack in a log need. Variable locations cost the most
# at -O2 (a release test suite compiles in two thirds of the time without
# them, a sanitizer one in nine tenths, and either takes a sixth less
# memory), so the test code of the release build and all of the sanitizer
# build carry line tables only; what users run keeps full debug info.
# TAVIX_FULL_DEBUG_INFO=ON keeps it everywhere, for a debugger.
option(TAVIX_FULL_DEBUG_INFO "Full debug info in the test code and the sanitizer build" OFF)
if(TAVIX_SANITIZE AND NOT TAVIX_FULL_DEBUG_INFO)
  string(REPLACE "-g" "-g1" CMAKE_CXX_FLAGS_DEBUG "${CMAKE_CXX_FLAGS_DEBUG}")
  string(REPLACE "-g" "-g1" CMAKE_C_FLAGS_DEBUG "${CMAKE_C_FLAGS_DEBUG}")
endif()
if(TAVIX_SANITIZE_THREAD AND NOT TAVIX_FULL_DEBUG_INFO)
  string(REPLACE "-g" "-g1" CMAKE_CXX_FLAGS_RELWITHDEBINFO "${CMAKE_CXX_FLAGS_RELWITHDEBINFO}")
  string(REPLACE "-g" "-g1" CMAKE_C_FLAGS_RELWITHDEBINFO "${CMAKE_C_FLAGS_RELWITHDEBINFO}")
endif()
# The ThreadSanitizer build compiles the product code at -O1, as its test
# code already is. ThreadSanitizer is meant for -O1 and up, and at -O1 the
# optimiser folds fewer of the accesses it checks; a file of ours compiles
# in four fifths of the time (the signalling client in 76 s against 98 s,
# the share start in 24 against 30). The run's length is set by the engine's
# suite, whose whole-process run took 220 s at either level.
if(TAVIX_SANITIZE_THREAD)
  string(REPLACE "-O2" "-O1" CMAKE_CXX_FLAGS_RELWITHDEBINFO "${CMAKE_CXX_FLAGS_RELWITHDEBINFO}")
  string(REPLACE "-O2" "-O1" CMAKE_C_FLAGS_RELWITHDEBINFO "${CMAKE_C_FLAGS_RELWITHDEBINFO}")
endif()
# Called for the folders of test code (tests/, bench/) before they are added.
macro(tavix_test_code_debug_info)
  if(NOT TAVIX_FULL_DEBUG_INFO)
    add_compile_options($<$<CONFIG:RelWithDebInfo>:-g1>)
  endif()
endmacro()

# As many compiles and links at once as memory allows (measured on 15 cores
# and 23 GB):
# - A release compile averages 1.5 GB; a release build at one compile per
#   core peaked at 17 GB with four links beside it: compiles keep every core.
# - A sanitizer compile (line tables only) of one file takes 630 MB on
#   average, 1.3 GB at the 90th percentile and 2.7 GB at most (the
#   signalling client's Beast and coroutine code); a batch of four test
#   files compiled as one takes 1.4 GB, and a batch of four end-to-end
#   files 2.3 GB. Twelve at once left 9 GB of the machine unused at the
#   build's peak, but with the sanitized end-to-end batches among them
#   (and three release compiles beside) fifteen ran it out of memory, so
#   its pool counts 1.25 GB each, in what memory leaves once the links
#   have theirs: eleven here.
# - A mold link of a test executable holds up to 2.5 GB of its own (plus the
#   archives it maps, which are page cache the kernel can take back); GNU ld
#   held 7 GB.
# TAVIX_COMPILE_JOBS_AT_ONCE and TAVIX_LINK_JOBS_AT_ONCE set either by hand.
cmake_host_system_information(RESULT TAVIX_MEMORY_MB QUERY TOTAL_PHYSICAL_MEMORY)
cmake_host_system_information(RESULT TAVIX_CORES QUERY NUMBER_OF_LOGICAL_CORES)
math(EXPR TAVIX_BUILD_MB "${TAVIX_MEMORY_MB} - 1024")  # the system and the build tools themselves
set(TAVIX_LINK_MB 2560)
# Links are short now: a few at once keep them off the build's critical path.
math(EXPR TAVIX_LINK_JOBS "${TAVIX_CORES} / 5")
if(TAVIX_LINK_JOBS LESS 1)
  set(TAVIX_LINK_JOBS 1)
elseif(TAVIX_LINK_JOBS GREATER 4)
  set(TAVIX_LINK_JOBS 4)
endif()
if(TAVIX_LINK_JOBS_AT_ONCE)
  set(TAVIX_LINK_JOBS ${TAVIX_LINK_JOBS_AT_ONCE})
endif()
# The ThreadSanitizer build counts its compiles as the other sanitizer
# build does.
if(TAVIX_SANITIZE OR TAVIX_SANITIZE_THREAD)
  set(TAVIX_COMPILE_MB 1280)
  math(EXPR TAVIX_COMPILE_JOBS "(${TAVIX_BUILD_MB} - ${TAVIX_LINK_JOBS} * ${TAVIX_LINK_MB}) / ${TAVIX_COMPILE_MB}")
  if(TAVIX_COMPILE_JOBS LESS 1)
    set(TAVIX_COMPILE_JOBS 1)
  elseif(TAVIX_COMPILE_JOBS GREATER TAVIX_CORES)
    set(TAVIX_COMPILE_JOBS ${TAVIX_CORES})
  endif()
  if(TAVIX_COMPILE_JOBS_AT_ONCE)
    set(TAVIX_COMPILE_JOBS ${TAVIX_COMPILE_JOBS_AT_ONCE})
  endif()
  set_property(GLOBAL APPEND PROPERTY JOB_POOLS tavix_compile=${TAVIX_COMPILE_JOBS})
  set(CMAKE_JOB_POOL_COMPILE tavix_compile)
  message(STATUS "Tavix: ${TAVIX_COMPILE_JOBS} compile(s) and ${TAVIX_LINK_JOBS} link(s) at once")
else()
  message(STATUS "Tavix: ${TAVIX_LINK_JOBS} link(s) at once")
endif()
set_property(GLOBAL APPEND PROPERTY JOB_POOLS tavix_link=${TAVIX_LINK_JOBS})
set(CMAKE_JOB_POOL_LINK tavix_link)

if(TAVIX_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(TAVIX_SANITIZE_THREAD)
  # The tsan preset builds RelWithDebInfo at -O1 (above) with line tables,
  # which is all a race report's two stacks need (TSan keeps them itself,
  # from the calls its instrumentation sees); frame pointers as in the
  # other sanitizer build, for the stacks its interceptors take.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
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
# The product's libraries compile their sources in batches of four, as the
# test executables do (cmake/TavixUnity.cmake): cold, a build spends most of
# its time in them, and a batch takes under half the time of its files one
# by one. TAVIX_UNITY=OFF compiles them one by one (an edit then recompiles
# its own file only).
include(TavixUnity)
option(TAVIX_UNITY "Compile each product library's sources in batches" ON)
set(TAVIX_UNITY_BATCH 4 CACHE STRING "Product sources compiled together in one batch")
function(tavix_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  if(TAVIX_UNITY)
    tavix_unity(${name} ${TAVIX_UNITY_BATCH} "product sources" RENAME_LOG_TARGET)
  endif()
  tavix_warnings(${name})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()
